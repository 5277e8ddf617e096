"""Unloading a `lib` while many threads are in the middle of provider calls through it.

Each run loads the provider, starts threads that search, sign and digest in a loop on their own
sessions and on a shared one, and unloads the `lib` after a random moment. Every call must then
either succeed, with a right result, or be refused with the PKCS11Error that says the library
was unloaded; the provider must never see a call once it is finalised (a provider typically
crashes then). Used by tests/provider/test_calls_in_flight.py (in a process of its own, since
the fault is a crash) and by `make soak` (bench/soak.py).
"""

from __future__ import annotations

import hashlib
import random
import threading
from collections import Counter
from dataclasses import dataclass, field

import keyward
from keyward import Attribute, KeyType, Mechanism, ObjectClass
from keyward.exceptions import PKCS11Error

DATA_OBJECTS = 4
P256 = bytes.fromhex("06082a8648ce3d030107")
MESSAGE = b"signed while the library goes"
DIGEST = hashlib.sha256(MESSAGE).digest()
HANG = 60.0  # seconds after which a worker counts as hung


@dataclass
class RaceOutcome:
    runs: int = 0
    calls: Counter = field(default_factory=Counter)  # "ok", "refused", "wrong", "error", "hung"
    failures: list[str] = field(default_factory=list)

    def add(self, outcome: str, detail: str = "") -> None:
        self.calls[outcome] += 1
        if detail and len(self.failures) < 10:
            self.failures.append(detail)

    @property
    def sound(self) -> bool:
        return not (self.calls["wrong"] or self.calls["error"] or self.calls["hung"])


def refused_because_unloaded(error: BaseException) -> bool:
    """The refusal of a call made through an unloaded (or finalised) library."""
    return type(error) is PKCS11Error and ("unloaded" in str(error) or "finalised" in str(error))


def one_run(module: str, label: str, pin: str, threads: int, rng: random.Random, outcome) -> None:
    lib = keyward.lib(module)
    token = lib.get_token(token_label=label)
    shared = token.open(rw=True, user_pin=pin)
    for number in range(DATA_OBJECTS):
        shared.create_object(
            {
                Attribute.CLASS: ObjectClass.DATA,
                Attribute.TOKEN: False,
                Attribute.LABEL: f"d{number}",
            }
        )
    public, private = shared.generate_keypair(
        KeyType.EC, public_template={Attribute.EC_PARAMS: P256}
    )
    started = threading.Barrier(threads + 1)

    def calls(session):
        found = list(session.get_objects({Attribute.CLASS: ObjectClass.DATA}))
        if len(found) != DATA_OBJECTS:
            return f"search found {len(found)} objects"
        signed = private.sign(DIGEST, mechanism=Mechanism.ECDSA)
        if not public.verify(DIGEST, signed, mechanism=Mechanism.ECDSA):
            return "a signature did not verify"
        if session.digest(MESSAGE, mechanism=Mechanism.SHA256) != DIGEST:
            return "a wrong digest"
        return None

    def worker(number: int) -> None:
        started.wait()
        try:
            # Half the threads work on the shared session, half on one of their own.
            session = shared if number % 2 else token.open()
            while True:
                wrong = calls(session)
                outcome.add("wrong" if wrong else "ok", wrong or "")
        except Exception as error:
            if refused_because_unloaded(error):
                outcome.add("refused")
            else:
                outcome.add("error", repr(error))

    workers = [threading.Thread(target=worker, args=(n,), daemon=True) for n in range(threads)]
    for thread in workers:
        thread.start()
    started.wait()
    threading.Event().wait(rng.uniform(0.002, 0.03))
    lib.unload()
    for thread in workers:
        thread.join(HANG)
        if thread.is_alive():
            outcome.add("hung", "a worker never ended after the unload")


def race(module: str, label: str, pin: str, *, threads: int = 16, runs: int = 50, seed: int = 0):
    """`runs` runs of the race; the RaceOutcome of all of them."""
    rng = random.Random(seed)
    outcome = RaceOutcome()
    for _ in range(runs):
        one_run(module, label, pin, threads, rng, outcome)
        outcome.runs += 1
    return outcome
