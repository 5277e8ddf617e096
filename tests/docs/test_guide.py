"""The examples of the documentation's guide run as shown, against a SoftHSM token."""

from __future__ import annotations

import doctest
from pathlib import Path

import pytest
from conftest import ROOT, TOKEN_LABELS, USER_PIN

import keyward

GUIDE = sorted((ROOT / "docs" / "guide").glob("*.rst"))


@pytest.mark.parametrize("page", GUIDE, ids=lambda page: page.stem)
def test_guide_examples(page: Path, softhsm_tokens, _softhsm_claim):
    _softhsm_claim(f"the guide page {page.name}")
    globs = {"MODULE": softhsm_tokens.module, "TOKEN_LABEL": TOKEN_LABELS[0], "PIN": USER_PIN}
    try:
        result = doctest.testfile(
            str(page),
            module_relative=False,
            globs=globs,
            optionflags=doctest.ELLIPSIS,
            raise_on_error=False,
            verbose=False,
            report=True,
        )
    finally:
        # A page that failed half-way may have left its provider loaded.
        lib = globs.get("lib")
        if isinstance(lib, keyward.lib):
            lib.unload()
    assert result.failed == 0, f"{result.failed} example(s) of {page.name} failed (output above)"
    assert result.attempted > 0 or ">>>" not in page.read_text()
