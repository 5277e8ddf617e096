"""Digesting: results checked against hashlib on SoftHSM; call sequences, key chunks, the
two-call output sizing and error paths on the fake provider."""

import gc
import hashlib
from types import SimpleNamespace

import pytest
from fake_provider.fake import fold
from memory import traced_growth

from keyward import _keyward as native
from keyward import types
from keyward.constants import Attribute, ObjectClass
from keyward.exceptions import (
    ArgumentsBad,
    DeviceError,
    FunctionFailed,
    KeyIndigestible,
    MechanismInvalid,
    OperationNotInitialized,
    PKCS11Error,
)
from keyward.mechanisms import KeyType, Mechanism

from .calls import assert_error_ends_operation
from .chunks import chunks_then
from .locks import lock_is_held, session_lock

CKR_DEVICE_ERROR = 0x30
CKR_KEY_INDIGESTIBLE = 0x67
CKR_BUFFER_TOO_SMALL = 0x150
CKR_OPERATION_CANCEL_FAILED = 0x202
CKA_VALUE = 0x11
SHA256 = Mechanism.SHA256

HASHES = [
    (Mechanism.MD5, "md5"),
    (Mechanism.SHA_1, "sha1"),
    (Mechanism.SHA224, "sha224"),
    (Mechanism.SHA256, "sha256"),
    (Mechanism.SHA384, "sha384"),
    (Mechanism.SHA512, "sha512"),
]


class StubKey(types.Key):
    """A key object as digesting sees it: a types.Key with a handle."""

    def __init__(self, handle):
        self._handle = handle

    @property
    def handle(self):
        return self._handle


class Holding(native.OperationContext):
    """An operation that only holds the session's lock."""

    def _initiate(self):
        pass


# --- SoftHSM ----------------------------------------------------------------------------------
@pytest.mark.parametrize("mechanism, name", HASHES)
@pytest.mark.parametrize("data", [b"", b"abc", bytes(range(256)) * 40], ids=["empty", "abc", "10k"])
def test_whole_message_matches_hashlib(session, mechanism, name, data):
    expected = hashlib.new(name, data).digest()
    assert session._digest(data, mechanism) == expected
    assert session._digest(bytearray(data), mechanism=mechanism) == expected
    assert session.digest(data, mechanism=mechanism) == expected


@pytest.mark.parametrize("mechanism, name", HASHES)
@pytest.mark.parametrize(
    "chunks",
    [
        pytest.param([b"a", b"bc", b"", bytearray(b"def")], id="list"),
        pytest.param([], id="empty-iterable"),
        pytest.param([b"", bytearray()], id="only-empty-chunks"),
        pytest.param([bytes(range(256))] * 100, id="many"),
    ],
)
def test_chunks_match_hashlib(session, mechanism, name, chunks):
    expected = hashlib.new(name, b"".join(chunks)).digest()
    assert session._digest_generator(iter(chunks), mechanism) == expected
    assert session._digest_generator(chunks, mechanism=mechanism, mechanism_param=None) == expected
    assert session.digest(iter(chunks), mechanism=mechanism) == expected


@pytest.mark.parametrize("sensitive", [False, True])
def test_key_chunks_are_digested_by_the_token(session, sensitive):
    value = bytes(range(32))
    key = session.create_object(
        {
            Attribute.CLASS: ObjectClass.SECRET_KEY,
            Attribute.KEY_TYPE: KeyType.GENERIC_SECRET,
            Attribute.TOKEN: False,
            Attribute.SENSITIVE: sensitive,
            Attribute.VALUE: value,
        }
    )
    try:
        assert session._digest_generator([b"head", key, b"tail"], SHA256) == (
            hashlib.sha256(b"head" + value + b"tail").digest()
        )
        assert session.digest(key, mechanism=SHA256) == hashlib.sha256(value).digest()
    finally:
        key.destroy()


