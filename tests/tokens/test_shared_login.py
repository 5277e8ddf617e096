"""Login state belongs to the token: keyward's sessions on a token share one login, the last of
them to close logs out, and a login keyward did not make is never logged out by it."""

from __future__ import annotations

import gc

import pytest
from conftest import SO_PIN, TOKEN_LABELS, USER_PIN

import keyward
from keyward import Attribute, ObjectClass, UserType

CKR_DEVICE_ERROR = 0x30
FAKE_PIN = "1234"
PRIVATE_DATA = {
    Attribute.CLASS: ObjectClass.DATA,
    Attribute.TOKEN: False,
    Attribute.PRIVATE: True,
    Attribute.LABEL: "login probe",
}


def logged_in(session) -> bool:
    """A private session object can be made only while the user is logged in."""
    try:
        probe = session.create_object(PRIVATE_DATA)
    except keyward.UserNotLoggedIn:
        return False
    probe.destroy()
    return True


def test_sessions_share_the_login_and_the_last_one_logs_out(spy):
    token = spy.lib.get_token(token_label=TOKEN_LABELS[0])
    first = token.open(user_pin=USER_PIN)
    second = token.open(user_pin=USER_PIN)
    assert second.user_type == UserType.USER
    spy.mark()
    first.close()
    assert spy.calls() == ["C_CloseSession"]
    assert logged_in(second)
    spy.mark()
    second.close()
    assert spy.calls() == ["C_Logout", "C_CloseSession"]


def test_a_dropped_session_gives_back_its_share_and_the_last_close_logs_out(spy):
    token = spy.lib.get_token(token_label=TOKEN_LABELS[0])
    dropped = token.open(user_pin=USER_PIN)
    live = token.open(user_pin=USER_PIN)
    spy.mark()
    del dropped
    gc.collect()
    assert spy.calls() == []  # dropping never logs out nor closes the provider session
    assert logged_in(live)
    spy.mark()
    live.close()
    assert spy.calls() == ["C_Logout", "C_CloseSession"]
    with token.open() as later:
        assert not logged_in(later)


def test_a_dropped_last_holder_leaves_the_login_to_the_next_session_with_a_pin(spy):
    token = spy.lib.get_token(token_label=TOKEN_LABELS[0])
    dropped = token.open(user_pin=USER_PIN)
    spy.mark()
    del dropped
    gc.collect()
    assert spy.calls() == []
    # The dropped provider session is still open and logged in, so the token is too.
    with token.open() as without_pin:
        assert logged_in(without_pin)
    later = token.open(user_pin=USER_PIN)  # the provider says: already logged in
    spy.mark()
    later.close()
    assert spy.calls() == ["C_Logout", "C_CloseSession"]
    with token.open() as after:
        assert not logged_in(after)


def test_pin_is_not_checked_again_while_the_token_is_logged_in(token):
    with token.open(user_pin=USER_PIN):
        # SoftHSM answers CKR_USER_ALREADY_LOGGED_IN before looking at the PIN.
        with token.open(user_pin="wrong") as shared:
            assert logged_in(shared)
    with pytest.raises(keyward.PinIncorrect):
        token.open(user_pin="wrong")


def test_another_user_type_gets_the_providers_answer(token):
    with token.open(rw=True, user_pin=USER_PIN) as user:
        with pytest.raises(keyward.AnotherUserAlreadyLoggedIn):
            token.open(rw=True, so_pin=SO_PIN)
        assert logged_in(user)


def test_a_login_made_elsewhere_is_never_logged_out(spy, softhsm_tokens):
    """pkcs11-spy and a direct load reach one SoftHSM instance: the spy's lib makes the login,
    the direct lib's session merely finds it."""
    elsewhere = spy.lib.get_token(token_label=TOKEN_LABELS[0]).open(user_pin=USER_PIN)
    direct_lib = keyward.lib(softhsm_tokens.module)
    try:
        direct = direct_lib.get_token(token_label=TOKEN_LABELS[0]).open(user_pin=USER_PIN)
        assert logged_in(direct)
        direct.close()
        assert logged_in(elsewhere)
    finally:
        direct_lib.unload()
        elsewhere.close()


def test_counts_on_the_fake_provider(fake, fake_token):
    sessions = [fake_token.open(user_pin=FAKE_PIN) for _ in range(3)]
    assert fake.calls().count("C_Login") == 3 and fake.logged_in(1) == UserType.USER
    # A session `open` cannot hand out gives its share back without logging the others out.
    with pytest.raises(OverflowError):
        fake_token.open(user_pin=FAKE_PIN, cancel_strategy=-1)
    for session in sessions[:2]:
        session.close()
    assert "C_Logout" not in fake.calls() and fake.logged_in(1) == UserType.USER

    # The last logout fails: the count is kept, so closing again logs out again.
    fake.set_rv("C_Logout", CKR_DEVICE_ERROR, nth=1)
    with pytest.raises(keyward.DeviceError):
        sessions[2].close()
    sessions[2].close()
    assert fake.calls().count("C_Logout") == 2 and fake.logged_in(1) is None
    assert fake.session_count() == 0


def test_finalize_forgets_the_logins_it_ended(fake, fake_lib):
    token = fake_lib.get_token(token_label="fake-token")
    token.open(user_pin=FAKE_PIN)
    fake_lib.finalize()  # logs every session out
    fake_lib.initialize()
    fake.clear_log()
    session = fake_lib.get_token(token_label="fake-token").open(user_pin=FAKE_PIN)
    session.close()
    assert fake.calls()[-4:] == ["C_OpenSession", "C_Login", "C_Logout", "C_CloseSession"]
