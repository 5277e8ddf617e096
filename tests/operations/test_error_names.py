"""An error answered by the provider names the call that answered it, whichever road the
operation took, and keeps the class and arguments the return value maps to."""

import logging

import pytest

from keyward.exceptions import DeviceError, KeyHandleInvalid, SignatureInvalid
from keyward.mechanisms import Mechanism

CBC_PAD = Mechanism.AES_CBC_PAD
IV = bytes(16)
SIG = Mechanism.SHA256_HMAC
CKR_DEVICE_ERROR = 0x30
CKR_KEY_HANDLE_INVALID = 0x60
CKR_SIGNATURE_INVALID = 0xC0

# (the call that fails, its answer, the exception, a run on the fake key)
FAILING_CALLS = [
    ("C_SignInit", CKR_KEY_HANDLE_INVALID, KeyHandleInvalid, lambda key: key._sign(b"abc", SIG)),
    ("C_Sign", CKR_DEVICE_ERROR, DeviceError, lambda key: key._sign(b"abc", SIG)),
    ("C_SignUpdate", CKR_DEVICE_ERROR, DeviceError, lambda key: key._sign_generator([b"a"], SIG)),
    ("C_SignFinal", CKR_DEVICE_ERROR, DeviceError, lambda key: key._sign_generator([b"a"], SIG)),
    (
        "C_Verify",
        CKR_SIGNATURE_INVALID,
        SignatureInvalid,
        lambda key: key._verify(b"abc", bytes(16), SIG),
    ),
    (
        "C_VerifyFinal",
        CKR_SIGNATURE_INVALID,
        SignatureInvalid,
        lambda key: key._verify_generator([b"abc"], bytes(16), SIG),
    ),
    ("C_Encrypt", CKR_DEVICE_ERROR, DeviceError, lambda key: key._encrypt(b"abc", CBC_PAD, IV)),
    (
        "C_DecryptInit",
        CKR_KEY_HANDLE_INVALID,
        KeyHandleInvalid,
        lambda key: key._decrypt(bytes(16), CBC_PAD, IV),
    ),
    (
        "C_DigestInit",
        CKR_DEVICE_ERROR,
        DeviceError,
        lambda key: key.session._digest(b"abc", Mechanism.SHA256),
    ),
    (
        "C_DigestFinal",
        CKR_DEVICE_ERROR,
        DeviceError,
        lambda key: key.session._digest_generator([b"abc"], Mechanism.SHA256),
    ),
    (
        "C_FindObjectsInit",
        CKR_DEVICE_ERROR,
        DeviceError,
        lambda key: list(key.session.get_objects()),
    ),
    ("C_GenerateRandom", CKR_DEVICE_ERROR, DeviceError, lambda key: key.session.generate_random(8)),
]


@pytest.fixture(params=["one stretch", "usual entry"])
def road(request, caplog):
    """The single-part steps run in one stretch with their entry unless tracing is on."""
    if request.param == "usual entry":
        with caplog.at_level(logging.DEBUG, logger="keyward"):
            yield request.param
    else:
        yield request.param


@pytest.mark.parametrize(
    "function, rv, exception, run", FAILING_CALLS, ids=[row[0] for row in FAILING_CALLS]
)
def test_the_error_names_the_call(fake, fake_key, road, function, rv, exception, run):
    fake.set_rv(function, rv, nth=1)
    with pytest.raises(exception) as caught:
        run(fake_key)
    error = caught.value
    assert type(error) is exception and error.args == ()
    assert error.function == function
    assert error.__notes__ == [f"from the provider call {function}"]


def test_notes_a_program_adds_follow_the_call(fake, fake_key):
    fake.set_rv("C_Sign", CKR_DEVICE_ERROR, nth=1)
    with pytest.raises(DeviceError) as caught:
        fake_key._sign(b"abc", SIG)
    caught.value.add_note("while signing the report")
    assert caught.value.__notes__ == ["from the provider call C_Sign", "while signing the report"]
    own = DeviceError()
    assert own.function is None and not hasattr(own, "__notes__")
    own.add_note("made by the program")
    assert own.__notes__ == ["made by the program"]


def test_the_command_line_error_names_the_call(fake, fake_key):
    from keyward.cli import _error_text

    fake.set_rv("C_Sign", CKR_DEVICE_ERROR, nth=1)
    with pytest.raises(DeviceError) as caught:
        fake_key._sign(b"abc", SIG)
    assert _error_text(caught.value).endswith("(CKR_DEVICE_ERROR, 0x30) in C_Sign")


def test_a_replaced_class_that_refuses_the_name_is_raised_as_made(fake, fake_key, monkeypatch):
    from keyward import _keyward

    class Sealed(DeviceError):
        def __setattr__(self, name, value):
            raise TypeError("sealed")

    monkeypatch.setattr(_keyward, "DeviceError", Sealed)
    fake.set_rv("C_Sign", CKR_DEVICE_ERROR, nth=1)
    with pytest.raises(Sealed) as caught:
        fake_key._sign(b"abc", SIG)
    assert caught.value.function is None and not hasattr(caught.value, "__notes__")
