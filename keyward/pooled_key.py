"""Token keys that any thread can use through a session pool.

``pool.get_key(...)`` names one key stored on the token and returns a :class:`PooledKey`. Each
of its operations borrows a free session of the pool for that one call, so any number of
threads can share one pooled key, and as many of them work at once as the pool has sessions:

>>> pool = token.pool(4, user_pin="1234")                           # doctest: +SKIP
>>> key = pool.get_key(ObjectClass.PRIVATE_KEY, label="signing-key") # doctest: +SKIP
>>> signature = key.sign(b"request body")    # from any thread        # doctest: +SKIP
>>> signer = key.to_cryptography()           # a cryptography key, any thread  # doctest: +SKIP

The key's object is looked up once in each session of the pool and kept with that session, so
the hot path is a borrow, a signature and a return. A whole-message call holds its session only
for its own operation: when every session is lent, calls share the sessions lent to calls
(never one lent to a ``with pool.session()`` block), each waiting for the session's lock.

When the token goes away and comes back (an HSM restart, a forwarded token's link dropped),
its sessions and object handles go stale. An operation that fails with one of the errors after
which the pool drops a session is retried, on another session where the key is looked up
again by its ID (or label and class), when running it again cannot do anything twice: a
sign, verify, encrypt or decrypt of a whole message, or an attribute read. Streams and the
calls that make keys (unwrap, derive, encapsulate, decapsulate) and wrap let the error reach
the caller.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any, TypeVar, overload

from . import types
from .constants import Attribute, ObjectClass
from .exceptions import PKCS11Error, UserNotLoggedIn
from .mechanisms import KeyType, Mechanism
from .pool import _DEAD_SESSION_ERRORS
from .types import (
    DEFAULT_CHUNK_SIZE,
    BytesLike,
    Chunks,
    DecapsulateMixin,
    DecryptMixin,
    DeriveMixin,
    EncapsulateMixin,
    EncryptMixin,
    Key,
    PrivateKey,
    PublicKey,
    SignMixin,
    UnwrapMixin,
    VerifyMixin,
    WrapMixin,
    _input_kind,
)

if TYPE_CHECKING:
    from .pool import SessionPool

__all__ = ["PooledKey"]

_Result = TypeVar("_Result")

# The method each capability allows, and the attribute that grants it (for the refusal).
_CAPABILITIES = (
    (EncryptMixin, "encrypt", "CKA_ENCRYPT"),
    (DecryptMixin, "decrypt", "CKA_DECRYPT"),
    (SignMixin, "sign", "CKA_SIGN"),
    (VerifyMixin, "verify", "CKA_VERIFY"),
    (WrapMixin, "wrap_key", "CKA_WRAP"),
    (UnwrapMixin, "unwrap_key", "CKA_UNWRAP"),
    (DeriveMixin, "derive_key", "CKA_DERIVE"),
    (EncapsulateMixin, "encapsulate_key", "CKA_ENCAPSULATE"),
    (DecapsulateMixin, "decapsulate_key", "CKA_DECAPSULATE"),
)
_GRANTED_BY = {method: attribute for _, method, attribute in _CAPABILITIES}


class PooledKey:
    """One key stored on a token, used through the sessions of a
    :class:`~keyward.pool.SessionPool`. Made by :meth:`SessionPool.get_key`.

    Every operation borrows a session for its duration (waiting as
    ``pool.session()`` does, up to the pool's timeout) and finds the key in
    that session the first time only. The methods are those of the key's
    capabilities; calling one the key does not allow raises TypeError.

    Methods that make a key (:meth:`unwrap_key`, :meth:`derive_key`,
    :meth:`encapsulate_key`, :meth:`decapsulate_key`) need ``store=True``
    and return the new key as a :class:`PooledKey`: a session key would
    belong to a session that goes back to the pool. For work that needs
    session keys, use :meth:`run` or :meth:`key_in` inside one
    ``with pool.session()`` block.
    """

    __slots__ = (
        "_allowed",
        "_found",
        "_id",
        "_key_type",
        "_label",
        "_object_class",
        "_pool",
    )

    def __init__(self, pool: SessionPool, key: types.Object) -> None:
        """Name the token key ``key`` (found in a session of ``pool``).

        :raises TypeError: if ``key`` is another kind of object.
        :raises ValueError: if ``key`` is a session object.
        """
        if not isinstance(key, Key):
            raise TypeError(f"a pooled key names a key, not {key!r}")
        if not key[Attribute.TOKEN]:
            raise ValueError(
                f"{key!r} is a session object: it belongs to the session that made it and "
                "cannot be used through a pool. Store the key on the token (store=True), or "
                "use it inside the `with pool.session()` block that made it"
            )
        self._pool = pool
        self._object_class: ObjectClass | int = key.object_class
        self._key_type: KeyType | int = key.key_type
        self._id: bytes = _optional(key, Attribute.ID) or b""
        self._label: str = _optional(key, Attribute.LABEL) or ""
        self._allowed = frozenset(
            method for mixin, method, _ in _CAPABILITIES if isinstance(key, mixin)
        )
        # id(session) -> (session, key object in it); the session is kept to tell a reused id
        # from the session it belonged to.
        self._found: dict[int, tuple[Any, Key]] = {id(key.session): (key.session, key)}

    # --- what it names -------------------------------------------------------------------------
    @property
    def pool(self) -> SessionPool:
        """The pool whose sessions the key is used through."""
        return self._pool

    @property
    def object_class(self) -> ObjectClass | int:
        """The key's object class (CKA_CLASS)."""
        return self._object_class

    @property
    def key_type(self) -> KeyType | int:
        """The key's type (CKA_KEY_TYPE)."""
        return self._key_type

    @property
    def id(self) -> bytes:
        """The key's CKA_ID (empty when it has none)."""
        return self._id

    @property
    def label(self) -> str:
        """The key's CKA_LABEL (empty when it has none)."""
        return self._label

    def __repr__(self) -> str:
        class_name = getattr(self._object_class, "name", self._object_class)
        type_name = getattr(self._key_type, "name", self._key_type)
        return (
            f"<PooledKey {class_name} {type_name} label={self._label!r} "
            f"id={self._id.hex()!r} through {self._pool!r}>"
        )

    def __getitem__(self, attribute: Attribute | int) -> Any:
        """Read one attribute of the key, in a borrowed session."""
        return self._call(_read, (attribute,), True)

    # --- sessions ------------------------------------------------------------------------------
    def key_in(self, session: Any) -> Key:
        """The key's object in ``session`` (a session of the pool, lent to this
        thread), found there once and kept with it.

        :raises NoSuchKey: if the token no longer has the key.
        :raises MultipleObjectsReturned: if several keys now match it.
        """
        found = self._found.get(id(session))
        if found is not None and found[0] is session:
            return found[1]
        # Calls of pooled keys may share a session: one of them looks the key up (under the
        # pool's lock for looking keys up, which a fork() child makes anew).
        with self._pool._finding:
            found = self._found.get(id(session))
            if found is not None and found[0] is session:
                return found[1]
            return self._look_up(session)

    def _look_up(self, session: Any) -> Key:
        key: Key = session.get_key(
            self._object_class,
            self._key_type,
            label=None if self._id or not self._label else self._label,
            id=self._id or None,
        )
        # Sessions the pool dropped stay here until the map outgrows the pool; then the live
        # ones are found again once each.
        if len(self._found) >= 4 * self._pool.size:
            self._found = {}
        self._found[id(session)] = (session, key)
        return key

    def run(self, function: Callable[[Key], _Result]) -> _Result:
        """Call ``function(key)`` with the key's object in a borrowed session and return its
        result; the session goes back when it returns. Objects it makes in the session
        (session keys) end with it at the latest: use them inside ``function`` only.

        >>> secret = pooled.run(lambda key: key.derive_key(...)[Attribute.VALUE])  # doctest: +SKIP
        """
        with self._pool.session() as session:
            return function(self.key_in(session))

    def _call(
        self, function: Callable[..., _Result], arguments: tuple[Any, ...], retry: bool
    ) -> _Result:
        pool = self._pool
        retries = None
        while True:
            # The session is lent for this one call, and may be shared with other calls of
            # pooled keys, each holding it for its own operation only (SessionPool._lend_for_call).
            session = pool._lend_for_call()
            # Whether a dead-session error may be answered by running the call again: when the
            # session was stale before this call (the key was found in it earlier, or is being
            # looked for now). A failure right after the key was found afresh is the token's
            # answer now.
            may_retry = retry
            try:
                found = self._found.get(id(session))
                if found is not None and found[0] is session:
                    return function(found[1], *arguments)
                key = self.key_in(session)
                may_retry = False
                return function(key, *arguments)
            except _DEAD_SESSION_ERRORS as error:
                pool._end_call(session, _dead(pool, error))
                session = None
                if retries is None:
                    retries = pool.size  # each stale session is dropped once, at most
                if not may_retry or retries == 0:
                    raise
                retries -= 1
            finally:
                if session is not None:
                    pool._end_call(session, False)

    def _check(self, method: str) -> None:
        if method not in self._allowed:
            raise TypeError(
                f"{self!r} may not {method.replace('_key', '')} ({_GRANTED_BY[method]} is false)"
            )

    def _stream(self, method: str, data: Any, options: dict[str, Any]) -> Iterator[bytes]:
        # The session stays lent while the stream runs and goes back when it ends or is closed.
        with self._pool.session() as session:
            yield from getattr(self.key_in(session), method)(data, **options)

    # --- operations ----------------------------------------------------------------------------
    def sign(
        self,
        data: BytesLike | Chunks,
        *,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        pin: str | None = None,
        buffer_size: int = 8192,
        chunk_size: int = DEFAULT_CHUNK_SIZE,
    ) -> bytes:
        """Sign in a borrowed session; as :meth:`keyward.types.SignMixin.sign`."""
        if "sign" not in self._allowed:
            self._check("sign")
        whole = type(data) is bytes or _input_kind(data, "data")
        return self._call(
            _sign, (data, mechanism, mechanism_param, pin, buffer_size, chunk_size), whole
        )

    def verify(
        self,
        data: BytesLike | Chunks,
        signature: BytesLike,
        *,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        chunk_size: int = DEFAULT_CHUNK_SIZE,
    ) -> bool:
        """Check a signature in a borrowed session; as
        :meth:`keyward.types.VerifyMixin.verify`."""
        if "verify" not in self._allowed:
            self._check("verify")
        whole = type(data) is bytes or _input_kind(data, "data")
        return self._call(_verify, (data, signature, mechanism, mechanism_param, chunk_size), whole)

    @overload
    def encrypt(
        self,
        data: BytesLike,
        *,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        buffer_size: int = 8192,
        chunk_size: int = DEFAULT_CHUNK_SIZE,
    ) -> bytes: ...
    @overload
    def encrypt(
        self,
        data: Chunks,
        *,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        buffer_size: int = 8192,
        chunk_size: int = DEFAULT_CHUNK_SIZE,
    ) -> Iterator[bytes]: ...
    def encrypt(
        self,
        data: BytesLike | Chunks,
        *,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        buffer_size: int = 8192,
        chunk_size: int = DEFAULT_CHUNK_SIZE,
    ) -> bytes | Iterator[bytes]:
        """Encrypt in a borrowed session; as :meth:`keyward.types.EncryptMixin.encrypt`.

        A stream keeps its session until the generator is exhausted or closed.
        """
        self._check("encrypt")
        options = {
            "mechanism": mechanism,
            "mechanism_param": mechanism_param,
            "buffer_size": buffer_size,
            "chunk_size": chunk_size,
        }
        if not (type(data) is bytes or _input_kind(data, "data")):
            return self._stream("encrypt", data, options)
        return self._call(_encrypt, (data, options), True)

    @overload
    def decrypt(
        self,
        data: BytesLike,
        *,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        pin: str | None = None,
        buffer_size: int = 8192,
        chunk_size: int = DEFAULT_CHUNK_SIZE,
    ) -> bytes: ...
    @overload
    def decrypt(
        self,
        data: Chunks,
        *,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        pin: str | None = None,
        buffer_size: int = 8192,
        chunk_size: int = DEFAULT_CHUNK_SIZE,
    ) -> Iterator[bytes]: ...
    def decrypt(
        self,
        data: BytesLike | Chunks,
        *,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        pin: str | None = None,
        buffer_size: int = 8192,
        chunk_size: int = DEFAULT_CHUNK_SIZE,
    ) -> bytes | Iterator[bytes]:
        """Decrypt in a borrowed session; as :meth:`keyward.types.DecryptMixin.decrypt`.

        A stream keeps its session until the generator is exhausted or closed.
        """
        self._check("decrypt")
        options = {
            "mechanism": mechanism,
            "mechanism_param": mechanism_param,
            "pin": pin,
            "buffer_size": buffer_size,
            "chunk_size": chunk_size,
        }
        if not (type(data) is bytes or _input_kind(data, "data")):
            return self._stream("decrypt", data, options)
        return self._call(_decrypt, (data, options), True)

    def wrap_key(
        self,
        key: Key | PooledKey,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
    ) -> bytes:
        """Wrap ``key`` under this key in a borrowed session; as the keys' ``wrap_key``.
        A :class:`PooledKey` of the same pool is found in the same session."""
        self._check("wrap_key")
        return self._call(_wrap, (key, mechanism, mechanism_param, self._pool), False)

    def unwrap_key(
        self,
        object_class: ObjectClass,
        key_type: KeyType,
        key_data: BytesLike,
        id: bytes | None = None,
        label: str | None = None,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        store: bool = False,
        capabilities: Any = None,
        template: Any = None,
    ) -> PooledKey:
        """Unwrap ``key_data`` into a new token key (``store=True`` is required) and return
        it as a :class:`PooledKey`; as the keys' ``unwrap_key``."""
        self._check("unwrap_key")
        _require_store(store, "unwrap_key")
        return self._make(
            "unwrap_key",
            (object_class, key_type, key_data),
            {
                "id": id,
                "label": label,
                "mechanism": mechanism,
                "mechanism_param": mechanism_param,
                "store": store,
                "capabilities": capabilities,
                "template": template,
            },
        )

    def derive_key(
        self,
        key_type: KeyType,
        key_length: int,
        id: bytes | None = None,
        label: str | None = None,
        store: bool = False,
        capabilities: Any = None,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        template: Any = None,
    ) -> PooledKey:
        """Derive a new token key (``store=True`` is required) and return it as a
        :class:`PooledKey`; as the keys' ``derive_key``. For a session key (an ECDH
        secret read at once, for example) use :meth:`run`."""
        self._check("derive_key")
        _require_store(store, "derive_key")
        return self._make(
            "derive_key",
            (key_type, key_length),
            {
                "id": id,
                "label": label,
                "store": store,
                "capabilities": capabilities,
                "mechanism": mechanism,
                "mechanism_param": mechanism_param,
                "template": template,
            },
        )

    def encapsulate_key(
        self,
        key_type: KeyType,
        key_length: int | None = None,
        id: bytes | None = None,
        label: str | None = None,
        store: bool = False,
        capabilities: Any = None,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        template: Any = None,
    ) -> tuple[bytes, PooledKey]:
        """Encapsulate a new token secret (``store=True`` is required); returns the
        ciphertext and the secret as a :class:`PooledKey`."""
        self._check("encapsulate_key")
        _require_store(store, "encapsulate_key")
        options = {
            "id": id,
            "label": label,
            "store": store,
            "capabilities": capabilities,
            "mechanism": mechanism,
            "mechanism_param": mechanism_param,
            "template": template,
        }
        pool = self._pool
        with pool.session() as session:
            ciphertext, secret = self.key_in(session).encapsulate_key(  # type: ignore[attr-defined]
                key_type, key_length, **options
            )
            return ciphertext, PooledKey(pool, secret)

    def decapsulate_key(
        self,
        ciphertext: BytesLike,
        key_type: KeyType,
        key_length: int | None = None,
        id: bytes | None = None,
        label: str | None = None,
        store: bool = False,
        capabilities: Any = None,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        template: Any = None,
    ) -> PooledKey:
        """Decapsulate ``ciphertext`` into a new token secret (``store=True`` is
        required) and return it as a :class:`PooledKey`."""
        self._check("decapsulate_key")
        _require_store(store, "decapsulate_key")
        return self._make(
            "decapsulate_key",
            (ciphertext, key_type, key_length),
            {
                "id": id,
                "label": label,
                "store": store,
                "capabilities": capabilities,
                "mechanism": mechanism,
                "mechanism_param": mechanism_param,
                "template": template,
            },
        )

    def _make(self, method: str, arguments: tuple[Any, ...], options: dict[str, Any]) -> PooledKey:
        pool = self._pool
        with pool.session() as session:
            made = getattr(self.key_in(session), method)(*arguments, **options)
            return PooledKey(pool, made)

    # --- cryptography --------------------------------------------------------------------------
    def to_cryptography(self, public_key: Any = None) -> Any:
        """The key as a ``cryptography`` key that any number of threads may use at once.

        A private key (RSA, EC, Ed25519, Ed448) gives a token-backed private key whose
        signatures and decryptions borrow a session of the pool each (see
        :func:`keyward.crypto.token_private_key`; ``public_key`` as there). A public key gives
        cryptography's public key, which needs the token no more.
        """
        from . import crypto

        def convert(key: Key) -> Any:
            if isinstance(key, PrivateKey):
                return crypto.pooled_private_key(self, key, public_key)
            if isinstance(key, PublicKey):
                return crypto.export_public_key(key)
            raise TypeError(f"only public and private keys work as cryptography keys, not {self!r}")

        return self.run(convert)


def _dead(pool: SessionPool, error: BaseException) -> bool:
    """Whether `error` shows the session gone (as a ``with pool.session()`` block judges it):
    without a login of the pool's, UserNotLoggedIn is the call's own doing."""
    return pool._logs_in or not isinstance(error, UserNotLoggedIn)


def _require_store(store: bool, method: str) -> None:
    if not store:
        raise ValueError(
            f"{method} through a pool makes a token key: pass store=True. A session key would "
            "belong to a session that goes back to the pool; to make and use one, call "
            "pooled_key.run(function) or work inside one `with pool.session()` block"
        )


def _optional(key: Key, attribute: Attribute) -> Any:
    """An attribute the key may not have (a provider may refuse to read it)."""
    try:
        return key[attribute]
    except PKCS11Error:
        return None


def _read(key: Key, attribute: Attribute | int) -> Any:
    return key[attribute]


def _sign(
    key: Any,
    data: Any,
    mechanism: Any,
    mechanism_param: Any,
    pin: Any,
    buffer_size: int,
    chunk_size: int,
) -> bytes:
    return key.sign(  # type: ignore[no-any-return]
        data,
        mechanism=mechanism,
        mechanism_param=mechanism_param,
        pin=pin,
        buffer_size=buffer_size,
        chunk_size=chunk_size,
    )


def _verify(
    key: Any, data: Any, signature: Any, mechanism: Any, mechanism_param: Any, chunk_size: int
) -> bool:
    return key.verify(  # type: ignore[no-any-return]
        data, signature, mechanism=mechanism, mechanism_param=mechanism_param, chunk_size=chunk_size
    )


def _encrypt(key: Any, data: Any, options: dict[str, Any]) -> bytes:
    return key.encrypt(data, **options)  # type: ignore[no-any-return]


def _decrypt(key: Any, data: Any, options: dict[str, Any]) -> bytes:
    return key.decrypt(data, **options)  # type: ignore[no-any-return]


def _wrap(key: Any, wrapped: Any, mechanism: Any, mechanism_param: Any, pool: Any) -> bytes:
    if isinstance(wrapped, PooledKey):
        if wrapped.pool is not pool:
            raise ValueError(
                f"{wrapped!r} is used through another pool: wrap a key of the same pool, or "
                "pass its key object"
            )
        wrapped = wrapped.key_in(key.session)
    return key.wrap_key(wrapped, mechanism, mechanism_param)  # type: ignore[no-any-return]
