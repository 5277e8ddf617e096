"""Sessions: closing, random data, PIN management and re-authentication."""

from __future__ import annotations

import gc
import threading
import time

import pytest
from conftest import SO_PIN, TOKEN_LABELS, USER_PIN

import keyward
from keyward import UserType, _keyward, types

FAKE_USER_PIN = "1234"
CKR_DEVICE_ERROR = 0x30
VENDOR_USER_TYPE = 0x80000001


@pytest.fixture
def fake_session(fake, fake_token):
    """A read-write user session on the fake token; closed afterwards if still open."""
    session = fake_token.open(rw=True, user_pin=FAKE_USER_PIN)
    fake.clear_log()
    yield session
    if fake.session_count():
        session.close()


@pytest.fixture
def second_token(softhsm_lib):
    """ "keyward-2", for tests that change its PINs (and put them back)."""
    return softhsm_lib.get_token(token_label=TOKEN_LABELS[1])


# --- properties and identity --------------------------------------------------------------------
def test_softhsm_session_properties(token, session):
    assert isinstance(session, _keyward.Session) and isinstance(session, types.Session)
    assert session.token is token
    assert isinstance(session.handle, int) and session.rw is True
    assert session.user_type is UserType.USER
    assert session._identity() == ("Session", token, session.handle)


def test_identity_equality_and_hashing(token, session):
    with token.open() as other:
        assert session == session and session != other
        assert len({session, other, session}) == 2
        assert other.user_type == UserType.NOBODY == 999


def test_user_type_unknown_to_user_type_is_a_plain_int(fake, fake_token):
    fake.set_rv("C_Login", 0)
    session = fake_token.open(user_pin=FAKE_USER_PIN, user_type=VENDOR_USER_TYPE)
    assert session.user_type == VENDOR_USER_TYPE and type(session.user_type) is int
    assert fake.entries("C_Login")[0].num("user_type") == VENDOR_USER_TYPE


def test_user_type_lets_other_errors_through(fake_token, module_namespace):
    session = fake_token.open()
    session.close()

    def broken(value):
        raise KeyError(value)

    module_namespace("UserType", broken)
    with pytest.raises(KeyError):
        session.user_type  # noqa: B018 (reading it is what raises)


# --- close --------------------------------------------------------------------------------------
def test_softhsm_close_logs_out_only_a_logged_in_session(spy, spy_records):
    token = spy.lib.get_token(token_label=TOKEN_LABELS[0])
    public, private = token.open(), token.open(user_pin=USER_PIN)
    spy.mark()
    assert public.close() is None
    assert private.close() is None
    records = spy_records(spy)
    assert [name for name, _, _ in records] == ["C_CloseSession", "C_Logout", "C_CloseSession"]
    assert [fields["hSession"] for _, fields, _ in records] == [
        hex(public.handle),
        hex(private.handle),
        hex(private.handle),
    ]


def test_softhsm_second_close_is_the_provider_error(token):
    session = token.open()
    session.close()
    with pytest.raises(keyward.SessionHandleInvalid):
        session.close()


def test_a_closed_session_never_reaches_a_session_given_its_handle(fake, fake_token):
    fake.reuse_session_handles()
    closed = fake_token.open()
    closed_handle = closed.handle
    key = closed.generate_key(keyward.KeyType.AES, 128)
    closed.close()
    with fake_token.open(rw=True, user_pin=FAKE_USER_PIN) as newer:
        assert newer.handle == closed_handle  # the provider gave the handle out again
        fake.clear_log()
        for call in (
            lambda: closed.generate_random(64),
            lambda: key.encrypt(b"x" * 16),
            closed.close,
        ):
            with pytest.raises(keyward.SessionHandleInvalid):
                call()
        assert all(entry.num("session") != closed_handle for entry in fake.entries())
        assert len(newer.generate_random(64)) == 8
    # Identity and the handle shown stay those the session was opened with.
    assert closed.handle == closed_handle and closed._identity()[2] == closed_handle


