"""Finalising or unloading a `lib` while other threads are in provider calls through it: new
calls are refused at once, the calls in the provider are waited for, and only then is the
provider finalised. Held calls of the fake provider make "in the provider" deterministic."""

from __future__ import annotations

import threading

import pytest
from conftest import TOKEN_LABELS, USER_PIN

import keyward
from keyward import Attribute, Mechanism, ObjectClass
from keyward.exceptions import PKCS11Error

CKA_CLASS, CKO_DATA = 0x0, 0x0
REFUSALS = {
    "finalize": "finalised with lib.finalize()",
    "unload": "has been unloaded",
}


def start(function):
    """Runs ``function`` on a daemon thread; returns the thread and its outcome (``value`` or
    ``error``) once joined."""
    outcome = {}

    def run():
        try:
            outcome["value"] = function()
        except BaseException as error:  # looked at by the test
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome


def joined(thread, seconds=10):
    thread.join(seconds)
    assert not thread.is_alive(), "the thread never ended"


@pytest.fixture
def lib_and_sessions(fake):
    """A lib of its own on the fake provider (the test ends it) and two user sessions."""
    fake.add_object({CKA_CLASS: CKO_DATA.to_bytes(8, "little")})
    lib = keyward.lib(fake.path)
    token = lib.get_token(token_label="fake-token")
    yield lib, token.open(user_pin=fake.USER_PIN), token.open()
    lib.unload()


# What a thread is doing when its call is held: a plain call, a digest in one stretch without
# the interpreter lock, a streamed digest's final call, a search's first call, a login.
HELD_CALLS = {
    "C_GenerateRandom": lambda session: session.generate_random(64),
    "C_Digest": lambda session: session.digest(b"data", mechanism=Mechanism.SHA256),
    "C_DigestFinal": lambda session: session.digest([b"da", b"ta"], mechanism=Mechanism.SHA256),
    "C_FindObjectsInit": lambda session: list(session.get_objects()),
    "C_Login": lambda session: session.token.open(user_pin="1234"),
}


@pytest.mark.parametrize("ending", ["finalize", "unload"])
@pytest.mark.parametrize("held", list(HELD_CALLS))
def test_the_provider_is_finalised_only_once_the_calls_in_it_return(
    fake, lib_and_sessions, held, ending
):
    lib, session, other = lib_and_sessions
    fake.hold(held)
    worker, outcome = start(lambda: HELD_CALLS[held](session))
    assert fake.wait_for_held(held)
    fake.clear_log()
    ender, ended = start(getattr(lib, ending))
    ender.join(0.2)
    try:
        # The lib is ending: it waits for the held call, and refuses new calls meanwhile.
        assert ender.is_alive() and fake.calls() == []
        for call in (
            lib.get_slots,
            lambda: other.generate_random(8),
            lambda: other.digest(b"data", mechanism=Mechanism.SHA256),
        ):
            with pytest.raises(PKCS11Error, match=REFUSALS[ending]):
                call()
        assert fake.calls() == []
    finally:
        fake.release(held)
    joined(worker)
    joined(ender)
    assert ended == {"value": None}
    # The held call came back before C_Finalize, and no call reached the provider after it.
    assert fake.calls()[-1:] == ["C_Finalize"] and fake.calls().count("C_Finalize") == 1
    assert not fake.is_initialized()
    if "error" in outcome:  # a later call of the worker was refused
        assert type(outcome["error"]) is PKCS11Error
        assert REFUSALS[ending] in str(outcome["error"])


def test_a_search_kept_open_does_not_hold_the_finalisation_up(fake, lib_and_sessions):
    lib, session, _ = lib_and_sessions
    fake.add_object({CKA_CLASS: CKO_DATA.to_bytes(8, "little")})
    search = session.get_objects({Attribute.CLASS: ObjectClass.DATA})
    next(search)  # the search is open in the provider, between two calls
    ender, ended = start(lib.finalize)
    joined(ender, 5)
    assert ended == {"value": None} and not fake.is_initialized()
    fake.clear_log()
    with pytest.raises(PKCS11Error, match=REFUSALS["finalize"]):
        list(search)
    search.close()
    assert fake.calls() == []


