"""Exception classes: one per provider error code, and their messages."""

from __future__ import annotations

import pickle

import pytest

from keyward import exceptions
from keyward.exceptions import (
    MultipleObjectsReturned,
    MultipleTokensReturned,
    NoSuchKey,
    NoSuchToken,
    PKCS11Error,
)

# (class name, CK_RV, the standard's name of the code) for every error code
# that has a class of its own.
MAPPED = [
    ("HostMemory", 0x002, "CKR_HOST_MEMORY"),
    ("SlotIDInvalid", 0x003, "CKR_SLOT_ID_INVALID"),
    ("GeneralError", 0x005, "CKR_GENERAL_ERROR"),
    ("FunctionFailed", 0x006, "CKR_FUNCTION_FAILED"),
    ("ArgumentsBad", 0x007, "CKR_ARGUMENTS_BAD"),
    ("NoEvent", 0x008, "CKR_NO_EVENT"),
    ("AttributeReadOnly", 0x010, "CKR_ATTRIBUTE_READ_ONLY"),
    ("AttributeSensitive", 0x011, "CKR_ATTRIBUTE_SENSITIVE"),
    ("AttributeTypeInvalid", 0x012, "CKR_ATTRIBUTE_TYPE_INVALID"),
    ("AttributeValueInvalid", 0x013, "CKR_ATTRIBUTE_VALUE_INVALID"),
    ("DataInvalid", 0x020, "CKR_DATA_INVALID"),
    ("DataLenRange", 0x021, "CKR_DATA_LEN_RANGE"),
    ("DeviceError", 0x030, "CKR_DEVICE_ERROR"),
    ("DeviceMemory", 0x031, "CKR_DEVICE_MEMORY"),
    ("DeviceRemoved", 0x032, "CKR_DEVICE_REMOVED"),
    ("EncryptedDataInvalid", 0x040, "CKR_ENCRYPTED_DATA_INVALID"),
    ("EncryptedDataLenRange", 0x041, "CKR_ENCRYPTED_DATA_LEN_RANGE"),
    ("FunctionCancelled", 0x050, "CKR_FUNCTION_CANCELED"),
    ("FunctionNotSupported", 0x054, "CKR_FUNCTION_NOT_SUPPORTED"),
    ("KeyHandleInvalid", 0x060, "CKR_KEY_HANDLE_INVALID"),
    ("KeySizeRange", 0x062, "CKR_KEY_SIZE_RANGE"),
    ("KeyTypeInconsistent", 0x063, "CKR_KEY_TYPE_INCONSISTENT"),
    ("KeyNotNeeded", 0x064, "CKR_KEY_NOT_NEEDED"),
    ("KeyNeeded", 0x066, "CKR_KEY_NEEDED"),
    ("KeyIndigestible", 0x067, "CKR_KEY_INDIGESTIBLE"),
    ("KeyNotWrappable", 0x069, "CKR_KEY_NOT_WRAPPABLE"),
    ("KeyUnextractable", 0x06A, "CKR_KEY_UNEXTRACTABLE"),
    ("MechanismInvalid", 0x070, "CKR_MECHANISM_INVALID"),
    ("MechanismParamInvalid", 0x071, "CKR_MECHANISM_PARAM_INVALID"),
    ("ObjectHandleInvalid", 0x082, "CKR_OBJECT_HANDLE_INVALID"),
    ("OperationActive", 0x090, "CKR_OPERATION_ACTIVE"),
    ("OperationNotInitialized", 0x091, "CKR_OPERATION_NOT_INITIALIZED"),
    ("PinIncorrect", 0x0A0, "CKR_PIN_INCORRECT"),
    ("PinInvalid", 0x0A1, "CKR_PIN_INVALID"),
    ("PinLenRange", 0x0A2, "CKR_PIN_LEN_RANGE"),
    ("PinExpired", 0x0A3, "CKR_PIN_EXPIRED"),
    ("PinLocked", 0x0A4, "CKR_PIN_LOCKED"),
    ("SessionClosed", 0x0B0, "CKR_SESSION_CLOSED"),
    ("SessionCount", 0x0B1, "CKR_SESSION_COUNT"),
    ("SessionHandleInvalid", 0x0B3, "CKR_SESSION_HANDLE_INVALID"),
    ("SessionReadOnly", 0x0B5, "CKR_SESSION_READ_ONLY"),
    ("SessionExists", 0x0B6, "CKR_SESSION_EXISTS"),
    ("SessionReadOnlyExists", 0x0B7, "CKR_SESSION_READ_ONLY_EXISTS"),
    ("SessionReadWriteSOExists", 0x0B8, "CKR_SESSION_READ_WRITE_SO_EXISTS"),
    ("SignatureInvalid", 0x0C0, "CKR_SIGNATURE_INVALID"),
    ("SignatureLenRange", 0x0C1, "CKR_SIGNATURE_LEN_RANGE"),
    ("TemplateIncomplete", 0x0D0, "CKR_TEMPLATE_INCOMPLETE"),
    ("TemplateInconsistent", 0x0D1, "CKR_TEMPLATE_INCONSISTENT"),
    ("TokenNotPresent", 0x0E0, "CKR_TOKEN_NOT_PRESENT"),
    ("TokenNotRecognised", 0x0E1, "CKR_TOKEN_NOT_RECOGNIZED"),
    ("TokenWriteProtected", 0x0E2, "CKR_TOKEN_WRITE_PROTECTED"),
    ("UnwrappingKeyHandleInvalid", 0x0F0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"),
    ("UnwrappingKeySizeRange", 0x0F1, "CKR_UNWRAPPING_KEY_SIZE_RANGE"),
    ("UnwrappingKeyTypeInconsistent", 0x0F2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"),
    ("UserAlreadyLoggedIn", 0x100, "CKR_USER_ALREADY_LOGGED_IN"),
    ("UserNotLoggedIn", 0x101, "CKR_USER_NOT_LOGGED_IN"),
    ("UserPinNotInitialized", 0x102, "CKR_USER_PIN_NOT_INITIALIZED"),
    ("AnotherUserAlreadyLoggedIn", 0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"),
    ("UserTooManyTypes", 0x105, "CKR_USER_TOO_MANY_TYPES"),
    ("WrappedKeyInvalid", 0x110, "CKR_WRAPPED_KEY_INVALID"),
    ("WrappedKeyLenRange", 0x112, "CKR_WRAPPED_KEY_LEN_RANGE"),
    ("WrappingKeyHandleInvalid", 0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID"),
    ("WrappingKeySizeRange", 0x114, "CKR_WRAPPING_KEY_SIZE_RANGE"),
    ("WrappingKeyTypeInconsistent", 0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"),
    ("RandomSeedNotSupported", 0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED"),
    ("RandomNoRNG", 0x121, "CKR_RANDOM_NO_RNG"),
    ("DomainParamsInvalid", 0x130, "CKR_DOMAIN_PARAMS_INVALID"),
    ("ExceededMaxIterations", 0x1B5, "CKR_EXCEEDED_MAX_ITERATIONS"),
    ("PinTooWeak", 0x1B8, "CKR_PIN_TOO_WEAK"),
    ("PublicKeyInvalid", 0x1B9, "CKR_PUBLIC_KEY_INVALID"),
    ("FunctionRejected", 0x200, "CKR_FUNCTION_REJECTED"),
]


def test_every_mapped_code_has_its_class():
    assert len(MAPPED) == 71
    assert len({rv for _, rv, _ in MAPPED}) == 71


@pytest.mark.parametrize(("name", "rv", "ckr_name"), MAPPED, ids=[m[0] for m in MAPPED])
def test_class_carries_its_code_and_explains_itself(name, rv, ckr_name):
    cls = getattr(exceptions, name)
    assert issubclass(cls, PKCS11Error)
    assert cls.rv == rv
    assert name in exceptions.__all__
    text = str(cls())
    first_line = cls.__doc__.strip().splitlines()[0]
    assert text == f"{first_line} ({ckr_name}, {hex(rv)})"
    assert first_line.endswith(".")


@pytest.mark.parametrize(
    "cls", [NoSuchToken, MultipleTokensReturned, NoSuchKey, MultipleObjectsReturned]
)
def test_library_errors_have_no_code(cls):
    assert issubclass(cls, PKCS11Error)
    assert cls.rv is None
    assert str(cls()) == cls.__doc__.strip().splitlines()[0]


@pytest.mark.parametrize(
    "message",
    [
        "Unmapped error code 0x1",
        "Buffer was too small. Should never see this.",
        "Unmapped error code 0x80000001",
    ],
)
def test_a_message_is_shown_exactly(message):
    assert str(PKCS11Error(message)) == message
    assert str(exceptions.ArgumentsBad(message)) == message


def test_str_examples():
    assert str(exceptions.PinIncorrect()) == "The PIN is incorrect. (CKR_PIN_INCORRECT, 0xa0)"
    assert "CKR_TOKEN_NOT_RECOGNIZED" in str(exceptions.TokenNotRecognised())
    assert "CKR_FUNCTION_CANCELED" in str(exceptions.FunctionCancelled())


def test_exceptions_pickle_round_trip():
    error = pickle.loads(pickle.dumps(exceptions.SignatureInvalid("bad")))
    assert type(error) is exceptions.SignatureInvalid
    assert str(error) == "bad"