def test_two_threads_closing_a_session_close_it_once(fake, fake_token):
    # While one thread's close is in the provider, a second close of the same session calls
    # with CK_INVALID_HANDLE: the handle may by then belong to a newer session.
    session = fake_token.open()
    handle = session.handle
    errors = []

    def close():
        try:
            session.close()
        except keyward.PKCS11Error as error:
            errors.append(error)

    fake.hold("C_CloseSession")
    first = threading.Thread(target=close)
    first.start()
    assert fake.wait_for_held("C_CloseSession")
    second = threading.Thread(target=close)
    second.start()
    while len(fake.entries("C_CloseSession")) < 2 and second.is_alive():
        time.sleep(0.01)
    fake.release("C_CloseSession")
    first.join(10)
    second.join(10)
    assert [entry.num("session") for entry in fake.entries("C_CloseSession")] == [handle, 0]
    assert [type(error) for error in errors] == [keyward.SessionHandleInvalid]


def test_softhsm_context_manager_closes(spy):
    token = spy.lib.get_token(token_label=TOKEN_LABELS[0])
    opened = token.open(user_pin=USER_PIN)
    spy.mark()
    with opened as session:
        assert session is opened
        assert spy.calls() == []
    assert spy.calls() == ["C_Logout", "C_CloseSession"]


def test_failed_logout_keeps_the_session_for_a_retry(fake, fake_session, released_gil):
    fake.set_rv("C_Logout", CKR_DEVICE_ERROR, nth=1)
    with pytest.raises(keyward.DeviceError):
        fake_session.close()
    assert fake.calls() == ["C_Logout"] and fake.session_count() == 1
    fake_session.close()
    assert fake.calls() == ["C_Logout", "C_Logout", "C_CloseSession"]
    assert fake.session_count() == 0
    assert released_gil(fake)


def test_dropping_a_session_does_not_close_it(fake, fake_token):
    fake_token.open()
    gc.collect()
    assert fake.session_count() == 1


def test_a_cycle_through_the_mapper_is_collected(fake_token):
    collected = []

    class Mapper(keyward.attributes.AttributeMapper):
        def __del__(self):
            collected.append(True)

    mapper = Mapper()
    session = fake_token.open(attribute_mapper=mapper)
    mapper.session = session
    session.close()
    del session, mapper
    gc.collect()
    assert collected == [True]


# --- random data --------------------------------------------------------------------------------
@pytest.mark.parametrize(("nbits", "length"), [(8, 1), (12, 1), (256, 32), (1000, 125)])
def test_softhsm_generate_random_lengths(session, nbits, length):
    assert len(session.generate_random(nbits)) == length


def test_softhsm_random_data_differs(session):
    draws = {session.generate_random(256) for _ in range(4)}
    assert len(draws) == 4


def test_generate_random_fills_the_whole_result(fake, fake_session):
    # The fake provider's generator counts up from 0.
    assert fake_session.generate_random(8 * 5) == bytes(range(5))
    entry = fake.entries("C_GenerateRandom")[0]
    assert entry.num("len") == 5 and entry["gil"] == "0"


def test_generate_random_never_returns_stale_memory(fake, fake_session):
    # A provider that answers CKR_OK but fills only 5 of the 8 bytes asked for.
    fake.set_lengths("C_GenerateRandom", 0, 5)
    assert fake_session.generate_random(8 * 8) == bytes(range(5)) + bytes(3)


@pytest.mark.parametrize(
    ("nbits", "error", "message"),
    [
        (0, ValueError, "Invalid shape in axis 0: 0."),
        (7, ValueError, "Invalid shape in axis 0: 0."),
        (-8, OverflowError, "can't convert negative value to CK_ULONG"),
        (-1, OverflowError, "can't convert negative value to CK_ULONG"),
        (8 * 2**64, OverflowError, "value too large to convert to CK_ULONG"),
        (8 * 2**62, MemoryError, "unable to allocate array data."),
        (8 * 2**63, MemoryError, "unable to allocate array data."),
        (8.0, TypeError, None),
        ("8", TypeError, None),
    ],
)
def test_generate_random_bad_lengths_call_nothing(fake, fake_session, nbits, error, message):
    with pytest.raises(error) as raised:
        fake_session.generate_random(nbits)
    if message is not None:
        assert str(raised.value) == message
    assert fake.calls() == []


def test_softhsm_seed_random(session):
    assert session.seed_random(b"some entropy") is None
    assert session.seed_random(bytearray(b"more entropy")) is None


def test_seed_random_sends_the_bytes_as_they_are(fake, fake_session):
    fake_session.seed_random(bytearray(b"\x00seed\xff"))
    entry = fake.entries("C_SeedRandom")[0]
    assert entry.data("seed") == b"\x00seed\xff" and entry.num("seed_len") == 6


