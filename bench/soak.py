"""keyward's soak run: many threads of mixed work on SoftHSM with every result checked, a leak
loop on the fake provider, the fault matrix (every provider call of a typical flow failing
with each of a set of return codes), SoftHSM unloaded under 16 threads, run after run, many
threads borrowing from one session pool (faults mixed in), and a pool and pooled key made
before fork() signing in the children. Prints a table and writes bench/SOAK.md.

Run through `make soak` (a full run) or `make soak-short` (about a minute, for CI); both make
a throwaway SoftHSM token and build the fake provider first. Exits non-zero when any result was
wrong, any error unexpected, any call hung, memory grew, a fault left a session unusable, the
pool held more sessions than its size or kept one, or a forked child failed.
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import hmac
import itertools
import json
import multiprocessing
import os
import platform
import queue
import random
import signal
import subprocess
import sys
import threading
import time
import tracemalloc
from collections import Counter
from collections.abc import Callable
from pathlib import Path

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.asymmetric import padding as asymmetric_padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import keyward
from keyward import Attribute, KeyType, Mechanism, ObjectClass
from keyward.exceptions import PKCS11Error, SignatureInvalid
from keyward.pool import PoolTimeout

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from fake_provider.fake import FakeProvider, fold, signature, xor  # noqa: E402
from memory import collected_step  # noqa: E402

AES_VALUE = bytes(range(32))
HMAC_VALUE = bytes(range(100, 132))
FAKE_KEY_BYTE = 0x42
CBC_PAD = Mechanism.AES_CBC_PAD
HMAC = Mechanism.SHA256_HMAC
HANG = 60.0  # seconds after which a call counts as hung


def secret_key(session, key_type, value, label, capabilities, *, token=False):
    template = {
        Attribute.CLASS: ObjectClass.SECRET_KEY,
        Attribute.KEY_TYPE: key_type,
        Attribute.TOKEN: token,
        Attribute.LABEL: label,
        Attribute.VALUE: value,
    }
    template.update({capability: True for capability in capabilities})
    return session.create_object(template)


def cbc_pad(data: bytes, iv: bytes) -> bytes:
    padder = padding.PKCS7(128).padder()
    encryptor = Cipher(algorithms.AES(AES_VALUE), modes.CBC(iv)).encryptor()
    return encryptor.update(padder.update(data) + padder.finalize()) + encryptor.finalize()


def lock_is_free(session) -> bool:
    """Whether a new thread could start an operation on `session` at once."""
    [lock] = [o for o in gc.get_referents(session) if type(o) is keyward._keyward.RLock]
    free = []
    probe = threading.Thread(target=lambda: free.append(lock.acquire(blocking=False)))
    probe.start()
    probe.join()
    if free[0]:
        lock.release()
    return free[0]


# --- mixed work on SoftHSM --------------------------------------------------------------------
class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts: Counter[tuple[str, str]] = Counter()  # (operation, outcome)
        self.failures: list[str] = []

    def add(self, operation: str, outcome: str, detail: str = "") -> None:
        with self.lock:
            self.counts[operation, outcome] += 1
            if detail and len(self.failures) < 20:
                self.failures.append(f"{operation}: {outcome}: {detail}")

    def total(self, outcome: str) -> int:
        return sum(n for (_, o), n in self.counts.items() if o == outcome)


class Keys:
    """The keys of one session, with what they must produce."""

    def __init__(self, session, label):
        self.session = session
        self.label = label
        self.aes = secret_key(
            session, KeyType.AES, AES_VALUE, label, (Attribute.ENCRYPT, Attribute.DECRYPT)
        )
        self.hmac = secret_key(
            session,
            KeyType.GENERIC_SECRET,
            HMAC_VALUE,
            label + "-mac",
            (Attribute.SIGN, Attribute.VERIFY),
        )


def mixed_operations(keys: Keys, rng: random.Random, handoff: queue.Queue):
    """The operations one step may run: name -> callable returning None when the result was
    right, or a text saying what was wrong."""

    def data():
        return rng.randbytes(rng.choice((0, 1, 15, 16, 100, 4096, 70000)))

    def encrypt():
        plain, iv = data(), rng.randbytes(16)
        return None if keys.aes._encrypt(plain, CBC_PAD, iv) == cbc_pad(plain, iv) else "ciphertext"

    def decrypt():
        plain, iv = data(), rng.randbytes(16)
        return None if keys.aes._decrypt(cbc_pad(plain, iv), CBC_PAD, iv) == plain else "plaintext"

    def stream():
        plain, iv = data(), rng.randbytes(16)
        chunks = [plain[i : i + 1000] for i in range(0, len(plain), 1000)]
        out = b"".join(keys.aes._encrypt_generator(chunks, CBC_PAD, iv))
        return None if out == cbc_pad(plain, iv) else "streamed ciphertext"

    def sign_verify():
        message = data()
        mac = keys.hmac._sign(message, HMAC)
        if mac != hmac.new(HMAC_VALUE, message, hashlib.sha256).digest():
            return "mac"
        keys.hmac._verify(message, mac, HMAC)
        try:
            keys.hmac._verify(message + b"x", mac, HMAC)
        except SignatureInvalid:
            return None
        return "a wrong mac verified"

    def digest():
        message = data()
        return (
            None
            if keys.session._digest(message, Mechanism.SHA256) == hashlib.sha256(message).digest()
            else "digest"
        )

    def search():
        found = list(keys.session.get_objects({Attribute.LABEL: keys.label}))
        return None if [o.handle for o in found] == [keys.aes.handle] else f"{len(found)} found"

    def bad_input():
        try:
            keys.aes._decrypt(b"not a block", CBC_PAD, bytes(16))
        except PKCS11Error:
            return None
        return "ragged ciphertext decrypted"

    def handed_off():
        # Stepped here, finished by the finisher thread: the session's lock follows the
        # operation. This thread waits, as nesting on its own session would be its own doing.
        plain, iv = rng.randbytes(3000), rng.randbytes(16)
        chunks = [plain[:1000], plain[1000:]]
        stream = keys.aes._encrypt_generator(chunks, CBC_PAD, iv)
        head = next(stream)
        done = queue.Queue()
        handoff.put((stream, done))
        ok, tail = done.get(timeout=HANG)
        if not ok:
            raise tail
        return None if head + tail == cbc_pad(plain, iv) else "handed-off ciphertext"

    return {
        "encrypt": encrypt,
        "decrypt": decrypt,
        "stream": stream,
        "sign+verify": sign_verify,
        "digest": digest,
        "search": search,
        "bad input": bad_input,
        "handoff": handed_off,
    }


def finisher(handoff: queue.Queue) -> None:
    while (job := handoff.get()) is not None:
        stream, done = job
        try:
            done.put((True, b"".join(stream)))
        except BaseException as error:  # reported by the thread that handed it over
            done.put((False, error))
        stream = done = job = None


def run_workers(worker: Callable[[int], None], threads: int, seconds: float, tally: Tally) -> None:
    """``worker(n)`` on ``threads`` threads for a run of ``seconds``; one that has not finished
    a hang later is counted as hung."""
    workers = [threading.Thread(target=worker, args=(n,)) for n in range(threads)]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join(seconds + HANG)
        if thread.is_alive():
            tally.add("worker", "hung", "a worker thread never finished")


def mixed(module: str, token_label: str, pin: str, threads: int, seconds: float) -> Tally:
    lib = keyward.lib(module)
    token = lib.get_token(token_label=token_label)
    tally = Tally()
    shared_session = token.open(user_pin=pin)
    shared = Keys(shared_session, "shared")
    handoff: queue.Queue = queue.Queue()
    finishing = threading.Thread(target=finisher, args=(handoff,), daemon=True)
    finishing.start()
    deadline = time.monotonic() + seconds

    def worker(number: int) -> None:
        rng = random.Random(number)
        with token.open() as own_session:
            own = Keys(own_session, f"own-{number}")
            choices = {
                "own": mixed_operations(own, rng, handoff),
                "shared": mixed_operations(shared, rng, handoff),
            }
            while time.monotonic() < deadline:
                where = rng.choice(("own", "shared"))
                name, operation = rng.choice(sorted(choices[where].items()))
                label = f"{name} ({where})"
                try:
                    wrong = operation()
                except queue.Empty:
                    tally.add(label, "hung", "the finisher never answered")
                except Exception as error:  # every unexpected error is counted and shown
                    tally.add(label, "error", repr(error))
                else:
                    tally.add(label, "wrong" if wrong else "ok", wrong or "")

    run_workers(worker, threads, seconds, tally)
    handoff.put(None)
    finishing.join(HANG)
    shared_session.close()
    return tally


# --- the leak loop on the fake provider -------------------------------------------------------
def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def leak_cases(fake: FakeProvider, session, key) -> dict[str, Callable[[], object]]:
    iv = bytes(16)

    def expect(error, call):
        def run():
            try:
                call()
            except error:
                return
            raise AssertionError(f"{error.__name__} expected")

        return run

    def injected(function, error, call):
        def run():
            fake.set_rv(function, 0x30, 1)  # CKR_DEVICE_ERROR
            expect(error, call)()

        return run

    def lie(function, call):
        def run():
            fake.set_reported_length(function, 1 << 20)
            try:
                expect(keyward.FunctionFailed, call)()
            finally:
                fake.clear_lengths(function)

        return run

    def checked(call, expected):
        def run():
            result = call()
            if result != expected:
                raise AssertionError("wrong result")

        return run

    message = b"x" * 100
    return {
        "encrypt": checked(lambda: key._encrypt(message, CBC_PAD, iv), xor(message, FAKE_KEY_BYTE)),
        "decrypt": checked(lambda: key._decrypt(message, CBC_PAD, iv), xor(message, FAKE_KEY_BYTE)),
        "stream": checked(
            lambda: b"".join(key._encrypt_generator([message, message], CBC_PAD, iv)),
            xor(message * 2, FAKE_KEY_BYTE),
        ),
        "sign": checked(lambda: key._sign(message, HMAC), signature(message, FAKE_KEY_BYTE)),
        "verify": lambda: key._verify(message, signature(message, FAKE_KEY_BYTE), HMAC),
        "digest": checked(lambda: session._digest(message, Mechanism.SHA256), fold(message)),
        "search": checked(lambda: len(list(session.get_objects({Attribute.LABEL: "soak"}))), 1),
        "attribute": checked(lambda: key[Attribute.LABEL], "soak"),
        "encrypt error": injected(
            "C_Encrypt", keyward.DeviceError, lambda: key._encrypt(message, CBC_PAD, iv)
        ),
        "stream error": injected(
            "C_EncryptUpdate",
            keyward.DeviceError,
            lambda: list(key._encrypt_generator([message], CBC_PAD, iv)),
        ),
        "verify invalid": expect(SignatureInvalid, lambda: key._verify(message, bytes(16), HMAC)),
        "sign lie": lie("C_SignFinal", lambda: key._sign_generator([message], HMAC)),
    }


def leak_loop(fake_path: str, calls: int) -> list[tuple[str, int, float, float]]:
    fake = FakeProvider(fake_path)
    fake.reset()
    lib = keyward.lib(fake_path)
    session = lib.get_token(token_label="fake-token").open(user_pin=fake.USER_PIN)
    key = secret_key(
        session,
        KeyType.AES,
        bytes([FAKE_KEY_BYTE]) * 16,
        "soak",
        (Attribute.ENCRYPT, Attribute.DECRYPT, Attribute.SIGN, Attribute.VERIFY),
    )
    fake.set_logging(False)
    rows = []
    gc.disable()  # garbage is collected after each call instead (see collected_step)
    try:
        for name, case in leak_cases(fake, session, key).items():
            step = collected_step(case)
            for _ in range(min(2000, calls)):  # caches, free lists and spare blocks settle first
                step()
            gc.collect()
            rss_before = rss_bytes()
            tracemalloc.start()
            traced_before = tracemalloc.get_traced_memory()[0]
            for _ in range(calls):
                step()
            gc.collect()
            traced = tracemalloc.get_traced_memory()[0] - traced_before
            tracemalloc.stop()
            rss = rss_bytes() - rss_before
            rows.append((name, calls, traced / calls, rss / calls))
            fake.clear_rv()
            if not lock_is_free(session):
                raise AssertionError(f"{name}: the session's lock stayed held")
    finally:
        gc.enable()
    session.close()
    lib.unload()
    return rows


# --- the fault matrix on the fake provider ----------------------------------------------------
FAULTS = {
    "GENERAL_ERROR": 0x05,
    "FUNCTION_FAILED": 0x06,
    "ARGUMENTS_BAD": 0x07,
    "DEVICE_ERROR": 0x30,
    "HOST_MEMORY": 0x02,
    "BUFFER_TOO_SMALL": 0x150,
    "OPERATION_ACTIVE": 0x90,
    "SESSION_HANDLE_INVALID": 0xB3,
}


flow_numbers = itertools.count()


def flow(token, check_locks: list[bool]) -> None:
    """A typical use: a session, a key, a stream encryption, a signature, a digest, a search."""
    message = b"m" * 40
    with token.open() as session:

        def step(call, expected):
            try:
                result = call()
            except (PKCS11Error, MemoryError):
                check_locks.append(lock_is_free(session))
                raise
            if result != expected:
                raise AssertionError("wrong result")

        label = f"flow-{next(flow_numbers)}"
        key = secret_key(
            session,
            KeyType.AES,
            bytes([FAKE_KEY_BYTE]) * 16,
            label,
            (Attribute.ENCRYPT, Attribute.SIGN),
        )
        step(
            lambda: b"".join(key._encrypt_generator([message, message], CBC_PAD, bytes(16))),
            xor(message * 2, FAKE_KEY_BYTE),
        )
        step(lambda: key._sign(message, HMAC), signature(message, FAKE_KEY_BYTE))
        step(lambda: session._digest(message, Mechanism.SHA256), fold(message))
        step(
            lambda: [o.handle for o in session.get_objects({Attribute.LABEL: label})], [key.handle]
        )


def run_with_deadline(call: Callable[[], None]) -> tuple[str, BaseException | None]:
    outcome: list = []

    def run():
        try:
            call()
            outcome.append(("ok", None))
        except AssertionError as error:
            outcome.append(("wrong", error))
        except (PKCS11Error, MemoryError) as error:
            outcome.append(("raised", error))
        except BaseException as error:  # anything else is a fault of keyward
            outcome.append(("unexpected", error))

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(HANG)
    return outcome[0] if outcome else ("hung", None)


def fault_matrix(fake_path: str) -> tuple[list[str], dict[tuple[str, str], str]]:
    fake = FakeProvider(fake_path)
    fake.reset()
    lib = keyward.lib(fake_path)
    token = lib.get_token(token_label="fake-token")
    fake.clear_log()
    flow(token, [])
    positions = fake.calls()
    cells: dict[tuple[str, str], str] = {}
    seen: Counter[str] = Counter()
    labels = []
    for function in positions:
        seen[function] += 1
        label = f"{function}#{seen[function]}"
        labels.append(label)
        for name, rv in FAULTS.items():
            fake.clear_rv()
            fake.set_rv(function, rv, seen[function])
            locks: list[bool] = []
            outcome, error = run_with_deadline(lambda: flow(token, locks))  # noqa: B023 (run now)
            fake.clear_rv()
            if outcome == "raised" and not all(locks):
                outcome = "lock held"
            if outcome in ("ok", "raised"):
                again, error = run_with_deadline(lambda: flow(token, []))
                if again != "ok":
                    outcome = "not recovered"
            cells[label, name] = (
                outcome
                if error is None or outcome in ("ok", "raised")
                else (f"{outcome}: {error!r}")
            )
            if outcome == "hung":
                return labels, cells  # the provider is stuck; nothing after it means anything
    lib.unload()
    return labels, cells


# --- unloading under load ---------------------------------------------------------------------
RACE_THREADS = 16
# In a process of its own: the fault it looks for is a crash of the provider.
RACE_CHILD = """
import json, sys
from unload_race import race
module, label, pin, threads, runs = sys.argv[1:]
outcome = race(module, label, pin, threads=int(threads), runs=int(runs))
print(json.dumps({"runs": outcome.runs, "calls": outcome.calls, "failures": outcome.failures}))
"""


def unload_race(module: str, token_label: str, pin: str, runs: int) -> dict:
    """The runs of tests/unload_race.py: what the calls gave, and how the process ended."""
    env = dict(os.environ, PYTHONPATH=str(ROOT / "tests"))
    command = [sys.executable, "-P", "-c", RACE_CHILD, module, token_label, pin]
    try:
        child = subprocess.run(
            [*command, str(RACE_THREADS), str(runs)],
            capture_output=True,
            text=True,
            env=env,
            timeout=HANG + runs * 5,
        )
    except subprocess.TimeoutExpired:
        return {
            "runs": 0,
            "calls": {"hung": 1},
            "failures": ["the race never ended"],
            "exit": "hung",
        }
    if child.returncode != 0:
        last = (child.stderr.strip().splitlines() or ["no output"])[-1]
        return {"runs": 0, "calls": {}, "failures": [last], "exit": child.returncode}
    return {**json.loads(child.stdout), "exit": 0}


# --- borrowing from a session pool ------------------------------------------------------------
# Of every thousand steps of a pool worker, how many make each of the mistakes a service makes.
POOL_FAULTS_PER_MILLE = {"kept search": 20, "closed in block": 20, "short timeout": 20}
KEPT_OBJECTS = 3  # objects a kept search finds: more than one, so that it stays unfinished
SHORT_TIMEOUTS = (0.0, 0.001, 0.01)
LATE = 5.0  # seconds past its timeout after which a short-timeout borrow counts as hung


class PoolRun:
    """The pool workers' outcomes (a "timeout" outcome is a PoolTimeout of a short-timeout
    borrow, which is allowed), and the pool's sessions while and after they ran."""

    def __init__(self, size: int):
        self.size = size
        self.tally = Tally()
        self.most_open = 0
        self.most_late = 0.0  # the longest a short-timeout borrow overran its timeout
        self.end_state = ""
        self.end_problems: list[str] = []


