"""The session pool: many threads, a few sessions, bounded waits, dead sessions replaced."""

from __future__ import annotations

import threading
import uuid

import pytest
from conftest import USER_PIN
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

import keyward
from keyward import Attribute, KeyType, Mechanism, ObjectClass, UserType
from keyward.pool import PoolTimeout, SessionPool

FAKE_PIN = "1234"
CKR_DEVICE_ERROR = 0x30
CKR_DEVICE_REMOVED = 0x32
CKR_SESSION_CLOSED = 0xB0
CKR_SESSION_HANDLE_INVALID = 0xB3
CKR_TOKEN_NOT_PRESENT = 0xE0


def run_threads(count, target):
    errors = []

    def guarded(index):
        try:
            target(index)
        except BaseException as error:  # reported by the test
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []


def test_32_threads_sign_through_4_sessions_on_softhsm(token):
    label = f"pool-{uuid.uuid4().hex}"
    with token.open(rw=True, user_pin=USER_PIN) as setup:
        public, private = setup.generate_keypair(KeyType.RSA, 1024, store=True, label=label)
        verifier = rsa.RSAPublicNumbers(
            int.from_bytes(public[Attribute.PUBLIC_EXPONENT], "big"),
            int.from_bytes(public[Attribute.MODULUS], "big"),
        ).public_key()
    signed, handles = [], set()
    try:
        with token.pool(4, user_pin=USER_PIN, timeout=30) as pool:

            def work(index):
                for round_ in range(3):
                    with pool.session() as session:
                        handles.add(session.handle)
                        key = session.get_key(ObjectClass.PRIVATE_KEY, KeyType.RSA, label=label)
                        data = b"request %d.%d" % (index, round_)
                        signed.append((data, key.sign(data, mechanism=Mechanism.SHA256_RSA_PKCS)))

            run_threads(32, work)
        for data, signature in signed:
            verifier.verify(signature, data, padding.PKCS1v15(), hashes.SHA256())
        assert len(signed) == 96 and len(handles) <= 4
        # The pool's sessions are closed, and with the last of them the login ended.
        with token.open() as probe:
            with pytest.raises(keyward.UserNotLoggedIn):
                probe.create_object(
                    {
                        Attribute.CLASS: ObjectClass.DATA,
                        Attribute.TOKEN: False,
                        Attribute.PRIVATE: True,
                    }
                )
    finally:
        with token.open(rw=True, user_pin=USER_PIN) as cleanup:
            for obj in list(cleanup.get_objects({Attribute.LABEL: label})):
                obj.destroy()


def test_dead_sessions_are_dropped_and_replaced(fake, fake_token):
    """The fake provider declares sessions gone in the middle of the run."""
    killers = [
        CKR_SESSION_HANDLE_INVALID,
        CKR_SESSION_CLOSED,
        CKR_DEVICE_REMOVED,
        CKR_TOKEN_NOT_PRESENT,
    ]
    # A failure the session survives: the session goes back into the pool.
    fake.set_rv("C_GenerateRandom", CKR_DEVICE_ERROR, nth=30)
    for nth, rv in zip((5, 20, 40, 60), killers):
        fake.set_rv("C_GenerateRandom", rv, nth=nth)
    dead_errors = (
        keyward.SessionHandleInvalid,
        keyward.SessionClosed,
        keyward.DeviceRemoved,
        keyward.TokenNotPresent,
    )
    done, events = [], []  # events: ("out" | "dead", handle), in order
    pool = fake_token.pool(2, user_pin=FAKE_PIN, timeout=30)

    def work(index):
        for _ in range(10):
            while True:
                try:
                    with pool.session() as session:
                        events.append(("out", session.handle))
                        session.generate_random(64)
                        done.append(index)
                        break
                except dead_errors:
                    events.append(("dead", session.handle))
                except keyward.DeviceError:
                    events.append(("failed", session.handle))

    run_threads(8, work)
    dead = [handle for event, handle in events if event == "dead"]
    assert len(done) == 80 and len(dead) == len(killers)
    assert [event for event, _ in events].count("failed") == 1
    for handle in dead:  # never handed out again once declared dead
        died = events.index(("dead", handle))
        assert ("out", handle) not in events[died:]
    # Dropped sessions were closed and replaced only when needed: never more than 2 open.
    assert fake.calls().count("C_OpenSession") <= 2 + len(killers)
    assert fake.session_count() <= 2
    pool.close()
    assert fake.session_count() == 0 and fake.logged_in(1) is None


def test_a_full_pool_times_out_with_a_clear_error(fake_token):
    pool = fake_token.pool(1, timeout=5)
    held, release = threading.Event(), threading.Event()

    def hold():
        with pool.session():
            held.set()
            release.wait(10)

    holder = threading.Thread(target=hold)
    holder.start()
    held.wait(10)
    try:
        with pytest.raises(
            PoolTimeout, match=r"pool \(1 sessions, all in use\).*0\.05 s"
        ) as caught:
            with pool.session(timeout=0.05):
                pass
        assert isinstance(caught.value, TimeoutError)
    finally:
        release.set()
        holder.join()
    with pool.session() as session:  # free again
        session.generate_random(8)
    pool.close()


def test_a_failed_open_frees_its_place(fake, fake_token):
    pool = fake_token.pool(1, user_pin="wrong", timeout=0)
    for _ in range(2):  # the second attempt opens again instead of timing out
        with pytest.raises(keyward.PinIncorrect):
            with pool.session():
                pass
    assert fake.session_count() == 0


def test_close_ends_idle_sessions_now_and_lent_ones_on_return(fake, fake_token):
    pool = fake_token.pool(2, user_pin=FAKE_PIN)
    with pool.session():
        pass
    with pool.session() as lent:
        with pool.session():
            pass
        pool.close()
        assert fake.session_count() == 1 and fake.logged_in(1) == UserType.USER
        lent.generate_random(8)
    assert fake.session_count() == 0 and fake.logged_in(1) is None
    with pytest.raises(RuntimeError, match="closed"):
        with pool.session():
            pass
    pool.close()


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        ({"size": 0}, ValueError, "`size` must be at least 1"),
        ({"size": "4"}, TypeError, "`size` must be an int, got str"),
        ({"size": True}, TypeError, "`size` must be an int, got bool"),
        ({"size": 2, "timeout": -1}, ValueError, "`timeout` must not be negative"),
        ({"size": 2, "timeout": "1"}, TypeError, "`timeout` must be a number of seconds"),
    ],
)
def test_arguments_are_checked(arguments, error, message):
    with pytest.raises(error, match=message):
        SessionPool(object(), **arguments)