def test_companion_digest_accepts_memoryviews(session):
    expected = hashlib.sha256(b"abcdef").digest()
    assert session.digest(memoryview(b"abcdef"), mechanism=SHA256) == expected
    assert session.digest([memoryview(b"abc"), b"def"], mechanism=SHA256) == expected
    with pytest.raises(TypeError, match="encode text first"):
        session.digest("abc", mechanism=SHA256)


def test_iterable_raising_part_way_ends_the_digest(session):
    lock = session_lock(session)
    with pytest.raises(ValueError, match="stopped"):
        session._digest_generator(chunks_then(ValueError("stopped"), b"abc"), SHA256)
    assert not lock_is_held(lock)
    # The session has no digest left running: a new one starts and completes.
    assert session._digest(b"abc", SHA256) == hashlib.sha256(b"abc").digest()


def test_wrong_chunk_type_ends_the_digest(session):
    with pytest.raises(TypeError):
        session._digest_generator([b"abc", "text"], SHA256)
    assert not lock_is_held(session_lock(session))
    assert session._digest(b"abc", SHA256) == hashlib.sha256(b"abc").digest()


def test_unsupported_mechanism_is_the_providers_error(session):
    with pytest.raises(MechanismInvalid):
        session._digest(b"abc", Mechanism.AES_CBC)
    assert not lock_is_held(session_lock(session))


# --- arguments, before any provider call -------------------------------------------------------
@pytest.mark.parametrize(
    "call",
    [
        lambda s: s._digest(b"abc"),
        lambda s: s._digest_generator([b"abc"]),
        lambda s: s._digest(b"abc", None, None),
        lambda s: s._Session__digest_operation(None, None),
    ],
)
def test_no_mechanism_raises_before_any_provider_call(fake, fake_session, call):
    fake.clear_log()
    with pytest.raises(ArgumentsBad) as raised:
        call(fake_session)
    assert str(raised.value) == (
        "No default mechanism for this key type. Please specify `mechanism`."
    )
    assert fake.calls() == []


@pytest.mark.parametrize("data", ["text", memoryview(b"abc"), None, [b"abc"]])
def test_whole_message_must_be_bytes(fake, fake_session, data):
    fake.clear_log()
    with pytest.raises(TypeError):
        fake_session._digest(data, SHA256)
    assert fake.calls() == []


def test_argument_errors(fake_session):
    with pytest.raises(TypeError, match=r"_digest\(\) takes at least 1 positional argument"):
        fake_session._digest()
    with pytest.raises(TypeError, match="at most 3 positional arguments"):
        fake_session._digest_generator([], SHA256, None, None)
    with pytest.raises(TypeError, match=r"exactly 2 positional arguments \(1 given\)"):
        fake_session._Session__digest_operation(SHA256)
    op = fake_session._Session__digest_operation(mechanism=SHA256, mechanism_param=None)
    assert type(op) is native.DigestOperation
    with pytest.raises(TypeError, match="exactly 1 positional argument"):
        op.ingest_chunks()


def test_operation_factory_result_must_be_a_digest(fake_session, monkeypatch):
    monkeypatch.setattr(
        type(fake_session), "_Session__digest_operation", lambda self, mechanism, param: object()
    )
    with pytest.raises(TypeError, match="Expected DigestOperation, got object"):
        fake_session._digest(b"abc", SHA256)
    with pytest.raises(TypeError, match="Expected DigestOperation, got object"):
        fake_session._digest_generator([b"abc"], SHA256)


