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

:meth:`SessionPool.get_key` gives a :class:`~keyward.pooled_key.PooledKey`: a key on the token
that any thread may use, each operation borrowing a session for its duration; the key's object
is found once per session and kept with it. Objects found or made inside a ``with
pool.session()`` block belong to that session: do not keep them past the block.

A session that the provider declares gone (its handle invalid, closed, the device removed or
the token taken out) ends the block with that error; the pool drops the session instead of
lending it again, and opens a new one when one is next needed.
"""

from __future__ import annotations

import contextlib
import threading
import time
from typing import TYPE_CHECKING, Any, Self

from .exceptions import (
    DeviceRemoved,
    PKCS11Error,
    SessionClosed,
    SessionHandleInvalid,
    TokenNotPresent,
)

if TYPE_CHECKING:
    from . import _keyward
    from .constants import ObjectClass
    from .mechanisms import KeyType
    from .pooled_key import PooledKey

__all__ = ["SessionPool", "PoolTimeout"]

# Errors after which the provider session is gone for good.
_DEAD_SESSION_ERRORS = (SessionHandleInvalid, SessionClosed, DeviceRemoved, TokenNotPresent)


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
      raising :class:`PoolTimeout`; None waits as long as it takes.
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
        self._open_arguments = {
            "rw": rw,
            "user_pin": user_pin,
            "so_pin": so_pin,
            "user_type": user_type,
        }
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._waiting = 0  # threads waiting on _changed
        self._idle: list[Any] = []
        self._open = 0  # sessions open, lent or idle
        self._closed = False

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
          wrong PIN).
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
        # The common case, an idle session, under the bare lock (no condition machinery).
        with self._lock:
            if self._idle and not self._closed:
                return self._idle.pop()
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._changed:
            while True:
                if self._closed:
                    raise RuntimeError(
                        "This session pool is closed: make a new one with token.pool(...)"
                    )
                if self._idle:
                    return self._idle.pop()
                if self._open < self._size:
                    self._open += 1
                    break
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    raise PoolTimeout(
                        f"No session of the pool ({self._size} sessions, all in use) came "
                        f"free within {timeout} s: return sessions sooner, or make the pool "
                        f"larger or its timeout longer"
                    )
                self._waiting += 1
                try:
                    self._changed.wait(remaining)
                finally:
                    self._waiting -= 1
        try:
            return self._token.open(**self._open_arguments)
        except BaseException:
            with self._changed:
                self._open -= 1
                if self._waiting:
                    self._changed.notify()
            raise

    def _give_back(self, session: Any, dead: bool) -> None:
        with self._lock:
            keep = not dead and not self._closed
            if keep:
                self._idle.append(session)
            else:
                self._open -= 1
            # Waking a waiter costs more than the rest: only when there is one.
            if self._waiting:
                self._changed.notify()
        if not keep:
            _close_quietly(session)


class _Lending:
    """The context manager of one ``pool.session()`` block (a class: cheaper per block than a
    generator)."""

    __slots__ = ("_pool", "_timeout", "_session")

    def __init__(self, pool: SessionPool, timeout: float | None) -> None:
        self._pool = pool
        self._timeout = timeout

    def __enter__(self) -> _keyward.Session:
        session = self._session = self._pool._take(self._timeout)
        return session  # type: ignore[no-any-return]

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        self._pool._give_back(
            self._session, exc_type is not None and issubclass(exc_type, _DEAD_SESSION_ERRORS)
        )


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
