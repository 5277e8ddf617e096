"""OperationContext: the session lock held from entering until the operation ends, across
threads and nested on one thread; the early end on exit and on drop; construction rules."""

import gc
import pickle
import sys
import threading
import time

import pytest

from keyward import _keyward as native
from keyward.mechanisms import Mechanism

from .locks import Worker, lock_is_held, session_lock

OperationContext = native.OperationContext


class Context(OperationContext):
    """An operation with no provider calls: entering only takes the lock."""

    def _initiate(self):
        pass


class FailingEnd(Context):
    """An operation whose early end gives the lock back and then fails."""

    def _finalize(self, silent=False):
        super()._finalize(silent=silent)
        raise RuntimeError("early end failed")


def test_lock_is_held_from_enter_to_exit(session):
    lock = session_lock(session)
    context = Context(session)
    assert not lock_is_held(lock)
    with context as entered:
        assert entered is context
        assert lock_is_held(lock)
    assert not lock_is_held(lock)
    context.__exit__(None, None, None)  # an ended operation: nothing more happens
    assert not lock_is_held(lock)


def test_lock_is_held_while_digest_chunks_are_produced(session):
    lock = session_lock(session)
    seen = []

    def chunks():
        seen.append(lock_is_held(lock))
        yield b"abc"
        seen.append(lock_is_held(lock))

    session._digest_generator(chunks(), Mechanism.SHA256)
    assert seen == [True, True]
    assert not lock_is_held(lock)


def test_one_thread_may_nest_operations(session):
    lock = session_lock(session)
    with Context(session):
        with Context(session):
            assert session._digest(b"nested", Mechanism.SHA256)
        assert lock_is_held(lock)  # the outer operation still holds it
    assert not lock_is_held(lock)


def test_an_active_operation_cannot_be_entered_again(session):
    """A second hold of the lock would never be given back: entering again is refused."""
    lock = session_lock(session)
    context = Context(session)
    with context:
        with pytest.raises(RuntimeError, match="already running"):
            context.__enter__()
        assert lock_is_held(lock)
    assert not lock_is_held(lock)
    with context:  # ended, so it may run again
        assert lock_is_held(lock)
    assert not lock_is_held(lock)


def test_second_thread_waits_until_the_first_operation_ends(session):
    first = Context(session)
    first.__enter__()
    started, entered = threading.Event(), threading.Event()

    def second():
        started.set()
        with Context(session):
            entered.set()

    thread = threading.Thread(target=second)
    thread.start()
    started.wait()
    # A bounded check that the second thread stays out while the first operation is active.
    assert not entered.wait(0.2)
    first.__exit__(None, None, None)
    assert entered.wait(30)
    thread.join()
    assert not lock_is_held(session_lock(session))


def test_exit_passes_the_exception_on_and_ends_the_operation(session):
    lock = session_lock(session)
    with pytest.raises(ValueError, match="in the body"):
        with Context(session):
            raise ValueError("in the body")
    assert not lock_is_held(lock)
    context = Context(session)
    context.__enter__()
    assert context.__exit__(ValueError, ValueError("x"), None) is None
    assert context.__exit__(exc_type=None, exc_val=None, exc_tb=None) is None


def test_exit_calls_the_subclass_finalize_by_keyword(session):
    calls = []

    class Recording(Context):
        def _finalize(self, *args, **kwargs):
            calls.append((args, kwargs))
            return super()._finalize(*args, **kwargs)

    context = Recording(session)
    with context:
        pass
    assert calls == [((), {"silent": False})]
    del context  # __del__ asks the subclass too, with no arguments
    gc.collect()
    assert calls[1:] == [((), {})]