def test_session_methods_call_the_overrides_of_a_python_subclass(fake, fake_session, monkeypatch):
    # The operation a session method enters is asked for each step by name, so that a
    # subclass's versions run (the module's own types are called directly).
    events = []

    class Traced(native.DigestOperation):
        def __enter__(self):
            events.append("__enter__")
            return super().__enter__()

        def __exit__(self, *exc_info):
            events.append(("__exit__", exc_info[0]))
            return super().__exit__(*exc_info)

        def _initiate(self):
            events.append("_initiate")

        def ingest_chunks(self, chunks):
            events.append("ingest_chunks")
            return super().ingest_chunks(chunks)

        def _finalize(self, silent=False):
            events.append(("_finalize", silent))
            return native.OperationContext._finalize(self, silent=silent)

    monkeypatch.setattr(
        type(fake_session),
        "_Session__digest_operation",
        lambda self, mechanism, param: Traced(self),
    )
    fake.clear_log()
    # Made without a buffer, the operation cannot finish; the exit ends it.
    with pytest.raises(AttributeError, match="Memoryview is not initialized"):
        fake_session._digest_generator([], SHA256)
    # The failed step ends the operation quietly before raising; the exit and, when the method
    # drops the operation, __del__ ask for the end again.
    assert events == [
        "__enter__",
        "_initiate",
        "ingest_chunks",
        ("_finalize", True),
        ("__exit__", AttributeError),
        ("_finalize", False),
        ("_finalize", False),
    ]
    assert fake.calls() == []
    assert not lock_is_held(session_lock(fake_session))


def test_the_key_class_is_looked_up_for_each_chunk(fake, fake_session, monkeypatch):
    """A chunk is a key when it is an instance of `types.Key` as the module finds it at that
    chunk: a replacement made while the chunks are produced applies to the next one, and its
    own isinstance rule is asked even for bytes."""

    class ClaimsBytes(type):
        def __instancecheck__(cls, instance):
            return instance == b"claimed"

    replacement = SimpleNamespace(Key=ClaimsBytes("Key", (), {}))

    def chunks():
        yield b"claimed"  # the real Key class: data
        monkeypatch.setattr(native, "types", replacement)
        yield b"claimed"  # now a "key", without a handle

    fake.clear_log()
    with pytest.raises(AttributeError, match="handle"):
        fake_session._digest_generator(chunks(), SHA256)
    assert fake.calls() == ["C_DigestInit", "C_DigestUpdate", "C_DigestFinal", "C_DigestFinal"]
    assert not lock_is_held(session_lock(fake_session))


# --- call sequences on the fake provider -------------------------------------------------------
def test_whole_message_calls(fake, fake_session):
    fake.clear_log()
    assert fake_session._digest(b"abc", SHA256) == fold(b"abc")
    assert fake.calls() == ["C_DigestInit", "C_Digest", "C_Digest"]
    query, call = fake.entries("C_Digest")
    assert query["out"] == "null" and call["out"] == "set"
    assert all(e["gil"] == "0" for e in fake.entries())


def test_empty_message_still_makes_both_calls(fake, fake_session):
    fake.clear_log()
    assert fake_session._digest(b"", SHA256) == fold(b"")
    assert fake.calls() == ["C_DigestInit", "C_Digest", "C_Digest"]
    assert all(e.num("data_len") == 0 for e in fake.entries("C_Digest"))


def test_empty_iterable_makes_only_init_and_final(fake, fake_session):
    fake.clear_log()
    assert fake_session._digest_generator([], SHA256) == fold(b"")
    assert fake.calls() == ["C_DigestInit", "C_DigestFinal", "C_DigestFinal"]


def test_key_and_data_chunks_in_order(fake, fake_session):
    key = fake.add_object({CKA_VALUE: b"secret key value"})
    other = fake.add_object({CKA_VALUE: b"2nd"})
    fake.clear_log()
    digest = fake_session._digest_generator(
        [b"head", b"", StubKey(key), bytearray(b"middle"), StubKey(other), b"tail"], SHA256
    )
    assert digest == fold(b"head" + b"secret key value" + b"middle" + b"2nd" + b"tail")
    assert fake.calls() == [
        "C_DigestInit",
        "C_DigestUpdate",
        "C_DigestKey",
        "C_DigestUpdate",
        "C_DigestKey",
        "C_DigestUpdate",
        "C_DigestFinal",
        "C_DigestFinal",
    ]
    assert [e.num("key") for e in fake.entries("C_DigestKey")] == [key, other]
    assert all(e["gil"] == "0" for e in fake.entries("C_DigestKey"))


