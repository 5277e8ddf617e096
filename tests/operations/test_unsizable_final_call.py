"""An operation ended early whose own final call cannot be made: the provider announces an
output no buffer can hold, so finishing it and throwing the output away fails. keyward then
ends it with C_SessionCancel (3.0 table) or, failing that, the Init call with a null mechanism;
otherwise the session would keep the operation for good and refuse every later one of its
kind with OperationActive."""

import gc
import logging

import pytest
from fake_provider.fake import fold, xor
from fake_provider.fake import signature as fake_signature

import keyward
from keyward.mechanisms import Mechanism

from .calls import calls_of
from .key_material import FAKE_KEY_BYTE
from .locks import lock_is_held, session_lock

CBC_PAD = Mechanism.AES_CBC_PAD
IV = bytes(16)
SIG = Mechanism.SHA256_HMAC
CKR_FUNCTION_FAILED = 0x06
CKR_OPERATION_CANCEL_FAILED = 0x202
UNSIZABLE = 1 << 63  # more than any buffer can hold


class Kind:
    """One kind of operation: how to run it over chunks, its provider functions, its
    C_SessionCancel flag and its result for b"abc"."""

    def __init__(self, name, run, flag, expected):
        self.name, self.run, self.flag, self.expected = name, run, flag, expected
        prefix = "C_" + name.capitalize()
        self.init, self.final = prefix + "Init", prefix + "Final"


KINDS = [
    Kind(
        "digest",
        lambda key, chunks: key.session.digest(chunks, mechanism=Mechanism.SHA256),
        0x400,
        fold(b"abc"),
    ),
    Kind(
        "encrypt",
        lambda key, chunks: b"".join(key.encrypt(chunks, mechanism=CBC_PAD, mechanism_param=IV)),
        0x100,
        xor(b"abc", FAKE_KEY_BYTE),
    ),
    Kind(
        "decrypt",
        lambda key, chunks: b"".join(key.decrypt(chunks, mechanism=CBC_PAD, mechanism_param=IV)),
        0x200,
        xor(b"abc", FAKE_KEY_BYTE),
    ),
    Kind(
        "sign",
        lambda key, chunks: key.sign(chunks, mechanism=SIG),
        0x800,
        fake_signature(b"abc", FAKE_KEY_BYTE),
    ),
]


def broken_off(fake, kind, *rules):
    """Chunks that start the operation, then make its final call unsizable (and apply the
    extra `rules`, calls to `fake`) and fail: the early end meets the unsizable final call."""
    yield b"ab"
    fake.set_lengths(kind.final, UNSIZABLE)
    for rule in rules:
        rule()
    fake.clear_log()
    raise ValueError("the input failed")


def assert_usable_again(fake, key, kind):
    fake.clear_lengths()
    fake.clear_rv()
    assert not fake.operation_active(key.session.handle, kind.name)
    assert not lock_is_held(session_lock(key.session))
    assert kind.run(key, iter([b"a", b"bc"])) == kind.expected


@pytest.mark.parametrize("kind", KINDS, ids=lambda kind: kind.name)
def test_session_cancel_ends_it(fake, fake_key, kind, unraisable):
    with pytest.raises(ValueError, match="the input failed"):
        kind.run(fake_key, broken_off(fake, kind))
    assert calls_of(fake) == [kind.final, "C_SessionCancel"]
    [cancel] = fake.entries("C_SessionCancel")
    assert cancel.num("flags") == kind.flag and cancel["cancelled"] == "1"
    assert cancel["gil"] == "0"
    assert_usable_again(fake, fake_key, kind)
    assert unraisable == []


@pytest.mark.parametrize(
    "without_session_cancel",
    [
        pytest.param(lambda fake: fake.set_rv("C_SessionCancel", CKR_FUNCTION_FAILED), id="fails"),
        pytest.param(lambda fake: fake.set_entry("C_SessionCancel", False), id="entry-empty"),
    ],
)
@pytest.mark.parametrize("kind", KINDS, ids=lambda kind: kind.name)
def test_init_without_mechanism_ends_it_next(
    fake, fake_key, kind, without_session_cancel, unraisable
):
    with pytest.raises(ValueError, match="the input failed"):
        kind.run(fake_key, broken_off(fake, kind, lambda: without_session_cancel(fake)))
    calls = calls_of(fake)
    assert calls[0] == kind.final and calls[-1] == kind.init
    cancel = fake.entries(kind.init)[-1]
    assert cancel["mech"] == "null" and cancel["cancelled"] == "1"
    if kind.name != "digest":
        assert cancel.num("key") == fake_key.handle
    assert_usable_again(fake, fake_key, kind)
    assert unraisable == []


def test_without_a_3_0_table_the_init_call_ends_it(fake_240):
    lib = keyward.lib(fake_240.path)
    session = lib.get_token(token_label="fake-token").open()
    try:
        kind = KINDS[0]
        with pytest.raises(ValueError, match="the input failed"):
            session.digest(broken_off(fake_240, kind), mechanism=Mechanism.SHA256)
        assert calls_of(fake_240) == [kind.final, kind.init]
        assert session.digest(b"abc", mechanism=Mechanism.SHA256) == fold(b"abc")
    finally:
        session.close()
        lib.finalize()
        lib.unload()


@pytest.mark.parametrize("kind", KINDS, ids=lambda kind: kind.name)
def test_when_nothing_ends_it_the_error_says_so(fake, fake_key, kind, unraisable):
    # Every way fails: as before, the failed early end's error replaces the one in flight,
    # and the operation object, once dropped, gives the session's lock back.
    with pytest.raises(MemoryError) as raised:
        kind.run(
            fake_key,
            broken_off(
                fake,
                kind,
                lambda: fake.set_rv("C_SessionCancel", CKR_FUNCTION_FAILED),
                lambda: fake.set_rv(kind.init, CKR_OPERATION_CANCEL_FAILED),
            ),
        )
    assert isinstance(raised.value.__context__, ValueError)
    del raised
    gc.collect()
    assert fake.operation_active(fake_key.session.handle, kind.name)
    assert not lock_is_held(session_lock(fake_key.session))
    assert {type(report.exc_value) for report in unraisable} <= {MemoryError}


def test_the_cancels_are_traced_by_name(fake, fake_key, caplog):
    caplog.set_level(logging.DEBUG, logger="keyward")
    kind = KINDS[3]  # sign
    with pytest.raises(ValueError, match="the input failed"):
        kind.run(
            fake_key,
            broken_off(fake, kind, lambda: fake.set_rv("C_SessionCancel", CKR_FUNCTION_FAILED)),
        )
    traced = [(r.pkcs11_function, r.pkcs11_rv) for r in caplog.records if r.name == "keyward"]
    assert traced[-3:] == [
        ("C_SignFinal", 0),
        ("C_SessionCancel", CKR_FUNCTION_FAILED),
        ("C_SignInit", 0),
    ]
    assert_usable_again(fake, fake_key, kind)