def test_bare_context_enter_raises_and_stays_active(session, unraisable):
    lock = session_lock(session)
    context = OperationContext(session)
    with pytest.raises(NotImplementedError):
        context.__enter__()
    assert lock_is_held(lock)
    context._finalize(silent=True)
    assert not lock_is_held(lock)

    with pytest.raises(NotImplementedError):
        with OperationContext(session):
            pass  # never runs; the exit is not called either
    gc.collect()  # the dropped context ended itself from __del__
    assert not lock_is_held(lock)
    assert unraisable == []


def test_dropping_an_active_operation_ends_it(session, unraisable):
    lock = session_lock(session)
    context = Context(session)
    context.__enter__()
    del context
    gc.collect()
    assert not lock_is_held(lock)
    assert unraisable == []


def test_del_reports_a_failing_end_as_unraisable(session, unraisable):
    lock = session_lock(session)
    context = FailingEnd(session)
    context.__enter__()
    assert lock_is_held(lock)
    del context
    gc.collect()
    assert not lock_is_held(lock)
    [report] = unraisable
    assert report.exc_type is RuntimeError
    assert str(report.exc_value) == "early end failed"
    assert report.object == "keyward._keyward.OperationContext.__del__"


def test_del_keeps_the_exception_in_flight(session):
    context = Context(session)
    context.__enter__()
    try:
        raise KeyError("in flight")
    except KeyError:
        del context  # __del__ runs while the KeyError is being handled
        gc.collect()
        import sys

        assert isinstance(sys.exc_info()[1], KeyError)
    assert not lock_is_held(session_lock(session))


@pytest.fixture
def workers():
    """Two long-lived threads."""
    pool = [Worker(), Worker()]
    yield pool
    for worker in pool:
        worker.stop()


def test_operations_may_end_on_another_thread(session, aes_key, workers):
    """Streams stepped on one pool thread and finished, closed or dropped on another give the
    session's lock back; afterwards either thread runs operations at once."""
    first, second = workers
    lock = session_lock(session)
    iv = bytes(16)

    objects = iter(session.get_objects())
    first.run(lambda: next(objects))
    second.run(objects.close)
    assert not lock_is_held(lock)

    stream = aes_key._encrypt_generator([b"a" * 16, b"b" * 16], Mechanism.AES_CBC_PAD, iv)
    head = first.run(lambda: next(stream))
    tail = second.run(lambda: b"".join(stream))
    assert aes_key._decrypt(head + tail, Mechanism.AES_CBC_PAD, iv) == b"a" * 16 + b"b" * 16

    stream = aes_key._decrypt_generator([bytes(32)], Mechanism.AES_CBC_PAD, iv)
    first.run(lambda: next(stream))
    second.run(lambda: (stream.close(), gc.collect()))
    assert not lock_is_held(lock)

    contexts = [Context(session)]
    first.run(lambda: contexts[0].__enter__() and None)
    second.run(contexts.clear)  # dropped on the other thread
    assert not lock_is_held(lock)
    for worker in workers:
        assert worker.run(lambda: session._digest(b"x", Mechanism.SHA256))


def test_a_hold_is_given_back_only_once(session):
    context = Context(session)
    context.__enter__()
    context._finalize()
    context._finalize()  # ended: nothing more to give back
    lock = session_lock(session)
    with pytest.raises(RuntimeError, match="cannot release un-acquired lock"):
        lock.release()


def test_a_new_thread_does_not_inherit_a_dead_threads_hold():
    """Thread identifiers are reused once a thread has died; the holds of the dead thread must
    still make the new one wait."""
    lock = native.RLock()
    dead = threading.Thread(target=lock.acquire)
    dead.start()
    dead.join()
    taken = []
    for _ in range(5):  # a few threads, so that one of them very likely reuses the identifier
        thread = threading.Thread(target=lambda: taken.append(lock.acquire(blocking=False)))
        thread.start()
        thread.join()
    assert taken == [False] * 5
    assert lock.acquire(timeout=0.01) is False
    lock.release()
    assert lock.acquire(blocking=False) and lock.acquire(blocking=False)  # re-entrant
    lock.release()
    lock.release()
    assert not lock.locked()


