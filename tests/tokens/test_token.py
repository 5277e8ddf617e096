"""Tokens: the snapshot of a token's information, and opening sessions on it."""

from __future__ import annotations

import gc

import pytest
from conftest import SO_PIN, TOKEN_LABELS, USER_PIN

import keyward
from keyward import PROTECTED_AUTH, CancelStrategy, TokenFlag, UserType, _keyward, types

FAKE_USER_PIN, FAKE_SO_PIN = "1234", "5678"
DEFAULT_TOKEN_FLAGS = 0x40D  # RNG, LOGIN_REQUIRED, USER_PIN_INITIALIZED, TOKEN_INITIALIZED
CKF_PROTECTED_AUTHENTICATION_PATH = 0x100


# --- the token snapshot ------------------------------------------------------------------------
def test_softhsm_token_properties(token):
    assert isinstance(token, _keyward.Token) and isinstance(token, types.Token)
    assert token.label == TOKEN_LABELS[0] and str(token) == TOKEN_LABELS[0]
    assert isinstance(token.serial, bytes) and token.serial
    assert token.serial == token.serial.rstrip()
    assert (token.manufacturer_id, token.model) == ("SoftHSM project", "SoftHSM v2")
    assert isinstance(token.flags, TokenFlag)
    assert TokenFlag.TOKEN_INITIALIZED | TokenFlag.LOGIN_REQUIRED in token.flags
    assert token.hardware_version == token.firmware_version == (2, 6)
    assert repr(token) == (
        f"<Token (label='{token.label}' serial={token.serial!r} flags={token.flags})>"
    )
    assert not hasattr(token, "cryptoki_version")


def test_fake_token_snapshot(fake_token, fake_slot):
    assert fake_token.slot is fake_slot
    assert (fake_token.label, fake_token.serial) == ("fake-token", b"FAKE0001")
    assert (fake_token.manufacturer_id, fake_token.model) == ("keyward tests", "fake model")
    assert fake_token.flags == TokenFlag(DEFAULT_TOKEN_FLAGS)
    assert (fake_token.hardware_version, fake_token.firmware_version) == ((5, 6), (7, 8))
    assert repr(fake_token) == (
        "<Token (label='fake-token' serial=b'FAKE0001' "
        "flags=RNG|LOGIN_REQUIRED|USER_PIN_INITIALIZED|TOKEN_INITIALIZED)>"
    )


@pytest.mark.parametrize(
    ("raw", "serial"),
    [
        (b" " * 16, b""),
        (b"  A B", b"  A B"),
        (b"AB\t\t", b"AB"),
        (b"0123456789abcdef", b"0123456789abcdef"),
    ],
)
def test_serial_keeps_bytes_without_trailing_whitespace(fake, fake_lib, raw, serial):
    fake.set_token(1, label=b"t", serial=raw)
    assert fake_lib.get_slots()[0].get_token().serial == serial


def test_text_fields_go_through_the_companion_decoder(fake_slot, module_namespace):
    seen = []

    def decode(raw):
        seen.append(raw)
        return None if raw.startswith(b"fake-token") else raw.decode().strip().upper()

    module_namespace("_CK_UTF8CHAR_to_str", decode)
    token = fake_slot.get_token()
    assert seen == [b"fake-token".ljust(32), b"keyward tests".ljust(32), b"fake model".ljust(16)]
    assert (token.label, token.manufacturer_id, token.model) == (
        None,
        "KEYWARD TESTS",
        "FAKE MODEL",
    )
    with pytest.raises(TypeError, match="__str__ returned non-string"):
        str(token)
    assert repr(token).startswith("<Token (label='None' ")


def test_a_decoder_result_that_is_not_text_is_refused(fake_slot, module_namespace):
    module_namespace("_CK_UTF8CHAR_to_str", lambda raw: b"bytes")
    with pytest.raises(TypeError, match=r"^Expected str, got bytes$"):
        fake_slot.get_token()


def test_identity_equality_and_hashing(fake, fake_lib, fake_slot, fake_token):
    assert fake_token._identity() == ("Token", fake_slot)
    again = fake_lib.get_slots()[0].get_token()
    assert fake_token == again and hash(fake_token) == hash(again)
    assert fake_token != fake_slot