def pool_objects(session, label: str):
    """Token objects named after `label`: an RSA key pair, an AES key of AES_VALUE and data
    objects to search; returns cryptography's copy of the public key."""
    public, _ = session.generate_keypair(KeyType.RSA, 2048, store=True, label=label)
    secret_key(
        session,
        KeyType.AES,
        AES_VALUE,
        label,
        (Attribute.ENCRYPT, Attribute.DECRYPT),
        token=True,
    )
    for _ in range(KEPT_OBJECTS):
        session.create_object(
            {
                Attribute.CLASS: ObjectClass.DATA,
                Attribute.TOKEN: True,
                Attribute.LABEL: label,
                Attribute.VALUE: b"searched",
            }
        )
    return public.to_cryptography()


def destroy_objects(token, pin: str, label: str) -> None:
    with token.open(rw=True, user_pin=pin) as session:
        for found in list(session.get_objects({Attribute.LABEL: label})):
            found.destroy()


def pool_operations(pool, label: str, verifier, rng: random.Random, run: PoolRun):
    """The steps of a pool worker: name -> callable returning None when all was right, or a
    text saying what was wrong; "timeout" for a short-timeout borrow that timed out."""
    signer = pool.get_key(ObjectClass.PRIVATE_KEY, KeyType.RSA, label=label)
    checker = pool.get_key(ObjectClass.PUBLIC_KEY, KeyType.RSA, label=label)
    aes = pool.get_key(ObjectClass.SECRET_KEY, KeyType.AES, label=label)
    data_query = {Attribute.CLASS: ObjectClass.DATA, Attribute.LABEL: label}
    rsa_padding, sha256 = asymmetric_padding.PKCS1v15(), hashes.SHA256()

    def data():
        return rng.randbytes(rng.choice((0, 1, 15, 16, 100, 4096)))

    def checked_block(session):
        # A lent session never has an operation of an earlier block still running.
        if session._lend_state() != "free":
            return f"lent while {session._lend_state()}"
        message = data()
        if session._digest(message, Mechanism.SHA256) != hashlib.sha256(message).digest():
            return "digest"
        key = session.get_key(ObjectClass.SECRET_KEY, KeyType.AES, label=label)
        plain, iv = data(), rng.randbytes(16)
        return None if key._encrypt(plain, CBC_PAD, iv) == cbc_pad(plain, iv) else "ciphertext"

    def block():
        with pool.session() as session:
            return checked_block(session)

    def sign_verify():
        message = data()
        signature = signer.sign(message, mechanism=Mechanism.SHA256_RSA_PKCS)
        verifier.verify(signature, message, rsa_padding, sha256)  # raises when wrong
        if not checker.verify(message, signature, mechanism=Mechanism.SHA256_RSA_PKCS):
            return "a right signature failed"
        if checker.verify(message + b"x", signature, mechanism=Mechanism.SHA256_RSA_PKCS):
            return "a wrong signature verified"
        return None

    def round_trip():
        plain, iv = data(), rng.randbytes(16)
        ciphertext = aes.encrypt(plain, mechanism=CBC_PAD, mechanism_param=iv)
        if ciphertext != cbc_pad(plain, iv):
            return "ciphertext"
        back = aes.decrypt(ciphertext, mechanism=CBC_PAD, mechanism_param=iv)
        return None if back == plain else "plaintext"

    def stream():
        plain, iv = rng.randbytes(3000), rng.randbytes(16)
        chunks = [plain[:1000], plain[1000:2000], plain[2000:]]
        out = b"".join(aes.encrypt(chunks, mechanism=CBC_PAD, mechanism_param=iv))
        return None if out == cbc_pad(plain, iv) else "streamed ciphertext"

    def kept_search():
        # The search outlives its block: its session stays in the pool, unlent, until the
        # search is run to its end or dropped.
        with pool.session() as kept:
            found = kept.get_objects(data_query)
            first = next(found)
        timed_out = False
        try:
            with pool.session(timeout=0.01) as other:
                if other is kept:
                    return "a session was lent while its search ran"
        except PoolTimeout:
            timed_out = True
        time.sleep(rng.random() * 0.005)
        if rng.random() < 0.5:
            found.close()
        elif first is None or 1 + len(list(found)) != KEPT_OBJECTS:
            return "the kept search found other objects"
        return "timeout" if timed_out else None

    def closed_in_block():
        with pool.session() as closed:
            closed.close()
        # The pool let go of it: the next block gets a working session.
        with pool.session() as session:
            return "the closed session was lent" if session is closed else checked_block(session)

    def short_timeout():
        timeout = rng.choice(SHORT_TIMEOUTS)
        asked = time.monotonic()
        try:
            with pool.session(timeout=timeout) as session:
                wrong = checked_block(session)
        except PoolTimeout:
            wrong = "timeout"
        late = time.monotonic() - asked - timeout
        if wrong == "timeout":
            with run.tally.lock:
                run.most_late = max(run.most_late, late)
        if late > LATE:
            return f"{late:.1f} s late"
        return wrong

    return {
        "block": block,
        "pooled sign+verify": sign_verify,
        "pooled encrypt+decrypt": round_trip,
        "pooled stream": stream,
    }, {
        "kept search": kept_search,
        "closed in block": closed_in_block,
        "short timeout": short_timeout,
    }


