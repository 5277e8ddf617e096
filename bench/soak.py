"""keyward's soak run: many threads of mixed work on SoftHSM with every result checked, a leak
loop on the fake provider, the fault matrix (every provider call of a typical flow failing
with each of a set of return codes), and SoftHSM unloaded under 16 threads, run after run.
Prints a table and writes bench/SOAK.md.

Run through `make soak` (a full run) or `make soak-short` (about a minute, for CI); both make
a throwaway SoftHSM token and build the fake provider first. Exits non-zero when any result was
wrong, any error unexpected, any call hung, memory grew, or a fault left a session unusable.
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import hmac
import itertools
import json
import os
import platform
import queue
import random
import subprocess
import sys
import threading
import time
import tracemalloc
from collections import Counter
from collections.abc import Callable
from pathlib import Path

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import keyward
from keyward import Attribute, KeyType, Mechanism, ObjectClass
from keyward.exceptions import PKCS11Error, SignatureInvalid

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


def secret_key(session, key_type, value, label, capabilities):
    template = {
        Attribute.CLASS: ObjectClass.SECRET_KEY,
        Attribute.KEY_TYPE: key_type,
        Attribute.TOKEN: False,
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

    workers = [threading.Thread(target=worker, args=(n,)) for n in range(threads)]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join(seconds + HANG)
        if thread.is_alive():
            tally.add("worker", "hung", "a worker thread never finished")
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


# Growth already known, shown in the table but not failing the run: what it is and where it was
# first seen.
KNOWN_GROWTH: dict[str, str] = {}


# --- the report -------------------------------------------------------------------------------
def report(args, tally: Tally, leaks, labels, cells, race, seconds: float) -> tuple[str, bool]:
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

    failed = bool(
        tally.total("error")
        or tally.total("wrong")
        or tally.total("hung")
        or leaking
        or bad_cells
        or len(cells) < len(labels) * len(FAULTS)
        or race_failed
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
    parser.add_argument("--output", default=str(ROOT / "bench" / "SOAK.md"))
    args = parser.parse_args()
    if args.race_runs is None:
        args.race_runs = 50 if args.short else 200

    started = time.monotonic()
    tally = mixed(args.softhsm, args.token, args.pin, args.threads, args.seconds)
    leaks = leak_loop(args.fake, args.calls)
    labels, cells = fault_matrix(args.fake)
    race = unload_race(args.softhsm, args.token, args.pin, args.race_runs)
    text, failed = report(args, tally, leaks, labels, cells, race, time.monotonic() - started)
    print(text)
    Path(args.output).write_text(text)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
