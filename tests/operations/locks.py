"""Looking at a session's lock from tests."""

import gc
import threading


def session_lock(session):
    """The session's re-entrant lock. Python code has no attribute for it; it is found among
    the objects the session refers to."""
    rlock_type = type(threading.RLock())
    [lock] = [o for o in gc.get_referents(session) if type(o) is rlock_type]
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