def test_a_thread_waiting_for_the_session_does_not_hold_the_finalisation_up(fake, lib_and_sessions):
    """The wait for a session that an open search holds is not a call in the provider: the
    finalisation goes ahead, and the waiting thread's call is refused."""
    lib, session, _ = lib_and_sessions
    search = session.get_objects()
    next(search, None)  # holds the session's lock until it ends
    waiter, waited = start(lambda: session.digest(b"data", mechanism=Mechanism.SHA256))
    waiter.join(0.1)
    assert waiter.is_alive()
    ender, ended = start(lib.finalize)
    joined(ender, 5)
    joined(waiter, 5)
    assert ended == {"value": None} and not fake.is_initialized()
    assert type(waited["error"]) is PKCS11Error and REFUSALS["finalize"] in str(waited["error"])
    fake.clear_log()
    with pytest.raises(PKCS11Error, match=REFUSALS["finalize"]):
        search.close()  # its final call cannot be made any more
    assert fake.calls() == []


# A child's start: a lib on the fake provider, one of whose calls another thread holds.
HELD_IN_A_THREAD = """
import os, signal, threading, keyward
from fake_provider.fake import FakeProvider
fake = FakeProvider(os.environ["KEYWARD_FAKE_PROVIDER"])
fake.reset()
lib = keyward.lib(fake.path)
session = lib.get_token(token_label="fake-token").open(user_pin=fake.USER_PIN)
fake.hold("C_GenerateRandom")
worker = threading.Thread(target=session.generate_random, args=(8,), daemon=True)
worker.start()
assert fake.wait_for_held("C_GenerateRandom")
"""


def test_ctrl_c_interrupts_the_wait_for_the_calls_in_flight(run_python):
    result = run_python(
        HELD_IN_A_THREAD
        + """
signal.signal(signal.SIGINT, signal.default_int_handler)
threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    lib.finalize()
except KeyboardInterrupt:
    print("interrupted", fake.calls().count("C_Finalize"), fake.is_initialized())
fake.release("C_GenerateRandom")
worker.join(10)
try:
    session.generate_random(8)
except keyward.PKCS11Error as error:
    print("refused" if "finalised" in str(error) else error)
lib.unload()  # ends the initialisation the interrupted finalize left
print("unloaded", fake.calls().count("C_Finalize"), fake.is_initialized())
""",
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "interrupted 0 True",
        "refused",
        "unloaded 1 False",
    ]


def test_a_call_that_never_returns_does_not_hold_the_exit_up(run_python):
    """At exit a call in flight can no longer come back: unloading then leaves the provider
    initialised and loaded instead of waiting for it."""
    result = run_python(
        HELD_IN_A_THREAD
        + """
class UnloadAtExit:
    # What __del__ uses is kept here: module globals may be gone by then.
    def __init__(self, lib, fake):
        self.lib, self.calls, self.write = lib, fake.calls, os.write

    def __del__(self):
        self.lib.unload()
        finalized = self.calls().count("C_Finalize")
        self.write(1, f"unloaded at exit, C_Finalize {finalized}\\n".encode())

ender = UnloadAtExit(lib, fake)
print("exiting", flush=True)
""",
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["exiting", "unloaded at exit, C_Finalize 0"]


def test_unloading_softhsm_under_sixteen_threads(softhsm_tokens, run_python):
    """The provider would crash on a call made after, or while, it is finalised. A few runs
    here; `make soak` makes many more."""
    result = run_python(
        f"""
from unload_race import race
outcome = race({softhsm_tokens.module!r}, {TOKEN_LABELS[0]!r}, {USER_PIN!r}, threads=16, runs=8)
print(outcome.runs, outcome.sound, outcome.calls["refused"] > 0, outcome.failures)
""",
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["8", "True", "True", "[]"]