# --- open: flags, PINs and user types ----------------------------------------------------------
def login_entry(fake):
    entries = fake.entries("C_Login")
    assert len(entries) <= 1
    if not entries:
        return None
    return entries[0].num("user_type"), entries[0].data("pin"), entries[0].num("pin_len")


@pytest.mark.parametrize(
    ("kwargs", "flags", "login", "user_type"),
    [
        ({}, 0x4, None, UserType.NOBODY),
        ({"rw": 0}, 0x4, None, UserType.NOBODY),
        ({"rw": "yes"}, 0x6, None, UserType.NOBODY),
        ({"rw": True, "user_pin": FAKE_USER_PIN}, 0x6, (1, b"1234", 4), UserType.USER),
        (
            {"user_pin": FAKE_USER_PIN, "user_type": UserType.USER},
            0x4,
            (1, b"1234", 4),
            UserType.USER,
        ),
        # The security officer's user type is fixed: `user_type` is never even converted.
        (
            {"rw": True, "so_pin": FAKE_SO_PIN, "user_type": "ignored"},
            0x6,
            (0, b"5678", 4),
            UserType.SO,
        ),
    ],
)
def test_open(fake, fake_token, kwargs, flags, login, user_type, released_gil):
    fake.clear_log()
    session = fake_token.open(**kwargs)
    try:
        assert fake.entries("C_OpenSession")[0].num("flags") == flags
        assert login_entry(fake) == login
        assert session.user_type == user_type and session.rw == bool(flags & 2)
        assert session.token is fake_token
        assert session.handle == fake.entries("C_OpenSession")[0].num("ret_session")
        assert released_gil(fake)
    finally:
        session.close()


def test_positional_arguments(fake, fake_token):
    session = fake_token.open(True, FAKE_USER_PIN, None, None, None, CancelStrategy.DEFAULT)
    session.close()
    assert login_entry(fake) == (1, b"1234", 4)
    with pytest.raises(TypeError) as raised:
        fake_token.open(True, None, None, None, None, 0, 7)
    assert str(raised.value) == "open() takes at most 6 positional arguments (7 given)"


def test_empty_pin_is_a_zero_length_pin_not_the_protected_path(fake, fake_token):
    fake.set_rv("C_Login", 0)
    fake.set_rv("C_Logout", 0)
    fake.clear_log()
    fake_token.open(user_pin="").close()
    assert login_entry(fake) == (1, b"", 0)  # a valid pointer ("" rather than null)


def test_pin_is_encoded_as_utf8(fake, fake_token):
    fake.set_pins(1, user="pïn€")
    fake.clear_log()
    fake_token.open(user_pin="pïn€").close()
    assert login_entry(fake)[1] == "pïn€".encode()


@pytest.fixture
def protected_token(fake, fake_lib):
    fake.set_token(
        1, label=b"pinpad", flags=DEFAULT_TOKEN_FLAGS | CKF_PROTECTED_AUTHENTICATION_PATH
    )
    return fake_lib.get_slots()[0].get_token()


@pytest.mark.parametrize(
    ("kwargs", "user_type"),
    [
        ({"user_pin": PROTECTED_AUTH}, UserType.USER),
        ({"user_pin": PROTECTED_AUTH, "user_type": UserType.SO}, UserType.SO),
        ({"so_pin": PROTECTED_AUTH, "user_type": 7}, UserType.SO),
    ],
)
def test_protected_authentication_path(fake, protected_token, kwargs, user_type):
    fake.clear_log()
    session = protected_token.open(rw=True, **kwargs)
    session.close()
    assert login_entry(fake) == (user_type, None, 0)
    assert session.user_type == user_type


