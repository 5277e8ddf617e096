"""Every provider return value becomes the exception of the mapping table.

The values are injected into C_Finalize of the scripted provider, whose return value
`lib.finalize()` checks.
"""

import pytest

import keyward
from keyward import _keyward, exceptions

# The codes keyward never expects a provider to answer: a plain PKCS11Error with a message.
MESSAGES = [
    (0xB4, "Parallel not supported. Should never see this."),
    (0x103, "User type invalid. Should never see this."),
    (0x150, "Buffer was too small. Should never see this."),
    (0x190, "Initialisation error (not initialized). Should never see this."),
    (0x191, "Initialisation error (already initialized). Should never see this."),
]

# (CK_RV, exception class name, message or None for a class called without arguments). Every
# other mapped code is the `rv` of its exception class, which tests/companion/test_exceptions.py
# checks against its own list of codes.
MAPPED = sorted(
    [
        (cls.rv, cls.__name__, None)
        for cls in vars(exceptions).values()
        if isinstance(cls, type) and issubclass(cls, keyward.PKCS11Error) and cls.rv is not None
    ]
    + [(rv, "PKCS11Error", message) for rv, message in MESSAGES]
)


def raised_by(fake, fake_lib, rv):
    fake.set_rv("C_Finalize", rv, nth=1)
    with pytest.raises(keyward.PKCS11Error) as caught:
        fake_lib.finalize()
    return caught.value


@pytest.mark.parametrize(
    ("rv", "class_name", "message"), MAPPED, ids=[hex(row[0]) for row in MAPPED]
)
def test_mapped_return_values(fake, fake_lib, rv, class_name, message):
    error = raised_by(fake, fake_lib, rv)
    assert type(error) is getattr(keyward, class_name)
    if message is None:
        assert error.args == ()
    else:
        assert error.args == (message,)


def test_table_has_every_row():
    assert len(MAPPED) == 76
    assert len({rv for rv, _, _ in MAPPED}) == 76


@pytest.mark.parametrize(
    "rv",
    [0x1, 0x68, 0x202, 0x80000000, 0x80001234, 0xFFFFFFFF],
    ids=[
        "CANCEL",
        "KEY_FUNCTION_NOT_PERMITTED",
        "OPERATION_CANCEL_FAILED",
        "VENDOR",
        "VENDOR+",
        "MAX32",
    ],
)
def test_unmapped_values_name_the_code_in_hex(fake, fake_lib, rv):
    error = raised_by(fake, fake_lib, rv)
    assert type(error) is keyward.PKCS11Error
    assert str(error) == f"Unmapped error code {hex(rv)}"


def test_success_raises_nothing(fake, fake_lib):
    fake.set_rv("C_Finalize", 0, nth=1)
    assert fake_lib.finalize() is None


def test_class_is_looked_up_when_the_value_is_met(fake, fake_lib, monkeypatch):
    class Replacement(keyward.PKCS11Error):
        pass

    monkeypatch.setattr(_keyward, "PinIncorrect", Replacement)
    assert type(raised_by(fake, fake_lib, 0xA0)) is Replacement


def test_missing_class_raises_name_error(fake, fake_lib, monkeypatch):
    monkeypatch.delattr(_keyward, "PinIncorrect")
    fake.set_rv("C_Finalize", 0xA0, nth=1)
    with pytest.raises(NameError, match="PinIncorrect"):
        fake_lib.finalize()
