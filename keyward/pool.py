"""A thread-safe pool of sessions on one token, for services.

A service that handles requests on many threads needs a session per request in flight, but
opening and logging in a session per request is slow and a token allows only so many.
``token.pool(size, user_pin=...)`` keeps up to ``size`` sessions and lends them out:

>>> pool = token.pool(4, user_pin="1234")                          # doctest: +SKIP
>>> key = pool.get_key(ObjectClass.PRIVATE_KEY, label="signing-key")  # doctest: +SKIP
>>> signature = key.sign(b"request body")      # any thread         # doctest: +SKIP
>>> with pool.session() as session:                                 # doctest: +SKIP
...     session.generate_random(128)
>>> pool.close()                                                    # doctest: +SKIP

Sessions are opened when first needed, never more than ``size``. A thread that finds them all
lent waits, at most ``timeout`` seconds, then gets :class:`PoolTimeout`. The sessions share
the token's login (keyward counts it; the last session to close logs out).

A session lent to a ``with`` block is that block's alone. A session lent for one call of a
pooled key (a whole-message sign, verify, encrypt, decrypt, an attribute read) may be shared:
when every session is lent and no ``with`` block waits for one, the next such call joins the
session with the fewest calls on it and waits for that session's lock, which it takes without
the interpreter lock, in the same stretch as its provider calls. Waiting on the pool instead
would need the interpreter lock to wake up and again for the provider call, which is what many
threads on few sessions spend their time on.

:meth:`SessionPool.get_key` gives a :class:`~keyward.pooled_key.PooledKey`: a key on the token
that any thread may use, each operation borrowing a session for its duration; the key's object
is found once per session and kept with it, found again after the token comes back, and a
whole-message operation that failed because its session was gone runs again on a new one.
Objects found or made inside a ``with pool.session()`` block belong to that session: do not
keep them past the block.

A session is lent only when it is free. One whose search or stream was kept past its block
(a ``get_objects`` generator not run to its end) stays in the pool, unlent, until that
operation ends; a session closed inside a block is let go of and replaced.

**When the token goes away** (an HSM restart, a token taken out and put back, a dropped link),
every session and object handle goes stale. A block whose session fails as gone (its handle
invalid, the session closed, the device removed, the token taken out, or, for a pool that logs
in, the login lost) ends with that error, which reaches the caller: a ``with`` block is never
run again. The pool drops that session, asks the provider about each idle session before
lending it again, and opens new ones when they are needed. While the token is away, opening a
session is tried again with growing pauses until the borrower's ``timeout`` is over, then the
provider's last error is raised. A token that comes back in another slot is found again by its
serial number and label.

**fork().** A pool made before ``fork()`` (a pre-loading web server, multiprocessing's fork
start) works in the child: there it forgets the parent's sessions without a provider call, and
opens its own through a new ``keyward.lib`` of the same provider library (with the
``init_reserved`` and ``after_fork`` of the pool's own lib), on the token with the same serial
number and label; pooled keys are found again in them. The same happens when the library of the
pool's token was finalised (``lib.finalize()``, ``lib.reinitialize()``); a pool whose library
was unloaded fails.
"""

from __future__ import annotations

import contextlib
import os
import threading
import time
import weakref
from typing import TYPE_CHECKING, Any, Self

from .exceptions import (
    DeviceError,
    DeviceRemoved,
    PKCS11Error,
    SessionClosed,
    SessionHandleInvalid,
    SlotIDInvalid,
    TokenNotPresent,
    UserNotLoggedIn,
)

if TYPE_CHECKING:
    from . import _keyward
    from .constants import ObjectClass
    from .mechanisms import KeyType
    from .pooled_key import PooledKey

__all__ = ["SessionPool", "PoolTimeout"]

# Errors after which the provider session is gone for good: the pool drops it.
_DEAD_SESSION_ERRORS = (
    SessionHandleInvalid,
    SessionClosed,
    DeviceRemoved,
    TokenNotPresent,
    UserNotLoggedIn,
)