def test_companion_digest_of_a_key(fake, fake_session):
    key = fake.add_object({CKA_VALUE: b"key value"})
    fake.clear_log()
    assert fake_session.digest(StubKey(key), mechanism=SHA256) == fold(b"key value")
    assert fake.calls() == ["C_DigestInit", "C_DigestKey", "C_DigestFinal", "C_DigestFinal"]


def test_falsy_chunks_are_skipped_before_their_kind_is_checked(fake, fake_session):
    class EmptyKey(StubKey):
        def __bool__(self):
            return False

    fake.clear_log()
    assert fake_session._digest_generator([0, None, "", EmptyKey(1), b"x"], SHA256) == fold(b"x")
    assert "C_DigestKey" not in fake.calls()


def test_indigestible_key_ends_the_operation(fake, fake_session):
    key = fake.add_object({CKA_VALUE: b"k"})
    fake.set_rv("C_DigestKey", CKR_KEY_INDIGESTIBLE)
    fake.clear_log()
    with pytest.raises(KeyIndigestible):
        fake_session._digest_generator([b"a", StubKey(key), b"b"], SHA256)
    # The provider's error ended the operation: no final call follows.
    assert fake.calls() == ["C_DigestInit", "C_DigestUpdate", "C_DigestKey"]
    assert not lock_is_held(session_lock(fake_session))


@pytest.mark.parametrize(
    "key",
    [
        pytest.param(StubKey("not a handle"), id="str-handle"),
        pytest.param(StubKey(-1), id="negative-handle"),
        pytest.param(types.Key(), id="handle-not-implemented"),
    ],
)
def test_unusable_key_chunk_drains_the_digest(fake, fake_session, key):
    fake.clear_log()
    with pytest.raises((TypeError, OverflowError, NotImplementedError)):
        fake_session._digest_generator([b"a", key], SHA256)
    assert fake.calls() == ["C_DigestInit", "C_DigestUpdate", "C_DigestFinal", "C_DigestFinal"]
    assert not lock_is_held(session_lock(fake_session))


def test_iterable_raising_part_way_drains_once(fake, fake_session):
    fake.clear_log()
    with pytest.raises(ValueError):
        fake_session._digest_generator(chunks_then(ValueError("stop"), b"a", b"b"), SHA256)
    assert fake.calls() == [
        "C_DigestInit",
        "C_DigestUpdate",
        "C_DigestUpdate",
        "C_DigestFinal",
        "C_DigestFinal",
    ]
    assert not fake.operation_active(fake_session.handle, "digest")
    assert not lock_is_held(session_lock(fake_session))


@pytest.mark.parametrize(
    "function, calls",
    [
        ("C_DigestInit", ["C_DigestInit"]),
        ("C_DigestUpdate", ["C_DigestInit", "C_DigestUpdate"]),
        ("C_DigestFinal", ["C_DigestInit", "C_DigestUpdate", "C_DigestFinal"]),
    ],
)
def test_provider_errors_end_the_operation(fake, fake_session, function, calls):
    assert_error_ends_operation(
        fake,
        fake_session,
        function,
        lambda: fake_session._digest_generator([b"abc"], SHA256),
        calls,
    )


def test_buffer_too_small_from_an_update_leaves_the_operation_to_the_exit(fake, fake_session):
    fake.set_rv("C_DigestUpdate", CKR_BUFFER_TOO_SMALL, 1)
    fake.clear_log()
    with pytest.raises(PKCS11Error, match="Buffer was too small"):
        fake_session._digest_generator([b"abc"], SHA256)
    # Still running after the update, so the exit drained it.
    assert fake.calls() == ["C_DigestInit", "C_DigestUpdate", "C_DigestFinal", "C_DigestFinal"]
    assert not lock_is_held(session_lock(fake_session))


