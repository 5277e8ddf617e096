"""Single-part digests, encryptions, decryptions, signatures and verifications of the module's
own operation types (no PIN given) take the session's lock, make the Init call and the data calls
in one stretch without the interpreter lock. The general path (tracing on, or a session lock of a
replaced class) must give the same outcome, the same provider calls and the same lock state,
whatever the provider answers."""

import ctypes
import gc
import hashlib
import hmac
import logging
import os
import sys
import threading
import time

import pytest
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.asymmetric import padding as rsa_padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from fake_provider.fake import fold, signature, xor

from keyward import Attribute, KeyType, Mechanism
from keyward import _keyward as native
from keyward.exceptions import SignatureInvalid

from .calls import calls_of
from .key_material import (
    AES_VALUE,
    FAKE_KEY_BYTE,
    rsa_private_key,
    rsa_templates,
    secret_key_template,
)
from .locks import lock_is_held

CBC_PAD = Mechanism.AES_CBC_PAD
HMAC = Mechanism.SHA256_HMAC
IV = bytes(16)
DATA = b"abc"
CKR_DEVICE_ERROR = 0x30
CKR_BUFFER_TOO_SMALL = 0x150


class ReplacedLock:
    """A session lock of another class than the module's: operations take the general path."""

    def __init__(self):
        self._lock = threading.RLock()

    def acquire(self, blocking=True):
        return self._lock.acquire(blocking)

    def release(self):
        self._lock.release()


def lock_of(session):
    [lock] = [o for o in gc.get_referents(session) if isinstance(o, (native.RLock, ReplacedLock))]
    return lock


# kind -> (Init call, data call, run on (session, key), the answer of a success)
OPERATIONS = {
    "digest": (
        "C_DigestInit",
        "C_Digest",
        lambda session, key: session._digest(DATA, Mechanism.SHA256),
        fold(DATA),
    ),
    "encrypt": (
        "C_EncryptInit",
        "C_Encrypt",
        lambda session, key: key._encrypt(DATA, CBC_PAD, IV),
        xor(DATA, FAKE_KEY_BYTE),
    ),
    "verify": (
        "C_VerifyInit",
        "C_Verify",
        lambda session, key: key._verify(DATA, signature(DATA, FAKE_KEY_BYTE), HMAC),
        None,
    ),
    "decrypt": (
        "C_DecryptInit",
        "C_Decrypt",
        lambda session, key: key._decrypt(xor(DATA, FAKE_KEY_BYTE), CBC_PAD, IV),
        DATA,
    ),
    "sign": (
        "C_SignInit",
        "C_Sign",
        lambda session, key: key._sign(DATA, HMAC),
        signature(DATA, FAKE_KEY_BYTE),
    ),
}


# What the provider does wrong: (name, applies it given (fake, Init call, data call)).
def init_fails(fake, init, data):
    fake.set_rv(init, CKR_DEVICE_ERROR, nth=1)


def init_asks_for_room(fake, init, data):
    fake.set_rv(init, CKR_BUFFER_TOO_SMALL, nth=1)


def size_query_fails(fake, init, data):
    fake.set_rv(data, CKR_DEVICE_ERROR, nth=1)


def second_call_fails(fake, init, data):
    fake.set_rv(data, CKR_DEVICE_ERROR, nth=2)


def needs_more_than_announced(fake, init, data):
    if data == "C_Verify":
        fake.set_rv(data, CKR_BUFFER_TOO_SMALL, nth=1)
    else:
        fake.set_lengths(data, 8, written=40)


def claims_more_than_its_room(fake, init, data):
    fake.set_lengths(data, 64)
    fake.set_reported_length(data, 8192)


def output_past_the_buffer(fake, init, data):
    fake.set_lengths(data, 20000)


FAULTS = [
    None,
    init_fails,
    init_asks_for_room,
    size_query_fails,
    second_call_fails,
    needs_more_than_announced,
    claims_more_than_its_room,
    output_past_the_buffer,
]


def outcome(fake, session, key, kind, fault):
    """The result (or the error), the provider calls and the lock and operation state after
    one run of `kind` with `fault` applied."""
    init, data, run, _ = OPERATIONS[kind]
    if fault is not None:
        fault(fake, init, data)
    fake.clear_log()
    try:
        result = ("result", run(session, key))
    except Exception as error:
        result = ("error", type(error).__name__, str(error))
    finally:
        fake.clear_rv()
        fake.clear_lengths()
    return (
        result,
        calls_of(fake),
        lock_is_held(lock_of(session)),
        fake.operation_active(session.handle, kind),
    )


