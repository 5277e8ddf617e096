"""Helpers shared by the slot, token and session tests."""

from __future__ import annotations

import pytest

from keyward import _keyward


@pytest.fixture
def released_gil():
    """``released_gil(fake)``: every call the fake provider logged was made with the interpreter
    lock released."""

    def check(fake) -> bool:
        entries = fake.entries()
        return bool(entries) and all(entry["gil"] == "0" for entry in entries)

    return check


@pytest.fixture
def fake_slot(fake, fake_lib):
    """Slot 1 of the fake provider's default world (it holds the "fake-token")."""
    return fake_lib.get_slots()[0]


@pytest.fixture
def fake_token(fake_slot):
    return fake_slot.get_token()


@pytest.fixture
def module_namespace(monkeypatch):
    """Replace names of the native module's namespace for one test (they are looked up at
    each use)."""

    def replace(name, value):
        monkeypatch.setattr(_keyward, name, value)

    return replace


@pytest.fixture
def spy_records():
    """``spy_records(spy)``: the calls pkcs11-spy logged since its last mark, as (function,
    fields, returned) where fields maps the argument names of "[in]"/"[out]" lines to their text
    and returned is the return code's name."""
    return read_spy_records


def read_spy_records(spy):
    records = []
    for block in spy.log().split("\n\n"):
        lines = block.strip().splitlines()
        if not lines or ": C_" not in lines[0]:
            continue
        function = lines[0].split(": ", 1)[1].strip()
        fields, returned = {}, None
        for line in lines[1:]:
            if line.startswith(("[in] ", "[out] ")) and " = " in line:
                name, _, value = line.split(" ", 1)[1].partition(" = ")
                fields[name.strip()] = value.strip()
            elif line.startswith("Returned:"):
                returned = line.split()[-1]
        records.append((function, fields, returned))
    return records