def test_protected_path_the_token_lacks_closes_the_session(fake, fake_token):
    fake.clear_log()
    with pytest.raises(keyward.ArgumentsBad) as raised:
        fake_token.open(user_pin=PROTECTED_AUTH)
    assert str(raised.value) == "Protected authentication is not supported by loaded module"
    assert fake.calls() == ["C_OpenSession", "C_CloseSession"]
    assert fake.session_count() == 0


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        (
            {"user_pin": FAKE_USER_PIN, "so_pin": FAKE_SO_PIN},
            keyward.ArgumentsBad,
            "Set either `user_pin` or `so_pin`",
        ),
        (
            {"user_pin": PROTECTED_AUTH, "so_pin": PROTECTED_AUTH},
            keyward.ArgumentsBad,
            "Set either `user_pin` or `so_pin`",
        ),
        ({"user_pin": b"1234"}, AttributeError, None),
        ({"so_pin": 1234}, AttributeError, None),
        (
            {"user_pin": FAKE_USER_PIN, "user_type": -1},
            OverflowError,
            "can't convert negative value to CK_USER_TYPE",
        ),
        (
            {"user_pin": PROTECTED_AUTH, "user_type": 2**64},
            OverflowError,
            "value too large to convert to CK_USER_TYPE",
        ),
        ({"user_pin": FAKE_USER_PIN, "user_type": "SO"}, TypeError, None),
        ({"pin": FAKE_USER_PIN}, TypeError, "open() got an unexpected keyword argument 'pin'"),
    ],
)
def test_argument_errors_come_before_any_provider_call(fake, fake_token, kwargs, error, message):
    fake.clear_log()
    with pytest.raises(error) as raised:
        fake_token.open(**kwargs)
    if message is not None:
        assert str(raised.value) == message
    assert fake.calls() == []


# --- open: failures after the session was opened ------------------------------------------------
class FalseRaising:
    def __bool__(self):
        raise ZeroDivisionError("mapper truth")


def raising(*args):
    raise LookupError("factory failed")


@pytest.mark.parametrize(
    ("kwargs", "replace", "error", "calls"),
    [
        (
            {"user_pin": "wrong"},
            None,
            keyward.PinIncorrect,
            ["C_OpenSession", "C_Login", "C_CloseSession"],
        ),
        (
            {"user_pin": FAKE_USER_PIN, "cancel_strategy": -1},
            None,
            OverflowError,
            ["C_OpenSession", "C_Login", "C_Logout", "C_CloseSession"],
        ),
        ({"cancel_strategy": 2**32}, None, OverflowError, ["C_OpenSession", "C_CloseSession"]),
        (
            {"user_pin": FAKE_USER_PIN, "attribute_mapper": FalseRaising()},
            None,
            ZeroDivisionError,
            ["C_OpenSession", "C_Login", "C_Logout", "C_CloseSession"],
        ),
        (
            {"user_pin": FAKE_USER_PIN},
            "AttributeMapper",
            LookupError,
            ["C_OpenSession", "C_Login", "C_Logout", "C_CloseSession"],
        ),
        (
            {"rw": True, "so_pin": FAKE_SO_PIN},
            "RLock",
            LookupError,
            ["C_OpenSession", "C_Login", "C_Logout", "C_CloseSession"],
        ),
    ],
)
def test_a_failure_after_opening_closes_the_session(
    fake, fake_token, module_namespace, kwargs, replace, error, calls, released_gil
):
    """The original exception comes out, and the provider session opened for it is gone (logged
    out first when the login had succeeded)."""
    if replace is not None:
        module_namespace(replace, raising)
    fake.clear_log()
    with pytest.raises(error):
        fake_token.open(**kwargs)
    assert fake.calls() == calls
    handle = fake.entries("C_OpenSession")[0].num("ret_session")
    assert fake.entries("C_CloseSession")[0].num("session") == handle
    assert fake.session_count() == 0 and fake.logged_in(1) is None
    assert released_gil(fake)


def test_cancel_strategy_messages(fake, fake_token):
    with pytest.raises(OverflowError) as raised:
        fake_token.open(cancel_strategy=-1)
    assert str(raised.value) == "can't convert negative value to unsigned int"
    with pytest.raises(OverflowError) as raised:
        fake_token.open(cancel_strategy=2**32)
    assert str(raised.value) == "value too large to convert to unsigned int"
    fake_token.open(cancel_strategy=CancelStrategy.CANCEL_WITH_INIT).close()


def test_wrong_pins_do_not_use_up_the_sessions(fake, fake_token):
    fake.set_max_sessions(1, 2)
    for _ in range(10):
        with pytest.raises(keyward.PinIncorrect):
            fake_token.open(user_pin="wrong")
    assert fake.session_count() == 0
    fake_token.open(user_pin=FAKE_USER_PIN).close()


def test_the_closing_error_does_not_hide_the_original_one(fake, fake_token):
    fake.set_rv("C_CloseSession", 0x30)
    with pytest.raises(keyward.PinIncorrect):
        fake_token.open(user_pin="wrong")


