"""The session pool: many threads, a few sessions, bounded waits, dead sessions replaced, sessions
lent only when free, recovery when the token goes away and comes back."""

from __future__ import annotations

import threading
import time
import uuid

import pytest
from conftest import TOKEN_LABELS, USER_PIN, run_threads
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
CKR_USER_NOT_LOGGED_IN = 0x101
CKO_DATA = 0
CKA_CLASS = 0x0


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
        CKR_USER_NOT_LOGGED_IN,
    ]
    # A failure the session survives: the session goes back into the pool.
    fake.set_rv("C_GenerateRandom", CKR_DEVICE_ERROR, nth=30)
    for nth, rv in zip((5, 20, 40, 60, 70), killers):
        fake.set_rv("C_GenerateRandom", rv, nth=nth)
    dead_errors = (
        keyward.SessionHandleInvalid,
        keyward.SessionClosed,
        keyward.DeviceRemoved,
        keyward.TokenNotPresent,
        keyward.UserNotLoggedIn,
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


@pytest.fixture
def search_results(fake):
    """Three data objects, so that a search in batches of one stays active after its first."""
    for _ in range(3):
        fake.add_object({CKA_CLASS: CKO_DATA.to_bytes(8, "little")})


def test_a_session_whose_search_outlived_its_block_is_not_lent_until_it_ends(
    fake, fake_token, search_results
):
    pool = fake_token.pool(1, user_pin=FAKE_PIN)
    with pool.session() as session:
        kept = session.get_objects(batch_size=1)
        next(kept)
    busy = session.handle
    assert fake.operation_active(busy, "find")
    with pytest.raises(PoolTimeout, match="still run an operation started in an earlier block"):
        with pool.session(timeout=0.05):
            pass
    # A borrower waiting with a timeout gets the session once the search ends.
    got = []

    def borrow():
        with pool.session(timeout=10) as lent:
            got.append(lent.handle)
            assert not fake.operation_active(lent.handle, "find")

    borrower = threading.Thread(target=borrow)
    borrower.start()
    time.sleep(0.05)
    assert got == []
    kept.close()
    borrower.join(10)
    assert got == [busy]
    pool.close()
    assert fake.session_count() == 0


def test_a_busy_session_is_passed_over_for_a_new_one_while_there_is_room(
    fake, fake_token, search_results
):
    pool = fake_token.pool(2)
    with pool.session() as first:
        kept = first.get_objects(batch_size=1)
        next(kept)
    with pool.session() as second:
        assert second.handle != first.handle
        second.generate_random(8)
    assert fake.calls().count("C_OpenSession") == 2
    assert len(list(kept)) == 2  # the kept search still runs to its end on its own session
    with pool.session() as again:  # and the pool lends its session again
        assert again.handle in (first.handle, second.handle)
    pool.close()


def test_a_session_closed_in_its_block_is_replaced_not_lent_again(fake, fake_token):
    pool = fake_token.pool(1, user_pin=FAKE_PIN)
    handles = []
    for _ in range(3):
        with pool.session() as session:
            session.generate_random(8)  # no block fails
            handles.append(session.handle)
            session.close()
    assert len(set(handles)) == 3
    assert fake.calls().count("C_CloseSession") == 3 and fake.session_count() == 0
    with pool.session() as session:
        session.generate_random(8)
    pool.close()
    assert fake.session_count() == 0 and fake.logged_in(1) is None


def put_token_back(fake, slot_id=1):
    fake.set_token(slot_id, b"fake-token", b"keyward tests", b"fake model", b"FAKE0001")


def test_after_the_token_comes_back_one_block_fails_and_the_pool_recovers(fake, fake_token):
    pool = fake_token.pool(3, user_pin=FAKE_PIN, timeout=10)
    with pool.session(), pool.session(), pool.session():
        pass  # three idle sessions
    fake.remove_token(1)  # taken out and put back: every session and the login are gone
    put_token_back(fake)
    with pytest.raises(keyward.SessionHandleInvalid):
        with pool.session() as stale:
            stale.generate_random(8)
    for _ in range(3):  # the other idle sessions are checked, found gone and replaced
        with pool.session() as session:
            session.generate_random(8)
    assert fake.entries("C_GetSessionInfo") and fake.session_count() == 1
    assert fake.logged_in(1) == UserType.USER
    pool.close()
    assert fake.session_count() == 0 and fake.logged_in(1) is None


def test_a_borrower_waits_for_the_token_to_come_back(fake, fake_token):
    pool = fake_token.pool(1, user_pin=FAKE_PIN)
    fake.remove_token(1)
    with pytest.raises(keyward.TokenNotPresent):
        with pool.session(timeout=0.1):
            pass
    got = []

    def borrow():
        with pool.session(timeout=10) as session:
            got.append(session.generate_random(8))

    borrower = threading.Thread(target=borrow)
    borrower.start()
    time.sleep(0.1)
    put_token_back(fake)
    borrower.join(10)
    assert len(got) == 1 and len(got[0]) == 1
    pool.close()


def test_closing_the_pool_ends_a_wait_for_the_token(fake, fake_token):
    pool = fake_token.pool(1)
    fake.remove_token(1)
    errors = []

    def borrow():
        try:
            with pool.session(timeout=None):
                pass
        except RuntimeError as error:
            errors.append(error)

    borrower = threading.Thread(target=borrow)
    borrower.start()
    time.sleep(0.05)
    pool.close()
    borrower.join(10)
    assert not borrower.is_alive()
    assert "closed" in str(errors[0]) and isinstance(errors[0].__cause__, keyward.TokenNotPresent)


def test_a_token_that_comes_back_in_another_slot_is_found_by_its_serial(fake, fake_token):
    pool = fake_token.pool(1, user_pin=FAKE_PIN, timeout=10)
    with pool.session():
        pass
    fake.remove_token(1)
    fake.add_slot(7, b"fake slot 7")
    put_token_back(fake, 7)
    with pytest.raises(keyward.SessionHandleInvalid):
        with pool.session() as stale:
            stale.generate_random(8)
    with pool.session() as session:
        session.generate_random(8)
        assert session.token.slot.slot_id == 7
    pool.close()
    del session
    assert fake.session_count() == 0


FORKED_POOL = """
import multiprocessing, os, traceback, uuid, keyward
from keyward import Attribute, KeyType, Mechanism, ObjectClass
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

PATH, LABEL, PIN = {path!r}, {label!r}, {pin!r}
KEY = "forked-pool-" + uuid.uuid4().hex
# SoftHSM keeps its state across fork(): the children end their copy (the pool's lib says so).
token = keyward.lib(PATH, after_fork="finalize").get_token(token_label=LABEL)
with token.open(rw=True, user_pin=PIN) as setup:
    public, private = setup.generate_keypair(KeyType.RSA, 1024, store=True, label=KEY)
    verifier = rsa.RSAPublicNumbers(
        int.from_bytes(public[Attribute.PUBLIC_EXPONENT], "big"),
        int.from_bytes(public[Attribute.MODULUS], "big")).public_key()
pool = token.pool(2, user_pin=PIN, timeout=30)
# SoftHSM processes that read one token directory at the same moment may miss its locked
# files: the workers take turns at the token.
token_files = multiprocessing.get_context("fork").Lock()

def sign(index):
    with token_files, pool.session() as session:
        key = session.get_key(ObjectClass.PRIVATE_KEY, KeyType.RSA, label=KEY)
        data = b"message %d" % index
        return data, key.sign(data, mechanism=Mechanism.SHA256_RSA_PKCS)

def check(data, signature):
    verifier.verify(signature, data, padding.PKCS1v15(), hashes.SHA256())

try:
    check(*sign(0))  # the pool has sessions of the parent's when the children are made
    with multiprocessing.get_context("fork").Pool(3) as workers:
        results = workers.map(sign, range(1, 10))
    for data, signature in results:
        check(data, signature)
    # Forked inside a block: the child gives back nothing of the parent's, then borrows anew.
    read_end, write_end = os.pipe()
    with pool.session() as lent:
        pid = os.fork()
    if pid == 0:
        try:
            data, signature = sign(10)
            os.write(write_end, signature)
            os._exit(0)
        except BaseException:
            traceback.print_exc()
            os._exit(1)
    os.close(write_end)
    from_child = os.read(read_end, 4096)
    assert os.waitpid(pid, 0)[1] == 0
    check(b"message 10", from_child)
    check(*sign(11))  # the parent's pool is untouched by its children
    print(len(results), repr(pool).split(": ")[1])
finally:
    pool.close()
    with token.open(rw=True, user_pin=PIN) as cleanup:
        for obj in list(cleanup.get_objects({{Attribute.LABEL: KEY}})):
            obj.destroy()
"""


def test_a_pool_made_before_fork_signs_in_the_children(softhsm_tokens, run_python):
    result = run_python(
        FORKED_POOL.format(path=softhsm_tokens.module, label=TOKEN_LABELS[0], pin=USER_PIN)
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[0] == "9 1 open, 1 idle>"


def test_a_pool_outlives_a_finalised_library_but_not_an_unloaded_one(fake, fake_lib):
    token = fake_lib.get_token(token_label="fake-token")
    pool = token.pool(1, user_pin=FAKE_PIN)
    with pool.session():
        pass
    fake_lib.reinitialize()  # ends the pool's session and token
    with pool.session() as session:
        session.generate_random(8)
    assert session.token is not token and session.token.serial == token.serial
    # Tokens made after the new initialisation still know where their library came from.
    assert fake_lib.get_token(token_label="fake-token")._library_path() == fake.path
    pool.close()
    del session
    assert fake.session_count() == 0

    unloaded = fake_lib.get_token(token_label="fake-token").pool(1)
    fake_lib.unload()
    with pytest.raises(keyward.PKCS11Error, match="unloaded"):
        with unloaded.session():
            pass
