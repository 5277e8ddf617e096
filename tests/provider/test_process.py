"""keyward in a process's life: fork() children and interpreter exit with threads still inside
the provider. Each case runs in interpreters of its own."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest
from conftest import TESTS, TOKEN_LABELS, USER_PIN, child_environment

import keyward

FORK_POOL = """
import multiprocessing, os, keyward
from keyward import Attribute, KeyType, Mechanism, ObjectClass
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

PATH, LABEL, PIN = {path!r}, {label!r}, {pin!r}
KEY = "fork-pool-%d" % os.getpid()
lib = keyward.lib(PATH)
parent_session = lib.get_token(token_label=LABEL).open(rw=True, user_pin=PIN)
public, private = parent_session.generate_keypair(KeyType.RSA, 1024, store=True, label=KEY)

# SoftHSM processes that read one token directory at the same moment may miss its locked
# files: the workers take turns at the token (the fork handling is what is tested here).
token_files = multiprocessing.get_context("fork").Lock()

def work(index):
    try:
        parent_session.generate_random(64)
        inherited = "the parent's session worked in the child"
    except keyward.PKCS11Error as error:
        inherited = str(error)
    with token_files:
        # SoftHSM keeps its state across fork(); ending the child's copy leaves the parent be.
        child_lib = keyward.lib(PATH, after_fork="finalize")
        with child_lib.get_token(token_label=LABEL).open(user_pin=PIN) as session:
            key = session.get_key(ObjectClass.PRIVATE_KEY, KeyType.RSA, label=KEY)
            data = b"message %d" % index
            return inherited, data, key.sign(data, mechanism=Mechanism.SHA256_RSA_PKCS)

try:
    with multiprocessing.get_context("fork").Pool(4) as pool:
        results = pool.map(work, range(12))
    verifier = rsa.RSAPublicNumbers(
        int.from_bytes(public[Attribute.PUBLIC_EXPONENT], "big"),
        int.from_bytes(public[Attribute.MODULUS], "big")).public_key()
    for inherited, data, signature in results:
        assert "made before fork()" in inherited, inherited
        verifier.verify(signature, data, padding.PKCS1v15(), hashes.SHA256())
    # The parent's own objects are untouched by its children.
    print(len(results), len(parent_session.generate_random(64)))
finally:
    private.destroy()
    public.destroy()
    parent_session.close()
"""


def test_fork_pool_workers_load_the_library_and_sign(softhsm_tokens, run_python):
    result = run_python(
        FORK_POOL.format(path=softhsm_tokens.module, label=TOKEN_LABELS[0], pin=USER_PIN)
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["12", "8"]


FORK_FAKE = """
import gc, os, sys, traceback, keyward
from fake_provider.fake import FakeProvider
fake = FakeProvider({path!r})
fake.reset()
lib = keyward.lib(fake.path)
token = lib.get_token(token_label="fake-token")
session = token.open(user_pin="1234")
pid = os.fork()
if pid == 0:
    code = 1
    try:
        fake.clear_log()
        for call in (lambda: session.generate_random(8), session.close, token.open,
                     lambda: lib.get_slots(), lib.initialize):
            try:
                call()
                print("an inherited object called the provider")
            except keyward.PKCS11Error as error:
                assert "made before fork()" in str(error), error
        lib.finalize()  # ending what the parent made is harmless: it calls nothing
        lib.unload()
        del session, token, lib
        gc.collect()
        assert fake.calls() == [], fake.calls()  # inherited destructors stay silent

        # The provider kept the parent's initialisation: by default keyward neither ends nor
        # uses it, and says what the choices are.
        try:
            keyward.lib(fake.path)
            print("the parent's initialisation was taken over")
        except keyward.PKCS11Error as error:
            assert "after_fork='finalize'" in str(error), error
        assert fake.calls()[1:3] == ["C_Initialize"], fake.calls()
        fake.clear_log()
        child = keyward.lib(fake.path, after_fork=AFTER_FORK)
        assert fake.calls()[1:1 + len(CALLS)] == CALLS, fake.calls()
        with child.get_token(token_label="fake-token").open(user_pin="1234") as own:
            assert len(own.generate_random(8)) == 1
        code = 0
    except BaseException:
        traceback.print_exc()
    finally:
        sys.stdout.flush()
        os._exit(code)
_, status = os.waitpid(pid, 0)
print("child", os.waitstatus_to_exitcode(status), len(session.generate_random(8)))
session.close()
"""


@pytest.mark.parametrize(
    ("after_fork", "calls"),
    [
        # The copied state is ended, then initialised anew.
        ("finalize", ["C_Initialize", "C_Finalize", "C_Initialize", "C_GetInfo"]),
        # The copied state is used as it is.
        ("reuse", ["C_Initialize", "C_GetInfo"]),
    ],
)
def test_fork_child_refuses_inherited_objects_and_loads_again(fake, run_python, after_fork, calls):
    code = FORK_FAKE.format(path=fake.path).replace("AFTER_FORK", repr(after_fork))
    result = run_python(code.replace("CALLS", repr(calls)))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["child", "0", "1"], result.stdout + result.stderr


FORK_ACTIVE_OPERATIONS = """
import faulthandler, gc, os, sys, threading, keyward
from fake_provider.fake import FakeProvider, fold, xor
from keyward import Attribute, KeyType, Mechanism, ObjectClass
fake = FakeProvider({path!r})
fake.reset()
lib = keyward.lib(fake.path)
token = lib.get_token(token_label="fake-token")
sessions = [token.open(user_pin="1234") for _ in range(4)]
key, other_key = (session.create_object({{
    Attribute.CLASS: ObjectClass.SECRET_KEY, Attribute.KEY_TYPE: KeyType.AES,
    Attribute.TOKEN: False, Attribute.VALUE: bytes([0x5A]) * 16,
    Attribute.ENCRYPT: True, Attribute.DECRYPT: True}}) for session in sessions[:2])