# Errors of opening a session while the token is away (restarting, taken out, its link down):
# opening is tried again until the borrower's timeout is over.
_TOKEN_AWAY_ERRORS = (
    DeviceError,
    DeviceRemoved,
    TokenNotPresent,
    SlotIDInvalid,
    SessionHandleInvalid,
    SessionClosed,
)

# Of those, the ones after which the token may be in another slot: it is looked for again.
_TOKEN_MOVED_ERRORS = (TokenNotPresent, SlotIDInvalid)

# Pauses between attempts to open a session while the token is away (seconds).
_FIRST_PAUSE = 0.01
_LONGEST_PAUSE = 1.0

# How often a borrower looks again at sessions kept busy by an operation of an earlier block:
# nothing signals the end of such an operation (seconds).
_BUSY_POLL = 0.005

_CLOSED_MESSAGE = "This session pool is closed: make a new one with token.pool(...)"

# CK_STATE values of a session that is not logged in.
_PUBLIC_STATES = frozenset({0, 2})  # CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION


class PoolTimeout(TimeoutError):
    """No session of the pool came free in time."""


class SessionPool:
    """Up to ``size`` sessions on ``token``, lent out one block at a time.

    :param token: the :class:`~keyward.types.Token` to open sessions on.
    :param size: the most sessions open at once (at least 1).
    :param user_pin: log each session in as the user with this PIN (or
      :data:`~keyward.PROTECTED_AUTH`); the login is shared by the sessions.
    :param so_pin: log in as the security officer instead.
    :param user_type: user type for ``user_pin`` (default the normal user).
    :param rw: open read-write sessions (default read-only).
    :param timeout: seconds :meth:`session` waits for a free session before
      raising :class:`PoolTimeout`, or for the token to come back before
      raising the provider's error; None waits as long as it takes.
    :raises TypeError: for a size or timeout that is not a number.
    :raises ValueError: for a size below 1 or a negative timeout.
    """

    def __init__(
        self,
        token: Any,
        size: int,
        *,
        user_pin: Any = None,
        so_pin: Any = None,
        user_type: Any = None,
        rw: bool = False,
        timeout: float | None = None,
    ) -> None:
        if isinstance(size, bool) or not isinstance(size, int):
            raise TypeError(f"`size` must be an int, got {type(size).__name__}")
        if size < 1:
            raise ValueError(f"`size` must be at least 1, got {size}")
        self._timeout = _checked_timeout(timeout, "timeout")
        self._token = token
        self._size = size
        self._logs_in = user_pin is not None or so_pin is not None
        self._open_arguments = {
            "rw": rw,
            "user_pin": user_pin,
            "so_pin": so_pin,
            "user_type": user_type,
        }
        self._closed = False
        # Sessions are given back to the generation that lent them: a fork() child starts the
        # next one and ignores those its parent lent.
        self._generation = 0
        self._start_empty()
        _pools.add(self)

    def _start_empty(self) -> None:
        self._token_lock = threading.Lock()  # finding the token again
        self._finding = threading.Lock()  # pooled keys looking their object up in a session
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._waiting = 0  # borrowers waiting on _changed
        self._idle: list[Any] = []
        # Sessions lent for single calls of pooled keys (PooledKey's whole-message operations),
        # which further such calls may join: each call holds the session only for its own
        # operation, under the session's lock. id() -> the calls on it now.
        self._callers: dict[int, int] = {}
        self._joinable: list[Any] = []  # those of them more calls may join
        self._found_dead: set[int] = set()  # those a call found dead: dropped by the last one
        self._unchecked: set[int] = set()  # id() of idle sessions to check before lending
        self._open = 0  # sessions open, lent or idle

    @property
    def size(self) -> int:
        """The most sessions the pool opens at once."""
        return self._size

    def __repr__(self) -> str:
        with self._changed:
            state = "closed" if self._closed else f"{self._open} open, {len(self._idle)} idle"
        return f"<SessionPool of {self._size} on {self._token!r}: {state}>"

    def session(self, timeout: float | None = ...) -> _Lending:  # type: ignore[assignment]
        """Lend a session for the ``with`` block and take it back afterwards.

        :param timeout: seconds to wait for a free session (default the
          pool's own); None waits as long as it takes.
        :raises PoolTimeout: if no session came free in time.
        :raises RuntimeError: if the pool is closed.
        :raises PKCS11Error: if opening a new session failed (for example a
          wrong PIN), or the token stayed away for the whole timeout.
        """
        return _Lending(
            self, self._timeout if timeout is ... else _checked_timeout(timeout, "timeout")
        )

    def get_key(
        self,
        object_class: ObjectClass | None = None,
        key_type: KeyType | None = None,
        label: str | None = None,
        id: bytes | None = None,
    ) -> PooledKey:
        """The one key on the token that matches the filters (as ``Session.get_key``), as a
        :class:`~keyward.pooled_key.PooledKey` that any thread may use through this pool.

        :raises NoSuchKey: if no key matches.
        :raises MultipleObjectsReturned: if more than one key matches.
        :raises ValueError: if the key is a session object (it belongs to its session).
        :raises PoolTimeout: if no session came free in time to look for it.
        """
        from .pooled_key import PooledKey

        with self.session() as session:
            return PooledKey(self, session.get_key(object_class, key_type, label, id))

    def close(self) -> None:
        """Close the idle sessions now and every lent one when it comes back.

        Later :meth:`session` calls raise RuntimeError. Calling it again does
        nothing.
        """
        with self._changed:
            self._closed = True
            idle, self._idle = self._idle, []
            self._open -= len(idle)
            self._changed.notify_all()
        for session in idle:
            _close_quietly(session)

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def _take(self, timeout: float | None) -> Any:
        """A free session, lent until :meth:`_give_back` (the case that
        :meth:`_Lending.__enter__` does not answer itself)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            session, check = self._reserve(timeout, deadline)
            if session is None:
                return self._open_new(deadline)
            if not check or self._still_usable(session):
                return session
            self._let_go(session, close=True)

    def _reserve(self, timeout: float | None, deadline: float | None) -> tuple[Any, bool]:
        """An idle free session, counted as lent, and whether to check it first; or
        (None, False) with a place reserved for a new session."""
        poll = _BUSY_POLL
        with self._changed:
            while True:
                if self._closed:
                    raise RuntimeError(_CLOSED_MESSAGE)
                session, busy = self._pop_free_idle()
                if session is not None:
                    if not self._unchecked:
                        return session, False
                    check = id(session) in self._unchecked
                    self._unchecked.discard(id(session))
                    return session, check
                if self._open < self._size:
                    self._open += 1
                    return None, False
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    raise PoolTimeout(self._timeout_message(timeout, busy))
                self._waiting += 1
                try:
                    if busy:
                        # An operation of an earlier block ends without telling the pool.
                        self._changed.wait(poll if remaining is None else min(poll, remaining))
                        poll = min(poll * 2, 0.1)
                    else:
                        self._changed.wait(remaining)
                finally:
                    self._waiting -= 1

    def _pop_free_idle(self) -> tuple[Any, int]:
        """The most recently returned free idle session (None if none) and the number of idle
        sessions still busy; drops idle sessions that can no longer be used. Condition held."""
        busy = 0
        for index in range(len(self._idle) - 1, -1, -1):
            session = self._idle[index]
            state = session._lend_state()
            if state == "free":
                del self._idle[index]
                return session, busy
            if state == "busy":
                busy += 1
            else:  # ended: closed, or its library finalised; nothing to call
                del self._idle[index]
                self._unchecked.discard(id(session))
                self._open -= 1
        return None, busy

    def _timeout_message(self, timeout: float | None, busy: int) -> str:
        message = (
            f"No session of the pool ({self._size} sessions, all in use) came free within "
            f"{timeout} s: return sessions sooner, or make the pool larger or its timeout longer"
        )
        if busy:
            message += (
                f". {busy} of them still run an operation started in an earlier block (a "
                f"search or stream kept past its `with`): run it to its end or close it there"
            )
        return message

    def _open_new(self, deadline: float | None) -> Any:
        """Open a session in the place reserved and lend it; while the token is away, try
        again with growing pauses until `deadline`. Frees the place on failure."""
        pause = _FIRST_PAUSE
        try:
            while True:
                token = self._usable_token()
                try:
                    return token.open(**self._open_arguments)
                except _TOKEN_AWAY_ERRORS as error:
                    remaining = None if deadline is None else deadline - time.monotonic()
                    if remaining is not None and remaining <= 0:
                        raise
                    if self._closed:
                        raise RuntimeError(_CLOSED_MESSAGE) from error
                    if isinstance(error, _TOKEN_MOVED_ERRORS):
                        with contextlib.suppress(PKCS11Error):  # not back yet
                            self._look_for_token(token)
                    time.sleep(pause if remaining is None else min(pause, remaining))
                    pause = min(pause * 2, _LONGEST_PAUSE)
        except BaseException:
            with self._changed:
                self._open -= 1
                self._changed.notify()
            raise

    def _usable_token(self) -> Any:
        """The token to open sessions on: found again through a new lib of the same provider
        when the pool's was made before fork() or its library was finalised."""
        token = self._token
        if token._library_state() in ("forked", "finalised"):
            self._look_for_token(token)
        return self._token

    def _look_for_token(self, stale: Any) -> None:
        """Find the token `stale` stands for (by serial number and label) through a new lib of
        its provider library.

        :raises PKCS11Error: if the library cannot be loaded or has no such token.
        """
        from ._keyward import lib as load_library

        with self._token_lock:
            if self._token is not stale:
                return  # another thread found it meanwhile
            path = stale._library_path()
            if path is None:
                return
            # The same start-up string and fork() choice as the pool's own lib.
            arguments = stale._library_arguments()
            self._token = load_library(path, **arguments).get_token(
                token_label=stale.label, token_serial=stale.serial
            )

    def _still_usable(self, session: Any) -> bool:
        """Whether the provider still knows `session` (and, for a pool that logs in, still
        has it logged in); asked after another session of the pool was found dead."""
        try:
            state = session._session_state()
        except (*_DEAD_SESSION_ERRORS, DeviceError):
            return False
        except PKCS11Error:  # the provider cannot tell (no C_GetSessionInfo): lend it
            return True
        return not (self._logs_in and state in _PUBLIC_STATES)

    def _let_go(self, session: Any, *, close: bool) -> None:
        with self._changed:
            self._open -= 1
            self._changed.notify()
        if close:
            _close_quietly(session)

    def _give_back(self, session: Any, dead: bool, generation: int) -> None:
        with self._lock:
            if generation != self._generation:
                return  # lent before fork() by the parent: nothing of it is ours
            ended = session._lend_state() == "ended"
            keep = not dead and not ended and not self._closed
            if keep:
                self._idle.append(session)
            else:
                self._open -= 1
            if dead:
                # The token may have gone away for every session: check the idle ones before
                # lending them again.
                self._unchecked.update(id(idle) for idle in self._idle)
            # Waking a waiter costs more than the rest: only when there is one.
            if self._waiting:
                self._changed.notify()
        if not keep and not ended:
            _close_quietly(session)

    def _lend_for_call(self) -> Any:
        """A session for one call of a pooled key, given back by :meth:`_end_call`.

        An idle free session if there is one, else a new one while the pool may open more.
        When every session is lent and no borrower waits, the call joins the session lent for
        calls with the fewest calls on it: its operation then waits for the session's lock
        without the interpreter lock, in the same stretch as its provider calls, where a wait
        on the pool would need the interpreter lock to wake. Otherwise it waits as
        :meth:`session` does.
        """
        lock = self._lock
        lock.acquire()
        try:
            if not self._waiting and not self._unchecked and not self._closed:
                idle = self._idle
                if idle:
                    if idle[-1]._lend_state() == "free":
                        session = idle.pop()
                        self._callers[id(session)] = 1
                        self._joinable.append(session)
                        return session
                    # The last one returned is still busy: _take looks at the others.
                elif self._joinable and self._open >= self._size:
                    joinable = self._joinable
                    callers = self._callers
                    session = joinable[0]
                    fewest = callers[id(session)]
                    for other in joinable:
                        if callers[id(other)] < fewest:
                            session, fewest = other, callers[id(other)]
                    callers[id(session)] = fewest + 1
                    return session
        finally:
            lock.release()
        session = self._take(self._timeout)
        with self._lock:
            self._callers[id(session)] = 1
            self._joinable.append(session)
        return session

    def _end_call(self, session: Any, dead: bool) -> None:
        """The end of a call lent `session` by :meth:`_lend_for_call`; the last call on it gives
        it back. A session a call found dead takes no more calls."""
        lock = self._lock
        lock.acquire()
        try:
            key = id(session)
            callers = self._callers.get(key)
            if callers is None:
                return  # lent before fork() by the parent: nothing of it is ours
            if callers > 1:
                self._callers[key] = callers - 1
                if dead and key not in self._found_dead:
                    self._found_dead.add(key)
                    self._joinable.remove(session)
                return
            del self._callers[key]
            if key in self._found_dead:
                self._found_dead.discard(key)
                dead = True
            else:
                self._joinable.remove(session)
            if not dead and not self._closed and session._lend_state() != "ended":
                # The common case, as _give_back would do it.
                self._idle.append(session)
                if self._waiting:
                    self._changed.notify()
                return
        finally:
            lock.release()
        self._give_back(session, dead, self._generation)

    def _after_fork_in_child(self) -> None:
        """Forget the parent's sessions (no provider call: they belong to the parent) and the
        parent's threads' hold on the pool's lock."""
        self._generation += 1
        self._start_empty()


