"""Every provider return value becomes the exception of the mapping table.

The values are injected into C_Finalize of the scripted provider, whose return value
`lib.finalize()` checks.
"""
import pytest

import keyward
from keyward import _keyward

# (CK_RV, exception class name, message or None for a class called without arguments)
MAPPED = [
    (0x2, "HostMemory", None),
    (0x3, "SlotIDInvalid", None),
    (0x5, "GeneralError", None),
    (0x6, "FunctionFailed", None),
    (0x7, "ArgumentsBad", None),
    (0x8, "NoEvent", None),
    (0x10, "AttributeReadOnly", None),
    (0x11, "AttributeSensitive", None),
    (0x12, "AttributeTypeInvalid", None),
    (0x13, "AttributeValueInvalid", None),
    (0x20, "DataInvalid", None),
    (0x21, "DataLenRange", None),
    (0x30, "DeviceError", None),
    (0x31, "DeviceMemory", None),
    (0x32, "DeviceRemoved", None),
    (0x40, "EncryptedDataInvalid", None),
    (0x41, "EncryptedDataLenRange", None),
    (0x50, "FunctionCancelled", None),
    (0x54, "FunctionNotSupported", None),
    (0x60, "KeyHandleInvalid", None),
    (0x62, "KeySizeRange", None),
    (0x63, "KeyTypeInconsistent", None),
    (0x64, "KeyNotNeeded", None),
    (0x66, "KeyNeeded", None),
    (0x67, "KeyIndigestible", None),
    (0x69, "KeyNotWrappable", None),
    (0x6a, "KeyUnextractable", None),
    (0x70, "MechanismInvalid", None),
    (0x71, "MechanismParamInvalid", None),
    (0x82, "ObjectHandleInvalid", None),
    (0x90, "OperationActive", None),
    (0x91, "OperationNotInitialized", None),
    (0xa0, "PinIncorrect", None),
    (0xa1, "PinInvalid", None),
    (0xa2, "PinLenRange", None),
    (0xa3, "PinExpired", None),
    (0xa4, "PinLocked", None),
    (0xb0, "SessionClosed", None),
    (0xb1, "SessionCount", None),
    (0xb3, "SessionHandleInvalid", None),
    (0xb4, "PKCS11Error", "Parallel not supported. Should never see this."),
    (0xb5, "SessionReadOnly", None),
    (0xb6, "SessionExists", None),
    (0xb7, "SessionReadOnlyExists", None),
    (0xb8, "SessionReadWriteSOExists", None),
    (0xc0, "SignatureInvalid", None),
    (0xc1, "SignatureLenRange", None),
    (0xd0, "TemplateIncomplete", None),
    (0xd1, "TemplateInconsistent", None),
    (0xe0, "TokenNotPresent", None),
    (0xe1, "TokenNotRecognised", None),
    (0xe2, "TokenWriteProtected", None),
    (0xf0, "UnwrappingKeyHandleInvalid", None),
    (0xf1, "UnwrappingKeySizeRange", None),
    (0xf2, "UnwrappingKeyTypeInconsistent", None),
    (0x100, "UserAlreadyLoggedIn", None),
    (0x101, "UserNotLoggedIn", None),
    (0x102, "UserPinNotInitialized", None),
    (0x103, "PKCS11Error", "User type invalid. Should never see this."),
    (0x104, "AnotherUserAlreadyLoggedIn", None),
    (0x105, "UserTooManyTypes", None),
    (0x110, "WrappedKeyInvalid", None),
    (0x112, "WrappedKeyLenRange", None),
    (0x113, "WrappingKeyHandleInvalid", None),
    (0x114, "WrappingKeySizeRange", None),
    (0x115, "WrappingKeyTypeInconsistent", None),
    (0x120, "RandomSeedNotSupported", None),
    (0x121, "RandomNoRNG", None),
    (0x130, "DomainParamsInvalid", None),
    (0x150, "PKCS11Error", "Buffer was too small. Should never see this."),
    (0x190, "PKCS11Error", "Initialisation error (not initialized). Should never see this."),
    (0x191, "PKCS11Error", "Initialisation error (already initialized). Should never see this."),
    (0x1b5, "ExceededMaxIterations", None),
    (0x1b8, "PinTooWeak", None),
    (0x1b9, "PublicKeyInvalid", None),
    (0x200, "FunctionRejected", None),
]


def raised_by(fake, fake_lib, rv):
    fake.set_rv("C_Finalize", rv, nth=1)
    with pytest.raises(keyward.PKCS11Error) as caught:
        fake_lib.finalize()
    return caught.value


@pytest.mark.parametrize(("rv", "class_name", "message"), MAPPED, ids=[hex(row[0]) for row in MAPPED])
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
    ids=["CANCEL", "KEY_FUNCTION_NOT_PERMITTED", "OPERATION_CANCEL_FAILED", "VENDOR", "VENDOR+", "MAX32"],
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
