"""A session pool and pooled keys for asyncio services.

Provider calls take from microseconds to seconds and hold no interpreter lock, but they block
the thread that makes them. :class:`AsyncPool` puts a :class:`~keyward.pool.SessionPool` behind
awaitables: the calls run in worker threads of its own (one per session of the pool), a task
that waits for a free session waits on the event loop, and the loop goes on serving other tasks
meanwhile.

>>> async def main():                                                  # doctest: +SKIP
...     async with AsyncPool(token.pool(4, user_pin="1234")) as pool:
...         key = await pool.get_key(ObjectClass.PRIVATE_KEY, label="signing-key")
...         signature = await key.sign(digest, mechanism=Mechanism.ECDSA)
...         async with pool.session() as lent:
...             random = await lent.run(lent.session.generate_random, 256)

A task cancelled while its call runs is cancelled for its caller at once, but the call itself
finishes in its thread and its session goes back to the pool only then: a session is never lent
while a call is still using it.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import functools
from collections.abc import AsyncIterator, Callable, Iterable
from typing import TYPE_CHECKING, Any, Self, TypeVar

from .constants import Attribute, ObjectClass
from .mechanisms import KeyType, Mechanism
from .pool import SessionPool
from .pooled_key import PooledKey
from .types import DEFAULT_CHUNK_SIZE, BytesLike, Chunks, Key

if TYPE_CHECKING:
    from . import _keyward

__all__ = ["AsyncPool", "AsyncPooledKey", "AsyncSession"]

_Result = TypeVar("_Result")


class AsyncPool:
    """An asyncio front of ``pool`` (a :class:`~keyward.pool.SessionPool`).

    At most ``pool.size`` calls run at once, each in a worker thread of this
    object; further callers wait on the event loop, in the order they came.
    Use it as an async context manager, or call :meth:`aclose`, to close the
    pool and stop the threads.
    """

    def __init__(self, pool: SessionPool) -> None:
        if not isinstance(pool, SessionPool):
            raise TypeError(
                f"`pool` must be a SessionPool (token.pool(...)), got {type(pool).__name__}"
            )
        self._pool = pool
        self._executor = concurrent.futures.ThreadPoolExecutor(
            max_workers=pool.size, thread_name_prefix="keyward-aio"
        )
        self._free: asyncio.Semaphore | None = None  # made on the running loop when first needed

    @property
    def pool(self) -> SessionPool:
        """The thread-safe pool underneath (which threads may use as well)."""
        return self._pool

    def __repr__(self) -> str:
        return f"<AsyncPool of {self._pool!r}>"

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        await self.aclose()

    async def aclose(self) -> None:
        """Close the pool (idle sessions now, lent ones when they come back) and let the
        worker threads end once their calls are done."""
        await asyncio.get_running_loop().run_in_executor(self._executor, self._pool.close)
        self._executor.shutdown(wait=False)

    # --- running calls off the loop ------------------------------------------------------------
    def _free_sessions(self) -> asyncio.Semaphore:
        if self._free is None:
            self._free = asyncio.Semaphore(self._pool.size)
        return self._free

    async def _with_session(
        self, function: Callable[..., _Result], *arguments: Any, **keywords: Any
    ) -> _Result:
        """``function(...)`` in a worker thread, counted as one session in use (a pooled
        key's operation, which borrows one)."""
        free = self._free_sessions()
        await free.acquire()
        try:
            running = asyncio.get_running_loop().run_in_executor(
                self._executor, functools.partial(function, *arguments, **keywords)
            )
        except BaseException:
            free.release()
            raise
        # The session is free again when the thread is done, not when the caller stops waiting.
        running.add_done_callback(lambda _: free.release())
        return await asyncio.shield(running)

    @contextlib.asynccontextmanager
    async def session(self, timeout: float | None = ...) -> AsyncIterator[AsyncSession]:  # type: ignore[assignment]
        """Lend a session of the pool for the ``async with`` block, as an
        :class:`AsyncSession`: make its calls with ``await lent.run(...)``.

        The session goes back when the block ends and every call started in
        it has finished in its thread, even when the task is cancelled.

        :param timeout: as :meth:`SessionPool.session`.
        """
        free = self._free_sessions()
        await free.acquire()
        try:
            lending = self._pool.session(timeout)
            loop = asyncio.get_running_loop()
            taking = loop.run_in_executor(self._executor, lending.__enter__)
            try:
                await _settle([taking])
            except asyncio.CancelledError:
                if not taking.cancelled() and taking.exception() is None:
                    await _finish(
                        loop.run_in_executor(self._executor, lending.__exit__, None, None, None)
                    )
                raise
            lent = AsyncSession(self, taking.result())
            # The session goes back even when the wait for its calls is cancelled again.
            try:
                yield lent
            except BaseException as error:
                try:
                    await _settle(lent._calls)
                finally:
                    await self._give_back(lending, error)
                raise
            try:
                await _settle(lent._calls)
            finally:
                await self._give_back(lending, None)
        finally:
            free.release()

    async def _give_back(self, lending: Any, error: BaseException | None) -> None:
        # The pool's own exit: a session that died with the block's error is dropped.
        exc_info = (
            (None, None, None) if error is None else (type(error), error, error.__traceback__)
        )
        returning = asyncio.get_running_loop().run_in_executor(
            self._executor, lending.__exit__, *exc_info
        )
        try:
            await _finish(returning)
        except BaseException as raised:
            if raised is not error:
                raise

    # --- keys ----------------------------------------------------------------------------------
    async def get_key(
        self,
        object_class: ObjectClass | None = None,
        key_type: KeyType | None = None,
        label: str | None = None,
        id: bytes | None = None,
    ) -> AsyncPooledKey:
        """The one token key that matches the filters, as an :class:`AsyncPooledKey` (see
        :meth:`SessionPool.get_key`)."""
        return AsyncPooledKey(
            self, await self._with_session(self._pool.get_key, object_class, key_type, label, id)
        )


class AsyncSession:
    """A session lent by :meth:`AsyncPool.session` for one ``async with`` block."""

    __slots__ = ("_pool", "_calls", "session")

    def __init__(self, pool: AsyncPool, session: _keyward.Session) -> None:
        self._pool = pool
        self._calls: list[asyncio.Future[Any]] = []
        #: The :class:`~keyward.types.Session`; call its methods through :meth:`run`.
        self.session = session

    async def run(
        self, function: Callable[..., _Result], *arguments: Any, **keywords: Any
    ) -> _Result:
        """``function(*arguments, **keywords)`` in a worker thread, its result; for example
        ``await lent.run(lent.session.generate_random, 256)``. A cancelled caller stops
        waiting at once; the call runs to its end and the block's exit waits for it.
        """
        running = asyncio.get_running_loop().run_in_executor(
            self._pool._executor, functools.partial(function, *arguments, **keywords)
        )
        self._calls = [call for call in self._calls if not call.done()]
        self._calls.append(running)
        return await asyncio.shield(running)


class AsyncPooledKey:
    """A :class:`~keyward.pooled_key.PooledKey` with awaitable operations, each running in a
    worker thread of its :class:`AsyncPool` with a session of the pool.

    An iterable of chunks is consumed in the worker thread and gives the whole result; the
    calls are otherwise those of :class:`~keyward.pooled_key.PooledKey`.
    """

    __slots__ = ("_pool", "_key")

    def __init__(self, pool: AsyncPool, key: PooledKey) -> None:
        self._pool = pool
        self._key = key

    @property
    def pooled_key(self) -> PooledKey:
        """The thread-side key (usable from threads, or through ``to_cryptography()``)."""
        return self._key

    @property
    def label(self) -> str:
        """The key's CKA_LABEL."""
        return self._key.label

    @property
    def id(self) -> bytes:
        """The key's CKA_ID."""
        return self._key.id

    def __repr__(self) -> str:
        return f"<AsyncPooledKey {self._key!r}>"

    async def read(self, attribute: Attribute | int) -> Any:
        """One attribute of the key."""
        return await self._pool._with_session(self._key.__getitem__, attribute)

    async def sign(
        self,
        data: BytesLike | Chunks,
        *,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        pin: str | None = None,
        buffer_size: int = 8192,
        chunk_size: int = DEFAULT_CHUNK_SIZE,
    ) -> bytes:
        """The signature of ``data``; as :meth:`PooledKey.sign`."""
        return await self._pool._with_session(
            self._key.sign,
            data,
            mechanism=mechanism,
            mechanism_param=mechanism_param,
            pin=pin,
            buffer_size=buffer_size,
            chunk_size=chunk_size,
        )

    async def verify(
        self,
        data: BytesLike | Chunks,
        signature: BytesLike,
        *,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        chunk_size: int = DEFAULT_CHUNK_SIZE,
    ) -> bool:
        """Whether ``signature`` is valid for ``data``; as :meth:`PooledKey.verify`."""
        return await self._pool._with_session(
            self._key.verify,
            data,
            signature,
            mechanism=mechanism,
            mechanism_param=mechanism_param,
            chunk_size=chunk_size,
        )

    async def encrypt(
        self,
        data: BytesLike | Chunks,
        *,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        buffer_size: int = 8192,
        chunk_size: int = DEFAULT_CHUNK_SIZE,
    ) -> bytes:
        """The ciphertext of ``data`` (of all its chunks, joined); as
        :meth:`PooledKey.encrypt`."""
        return await self._pool._with_session(
            _whole,
            self._key.encrypt,
            data,
            mechanism=mechanism,
            mechanism_param=mechanism_param,
            buffer_size=buffer_size,
            chunk_size=chunk_size,
        )

    async def decrypt(
        self,
        data: BytesLike | Chunks,
        *,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        pin: str | None = None,
        buffer_size: int = 8192,
        chunk_size: int = DEFAULT_CHUNK_SIZE,
    ) -> bytes:
        """The plaintext of ``data`` (of all its chunks, joined); as
        :meth:`PooledKey.decrypt`."""
        return await self._pool._with_session(
            _whole,
            self._key.decrypt,
            data,
            mechanism=mechanism,
            mechanism_param=mechanism_param,
            pin=pin,
            buffer_size=buffer_size,
            chunk_size=chunk_size,
        )

    async def wrap_key(
        self,
        key: Key | PooledKey | AsyncPooledKey,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
    ) -> bytes:
        """``key`` wrapped under this key; as :meth:`PooledKey.wrap_key`."""
        wrapped = key.pooled_key if isinstance(key, AsyncPooledKey) else key
        return await self._pool._with_session(
            self._key.wrap_key, wrapped, mechanism, mechanism_param
        )

    async def unwrap_key(self, *arguments: Any, **keywords: Any) -> AsyncPooledKey:
        """A new token key unwrapped under this one; as :meth:`PooledKey.unwrap_key`."""
        return AsyncPooledKey(
            self._pool, await self._pool._with_session(self._key.unwrap_key, *arguments, **keywords)
        )

    async def derive_key(self, *arguments: Any, **keywords: Any) -> AsyncPooledKey:
        """A new token key derived from this one; as :meth:`PooledKey.derive_key`."""
        return AsyncPooledKey(
            self._pool, await self._pool._with_session(self._key.derive_key, *arguments, **keywords)
        )

    async def encapsulate_key(
        self, *arguments: Any, **keywords: Any
    ) -> tuple[bytes, AsyncPooledKey]:
        """A ciphertext and the new token secret it carries; as
        :meth:`PooledKey.encapsulate_key`."""
        ciphertext, secret = await self._pool._with_session(
            self._key.encapsulate_key, *arguments, **keywords
        )
        return ciphertext, AsyncPooledKey(self._pool, secret)

    async def decapsulate_key(self, *arguments: Any, **keywords: Any) -> AsyncPooledKey:
        """The token secret a ciphertext carries; as :meth:`PooledKey.decapsulate_key`."""
        return AsyncPooledKey(
            self._pool,
            await self._pool._with_session(self._key.decapsulate_key, *arguments, **keywords),
        )

    async def run(self, function: Callable[[Key], _Result]) -> _Result:
        """``function(key)`` in a worker thread with the key's object in a borrowed session;
        as :meth:`PooledKey.run`."""
        return await self._pool._with_session(self._key.run, function)


def _whole(operation: Callable[..., Any], data: Any, **keywords: Any) -> bytes:
    result = operation(data, **keywords)
    return result if isinstance(result, bytes) else b"".join(result)


async def _settle(calls: Iterable[asyncio.Future[Any]]) -> None:
    """Wait until every call has finished in its thread, even through cancellations; a
    cancellation received meanwhile is raised afterwards."""
    pending = [call for call in calls if not call.done()]
    cancelled = False
    while pending:
        try:
            await asyncio.wait(pending)
        except asyncio.CancelledError:
            cancelled = True
        pending = [call for call in pending if not call.done()]
    if cancelled:
        raise asyncio.CancelledError


async def _finish(call: asyncio.Future[_Result]) -> _Result:
    """The result of a call that must not be abandoned (taking a session back)."""
    await _settle([call])
    return call.result()