class _Lending:
    """The context manager of one ``pool.session()`` block (a class: cheaper per block than a
    generator)."""

    __slots__ = ("_pool", "_timeout", "_session", "_generation")

    def __init__(self, pool: SessionPool, timeout: float | None) -> None:
        self._pool = pool
        self._timeout = timeout

    def __enter__(self) -> _keyward.Session:
        pool = self._pool
        self._generation = pool._generation
        # The common case under the bare lock (acquire and release in try/finally: cheaper than
        # `with`): the last session returned is free, and no session waits for its check.
        # Everything else is the pool's _take.
        lock = pool._lock
        lock.acquire()
        try:
            idle = pool._idle
            if idle and not pool._unchecked and not pool._closed:
                session = idle[-1]
                if session._lend_state() == "free":
                    del idle[-1]
                    self._session = session
                    return session  # type: ignore[no-any-return]
        finally:
            lock.release()
        session = self._session = pool._take(self._timeout)
        return session  # type: ignore[no-any-return]

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        pool = self._pool
        session = self._session
        if exc_type is None:
            # The common case under the bare lock: a session still open, back to an open pool
            # of the same process.
            lock = pool._lock
            lock.acquire()
            try:
                if (
                    self._generation == pool._generation
                    and not pool._closed
                    and session._lend_state() != "ended"
                ):
                    pool._idle.append(session)
                    # Waking a waiter costs more than the rest: only when there is one.
                    if pool._waiting:
                        pool._changed.notify()
                    return
            finally:
                lock.release()
            pool._give_back(session, False, self._generation)
            return
        # Without a login of the pool's, UserNotLoggedIn is the block's own doing.
        dead = issubclass(exc_type, _DEAD_SESSION_ERRORS) and (
            pool._logs_in or not issubclass(exc_type, UserNotLoggedIn)
        )
        pool._give_back(session, dead, self._generation)


# Every pool of the process, so that a fork() child can reset them.
_pools: weakref.WeakSet[SessionPool] = weakref.WeakSet()


def _reset_pools_in_child() -> None:
    for pool in list(_pools):
        pool._after_fork_in_child()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_reset_pools_in_child)


def _checked_timeout(timeout: Any, name: str) -> float | None:
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(
            f"`{name}` must be a number of seconds or None, got {type(timeout).__name__}"
        )
    if timeout < 0:
        raise ValueError(f"`{name}` must not be negative, got {timeout}")
    return float(timeout)


def _close_quietly(session: Any) -> None:
    """Close a session the pool lets go of; a dead one may refuse, which changes nothing."""
    with contextlib.suppress(PKCS11Error):
        session.close()
