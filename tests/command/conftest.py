"""Fixtures of the keyward command's tests."""

from __future__ import annotations

import pytest
from conftest import TOKEN_LABELS, USER_PIN


@pytest.fixture
def module(softhsm_tokens):
    """SoftHSM's path; the keys the tests stored (labels "cli-...") are destroyed afterwards."""
    yield softhsm_tokens.module
    import keyward

    lib = keyward.lib(softhsm_tokens.module)
    try:
        with lib.get_token(token_label=TOKEN_LABELS[1]).open(rw=True, user_pin=USER_PIN) as s:
            for obj in list(s.get_objects()):
                if str(obj.label).startswith("cli-"):
                    obj.destroy()
    finally:
        lib.finalize()
        lib.unload()