@pytest.fixture
def open_session(fake, fake_lib):
    """Opens user sessions on the fake with a key on each; closes them afterwards."""
    opened = []

    def open_():
        session = fake_lib.get_token(token_label="fake-token").open(user_pin=fake.USER_PIN)
        opened.append(session)
        key = session.create_object(
            secret_key_template(
                value=bytes([FAKE_KEY_BYTE]) * 16,
                enabled=(Attribute.ENCRYPT, Attribute.DECRYPT, Attribute.SIGN, Attribute.VERIFY),
            )
        )
        return session, key

    yield open_
    for session in opened:
        session.close()


@pytest.mark.parametrize("kind", OPERATIONS)
@pytest.mark.parametrize("fault", FAULTS, ids=lambda f: f.__name__ if f else "no_fault")
def test_the_stretch_behaves_as_the_general_path(
    fake, open_session, monkeypatch, caplog, kind, fault
):
    session, key = open_session()
    in_one_stretch = outcome(fake, session, key, kind, fault)
    with caplog.at_level(logging.DEBUG, logger="keyward"):
        traced = outcome(fake, session, key, kind, fault)
    monkeypatch.setattr(native, "RLock", ReplacedLock)
    replaced = outcome(fake, *open_session(), kind, fault)
    assert in_one_stretch == traced == replaced
    if fault is None:
        assert in_one_stretch[0] == ("result", OPERATIONS[kind][3])


def test_a_bad_signature_ends_the_verification(fake, open_session):
    session, key = open_session()
    with pytest.raises(SignatureInvalid):
        key._verify(DATA, bytes(16), HMAC)
    assert calls_of(fake)[-2:] == ["C_VerifyInit", "C_Verify"]
    assert not lock_is_held(lock_of(session))
    assert not fake.operation_active(session.handle, "verify")


def test_nested_on_the_thread_that_holds_the_lock(open_session):
    """A thread that holds the session's lock (an operation in progress) runs single-part
    operations at once: the hold is re-entrant."""
    session, key = open_session()
    lock = lock_of(session)
    with lock:
        assert session._digest(DATA, Mechanism.SHA256) == fold(DATA)
        assert key._encrypt(DATA, CBC_PAD, IV) == xor(DATA, FAKE_KEY_BYTE)
        assert lock_is_held(lock)
    assert not lock_is_held(lock)


@pytest.mark.parametrize("kind", OPERATIONS)
def test_a_waiter_goes_into_the_provider_without_the_interpreter_lock(fake, open_session, kind):
    """A thread waiting for the session takes its hold when it is given back and makes its
    calls while another thread keeps the interpreter lock the whole time."""
    init, _, run, expected = OPERATIONS[kind]
    session, key = open_session()
    lock = lock_of(session)
    # Calls through PyDLL keep the interpreter lock; the library is the instance keyward uses.
    held = ctypes.PyDLL(fake.path).fake_held
    held.argtypes = [ctypes.c_char_p]
    assert run(session, key) == expected  # what a first use reads (the key's type) is read now
    fake.hold(init)
    lock.acquire()
    results, started = [], threading.Event()
    waiter = threading.Thread(target=lambda: (started.set(), results.append(run(session, key))))
    waiter.start()
    started.wait()
    # The waiter is now waiting for the session without the interpreter lock. It comes back
    # for it every 50 ms to let signal handlers run: the spin below starts between two of those.
    time.sleep(0.125)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(10)  # this thread keeps the interpreter lock while it runs Python
    try:
        lock.release()
        deadline = time.perf_counter() + 2
        while held(init.encode()) < 1 and time.perf_counter() < deadline:
            pass
        reached = held(init.encode()) >= 1
    finally:
        sys.setswitchinterval(interval)
        fake.release(init)
    waiter.join(10)
    assert reached
    assert results == [expected]
    assert not lock_is_held(lock)


