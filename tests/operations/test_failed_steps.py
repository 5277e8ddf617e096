"""A step that fails on keyward's side or the provider's never leaves the session locked nor,
where the provider lets it be ended, the provider's operation running."""

import pytest

from keyward.exceptions import FunctionFailed, PKCS11Error
from keyward.mechanisms import Mechanism

from .locks import lock_is_held, session_lock

CBC_PAD = Mechanism.AES_CBC_PAD
IV = bytes(16)
SIG = Mechanism.SHA256_HMAC
CKR_BUFFER_TOO_SMALL = 0x150

# (kind of operation, the call that ends it, a run of the operation on the fake key)
ENDING_CALLS = [
    ("encrypt", "C_Encrypt", lambda key: key._encrypt(b"abc", CBC_PAD, IV)),
    ("encrypt", "C_EncryptFinal", lambda key: list(key._encrypt_generator([b"abc"], CBC_PAD, IV))),
    ("decrypt", "C_Decrypt", lambda key: key._decrypt(bytes(16), CBC_PAD, IV)),
    (
        "decrypt",
        "C_DecryptFinal",
        lambda key: list(key._decrypt_generator([bytes(16)], CBC_PAD, IV)),
    ),
    ("sign", "C_Sign", lambda key: key._sign(b"abc", SIG)),
    ("sign", "C_SignFinal", lambda key: key._sign_generator([b"abc"], SIG)),
    ("digest", "C_Digest", lambda key: key.session._digest(b"abc", Mechanism.SHA256)),
    (
        "digest",
        "C_DigestFinal",
        lambda key: key.session._digest_generator([b"abc"], Mechanism.SHA256),
    ),
    ("verify", "C_Verify", lambda key: key._verify(b"abc", bytes(16), SIG)),
    ("verify", "C_VerifyFinal", lambda key: key._verify_generator([b"abc"], bytes(16), SIG)),
]


def no_buffer_fits(fake, function):
    fake.set_lengths(function, 2**40)
    return MemoryError


def needs_more_than_announced(fake, function):
    if function.startswith("C_Verify"):  # no output: the provider answers so by itself
        fake.set_rv(function, CKR_BUFFER_TOO_SMALL, nth=1)
    else:
        fake.set_lengths(function, 8, written=40)
    return PKCS11Error


def claims_more_than_its_room(fake, function):
    fake.set_lengths(function, 64)
    fake.set_reported_length(function, 8192)
    return FunctionFailed


# Output larger than the operation's 8 KiB buffer is written straight into the result: the same
# faults there.
def needs_more_than_announced_past_the_buffer(fake, function):
    fake.set_lengths(function, 9000, written=9100)
    return PKCS11Error


def claims_more_than_its_room_past_the_buffer(fake, function):
    fake.set_lengths(function, 9000)
    fake.set_reported_length(function, 9001)
    return FunctionFailed


OUTPUT_FAULTS = (
    no_buffer_fits,
    needs_more_than_announced,
    claims_more_than_its_room,
    needs_more_than_announced_past_the_buffer,
    claims_more_than_its_room_past_the_buffer,
)
CASES = [
    pytest.param(kind, function, run, fault, id=f"{function}-{fault.__name__}")
    for kind, function, run in ENDING_CALLS
    for fault in OUTPUT_FAULTS
    if kind != "verify" or fault is needs_more_than_announced  # verification has no output
]


@pytest.mark.parametrize("kind, function, run, fault", CASES)
def test_a_failed_ending_call_leaves_the_session_usable(fake, fake_key, kind, function, run, fault):
    session = fake_key.session
    with pytest.raises(fault(fake, function)):
        run(fake_key)
    assert not lock_is_held(session_lock(session))
    # A final call whose output no buffer can hold cannot end its operation (the finishing
    # call needs that buffer too): C_SessionCancel ends it instead.
    assert not fake.operation_active(session.handle, kind)
    fake.clear_rv()
    fake.clear_lengths()
    # The next operation of the same kind runs.
    try:
        run(fake_key)
    except PKCS11Error as error:
        assert kind == "verify" and "Signature" in type(error).__name__
