"""Looking at a session's lock from tests."""

import gc
import queue
import threading

from keyward import _keyward as native


def session_lock(session):
    """The session's operation lock. Python code has no attribute for it; it is found among
    the objects the session refers to."""
    [lock] = [o for o in gc.get_referents(session) if type(o) is native.RLock]
    return lock


def lock_is_held(lock) -> bool:
    """Whether any thread holds the lock, asked from a new thread without waiting."""
    held = []

    def probe():
        acquired = lock.acquire(blocking=False)
        if acquired:
            lock.release()
        held.append(not acquired)

    thread = threading.Thread(target=probe)
    thread.start()
    thread.join()
    return held[0]


class Worker:
    """A long-lived thread that runs the callables given to `run`, one at a time, as a pool
    thread of a web server does; `run` returns the result or raises what the callable raised."""

    def __init__(self):
        self._jobs = queue.Queue()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while (job := self._jobs.get()) is not None:
            function, done = job
            try:
                done.put((True, function()))
            except BaseException as error:  # handed back to the caller
                done.put((False, error))
            job = function = done = None  # keep nothing alive until the next job

    def run(self, function, timeout: float = 10.0):
        done = queue.Queue()
        self._jobs.put((function, done))
        ok, value = done.get(timeout=timeout)  # queue.Empty: the job hung
        if not ok:
            raise value
        return value

    def stop(self):
        self._jobs.put(None)
        self._thread.join()