@pytest.mark.parametrize("seed", ["text", memoryview(b"view"), 5, None])
def test_seed_random_refuses_what_is_not_bytes(fake, fake_session, seed):
    with pytest.raises(TypeError):
        fake_session.seed_random(seed)
    assert fake.calls() == []


# --- PINs ---------------------------------------------------------------------------------------
def test_softhsm_set_pin(second_token):
    new_pin = "changed-user-pin"
    with second_token.open(rw=True, user_pin=USER_PIN) as session:
        session.set_pin(USER_PIN, new_pin)
    try:
        with pytest.raises(keyward.PinIncorrect):
            second_token.open(user_pin=USER_PIN)
        with second_token.open(rw=True, user_pin=new_pin) as session:
            with pytest.raises(keyward.PinIncorrect):
                session.set_pin("not-the-pin", USER_PIN)
    finally:
        with second_token.open(rw=True, user_pin=new_pin) as session:
            session.set_pin(old_pin=new_pin, new_pin=USER_PIN)
    second_token.open(user_pin=USER_PIN).close()


def test_softhsm_set_pin_needs_a_read_write_session(token):
    with token.open(user_pin=USER_PIN) as session:
        with pytest.raises(keyward.SessionReadOnly):
            session.set_pin(USER_PIN, "other-pin")


def test_softhsm_security_officer_sets_the_user_pin(second_token):
    new_pin = "pin-set-by-so"
    with second_token.open(rw=True, so_pin=SO_PIN) as session:
        session.init_pin(new_pin)
    try:
        with second_token.open(user_pin=new_pin) as session:
            assert session.user_type == UserType.USER
    finally:
        with second_token.open(rw=True, so_pin=SO_PIN) as session:
            session.init_pin(pin=USER_PIN)
    second_token.open(user_pin=USER_PIN).close()


def test_softhsm_init_pin_needs_the_security_officer(session):
    with pytest.raises(keyward.UserNotLoggedIn):
        session.init_pin("whatever")


def test_pins_reach_the_provider_encoded(fake, fake_session, released_gil):
    fake_session.set_pin(FAKE_USER_PIN, "nëw")
    fake_session.reaffirm_credentials("nëw")
    set_pin, login = fake.entries("C_SetPIN")[0], fake.entries("C_Login")[0]
    assert (set_pin.data("old_pin"), set_pin.data("new_pin")) == (b"1234", "nëw".encode())
    assert (login.num("user_type"), login.data("pin")) == (2, "nëw".encode())
    assert released_gil(fake)


def test_softhsm_reaffirm_credentials_without_an_operation(session):
    with pytest.raises(keyward.OperationNotInitialized):
        session.reaffirm_credentials(USER_PIN)


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.set_pin(b"1234", "x"),
        lambda s: s.set_pin("1234", b"x"),
        lambda s: s.init_pin(1234),
        lambda s: s.reaffirm_credentials(None),
    ],
)
def test_pins_must_be_text(fake, fake_session, call):
    with pytest.raises(AttributeError):
        call(fake_session)
    assert fake.calls() == []


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda s: s.close(True), "close() takes exactly 0 positional arguments (1 given)"),
        (
            lambda s: s.generate_random(),
            "generate_random() takes exactly 1 positional argument (0 given)",
        ),
        (
            lambda s: s.seed_random(seed=b"x", more=1),
            "seed_random() got an unexpected keyword argument 'more'",
        ),
        (lambda s: s.set_pin("1234"), "set_pin() takes exactly 2 positional arguments (1 given)"),
        (
            lambda s: s.set_pin("1234", old_pin="1"),
            "set_pin() got multiple values for argument 'old_pin'",
        ),
        (lambda s: s.init_pin(), "init_pin() takes exactly 1 positional argument (0 given)"),
        (
            lambda s: s.reaffirm_credentials("1", "2"),
            "reaffirm_credentials() takes exactly 1 positional argument (2 given)",
        ),
    ],
)
def test_argument_errors(fake, fake_session, call, message):
    with pytest.raises(TypeError) as raised:
        call(fake_session)
    assert str(raised.value) == message
    assert fake.calls() == []


def test_session_repr_is_readable(session):
    text = repr(session)
    assert text.startswith(f"<Session handle={session.handle} token='keyward-1' rw=True user=USER")