def test_dropping_an_entered_digest_drains_it(fake, fake_session, unraisable):
    op = fake_session._Session__digest_operation(SHA256, None)
    op.__enter__()
    op.ingest_chunks([b"abc"])
    fake.clear_log()
    del op
    gc.collect()
    assert fake.calls() == ["C_DigestFinal", "C_DigestFinal"]
    assert not lock_is_held(session_lock(fake_session))
    assert unraisable == []


def test_finalize_of_an_ended_digest_makes_no_call(fake, fake_session):
    op = fake_session._Session__digest_operation(SHA256, None)
    with op:
        op.ingest_chunks([b"abc"])
        op._finalize(silent=True)
        fake.clear_log()
    op._finalize()
    assert fake.calls() == []


def test_library_unloaded_under_an_active_digest(fake, fake_lib):
    session = fake_lib.get_token(token_label="fake-token").open()
    op = session._Session__digest_operation(SHA256, None)
    op.__enter__()
    fake_lib.unload()
    with pytest.raises(PKCS11Error):
        op.ingest_chunks([b"abc"])
    # Nothing can reach the provider any more: the early end gives the lock back and reports
    # why it could not drain the digest.
    with pytest.raises(PKCS11Error):
        op.__exit__(None, None, None)
    assert not lock_is_held(session_lock(session))
    op._finalize()


# --- two-call sizing ---------------------------------------------------------------------------
@pytest.mark.parametrize(
    "function, run",
    [
        ("C_Digest", lambda s: s._digest(b"abc", SHA256)),
        ("C_DigestFinal", lambda s: s._digest_generator([b"abc"], SHA256)),
    ],
)
class TestSizing:
    def test_empty_output_makes_both_calls(self, fake, fake_session, function, run):
        fake.set_lengths(function, 0)
        fake.clear_log()
        assert run(fake_session) == b""
        query, call = fake.entries(function)
        assert (query["out"], call["out"]) == ("null", "set")
        assert call.num("out_len") == 0

    def test_output_longer_than_the_buffer(self, fake, fake_session, function, run):
        fake.set_lengths(function, 3000)
        fake.clear_log()
        assert run(fake_session) == fold(b"abc") + b"\xa5" * (3000 - 16)
        query, call = fake.entries(function)
        # The buffer was grown to the reported length, and that length offered.
        assert call.num("out_len") == 3000

    def test_second_call_is_offered_the_reported_length(self, fake, fake_session, function, run):
        fake.set_lengths(function, 20)
        fake.clear_log()
        assert run(fake_session) == fold(b"abc") + b"\xa5" * 4
        assert fake.entries(function)[1].num("out_len") == 20

    def test_size_query_error_makes_one_call(self, fake, fake_session, function, run):
        fake.set_rv(function, CKR_DEVICE_ERROR, 1)
        fake.clear_log()
        with pytest.raises(DeviceError):
            run(fake_session)
        assert fake.calls().count(function) == 1
        assert not lock_is_held(session_lock(fake_session))

    def test_refused_buffer_is_reported(self, fake, fake_session, function, run):
        fake.set_lengths(function, 20, written=40)  # asks for 20, then wants 40
        fake.clear_log()
        with pytest.raises(PKCS11Error, match="Buffer was too small"):
            run(fake_session)
        assert fake.entries(function)[1].rv == CKR_BUFFER_TOO_SMALL  # the step's second call
        assert not lock_is_held(session_lock(fake_session))
        assert not fake.operation_active(fake_session.handle, "digest")

    def test_reported_length_beyond_the_room_given_is_refused(
        self, fake, fake_session, function, run
    ):
        fake.set_reported_length(function, 1 << 40)
        with pytest.raises(FunctionFailed, match="room for 16"):
            run(fake_session)
        assert not lock_is_held(session_lock(fake_session))
        assert not fake.operation_active(fake_session.handle, "digest")