def pool_borrowing(module: str, token_label: str, pin: str, threads: int, seconds: float):
    """`threads` threads borrow from one pool for `seconds`: checked work in `with
    pool.session()` blocks and through pooled keys, with the faults mixed in."""
    lib = keyward.lib(module)
    token = lib.get_token(token_label=token_label)
    label = f"soak-pool-{os.getpid()}"
    with token.open(rw=True, user_pin=pin) as setup:
        verifier = pool_objects(setup, label)
    run = PoolRun(max(2, threads // 4))
    pool = token.pool(run.size, user_pin=pin, timeout=HANG)
    deadline = time.monotonic() + seconds
    running = threading.Event()
    running.set()

    def watch() -> None:
        while running.is_set():
            with pool._lock:
                run.most_open = max(run.most_open, pool._open)
            time.sleep(0.001)

    def worker(number: int) -> None:
        try:
            steps(random.Random(number))
        except BaseException as error:  # a worker that died is shown, not lost
            run.tally.add("worker", "error", repr(error))

    def steps(rng: random.Random) -> None:
        work, faults = pool_operations(pool, label, verifier, rng, run)
        names = sorted(work)
        while time.monotonic() < deadline:
            pick = rng.randrange(1000)
            name = rng.choice(names)
            for fault, per_mille in POOL_FAULTS_PER_MILLE.items():
                if pick < per_mille:
                    name = fault
                    break
                pick -= per_mille
            try:
                wrong = (faults.get(name) or work[name])()
            except PoolTimeout as error:
                run.tally.add(name, "hung", repr(error))  # only short timeouts may run out
            except Exception as error:  # every unexpected error is counted and shown
                run.tally.add(name, "error", repr(error))
            else:
                outcome = "timeout" if wrong == "timeout" else "wrong" if wrong else "ok"
                run.tally.add(name, outcome, "" if outcome in ("ok", "timeout") else wrong)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    run_workers(worker, threads, seconds, run.tally)
    running.clear()
    watcher.join(HANG)
    with pool._lock:
        opened, idle = pool._open, list(pool._idle)
    lent = opened - len(idle)  # the pool counts its sessions open, lent or idle
    busy = sum(session._lend_state() != "free" for session in idle)
    run.end_state = f"{opened} open, {len(idle)} idle, {lent} lent, {busy} busy"
    if run.most_open > run.size or opened > run.size:
        run.end_problems.append(f"{max(run.most_open, opened)} sessions open at once")
    if lent or busy or len(idle) != opened:
        run.end_problems.append(f"not every session came back: {run.end_state}")
    pool.close()
    still_open = sum(session._lend_state() != "ended" for session in idle)
    if still_open:
        run.end_problems.append(f"pool.close() left {still_open} sessions open")
    destroy_objects(token, pin, label)
    return run


# --- a pool and a pooled key across fork() ----------------------------------------------------
FORK_CHILDREN = 4  # children of each os.fork() round
FORK_TASKS = 6  # tasks of each multiprocessing round, on a Pool of 3 workers
FORK_SIGNATURES = 3  # signatures of each child or task
# In a process of its own: fork() copies every thread's state, and a child that crashes or hangs
# must not take the soak with it.
FORK_CHILD = """
import json, sys
from soak import fork_rounds
module, label, pin, rounds = sys.argv[1:]
print(json.dumps(fork_rounds(module, label, pin, int(rounds))))
"""

# What a forked child signs with: set by the parent before it forks.
forked: dict[str, object] = {}


def sign_in_child(task: int) -> tuple[str, list[tuple[bytes, bytes]]]:
    """FORK_SIGNATURES signatures by the pooled key made in the parent, or the error."""
    key, token_files = forked["key"], forked["token_files"]
    try:
        signed = []
        for number in range(FORK_SIGNATURES):
            message = b"child %d of %d, %d" % (task, os.getpid(), number)
            with token_files:
                signed.append((message, key.sign(message, mechanism=Mechanism.SHA256_RSA_PKCS)))
        return "", signed
    except Exception as error:  # reported by the parent
        return repr(error), []


def forked_children(count: int, parent_signs: Callable[[], None]) -> list:
    """`count` children of os.fork() signing at once, while the parent signs: per child its
    sign_in_child outcome, or None for one that never ended."""
    children = {}
    for task in range(count):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            status = 1
            try:
                error, signed = sign_in_child(task)
                os.write(
                    write_end, json.dumps([error, [(m.hex(), s.hex()) for m, s in signed]]).encode()
                )
                status = 0
            finally:
                os._exit(status)
        os.close(write_end)
        children[pid] = read_end
    outcomes = []
    deadline = time.monotonic() + HANG
    while children and time.monotonic() < deadline:
        parent_signs()
        for pid in list(children):
            if os.waitpid(pid, os.WNOHANG)[0] == 0:
                continue
            read_end = children.pop(pid)
            with os.fdopen(read_end, "rb") as pipe:
                written = pipe.read()
            error, signed = json.loads(written) if written else ("the child died", [])
            outcomes.append((error, [(bytes.fromhex(m), bytes.fromhex(s)) for m, s in signed]))
    for pid, read_end in children.items():
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(read_end)
        outcomes.append(None)
    return outcomes


def pool_children(count: int, parent_signs: Callable[[], None]) -> list:
    """`count` tasks on a multiprocessing Pool of 3 forked workers, while the parent signs."""
    with multiprocessing.get_context("fork").Pool(3) as workers:
        pending = [workers.apply_async(sign_in_child, (task,)) for task in range(count)]
        deadline = time.monotonic() + HANG
        while not all(task.ready() for task in pending) and time.monotonic() < deadline:
            parent_signs()
        outcomes = []
        for task in pending:
            try:
                outcomes.append(task.get(timeout=max(0.0, deadline - time.monotonic())))
            except multiprocessing.TimeoutError:
                outcomes.append(None)
        workers.terminate()
    return outcomes


def fork_rounds(module: str, token_label: str, pin: str, rounds: int) -> dict:
    """Rounds of children of os.fork() and of multiprocessing's fork start signing with a
    pooled key made before the fork; their signatures checked in the parent, which signs
    between and during the rounds. Outcomes counted per kind of child."""
    # SoftHSM keeps its state across fork(): the children end their copy (after_fork says so).
    lib = keyward.lib(module, after_fork="finalize")
    token = lib.get_token(token_label=token_label)
    label = f"soak-fork-{os.getpid()}"
    with token.open(rw=True, user_pin=pin) as setup:
        public, _ = setup.generate_keypair(KeyType.RSA, 2048, store=True, label=label)
        verifier = public.to_cryptography()
    pool = token.pool(2, user_pin=pin, timeout=HANG)
    forked["key"] = pool.get_key(ObjectClass.PRIVATE_KEY, label=label)
    # SoftHSM processes that read one token directory at the same moment may miss its locked
    # files: the processes take turns at the token.
    forked["token_files"] = token_files = multiprocessing.get_context("fork").Lock()
    counts: Counter[str] = Counter()  # "<kind> <outcome>"
    failures: list[str] = []

    def valid(message: bytes, signature: bytes) -> bool:
        try:
            verifier.verify(signature, message, asymmetric_padding.PKCS1v15(), hashes.SHA256())
        except InvalidSignature:
            return False
        return True

    def count(kind: str, outcome: str, detail: str = "") -> None:
        counts[f"{kind} {outcome}"] += 1
        if detail and len(failures) < 20:
            failures.append(f"{kind}: {outcome}: {detail}")

    def parent_signs() -> None:
        message = b"parent %d" % sum(counts.values())
        try:
            with token_files:
                signature = forked["key"].sign(message, mechanism=Mechanism.SHA256_RSA_PKCS)
        except Exception as error:  # every failure of the parent is one to show
            count("parent", "failed", repr(error))
        else:
            if valid(message, signature):
                count("parent", "ok")
            else:
                count("parent", "wrong", "a signature of the parent's did not verify")
        time.sleep(0.002)  # the lock is not fair: leave the children their turns

    kinds = (
        ("os.fork", forked_children, FORK_CHILDREN),
        ("multiprocessing", pool_children, FORK_TASKS),
    )
    for _ in range(rounds):
        for kind, start, children in kinds:
            parent_signs()
            for outcome in start(children, parent_signs):
                if outcome is None:
                    count(kind, "hung", "a child never ended")
                    continue
                error, signed = outcome
                if error or len(signed) != FORK_SIGNATURES:
                    count(kind, "failed", error or f"{len(signed)} signatures")
                elif not all(valid(message, signature) for message, signature in signed):
                    count(kind, "wrong", "a child's signature did not verify")
                else:
                    count(kind, "ok")
                    counts[f"{kind} signatures"] += len(signed)
    parent_signs()
    pool_state = repr(pool).split(": ")[-1].rstrip(">")
    pool.close()
    destroy_objects(token, pin, label)
    return {"counts": dict(counts), "failures": failures, "pool": pool_state}


def fork_run(module: str, token_label: str, pin: str, rounds: int) -> dict:
    """fork_rounds in a process of its own, and how that process ended."""
    env = dict(os.environ, PYTHONPATH=f"{ROOT / 'bench'}:{ROOT / 'tests'}")
    command = [sys.executable, "-P", "-c", FORK_CHILD, module, token_label, pin, str(rounds)]
    try:
        child = subprocess.run(
            command, capture_output=True, text=True, env=env, timeout=HANG * (2 * rounds + 2)
        )
    except subprocess.TimeoutExpired:
        return {"counts": {}, "failures": ["the fork rounds never ended"], "exit": "hung"}
    if child.returncode != 0:
        last = (child.stderr.strip().splitlines() or ["no output"])[-1]
        return {"counts": {}, "failures": [last], "exit": child.returncode}
    return {**json.loads(child.stdout), "exit": 0}


def pool_section(args, run: PoolRun) -> tuple[list[str], bool]:
    tally = run.tally
    outcomes = ("ok", "timeout", "error", "wrong", "hung")
    lines = [
        "",
        f"## Pool borrowing: {args.threads} threads x {args.pool_seconds:.0f} s through a pool "
        f"of {run.size} on SoftHSM",
        "",
        "`block`: a `with pool.session()` block that checks the lent session has no operation "
        "running, digests and encrypts; the `pooled` rows go through pooled keys (RSA "
        "signatures checked by `cryptography`, AES round trips and streams against "
        "`cryptography`'s). Mixed in at 2% each: `kept search` keeps a search past its block "
        "and borrows again with a 10 ms timeout (its session must not be lent until the "
        "search ends or is dropped); `closed in block` closes the lent session, and the "
        "next block must get a working one; `short timeout` borrows with a timeout of 0 to "
        "10 ms. `timeout`: the PoolTimeout such a borrow may give.",
        "",
        "| operation | ok | timeout | errors | wrong | hung |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for operation in sorted({o for o, _ in tally.counts}):
        c = [tally.counts[operation, o] for o in outcomes]
        lines.append(f"| {operation} | " + " | ".join(map(str, c)) + " |")
    lines.append("| **all** | " + " | ".join(str(tally.total(o)) for o in outcomes) + " |")
    lines += [
        "",
        f"Most sessions open at once: {run.most_open} (the pool's size: {run.size}); at the "
        f"end: {run.end_state}, then closed by `pool.close()`. The longest a timed-out "
        f"borrow overran its timeout: {run.most_late * 1000:.1f} ms.",
    ]
    problems = tally.failures + run.end_problems
    if problems:
        lines += ["", "First failures:", ""] + [f"- `{f}`" for f in problems]
    failed = bool(
        tally.total("error") or tally.total("wrong") or tally.total("hung") or run.end_problems
    )
    return lines, failed


def fork_section(args, forks: dict) -> tuple[list[str], bool]:
    counts = forks["counts"]
    outcomes = ("ok", "failed", "wrong", "hung")
    lines = [
        "",
        f"## fork(): {args.fork_rounds} rounds on SoftHSM",
        "",
        'A pool and a pooled RSA key made before the fork; `after_fork="finalize"`. Each '
        f"round: {FORK_CHILDREN} children of `os.fork()`, then {FORK_TASKS} tasks on a "
        "`multiprocessing` pool of 3 workers (fork start), each signing "
        f"{FORK_SIGNATURES} messages with the pooled key; the signatures are sent to the "
        "parent and checked there with `cryptography`. The parent signs with the same key "
        "between the rounds and while the children run. The processes take turns at the "
        "token (SoftHSM processes reading one token directory at once may miss its locked "
        "files). In a process of its own.",
        "",
        "| signer | ok | failed | wrong | hung | signatures checked |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for kind in ("os.fork", "multiprocessing", "parent"):
        c = [counts.get(f"{kind} {o}", 0) for o in outcomes]
        signatures = counts.get(f"{kind} signatures", c[0])
        lines.append(f"| {kind} | " + " | ".join(map(str, c)) + f" | {signatures} |")
    process = "exited cleanly" if forks["exit"] == 0 else forks["exit"]
    lines += ["", f"The process {process}; the parent's pool at the end: {forks.get('pool')}."]
    if forks["failures"]:
        lines += ["", "First failures:", ""] + [f"- `{f}`" for f in forks["failures"]]
    expected = {
        "os.fork": FORK_CHILDREN * args.fork_rounds,
        "multiprocessing": FORK_TASKS * args.fork_rounds,
    }
    failed = bool(
        forks["exit"] != 0
        or any(counts.get(f"{kind} ok", 0) != n for kind, n in expected.items())
        or any(
            counts.get(f"{k} {o}", 0)
            for k in ("os.fork", "multiprocessing", "parent")
            for o in ("failed", "wrong", "hung")
        )
    )
    return lines, failed


# Growth already known, shown in the table but not failing the run: what it is and where it was
# first seen.
KNOWN_GROWTH: dict[str, str] = {}


# --- the report -------------------------------------------------------------------------------
def report(
    args, tally: Tally, leaks, labels, cells, race, pooled: PoolRun, forks: dict, seconds: float
) -> tuple[str, bool]:
    lines = [f"# Soak run ({'short' if args.short else 'full'})", ""]
    lines.append(
        f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
        f"{platform.python_implementation()} {platform.python_version()}, "
        f"{os.cpu_count()} cores (a machine shared with other work), "
        f"{seconds:.0f} s in all."
    )
    lines += [
        "",
        f"## Mixed work: {args.threads} threads x {args.seconds:.0f} s on SoftHSM",
        "",
        "Own and shared sessions; every result checked against `cryptography`, `hmac` or "
        "`hashlib`; `handoff` streams are finished on another thread than the one that "
        "stepped them.",
        "",
        "| operation | ok | errors | wrong | hung |",
        "|---|---:|---:|---:|---:|",
    ]
    for operation in sorted({o for o, _ in tally.counts}):
        c = {o: tally.counts[operation, o] for o in ("ok", "error", "wrong", "hung")}
        lines.append(f"| {operation} | {c['ok']} | {c['error']} | {c['wrong']} | {c['hung']} |")
    lines.append(
        f"| **all** | {tally.total('ok')} | {tally.total('error')} | "
        f"{tally.total('wrong')} | {tally.total('hung')} |"
    )
    if tally.failures:
        lines += ["", "First failures:", ""] + [f"- `{f}`" for f in tally.failures]

    lines += [
        "",
        f"## Leak loop on the fake provider ({args.calls} calls each)",
        "",
        "Growth after the loop, per call: memory traced by `tracemalloc` and the "
        "process's resident size. Cyclic garbage is collected after each call, so that "
        "the dead classes of the objects a call made do not pile up between automatic "
        "collections.",
        "",
        "| operation | calls | traced B/call | RSS B/call |",
        "|---|---:|---:|---:|",
    ]
    leaking = False
    for name, calls, traced, rss in leaks:
        grew = traced > 1 or rss > 8
        mark = " (known, below)" if grew and name in KNOWN_GROWTH else (" **grew**" if grew else "")
        lines.append(f"| {name}{mark} | {calls} | {traced:.3f} | {rss:.3f} |")
        leaking |= grew and name not in KNOWN_GROWTH
    lines += [
        "",
        "A call that kept one byte per call would show 1.000; the limits are 1 B "
        "traced and 8 B resident per call.",
    ]
    lines += [f"Known: {name}: {why}." for name, why in KNOWN_GROWTH.items()] + [""]

    outcomes = Counter(cell.split(":")[0] for cell in cells.values())
    lines += [
        f"## Fault matrix on the fake provider ({len(labels)} calls x {len(FAULTS)} codes)",
        "",
        "Each provider call of the flow (session, key, streamed encryption, signature, "
        "digest, search, close) answers each code in turn. `raised`: keyward raised the "
        "mapped error, the session's lock was free, and the next flow ran cleanly. `ok`: "
        "the code was absorbed (a search or close still completes) and the next flow ran "
        "cleanly.",
        "",
        "Outcomes: " + ", ".join(f"{o} {n}" for o, n in sorted(outcomes.items())),
        "",
        "| call | " + " | ".join(FAULTS) + " |",
        "|---|" + "---|" * len(FAULTS),
    ]
    for label in labels:
        lines.append(
            f"| {label} | " + " | ".join(cells.get((label, n), "-") for n in FAULTS) + " |"
        )
    bad_cells = [c for c in cells.values() if c.split(":")[0] not in ("ok", "raised")]

    calls = {o: race["calls"].get(o, 0) for o in ("ok", "refused", "wrong", "error", "hung")}
    race_failed = bool(
        race["exit"] != 0
        or race["runs"] != args.race_runs
        or calls["wrong"]
        or calls["error"]
        or calls["hung"]
    )
    lines += [
        "",
        f"## Unloading under load: {args.race_runs} runs x {RACE_THREADS} threads on SoftHSM",
        "",
        "Each run: threads search, sign and digest on their own sessions and on a shared one "
        "until `lib.unload()`, made after a random 2 to 30 ms. A call either succeeds with a "
        "right result or is refused with the PKCS11Error saying the library was unloaded; the "
        "provider must never see a call while or after it is finalised (it crashes then). In "
        "a process of its own.",
        "",
        "| runs | process | calls ok | refused | wrong | errors | hung |",
        "|---:|---|---:|---:|---:|---:|---:|",
        f"| {race['runs']} | {'exited cleanly' if race['exit'] == 0 else race['exit']} | "
        f"{calls['ok']} | {calls['refused']} | {calls['wrong']} | {calls['error']} | "
        f"{calls['hung']} |",
    ]
    if race["failures"]:
        lines += ["", "First failures:", ""] + [f"- `{f}`" for f in race["failures"]]
    pool_lines, pool_failed = pool_section(args, pooled)
    fork_lines, fork_failed = fork_section(args, forks)
    lines += pool_lines + fork_lines

    failed = bool(
        tally.total("error")
        or tally.total("wrong")
        or tally.total("hung")
        or leaking
        or bad_cells
        or len(cells) < len(labels) * len(FAULTS)
        or race_failed
        or pool_failed
        or fork_failed
    )
    lines += ["", f"Result: **{'FAILED' if failed else 'passed'}**.", ""]
    return "\n".join(lines), failed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--softhsm", required=True, help="the SoftHSM2 module")
    parser.add_argument("--token", required=True, help="label of an initialised SoftHSM token")
    parser.add_argument("--pin", required=True)
    parser.add_argument("--fake", required=True, help="the fake provider library")
    parser.add_argument("--threads", type=int, default=24)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--calls", type=int, default=100_000, help="leak loop calls per case")
    parser.add_argument("--short", action="store_true", help="label the report as a short run")
    parser.add_argument(
        "--race-runs", type=int, default=None, help="unload races (default 200, 50 with --short)"
    )
    parser.add_argument(
        "--pool-seconds",
        type=float,
        default=None,
        help="seconds of pool borrowing (default --seconds, a third of it with --short)",
    )
    parser.add_argument(
        "--fork-rounds", type=int, default=None, help="fork rounds (default 10, 3 with --short)"
    )
    parser.add_argument("--output", default=str(ROOT / "bench" / "SOAK.md"))
    args = parser.parse_args()
    if args.race_runs is None:
        args.race_runs = 50 if args.short else 200
    if args.pool_seconds is None:
        args.pool_seconds = args.seconds / 3 if args.short else args.seconds
    if args.fork_rounds is None:
        args.fork_rounds = 3 if args.short else 10

    started = time.monotonic()
    tally = mixed(args.softhsm, args.token, args.pin, args.threads, args.seconds)
    leaks = leak_loop(args.fake, args.calls)
    labels, cells = fault_matrix(args.fake)
    race = unload_race(args.softhsm, args.token, args.pin, args.race_runs)
    pooled = pool_borrowing(args.softhsm, args.token, args.pin, args.threads, args.pool_seconds)
    forks = fork_run(args.softhsm, args.token, args.pin, args.fork_rounds)
    text, failed = report(
        args, tally, leaks, labels, cells, race, pooled, forks, time.monotonic() - started
    )
    print(text)
    Path(args.output).write_text(text)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