@pytest.mark.parametrize("mapper", [None, {}, 0])
def test_a_false_mapper_is_replaced_by_a_new_attribute_mapper(fake_token, module_namespace, mapper):
    made = []

    def factory():
        made.append(keyward.attributes.AttributeMapper())
        return made[-1]

    module_namespace("AttributeMapper", factory)
    fake_token.open(attribute_mapper=mapper).close()
    fake_token.open(attribute_mapper=object()).close()
    assert len(made) == 1


def session_mapper(session):
    """The mapper a session holds (it has no accessor; the collector sees it)."""
    (mapper,) = [
        o for o in gc.get_referents(session) if isinstance(o, keyward.attributes.AttributeMapper)
    ]
    return mapper


def test_the_default_mapper_is_what_its_class_makes(fake_token, monkeypatch):
    mapper_class = keyward.attributes.AttributeMapper
    with fake_token.open() as session:
        mapper = session_mapper(session)
    assert type(mapper) is mapper_class
    assert vars(mapper) == vars(mapper_class())
    assert mapper._table is keyward.attributes._DEFAULT_HANDLERS
    # The table the module holds now, then a replaced __init__ and __new__, are followed.
    defaults = dict(keyward.attributes._DEFAULT_HANDLERS)
    monkeypatch.setattr(keyward.attributes, "_DEFAULT_HANDLERS", defaults)
    with fake_token.open() as session:
        assert session_mapper(session)._table is defaults
    original_init = mapper_class.__init__

    def init(self):
        original_init(self)
        self.marked = "init"

    monkeypatch.setattr(mapper_class, "__init__", init)
    with fake_token.open() as session:
        assert session_mapper(session).marked == "init"
    monkeypatch.setattr(
        mapper_class, "__new__", lambda cls: object.__new__(type("Made", (cls,), {})), raising=False
    )
    with fake_token.open() as session:
        assert type(session_mapper(session)).__name__ == "Made"


# --- open on SoftHSM ---------------------------------------------------------------------------
def test_softhsm_wrong_pin(token):
    with pytest.raises(keyward.PinIncorrect):
        token.open(user_pin="not-the-pin")


def test_softhsm_many_wrong_pins_then_the_right_one(softhsm_lib, token):
    for _ in range(50):
        with pytest.raises(keyward.PinIncorrect):
            token.open(user_pin="not-the-pin")
    with token.open(user_pin=USER_PIN) as session:
        assert session.user_type == UserType.USER
    # SoftHSM counts failures (USER_PIN_COUNT_LOW) but does not lock the PIN.
    assert TokenFlag.USER_PIN_LOCKED not in token.slot.get_token().flags


def test_softhsm_wrong_pin_closes_the_session_it_opened(spy, spy_records):
    token = spy.lib.get_token(token_label=TOKEN_LABELS[0])
    spy.mark()
    with pytest.raises(keyward.PinIncorrect):
        token.open(user_pin="not-the-pin")
    records = spy_records(spy)
    assert [(name, returned) for name, _, returned in records] == [
        ("C_OpenSession", "CKR_OK"),
        ("C_Login", "CKR_PIN_INCORRECT"),
        ("C_CloseSession", "CKR_OK"),
    ]
    opened = records[0][1]["*phSession"]
    assert records[1][1]["hSession"] == records[2][1]["hSession"] == opened


def test_softhsm_failure_after_login_leaves_the_token_logged_out(token):
    """With another session of the application open, closing the failed one alone would leave
    the token logged in, and the next login would be refused."""
    with token.open():
        with pytest.raises(OverflowError):
            token.open(user_pin=USER_PIN, cancel_strategy=-1)
        with token.open(user_pin=USER_PIN) as session:
            assert session.user_type == UserType.USER


def test_softhsm_security_officer(so_session):
    assert so_session.user_type == UserType.SO and so_session.rw is True


def test_softhsm_refused_security_officer_login_leaves_no_read_only_session(token):
    """The read-only session opened for a refused login is closed: a leaked one would make every
    later security-officer login fail."""
    with pytest.raises(keyward.SessionReadOnlyExists):
        token.open(so_pin=SO_PIN)
    with token.open(rw=True, so_pin=SO_PIN) as session:
        assert session.user_type == UserType.SO