# A child's start: a session on the fake whose lock another thread holds until `done` is set.
SESSION_HELD_ELSEWHERE = """
import gc, os, signal, threading, time, keyward
from fake_provider.fake import FakeProvider, fold
from keyward import _keyward as native
from keyward.mechanisms import Mechanism
fake = FakeProvider(os.environ["KEYWARD_FAKE_PROVIDER"])
fake.reset()
lib = keyward.lib(fake.path)
session = lib.get_token(token_label="fake-token").open(user_pin=fake.USER_PIN)
[lock] = [o for o in gc.get_referents(session) if type(o) is native.RLock]
taken, done = threading.Event(), threading.Event()
def holder():
    lock.acquire()
    taken.set()
    done.wait()
    lock.release()
thread = threading.Thread(target=holder)
thread.start()
taken.wait()
"""

INTERRUPTED = """
# A process started with SIGINT ignored (nohup, a background job of a shell) keeps ignoring it,
# and Ctrl-C would never reach Python: the default handler is put back.
signal.signal(signal.SIGINT, signal.default_int_handler)
threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
fake.clear_log()
start = time.monotonic()
try:
    session._digest(b"abc", Mechanism.SHA256)
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - start < 5)
print("calls", fake.calls())
done.set()
thread.join()
print("after", session._digest(b"abc", Mechanism.SHA256) == fold(b"abc"), lock.locked())
session.close()
"""


def test_ctrl_c_interrupts_a_wait_for_the_session(fake, run_python):
    result = run_python(SESSION_HELD_ELSEWHERE + INTERRUPTED, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:3] == [
        "interrupted True",
        "calls []",
        "after True False",
    ], result.stdout


FORKED = """
pid = os.fork()
if pid == 0:
    # The parent's thread holds the session for good here: the child must refuse at once.
    try:
        session._digest(b"abc", Mechanism.SHA256)
        print("digested")
    except keyward.PKCS11Error as error:
        print("refused", "made before fork()" in str(error))
    os._exit(0)
_, status = os.waitpid(pid, 0)
done.set()
thread.join()
print("child", os.waitstatus_to_exitcode(status))
session.close()
"""


def test_a_fork_child_refuses_a_session_held_by_a_parent_thread(fake, run_python):
    result = run_python(SESSION_HELD_ELSEWHERE + FORKED, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["refused True", "child 0"], result.stdout


def test_threads_sharing_a_softhsm_session(session):
    """Eight threads on one session mix single-part operations with streams; every result is
    checked independently."""
    aes = session.create_object(secret_key_template())
    mac = session.create_object(
        secret_key_template(
            key_type=KeyType.GENERIC_SECRET,
            value=b"k" * 32,
            enabled=(Attribute.SIGN, Attribute.VERIFY),
        )
    )
    rsa_key = rsa_private_key()
    rsa_private = session.create_object(rsa_templates(rsa_key)[1])
    oaep = rsa_padding.OAEP(rsa_padding.MGF1(hashes.SHA1()), hashes.SHA1(), None)
    cipher = Cipher(algorithms.AES(AES_VALUE), modes.CBC(IV))
    failures = []

    def expected_ciphertext(plain):
        padder = padding.PKCS7(128).padder()
        encryptor = cipher.encryptor()
        return encryptor.update(padder.update(plain) + padder.finalize()) + encryptor.finalize()

    def work(n):
        try:
            for i in range(60):
                plain = os.urandom(1 + (n * 7 + i) % 40)
                ciphertext = aes._encrypt(plain, CBC_PAD, IV)
                assert ciphertext == expected_ciphertext(plain)
                assert aes._decrypt(ciphertext, CBC_PAD, IV) == plain
                assert session._digest(plain, Mechanism.SHA256) == hashlib.sha256(plain).digest()
                tag = hmac.digest(b"k" * 32, plain, "sha256")
                mac._verify(plain, tag, HMAC)
                assert mac._sign(plain, HMAC) == tag
                if i % 3 == 0:
                    signed = rsa_private._sign(plain, Mechanism.SHA256_RSA_PKCS)
                    assert signed == rsa_key.sign(plain, rsa_padding.PKCS1v15(), hashes.SHA256())
                    sealed = rsa_key.public_key().encrypt(plain, oaep)
                    assert rsa_private._decrypt(sealed, Mechanism.RSA_PKCS_OAEP) == plain
                with pytest.raises(SignatureInvalid):
                    mac._verify(plain, bytes(32), HMAC)
                if i % 10 == 0:
                    streamed = b"".join(aes._encrypt_generator([plain, plain], CBC_PAD, IV))
                    assert streamed == expected_ciphertext(plain + plain)
        except BaseException as error:  # reported by the test's thread
            failures.append(error)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not failures, failures[0]
    assert not lock_is_held(lock_of(session))
