"""The command reference page is what its script writes from the command's parser today."""

from __future__ import annotations

import importlib.util
import sys

import pytest
from conftest import ROOT


def test_the_committed_command_reference_is_current(monkeypatch):
    if sys.version_info[:2] != (3, 13):
        pytest.skip("argparse lays help out differently in other versions; the page uses 3.13's")
    path = ROOT / "docs" / "tools" / "command_reference.py"
    spec = importlib.util.spec_from_file_location("command_reference", path)
    script = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(script)
    monkeypatch.setenv("COLUMNS", "80")  # the script fixes the width whatever the terminal's
    assert script.PAGE.read_text() == script.reference(), (
        "docs/reference/command.rst is out of date: run python docs/tools/command_reference.py"
    )