def test_a_waiting_thread_takes_its_hold_only_with_the_interpreter_lock():
    """A waiter woken by a release must not take the hold while it waits for the interpreter
    lock: the thread that released, still running Python, takes the lock again at once."""
    lock = native.RLock()
    lock.acquire()
    waiting = threading.Thread(target=lambda: (lock.acquire(), lock.release()))
    waiting.start()
    time.sleep(0.05)  # the waiter is now blocked in acquire, without the interpreter lock
    interval = sys.getswitchinterval()
    sys.setswitchinterval(10)  # this thread keeps the interpreter lock while it runs Python
    try:
        lock.release()
        end = time.perf_counter() + 0.05
        while time.perf_counter() < end:  # the waiter is woken meanwhile
            pass
        again = lock.acquire(blocking=False)
    finally:
        sys.setswitchinterval(interval)
    assert again
    lock.release()
    waiting.join()
    assert not lock.locked()


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((), {}, "missing required argument 'session'"),
        ((1,), {}, "session must be a Session or None, not int"),
        (("session",), {}, "session must be a Session or None, not str"),
        ((None, 1), {}, r"__init__\(\) takes exactly 1 positional argument \(2 given\)"),
        ((None,), {"other": 1}, "unexpected keyword argument 'other'"),
    ],
)
def test_construction_errors(args, kwargs, error):
    with pytest.raises(TypeError, match=error):
        OperationContext(*args, **kwargs)


def test_construction(session):
    assert isinstance(OperationContext(None), OperationContext)
    assert isinstance(OperationContext(session=session), OperationContext)

    class WithMore(OperationContext):
        def __init__(self, session, extra):
            super().__init__(session)
            self.extra = extra

    assert WithMore(session, extra=5).extra == 5


def test_method_arguments(session):
    context = Context(session)
    with pytest.raises(TypeError, match="exactly 3 positional arguments"):
        context.__exit__(None, None)
    with pytest.raises(TypeError, match="exactly 0 positional arguments"):
        context.__enter__(1)
    with pytest.raises(TypeError, match="at most 1 positional argument"):
        context._finalize(True, True)
    assert context._finalize(True) is None
    with pytest.raises(NotImplementedError):
        OperationContext(None)._initiate()


def test_entering_without_a_session_fails_cleanly():
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'lock'"):
        Context(None).__enter__()


@pytest.mark.parametrize(
    "name", ["OperationContext", "OperationWithBinaryOutput", "DigestOperation"]
)
def test_pickling_is_refused(name):
    with pytest.raises(TypeError):
        pickle.dumps(getattr(native, name)(None))


def test_a_lock_of_a_replaced_lock_class_is_asked_by_name(token, monkeypatch):
    """Sessions take their lock from the module's `RLock`; a lock of another class has its
    `acquire` and `release` looked up on it."""
    calls = []

    class TracedLock:
        def __init__(self):
            self._lock = threading.RLock()

        def acquire(self):
            calls.append("acquire")
            return self._lock.acquire()

        def release(self):
            calls.append("release")
            self._lock.release()

    monkeypatch.setattr(native, "RLock", TracedLock)
    session = token.open()
    try:
        with Context(session):
            pass
        session._digest(b"abc", Mechanism.SHA256)
    finally:
        session.close()
    assert calls == ["acquire", "release"] * 2


def test_a_thread_that_holds_the_lock_too_many_times_over_is_refused():
    """Holds are counted in 16 bits: one more is refused with an error, and the lock stays
    usable."""
    lock = native.RLock()
    for _ in range(65535):
        assert lock.acquire()
    with pytest.raises(RuntimeError, match="too many times over"):
        lock.acquire()
    for _ in range(65535):
        lock.release()
    assert not lock.locked()
    assert lock.acquire(blocking=False)
    lock.release()