# Operations still running in the parent when it forks: a search and two streams suspended
# between steps (one stepped by another thread, which the child does not have), and a digest
# whose chunks are being read.
search = sessions[2].get_objects()
next(search)
encrypting = key._encrypt_generator([b"ab", b"cd"], Mechanism.AES_CBC_PAD, bytes(16))
decrypting = other_key._decrypt_generator([b"ef"], Mechanism.AES_CBC_PAD, bytes(16))
assert next(encrypting) == xor(b"ab", 0x5A)
stepper = threading.Thread(target=lambda: next(decrypting) == xor(b"ef", 0x5A) or os.abort())
stepper.start()
stepper.join()

class LeaveTheDigest(Exception):
    pass

def chunks():
    yield b"ab"
    if os.fork() == 0:
        faulthandler.dump_traceback_later(20, exit=True)  # a child that hangs shows where
        fake.clear_log()
        raise LeaveTheDigest  # the child leaves the digest the parent is in
    yield b"cd"

try:
    digest = sessions[3]._digest_generator(chunks(), Mechanism.SHA256)
except LeaveTheDigest:
    code = 1
    try:
        try:  # refused at once, not left waiting for the parent's thread
            next(sessions[1].get_objects())
            raise AssertionError("an inherited session started an operation")
        except keyward.PKCS11Error as error:
            assert "made before fork()" in str(error), error
        del search, encrypting, decrypting
        gc.collect()
        assert fake.calls() == [], fake.calls()
        code = 0
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(code)
_, status = os.wait()
# The parent's operations go on as if nothing happened.
print(os.waitstatus_to_exitcode(status), digest == fold(b"abcd"), len(list(search)),
      b"".join(encrypting) == xor(b"cd", 0x5A), b"".join(decrypting) == b"")
"""


def test_fork_child_drops_inherited_operations_silently(fake, run_python):
    """Ending an operation inherited from the parent ends nothing of the child's: no provider
    call, and nothing reported while the child leaves or collects it."""
    result = run_python(FORK_ACTIVE_OPERATIONS.format(path=fake.path), timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.split() == ["0", "True", "1", "True", "True"], result.stdout


# Daemon threads busy in provider calls while the main thread leaves: the interpreter ends
# each of them when it next asks for the interpreter lock.
EXIT_WHILE_CALLING = """
import sys, threading, time, keyward
lib = keyward.lib(sys.argv[1])
token = lib.get_token(token_label=sys.argv[2])

def work(session):
    while True:
        session.generate_random(256)

for _ in range(4):
    threading.Thread(target=work, args=(token.open(user_pin=sys.argv[3]),), daemon=True).start()
time.sleep(0.05)
print("leaving")
"""
EXIT_RUNS = 8


@pytest.mark.parametrize("provider", ["softhsm", "fake"])
def test_exit_with_daemon_threads_inside_the_provider(provider, request):
    if provider == "softhsm":
        tokens = request.getfixturevalue("softhsm_tokens")
        arguments = [tokens.module, TOKEN_LABELS[0], USER_PIN]
    else:
        arguments = [request.getfixturevalue("fake").path, "fake-token", "1234"]
    command = [sys.executable, "-P", "-c", textwrap.dedent(EXIT_WHILE_CALLING), *arguments]
    # SoftHSM processes starting together may miss each other's locked token files: one at a
    # time there.
    at_once = 1 if provider == "softhsm" else EXIT_RUNS
    outcomes = []
    for _ in range(EXIT_RUNS // at_once):
        runs = [
            subprocess.Popen(
                command,
                cwd=TESTS,
                env=child_environment(),
                text=True,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
            )
            for _ in range(at_once)
        ]
        outcomes += [(run.wait(timeout=60), *run.communicate()) for run in runs]
    assert [(code, out) for code, out, _ in outcomes] == [(0, "leaving\n")] * EXIT_RUNS, [
        err for _, _, err in outcomes
    ]


def test_after_fork_names_one_of_three_choices(fake):
    assert keyward.lib(fake.path).after_fork == "refuse"
    assert keyward.lib(fake.path, after_fork="reuse").after_fork == "reuse"
    for wrong in ("Finalize", 1):
        with pytest.raises(ValueError, match="after_fork must be 'refuse', 'finalize' or 'reuse'"):
            keyward.lib(fake.path, after_fork=wrong)