def test_grown_buffer_serves_later_steps(fake, fake_session, monkeypatch):
    # One operation object entered twice: its buffer lives as long as the object.
    op = fake_session._Session__digest_operation(SHA256, None)
    monkeypatch.setattr(
        type(fake_session), "_Session__digest_operation", lambda self, mechanism, param: op
    )
    fake.set_lengths("C_Digest", 3000)
    assert len(fake_session._digest(b"abc", SHA256)) == 3000
    fake.set_lengths("C_Digest", 20)
    fake.clear_log()
    assert fake_session._digest(b"abc", SHA256) == fold(b"abc") + b"\xa5" * 4
    assert fake.entries("C_Digest")[1].num("out_len") == 20


def test_failing_drain_replaces_the_body_error(fake, fake_session, unraisable):
    # The early end itself fails (no buffer can hold what the final call asks for, and neither
    # C_SessionCancel nor the Init call without a mechanism ends the digest): like a `with`
    # statement, its error replaces the one in flight, which becomes its context. The
    # operation stays active, so the lock stays held, and each later end tries again; the last,
    # from __del__, gives the lock back.
    fake.set_lengths("C_DigestFinal", 1 << 63)
    fake.set_entry("C_SessionCancel", False)
    lock = session_lock(fake_session)

    def chunks():
        yield b"abc"
        fake.set_rv("C_DigestInit", CKR_OPERATION_CANCEL_FAILED)
        raise ValueError("body")

    with pytest.raises(MemoryError) as raised:
        fake_session._digest_generator(chunks(), SHA256)
    assert isinstance(raised.value.__context__, ValueError)
    # Dropping the operation tried once more, from __del__.
    gc.collect()
    assert [type(report.exc_value) for report in unraisable] == [MemoryError]
    assert not lock_is_held(lock)


@pytest.mark.parametrize(
    "run",
    [
        pytest.param(lambda s, key: s._digest(b"abc" * 100, SHA256), id="whole"),
        pytest.param(
            lambda s, key: s._digest_generator([b"a", StubKey(key), bytearray(b"b")], SHA256),
            id="chunks",
        ),
        pytest.param(
            lambda s, key: s._digest_generator(chunks_then(ValueError(), b"a"), SHA256),
            id="iterable-raising",
        ),
        pytest.param(lambda s, key: s._digest(b"abc", None), id="no-mechanism"),
    ],
)
def test_digest_loops_do_not_grow_memory(fake, fake_session, run):
    key = fake.add_object({CKA_VALUE: b"k" * 32})
    fake.set_logging(False)

    def step():
        try:
            run(fake_session, key)
        except (ValueError, ArgumentsBad):
            pass

    assert traced_growth(step, count=3000) < 32 * 1024


def test_real_call_sequences(spy, softhsm_tokens):
    session = spy.lib.get_token(token_label=softhsm_tokens.labels[0]).open(
        user_pin=softhsm_tokens.user_pin
    )
    try:
        spy.mark()
        assert session._digest(b"abc", SHA256) == hashlib.sha256(b"abc").digest()
        assert spy.calls() == ["C_DigestInit", "C_Digest", "C_Digest"]
        spy.mark()
        assert session._digest_generator([b"a", b"", b"bc"], SHA256) == (
            hashlib.sha256(b"abc").digest()
        )
        assert spy.calls() == [
            "C_DigestInit",
            "C_DigestUpdate",
            "C_DigestUpdate",
            "C_DigestFinal",
            "C_DigestFinal",
        ]
    finally:
        session.close()


def test_failing_call_on_an_operation_never_entered_leaves_other_holds_alone(fake, fake_session):
    # Only a context that holds the lock gives it back: an error from a digest that was never
    # entered must not release the hold of the operation that encloses it.
    lock = session_lock(fake_session)
    idle = fake_session._Session__digest_operation(SHA256, None)
    with Holding(fake_session):
        with pytest.raises(OperationNotInitialized):
            idle.ingest_chunks([b"abc"])
        assert lock_is_held(lock)
    assert not lock_is_held(lock)
