"""The classes a program works with: slots, tokens, sessions, objects and keys.

The classes here hold the public API; the native module
:mod:`keyward._keyward` derives its classes from them and fills in the
provider calls. A program never makes these objects itself: it gets them
from ``lib`` (slots and tokens), ``Token.open`` (sessions) and the session's
searches and key generation (objects).

>>> import keyward                                        # doctest: +SKIP
>>> lib = keyward.lib("/usr/lib/softhsm/libsofthsm2.so")  # doctest: +SKIP
>>> token = lib.get_token(token_label="demo")             # doctest: +SKIP
>>> with token.open(user_pin="1234") as session:          # doctest: +SKIP
...     key = session.get_key(label="backup-key")
...     ciphertext = key.encrypt(b"secret data")
...     assert key.decrypt(ciphertext) == b"secret data"

Key objects are instances of :class:`SecretKey`, :class:`PublicKey` or
:class:`PrivateKey`, plus one mixin per use the token allows
(:class:`EncryptMixin`, :class:`SignMixin`, ...): ``isinstance(key,
EncryptMixin)`` tells whether ``key.encrypt`` exists.
"""

from __future__ import annotations

import contextlib
import enum
import io
import itertools
from collections.abc import Iterable, Iterator, Mapping
from functools import cached_property
from typing import (
    TYPE_CHECKING,
    Any,
    Literal,
    NamedTuple,
    NoReturn,
    Protocol,
    Self,
    SupportsIndex,
    TypeAlias,
    overload,
)

from . import defaults as _defaults
from ._der import encode_oid, printable_string
from .constants import Attribute, MechanismFlag, ObjectClass
from .exceptions import (
    AttributeTypeInvalid,
    EncryptedDataLenRange,
    MultipleObjectsReturned,
    NoSuchKey,
    PKCS11Error,
    SignatureInvalid,
    SignatureLenRange,
)
from .mechanisms import (
    MGF,
    KeyType,
    Mechanism,
    MLDSAParameterSet,
    MLKEMParameterSet,
    SLHDSAParameterSet,
)
from .uri import PKCS11URI

if TYPE_CHECKING:
    from .pool import SessionPool

__all__ = [
    "PROTECTED_AUTH",
    "MechanismInfo",
    "Slot",
    "Token",
    "Session",
    "Object",
    "Key",
    "SecretKey",
    "PublicKey",
    "PrivateKey",
    "DomainParameters",
    "LocalDomainParameters",
    "Certificate",
    "EncryptMixin",
    "DecryptMixin",
    "SignMixin",
    "VerifyMixin",
    "WrapMixin",
    "UnwrapMixin",
    "DeriveMixin",
    "EncapsulateMixin",
    "DecapsulateMixin",
    "AttributesReport",
    "AnyKey",
    "AnySecretKey",
    "AnyPublicKey",
    "AnyPrivateKey",
    "BytesLike",
    "BinaryReadable",
    "Chunks",
    "DEFAULT_CHUNK_SIZE",
]

# --- types of data ---------------------------------------------------------

#: One piece of data: ``bytes``, ``bytearray`` or ``memoryview``.
BytesLike: TypeAlias = bytes | bytearray | memoryview


class BinaryReadable(Protocol):
    """A binary file: what ``open(path, "rb")`` or ``io.BytesIO`` give.

    keyward reads such a file in chunks of ``chunk_size`` bytes, never line
    by line.
    """

    def read(self, size: int = ..., /) -> bytes: ...


#: A stream of data: an iterable of bytes-like chunks, or a binary file.
Chunks: TypeAlias = Iterable[BytesLike] | BinaryReadable


# --- conversions used by the native module --------------------------------


class _ProtectedAuthSentinel:
    """Type of :data:`PROTECTED_AUTH`; there is exactly one instance."""

    __slots__ = ()
    _instance: _ProtectedAuthSentinel | None = None

    def __new__(cls) -> _ProtectedAuthSentinel:
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self) -> str:
        return "PROTECTED_AUTH"

    def __reduce__(self) -> str:
        return "PROTECTED_AUTH"


#: Pass as ``user_pin`` or ``so_pin`` of ``Token.open`` to log in through the
#: token's protected authentication path (a PIN pad or biometric reader)
#: instead of sending a PIN.
PROTECTED_AUTH = _ProtectedAuthSentinel()


def _CK_UTF8CHAR_to_str(raw: bytes) -> str:
    """Decode a fixed-width, blank-padded text field of a provider structure.

    Invalid UTF-8 is replaced (never raises); trailing blanks and NULs are
    removed.

    :param raw: the whole field, padding included.
    :returns: the text.

    >>> _CK_UTF8CHAR_to_str(b"SoftHSM         ")
    'SoftHSM'
    """
    return bytes(raw).decode("utf-8", errors="replace").rstrip(" \x00")


def _CK_VERSION_to_tuple(version: Mapping[str, int]) -> tuple[int, int]:
    """Turn a version ``{"major": 2, "minor": 40}`` into ``(2, 40)``."""
    return (version["major"], version["minor"])


def _CK_MECHANISM_TYPE_to_enum(value: int) -> Mechanism | int:
    """The :class:`Mechanism` of ``value``, or ``value`` itself if unknown."""
    try:
        return Mechanism(value)
    except ValueError:
        return value


def _name_of(value: object) -> str:
    """Readable name of an enumeration member, hex for a plain int."""
    name = getattr(value, "name", None)
    if isinstance(name, str):
        return name
    if isinstance(value, int):
        return hex(value)
    return repr(value)


class MechanismInfo:
    """What a slot can do with one mechanism (from ``Slot.get_mechanism_info``).

    :ivar slot: the :class:`Slot` asked.
    :ivar mechanism: the :class:`Mechanism` (an int for vendor mechanisms).
    :ivar min_key_length: smallest key size (bits or bytes, as the standard
      defines it for the mechanism).
    :ivar max_key_length: largest key size, same unit.
    :ivar flags: :class:`MechanismFlag` of the operations supported.

    >>> info = MechanismInfo(None, 0x1085, ulMinKeySize=16, ulMaxKeySize=32,
    ...                      flags=0x300)
    >>> print(info)
    Mechanism: AES_CBC_PAD
    Key sizes: 16 to 32
    Flags: ENCRYPT|DECRYPT
    """

    def __init__(
        self,
        slot: Any,
        mechanism: Any,
        *,
        ulMinKeySize: int,
        ulMaxKeySize: int,
        flags: int,
    ) -> None:
        self.slot = slot
        if isinstance(mechanism, int) and not isinstance(mechanism, Mechanism):
            mechanism = _CK_MECHANISM_TYPE_to_enum(mechanism)
        self.mechanism = mechanism
        self.min_key_length = ulMinKeySize
        self.max_key_length = ulMaxKeySize
        self.flags = MechanismFlag(flags)

    def __str__(self) -> str:
        return "\n".join(
            (
                f"Mechanism: {_name_of(self.mechanism)}",
                f"Key sizes: {self.min_key_length} to {self.max_key_length}",
                f"Flags: {self.flags}",
            )
        )

    def __repr__(self) -> str:
        return (
            f"<MechanismInfo {_name_of(self.mechanism)} "
            f"min={self.min_key_length} max={self.max_key_length} flags={self.flags}>"
        )


# --- slots, tokens, sessions ---------------------------------------------


class _Identified:
    """Equality and hashing through ``self._identity()``, which the native
    subclass provides."""

    __slots__ = ()

    def _identity(self) -> tuple[Any, ...]:  # pragma: no cover - native
        raise NotImplementedError

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, _Identified):
            return NotImplemented
        return self._identity() == other._identity()

    def __hash__(self) -> int:
        return hash(self._identity())


class Slot(_Identified):
    """A slot of the provider: a place where a token may be.

    Made by ``lib.get_slots()``. Offers ``slot_id``, ``slot_description``,
    ``manufacturer_id``, ``flags`` (:class:`SlotFlag`), the versions,
    ``get_token()``, ``get_mechanisms()`` and ``get_mechanism_info()``.
    Two slot objects are equal when they stand for the same slot.
    """

    __slots__ = ()

    @property
    def uri(self) -> PKCS11URI:
        """The slot's PKCS #11 URI (slot-description, slot-manufacturer,
        slot-id). Slot numbers may change when the provider is reloaded."""
        return PKCS11URI.for_slot(self)


class Token(_Identified):
    """A token (smart card, HSM partition, software token) in a slot.

    Made by ``Slot.get_token()`` or ``lib.get_token(token_label=...)``.
    ``open(user_pin=...)`` opens a :class:`Session` on it.
    """

    __slots__ = ()

    def pool(
        self,
        size: int,
        *,
        user_pin: Any = None,
        so_pin: Any = None,
        user_type: Any = None,
        rw: bool = False,
        timeout: float | None = None,
    ) -> SessionPool:
        """A thread-safe pool of up to ``size`` sessions on this token.

        Sessions are opened when first needed and lent with
        ``with pool.session() as session:``; they share the token's login.
        ``pool.get_key(...)`` gives a key any thread may use through the pool.

        :param size: the most sessions open at once.
        :param user_pin: log the sessions in as the user (or ``user_type``).
        :param so_pin: log them in as the security officer instead.
        :param user_type: user type for ``user_pin``.
        :param rw: open read-write sessions.
        :param timeout: seconds to wait for a free session before
          :class:`keyward.pool.PoolTimeout` (a TimeoutError); None waits.
        :returns: a :class:`keyward.pool.SessionPool`.

        >>> with token.pool(4, user_pin="1234") as pool:               # doctest: +SKIP
        ...     with pool.session() as session:
        ...         session.generate_random(128)
        """
        from .pool import SessionPool

        return SessionPool(
            self,
            size,
            user_pin=user_pin,
            so_pin=so_pin,
            user_type=user_type,
            rw=rw,
            timeout=timeout,
        )

    @property
    def uri(self) -> PKCS11URI:
        """The token's PKCS #11 URI (model, manufacturer, serial, token), as
        ``p11tool --list-tokens`` shows it."""
        return PKCS11URI.for_token(self)


# Block size of the mechanisms that take their IV as the raw parameter.
_IV_LENGTHS: dict[Mechanism, int] = {
    **dict.fromkeys(
        (
            Mechanism.AES_CBC,
            Mechanism.AES_CBC_PAD,
            Mechanism.AES_OFB,
            Mechanism.AES_CFB1,
            Mechanism.AES_CFB8,
            Mechanism.AES_CFB64,
            Mechanism.AES_CFB128,
            Mechanism.AES_CTS,
            Mechanism.CAMELLIA_CBC,
            Mechanism.CAMELLIA_CBC_PAD,
            Mechanism.ARIA_CBC,
            Mechanism.ARIA_CBC_PAD,
            Mechanism.SEED_CBC,
            Mechanism.SEED_CBC_PAD,
            Mechanism.TWOFISH_CBC,
            Mechanism.TWOFISH_CBC_PAD,
        ),
        16,
    ),
    **dict.fromkeys(
        (
            Mechanism.DES_CBC,
            Mechanism.DES_CBC_PAD,
            Mechanism.DES_OFB64,
            Mechanism.DES_OFB8,
            Mechanism.DES_CFB64,
            Mechanism.DES_CFB8,
            Mechanism.DES3_CBC,
            Mechanism.DES3_CBC_PAD,
            Mechanism.CDMF_CBC,
            Mechanism.CDMF_CBC_PAD,
            Mechanism.CAST_CBC,
            Mechanism.CAST_CBC_PAD,
            Mechanism.CAST3_CBC,
            Mechanism.CAST3_CBC_PAD,
            Mechanism.CAST5_CBC,
            Mechanism.CAST5_CBC_PAD,
            Mechanism.IDEA_CBC,
            Mechanism.IDEA_CBC_PAD,
            Mechanism.BLOWFISH_CBC,
            Mechanism.BLOWFISH_CBC_PAD,
        ),
        8,
    ),
}

# Mechanisms whose parameter is an object the caller must make (a nonce must
# never repeat under one key, so keyward does not invent one).
_PARAM_REQUIRED: dict[Mechanism, str] = {
    Mechanism.AES_GCM: "GCMParams(nonce, aad=None, tag_bits=128)",
    Mechanism.AES_CTR: "CTRParams(nonce)",
}

_BYTES_LIKE = (bytes, bytearray, memoryview)

#: How much of a binary file the public methods read at a time (``chunk_size``).
DEFAULT_CHUNK_SIZE = 1 << 20


def _is_file(data: object) -> bool:
    """A file object (anything with ``read`` or ``readinto``), read in chunks
    of a fixed size rather than iterated (which would split it at newlines)."""
    return hasattr(data, "readinto") or hasattr(data, "read")


def _check_chunk_size(chunk_size: object) -> int:
    if not isinstance(chunk_size, int) or isinstance(chunk_size, bool):
        raise TypeError(
            f"`chunk_size` must be an int (bytes read from a file at a time), "
            f"got {type(chunk_size).__name__}"
        )
    if chunk_size <= 0:
        raise ValueError(f"`chunk_size` must be positive, got {chunk_size}")
    return chunk_size


def _read_chunks(file: Any, chunk_size: int) -> Iterator[bytes]:
    """The contents of a binary file as chunks of ``chunk_size`` bytes (the
    last one shorter), read with ``read`` or, failing that, ``readinto``."""
    read = getattr(file, "read", None)
    if read is None:
        buffer = bytearray(chunk_size)
        with memoryview(buffer) as view:
            while True:
                count = file.readinto(view)
                if count is None:
                    raise _would_block(file)
                if not count:
                    return
                yield bytes(view[:count])
    while True:
        chunk = read(chunk_size)
        if chunk is None:
            raise _would_block(file)
        if isinstance(chunk, str):
            raise TypeError(
                "the file gives text, not bytes: open it in binary mode, "
                "for example open(path, 'rb')"
            )
        if not chunk:
            return
        yield chunk


def _would_block(file: Any) -> BlockingIOError:
    return BlockingIOError(
        f"{type(file).__name__} has no data ready (a non-blocking file): "
        "give a blocking file or the data itself"
    )


def _stream(data: Any, chunk_size: int) -> Any:
    """A file as an iterator of fixed-size chunks; any other iterable as is."""
    if type(data) is list or type(data) is tuple or not _is_file(data):
        return data
    if isinstance(data, io.TextIOBase):
        raise TypeError(
            "`data` is a text file: open it in binary mode, for example open(path, 'rb')"
        )
    return _read_chunks(data, _check_chunk_size(chunk_size))


def _input_kind(data: object, name: str) -> bool:
    """True for one bytes-like value, False for an iterable of chunks.

    :raises TypeError: for text, or anything else that is not iterable.
    """
    kind = type(data)
    if kind is bytes or kind is bytearray or kind is memoryview:
        return True
    if kind is list or kind is tuple:
        return False
    if isinstance(data, str):
        raise TypeError(
            f"`{name}` must be bytes, not str: encode text first, "
            f"for example {name}.encode('utf-8')"
        )
    if isinstance(data, _BYTES_LIKE):
        return True
    if _is_file(data):
        return False
    try:
        iter(data)  # type: ignore[call-overload]
    except TypeError:
        raise TypeError(
            f"`{name}` must be bytes-like, an iterable of bytes-like chunks or a "
            f"binary file, got {type(data).__name__}"
        ) from None
    return False


def _as_bytes(data: bytes | bytearray | memoryview) -> bytes | bytearray:
    """Bytes or bytearray as given; a memoryview copied to bytes."""
    if type(data) is bytes:
        return data
    if isinstance(data, memoryview):
        return data.tobytes()
    return data


def _chunks(chunks: Iterable[Any]) -> Iterator[Any]:
    """Pass chunks on, copying memoryviews to bytes and refusing text."""
    for chunk in chunks:
        if isinstance(chunk, memoryview):
            yield chunk.tobytes()
        elif isinstance(chunk, str):
            raise TypeError(
                "chunks must be bytes, not str: encode text first, "
                "for example chunk.encode('utf-8')"
            )
        else:
            yield chunk


def _plain_chunks(chunks: Iterable[Any]) -> Iterable[Any]:
    """A list or tuple of bytes and bytearray chunks (which :func:`_chunks`
    would pass on unchanged) as it is; anything else through :func:`_chunks`.

    Only for calls that consume the chunks before they return, so that no
    code of the caller's runs while the list is being read.
    """
    if type(chunks) is list or type(chunks) is tuple:
        for chunk in chunks:
            kind = type(chunk)
            if kind is not bytes and kind is not bytearray:
                return _chunks(chunks)
        return chunks
    return _chunks(chunks)


def _split_iv(data: bytes | bytearray, iv_length: int) -> tuple[bytes, bytes | bytearray]:
    """Split the IV that ``encrypt`` put in front of the ciphertext."""
    if len(data) < iv_length:
        raise EncryptedDataLenRange(
            f"The ciphertext is {len(data)} bytes long, shorter than the "
            f"{iv_length}-byte IV that encrypt() puts in front of it."
        )
    iv = data[:iv_length]
    # A slice of bytes is bytes already; bytes() of it would look up and
    # call its __bytes__ only to hand the same object back.
    return iv if type(iv) is bytes else bytes(iv), data[iv_length:]


def _take_iv(chunks: Iterator[Any], iv_length: int) -> tuple[bytes, Iterator[Any]]:
    """Read the IV off the front of a stream of chunks, however it is split.

    :returns: the IV and an iterator over the rest of the ciphertext.
    """
    head = bytearray()
    for chunk in chunks:
        head += chunk
        if len(head) >= iv_length:
            break
    iv, rest = _split_iv(head, iv_length)
    first = (bytes(rest),) if rest else ()
    return iv, itertools.chain(first, chunks)


def _cipher_setup(
    key: Any, mechanism: object, param: object, operation: str
) -> tuple[object, object, int | None]:
    """The mechanism, parameter and IV length of an encryption or decryption:
    all that ``encrypt`` and ``decrypt`` settle before they call a hook, in
    one call (they skip it where it would hand a given mechanism and
    parameter back as they are, with no IV to draw).

    The mechanism is the given one, else the key type's default from
    ``DEFAULT_ENCRYPT_MECHANISMS`` (read at each call: a program may change
    it). Without a parameter, a mechanism whose parameter the caller must
    make is refused, and one that takes an IV gives the IV length to draw
    or split off. An IV given as bytearray or memoryview becomes bytes (the
    form the native module passes through as the raw parameter).
    """
    if mechanism is None:
        key_type = key.key_type
        try:
            mechanism = _defaults.DEFAULT_ENCRYPT_MECHANISMS.get(key_type)
        except TypeError:
            mechanism = None
    try:
        needed = _PARAM_REQUIRED.get(mechanism)
        iv_length = _IV_LENGTHS.get(mechanism)
    except TypeError:  # unhashable: the native module reports the mechanism
        needed = iv_length = None
    if param is None:
        if needed:
            raise TypeError(f"{_name_of(mechanism)} needs mechanism_param={needed} to {operation}")
        return mechanism, None, iv_length
    if iv_length and type(param) is not bytes and isinstance(param, (bytearray, memoryview)):
        param = bytes(param)
    return mechanism, param, None


# Parameters that fit the hashing RSA-PSS mechanisms: (hash, MGF, salt length).
_PSS_PARAMS: dict[Mechanism, tuple[Mechanism, MGF, int]] = {
    Mechanism.SHA1_RSA_PKCS_PSS: (Mechanism.SHA_1, MGF.SHA1, 20),
    Mechanism.SHA224_RSA_PKCS_PSS: (Mechanism.SHA224, MGF.SHA224, 28),
    Mechanism.SHA256_RSA_PKCS_PSS: (Mechanism.SHA256, MGF.SHA256, 32),
    Mechanism.SHA384_RSA_PKCS_PSS: (Mechanism.SHA384, MGF.SHA384, 48),
    Mechanism.SHA512_RSA_PKCS_PSS: (Mechanism.SHA512, MGF.SHA512, 64),
}


def _sign_setup(key: Any, mechanism: object, param: object) -> tuple[object, object]:
    """The mechanism and parameter of a signature or verification, for
    ``sign`` and ``verify`` given no mechanism, or no parameter with a
    mechanism that may need one.

    The mechanism is the given one, else the key type's default from
    ``DEFAULT_SIGN_MECHANISMS`` (read at each call: a program may change it).
    Without a parameter the native module uses the default parameters of
    plain RSA-PSS (SHA-256) for every PSS mechanism, which does not fit a
    mechanism that hashes with another function. Such a mechanism gets
    parameters that match its own hash; one whose hash matches the default
    keeps the default (so changes to the default table still apply).
    """
    if mechanism is None:
        key_type = key.key_type
        try:
            mechanism = _defaults.DEFAULT_SIGN_MECHANISMS.get(key_type)
        except TypeError:
            mechanism = None
    if param is not None:
        return mechanism, param
    try:
        matching = _PSS_PARAMS.get(mechanism)
    except TypeError:  # unhashable: the native module reports the mechanism
        return mechanism, None
    if matching is None:
        return mechanism, None
    default = _defaults.DEFAULT_MECHANISM_PARAMS.get(Mechanism.RSA_PKCS_PSS)
    if default is not None and default[0] == matching[0]:
        return mechanism, None
    return mechanism, matching


def _filters_text(filters: dict[str, Any]) -> str:
    parts = []
    for name, value in filters.items():
        shown = str(value) if isinstance(value, (ObjectClass, KeyType)) else repr(value)
        parts.append(f"{name}={shown}")
    return ", ".join(parts)


class Session(_Identified):
    """An open session on a token, through which keys are found and made.

    Made by ``Token.open()``. Use it as a context manager, which closes it
    (logging out first when it logged in):

    >>> with token.open(user_pin="1234") as session:     # doctest: +SKIP
    ...     key = session.generate_key(KeyType.AES, 256, label="k")

    The native class adds ``close``, ``get_objects``, ``create_object``,
    ``generate_key``, ``generate_random``, PIN management and more.
    """

    __slots__ = ()

    def __repr__(self) -> str:
        try:
            user = self.user_type  # type: ignore[attr-defined]
            user_text = user.name if isinstance(user, enum.Enum) else str(user)
            return (
                f"<{type(self).__name__} handle={self.handle} "  # type: ignore[attr-defined]
                f"token={self.token.label!r} rw={self.rw} "  # type: ignore[attr-defined]
                f"user={user_text}>"
            )
        except Exception:  # a repr must never fail
            return object.__repr__(self)

    def __enter__(self) -> Self:
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        self.close()  # type: ignore[attr-defined]

    @overload
    def get_key(
        self,
        object_class: Literal[ObjectClass.SECRET_KEY],
        key_type: KeyType | None = None,
        label: str | None = None,
        id: bytes | None = None,
    ) -> AnySecretKey: ...
    @overload
    def get_key(
        self,
        object_class: Literal[ObjectClass.PUBLIC_KEY],
        key_type: KeyType | None = None,
        label: str | None = None,
        id: bytes | None = None,
    ) -> AnyPublicKey: ...
    @overload
    def get_key(
        self,
        object_class: Literal[ObjectClass.PRIVATE_KEY],
        key_type: KeyType | None = None,
        label: str | None = None,
        id: bytes | None = None,
    ) -> AnyPrivateKey: ...
    @overload
    def get_key(
        self,
        object_class: None = None,
        key_type: KeyType | None = None,
        label: str | None = None,
        id: bytes | None = None,
    ) -> AnyKey: ...
    @overload
    def get_key(
        self,
        object_class: ObjectClass | None = None,
        key_type: KeyType | None = None,
        label: str | None = None,
        id: bytes | None = None,
    ) -> Object: ...
    def get_key(
        self,
        object_class: ObjectClass | None = None,
        key_type: KeyType | None = None,
        label: str | None = None,
        id: bytes | None = None,
    ) -> Object:
        """Find the one key that matches the filters.

        For type checkers the result has the capability methods of its
        class (:class:`AnySecretKey`, ...); whether the token allows a use
        is known at run time only (``isinstance(key, EncryptMixin)``).

        Filters left as None are not applied. Without ``object_class`` only
        keys (secret, public and private) are considered.

        :param object_class: :class:`ObjectClass` of the key, or None.
        :param key_type: :class:`KeyType` of the key, or None.
        :param label: the key's label, or None.
        :param id: the key's ID (bytes), or None.
        :returns: the matching key.
        :raises NoSuchKey: if no key matches.
        :raises MultipleObjectsReturned: if more than one key matches.

        >>> key = session.get_key(ObjectClass.SECRET_KEY, label="k")  # doctest: +SKIP
        """
        if isinstance(object_class, KeyType):
            raise TypeError(
                f"`object_class` must be an ObjectClass (or None), got {object_class}: "
                f"pass the key type as key_type={object_class}"
            )
        if isinstance(key_type, ObjectClass):
            raise TypeError(
                f"`key_type` must be a KeyType (or None), got {key_type}: "
                f"pass the object class as object_class={key_type}"
            )
        template: dict[Attribute, Any] = {}
        filters: dict[str, Any] = {}
        for attr, name, value in (
            (Attribute.CLASS, "object_class", object_class),
            (Attribute.KEY_TYPE, "key_type", key_type),
            (Attribute.LABEL, "label", label),
            (Attribute.ID, "id", id),
        ):
            if value is not None:
                template[attr] = value
                filters[name] = value

        matches: list[Object] = []
        objects = self.get_objects(template)  # type: ignore[attr-defined]
        # The search holds the session's lock until it ends: always close it.
        with contextlib.closing(objects):
            for obj in objects:
                if object_class is None and not isinstance(obj, Key):
                    continue
                matches.append(obj)
                if len(matches) > 1:
                    break

        if not matches:
            if filters:
                raise NoSuchKey(f"No key matching {_filters_text(filters)}")
            raise NoSuchKey("No key found in this session")
        if len(matches) > 1:
            if filters:
                raise MultipleObjectsReturned(f"More than one key matches {_filters_text(filters)}")
            raise MultipleObjectsReturned("More than one key in this session: give a filter")
        return matches[0]

    def get_objects_by_uri(self, uri: PKCS11URI | str) -> list[Object]:
        """Every object of the session that a PKCS #11 URI names.

        :param uri: the URI; its ``id``, ``object`` and ``type`` select the
          objects, its token attributes must match the session's token.
        :raises URIError: for a malformed URI.

        >>> session.get_objects_by_uri("pkcs11:type=cert")   # doctest: +SKIP
        """
        from .uri import find_objects

        return find_objects(self, uri)

    def get_object_by_uri(self, uri: PKCS11URI | str) -> Object:
        """The one object of the session that a PKCS #11 URI names.

        :raises NoSuchKey: if none does; the message shows the URI.
        :raises MultipleObjectsReturned: if several do.

        >>> key = session.get_object_by_uri("pkcs11:object=k;type=private")  # doctest: +SKIP
        """
        from .uri import find_object

        return find_object(self, uri)

    def generate_keypair(
        self, key_type: KeyType, key_length: int | None = None, **kwargs: Any
    ) -> tuple[AnyPublicKey, AnyPrivateKey]:
        """Generate a key pair; returns (public key, private key).

        :param key_type: :class:`KeyType` of the pair.
        :param key_length: length in bits (needed for RSA).
        :param kwargs: ``id``, ``label``, ``store``, ``capabilities``,
          ``mechanism``, ``mechanism_param``, ``public_template``,
          ``private_template``.
        :raises ArgumentsBad: for missing or invalid arguments.

        >>> pub, priv = session.generate_keypair(KeyType.RSA, 2048)  # doctest: +SKIP
        >>> pub, priv = session.generate_keypair(KeyType.EC, public_template={
        ...     Attribute.EC_PARAMS: p256_der})                        # doctest: +SKIP
        """
        return self._generate_keypair(key_type, key_length, **kwargs)  # type: ignore[attr-defined,no-any-return]

    def digest(
        self,
        data: BytesLike | Key | Chunks | Iterable[BytesLike | Key],
        *,
        mechanism: Mechanism,
        mechanism_param: Any = None,
        chunk_size: int = DEFAULT_CHUNK_SIZE,
    ) -> bytes:
        """Digest data with the token.

        :param data: bytes-like data, a key object (its value is digested
          inside the token), an iterable of chunks that are bytes-like or
          key objects, or a binary file (anything with ``read`` or
          ``readinto``), which is read in chunks of ``chunk_size`` bytes,
          never by lines.
        :param mechanism: the digest, for example ``Mechanism.SHA256``.
        :param mechanism_param: its parameter, if it takes one.
        :param chunk_size: bytes read from a file at a time.
        :returns: the digest.
        :raises TypeError: for text (or a file opened in text mode) or a
          value that is neither bytes-like nor iterable.

        >>> session.digest(b"abc", mechanism=Mechanism.SHA256)  # doctest: +SKIP
        >>> with open("big.iso", "rb") as file:                  # doctest: +SKIP
        ...     session.digest(file, mechanism=Mechanism.SHA256)
        """
        # Exact bytes, lists and tuples are answered from their type, before
        # the general checks.
        kind = type(data)
        if kind is bytes:
            return self._digest(data, mechanism, mechanism_param)  # type: ignore[attr-defined,no-any-return]
        if kind is list or kind is tuple:
            return self._digest_generator(_plain_chunks(data), mechanism, mechanism_param)  # type: ignore[arg-type,attr-defined,no-any-return]
        if isinstance(data, Key):
            return self._digest_generator([data], mechanism, mechanism_param)  # type: ignore[attr-defined,no-any-return]
        if _input_kind(data, "data"):
            return self._digest(_as_bytes(data), mechanism, mechanism_param)  # type: ignore[arg-type,attr-defined,no-any-return]
        return self._digest_generator(  # type: ignore[attr-defined,no-any-return]
            _plain_chunks(_stream(data, chunk_size)), mechanism, mechanism_param
        )


# --- token objects --------------------------------------------------------


# DER encodings of EC_PARAMS for the curves whose size key_length reports.
_CURVE_BITS: dict[bytes, int] = {
    encode_oid("1.2.840.10045.3.1.1"): 192,  # P-192
    encode_oid("1.3.132.0.33"): 224,  # P-224
    encode_oid("1.2.840.10045.3.1.7"): 256,  # P-256
    encode_oid("1.3.132.0.34"): 384,  # P-384
    encode_oid("1.3.132.0.35"): 521,  # P-521
    encode_oid("1.3.132.0.10"): 256,  # secp256k1
    encode_oid("1.3.36.3.3.2.8.1.1.7"): 256,  # brainpoolP256r1
    encode_oid("1.3.36.3.3.2.8.1.1.11"): 384,  # brainpoolP384r1
    encode_oid("1.3.36.3.3.2.8.1.1.13"): 512,  # brainpoolP512r1
    encode_oid("1.3.101.110"): 255,  # X25519
    encode_oid("1.3.101.111"): 448,  # X448
    encode_oid("1.3.101.112"): 255,  # Ed25519
    encode_oid("1.3.101.113"): 448,  # Ed448
    printable_string("curve25519"): 255,
    printable_string("curve448"): 448,
    printable_string("edwards25519"): 255,
    printable_string("edwards448"): 448,
}

# Key sizes (bits of key material) of the fixed-length secret key types.
_FIXED_KEY_BITS: dict[KeyType, int] = {
    KeyType.DES: 64,
    KeyType.DES2: 128,
    KeyType.DES3: 192,
}


# The enumeration of CKA_PARAMETER_SET for each key type that has one.
_PARAMETER_SETS: dict[KeyType, type[enum.IntEnum]] = {
    KeyType.ML_KEM: MLKEMParameterSet,
    KeyType.ML_DSA: MLDSAParameterSet,
    KeyType.SLH_DSA: SLHDSAParameterSet,
}


class AttributesReport(NamedTuple):
    """What :meth:`Object.get_attributes_report` read, and what it could not."""

    #: The attributes read, as :meth:`Object.get_attributes` returns them.
    values: dict[int, Any]
    #: Each attribute left out, with the error the token gives for it alone.
    missing: dict[int, PKCS11Error]


class Object:
    """An object on a token: a key, a certificate, domain parameters, data.

    Attributes are read and written by item access:

    >>> key[Attribute.LABEL]                       # doctest: +SKIP
    'backup-key'
    >>> key[Attribute.LABEL] = "old-backup-key"    # doctest: +SKIP

    Two objects are equal when they have the same session and handle.
    The native subclass supplies ``session``, ``handle``, item access,
    ``get_attributes``, ``copy`` and ``destroy``; the declarations below only
    document them.
    """

    @property
    def session(self) -> Session:
        """The :class:`Session` the object was found or made in."""
        raise NotImplementedError

    @property
    def handle(self) -> int:
        """The object's handle in its session."""
        raise NotImplementedError

    def __getitem__(self, key: int) -> Any:
        """Read one attribute."""
        raise NotImplementedError

    def __setitem__(self, key: int, value: Any) -> None:
        """Write one attribute."""
        raise NotImplementedError

    def get_attributes(self, keys: Iterable[int]) -> dict[int, Any]:
        """Read several attributes at once; returns those the token has."""
        raise NotImplementedError

    def get_attributes_report(self, keys: Iterable[int]) -> AttributesReport:
        """Read several attributes at once, and learn why any were left out.

        ``values`` is what :meth:`get_attributes` returns; ``missing`` maps
        each requested attribute it left out to the error the token gives
        for that attribute alone (:class:`AttributeSensitive` for a secret
        the token never reveals, :class:`AttributeTypeInvalid` for one the
        object does not have, ...). Only the left-out attributes are asked
        again, one at a time.

        :param keys: the attributes to read.

        >>> report = key.get_attributes_report([Attribute.LABEL, Attribute.VALUE])  # doctest: +SKIP
        >>> report.missing                                                      # doctest: +SKIP
        {<Attribute.VALUE: 17>: AttributeSensitive(...)}
        """
        wanted = list(keys)
        values = self.get_attributes(wanted)
        missing: dict[int, PKCS11Error] = {}
        for key in wanted:
            if key in values or key in missing:
                continue
            try:
                self[key]
            except PKCS11Error as exc:
                missing[key] = exc
            else:  # pragma: no cover - the object changed in between
                continue
        return AttributesReport(values, missing)

    def __reduce_ex__(self, protocol: SupportsIndex) -> NoReturn:
        raise TypeError(
            f"cannot pickle {type(self).__name__!r} object: it refers to an object on a "
            "token through an open session; keep what finds it again instead (its label or "
            "ID, for session.get_key(...))"
        )

    def __copy__(self) -> Self:
        clone = type(self).__new__(type(self))
        clone.__dict__.update(self.__dict__)
        return clone

    def copy(self, attrs: Mapping[int, Any]) -> Object:
        """Copy the object, with the attributes in ``attrs`` changed."""
        raise NotImplementedError

    def destroy(self) -> None:
        """Destroy the object on the token."""
        raise NotImplementedError

    @cached_property
    def object_class(self) -> ObjectClass | int:
        """The :class:`ObjectClass` (read once: it never changes)."""
        return self[Attribute.CLASS]

    @property
    def label(self) -> str:
        """The object's label (``CKA_LABEL``)."""
        return self[Attribute.LABEL]

    @property
    def uri(self) -> PKCS11URI:
        """The object's PKCS #11 URI: its token's, plus id, object (label)
        and type, as ``p11tool --list-all`` shows it."""
        return PKCS11URI.for_object(self)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Object):
            return NotImplemented
        return (self.session, self.handle) == (other.session, other.handle)

    def __hash__(self) -> int:
        return hash((self.session, self.handle))

    def _repr_details(self) -> list[str]:
        return []

    def __repr__(self) -> str:
        # Never raises: attributes may be unreadable, the session closed.
        parts = [type(self).__name__]
        try:
            parts.extend(self._repr_details())
        except Exception:
            pass
        try:
            label = self.label
        except Exception:
            label = None
        if label:
            parts.append(f"label={label!r}")
        try:
            parts.append(f"handle={self.handle}")
        except Exception:
            pass
        return f"<{' '.join(parts)}>"


class Key(Object):
    """A key: the common base of :class:`SecretKey`, :class:`PublicKey` and
    :class:`PrivateKey`."""

    @cached_property
    def key_type(self) -> KeyType | int:
        """The :class:`KeyType` (read once: it never changes)."""
        return self[Attribute.KEY_TYPE]

    @property
    def id(self) -> bytes:
        """The key's ID (``CKA_ID``), which links the keys of a pair and
        their certificate."""
        return self[Attribute.ID]

    @property
    def key_length(self) -> int | None:
        """The key's size in bits, or None where it cannot be told.

        Secret keys: their value length; RSA: the modulus; DSA and DH: the
        prime; elliptic curves: the size of the curve's field, for the
        common named curves.
        """
        try:
            return self._key_length()
        except PKCS11Error:
            return None

    @property
    def parameter_set(
        self,
    ) -> MLKEMParameterSet | MLDSAParameterSet | SLHDSAParameterSet | int | None:
        """The parameter set of an ML-KEM, ML-DSA or SLH-DSA key
        (``CKA_PARAMETER_SET``) as a member of :class:`MLKEMParameterSet`,
        :class:`MLDSAParameterSet` or :class:`SLHDSAParameterSet` (the int
        for a value the enumeration lacks); None for other keys and when the
        token does not report it."""
        enumeration = _PARAMETER_SETS.get(self.key_type)  # type: ignore[call-overload]
        if enumeration is None:
            return None
        value = self._read(Attribute.PARAMETER_SET)
        if not isinstance(value, int):
            return None
        try:
            return enumeration(value)
        except ValueError:
            return value

    def _read(self, attribute: Attribute) -> Any:
        try:
            return self[attribute]
        except PKCS11Error:
            return None

    def _key_length(self) -> int | None:
        key_type = self.key_type
        if isinstance(self, SecretKey):
            value_len = self._read(Attribute.VALUE_LEN)
            if isinstance(value_len, int):
                return value_len * 8
            return _FIXED_KEY_BITS.get(key_type)  # type: ignore[call-overload]
        if key_type == KeyType.RSA:
            bits = self._read(Attribute.MODULUS_BITS)
            if isinstance(bits, int):
                return bits
            return _bit_length(self._read(Attribute.MODULUS))
        if key_type in (KeyType.EC, KeyType.EC_EDWARDS, KeyType.EC_MONTGOMERY):
            params = self._read(Attribute.EC_PARAMS)
            return _CURVE_BITS.get(bytes(params)) if params else None
        if key_type in (KeyType.DSA, KeyType.DH, KeyType.X9_42_DH):
            return _bit_length(self._read(Attribute.PRIME))
        return None

    def _repr_details(self) -> list[str]:
        return [_name_of(self.key_type)]


def _bit_length(value: Any) -> int | None:
    if not isinstance(value, (bytes, bytearray)) or not value:
        return None
    return int.from_bytes(value, "big").bit_length()


class SecretKey(Key):
    """A secret (symmetric) key: AES, DES3, HMAC keys, generic secrets."""


class PublicKey(Key):
    """The public key of a pair."""

    def to_cryptography(self) -> Any:
        """This key as a pyca/cryptography public key (RSA, EC, Ed25519, Ed448, DSA, DH).

        Needs ``pip install keyward[cryptography]``; see :mod:`keyward.crypto`.

        >>> public.to_cryptography().key_size   # doctest: +SKIP
        2048
        """
        from . import crypto

        return crypto.export_public_key(self)


class PrivateKey(Key):
    """The private key of a pair."""

    def to_cryptography(self, public_key: Any = None) -> Any:
        """This key as a pyca/cryptography private key that signs, decrypts and exchanges on
        the token (RSA, EC, Ed25519, Ed448); its value never leaves the token.

        :param public_key: the public half, when the token cannot tell it (an EC or Edwards
          key without a public key of the same ID on the token).

        Needs ``pip install keyward[cryptography]``; see :func:`keyward.crypto.token_private_key`.

        >>> builder.sign(private.to_cryptography(), hashes.SHA256())   # doctest: +SKIP
        """
        from . import crypto

        return crypto.token_private_key(self, public_key)


class DomainParameters(Object):
    """Domain parameters (DSA or DH primes and generators) from which key
    pairs are generated with ``generate_keypair()``."""

    @cached_property
    def key_type(self) -> KeyType | int:
        """The :class:`KeyType` the parameters are for."""
        return self[Attribute.KEY_TYPE]


class LocalDomainParameters(DomainParameters):
    """Domain parameters held in Python instead of on the token.

    Made by ``Session.create_domain_parameters(..., local=True)``; its
    ``generate_keypair()`` generates key pairs from them without storing
    the parameters on the token.

    :param session: the :class:`Session` to generate keys in.
    :param params: mapping of attributes to values.
    """

    def __init__(self, session: Session, params: Mapping[int, Any]) -> None:
        self._session = session
        self.params: dict[Any, Any] = dict(params)

    @property
    def session(self) -> Session:
        """The :class:`Session` given when the parameters were made."""
        return self._session

    @property
    def key_type(self) -> KeyType | int:  # type: ignore[override]
        """The :class:`KeyType` from ``params[Attribute.KEY_TYPE]``."""
        value = self[Attribute.KEY_TYPE]
        if isinstance(value, int) and not isinstance(value, KeyType):
            try:
                return KeyType(value)
            except ValueError:
                return value
        return value

    def __getitem__(self, key: int) -> Any:
        """One parameter.

        :raises AttributeTypeInvalid: if the parameters lack it, as a token
          object would.
        """
        try:
            return self.params[key]
        except KeyError:
            raise AttributeTypeInvalid(
                f"These local domain parameters have no {_attribute_text(key)}"
            ) from None

    def __setitem__(self, key: int, value: Any) -> None:
        self.params[key] = value

    def get_attributes(self, keys: Iterable[int]) -> dict[int, Any]:
        """The requested parameters that are present, keyed by int."""
        return {int(key): self.params[key] for key in keys if key in self.params}

    # Not on the token: no handle, so identity decides equality.
    __eq__ = object.__eq__  # type: ignore[assignment]
    __hash__ = object.__hash__  # type: ignore[assignment]

    def __repr__(self) -> str:
        try:
            kind = _name_of(self.key_type)
        except Exception:
            kind = "?"
        return f"<{type(self).__name__} {kind} (local)>"


def _attribute_text(key: Any) -> str:
    try:
        return str(Attribute(key))
    except (ValueError, TypeError):
        return repr(key)


class Certificate(Object):
    """A certificate stored on the token."""

    @property
    def certificate_type(self) -> Any:
        """The :class:`CertificateType` (``CKA_CERTIFICATE_TYPE``)."""
        return self[Attribute.CERTIFICATE_TYPE]

    @property
    def value(self) -> bytes:
        """The encoded certificate (DER for X.509)."""
        return self[Attribute.VALUE]

    @property
    def id(self) -> bytes:
        """The certificate's ID (``CKA_ID``), shared with its key pair."""
        return self[Attribute.ID]

    def to_cryptography(self) -> Any:
        """This X.509 certificate as a ``cryptography.x509.Certificate``.

        Needs ``pip install keyward[cryptography]``; see :mod:`keyward.crypto`.
        """
        from . import crypto

        return crypto.load_certificate(self)


# --- capability mixins ---------------------------------------------------


class EncryptMixin:
    """Keys that may encrypt (``CKA_ENCRYPT`` true)."""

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
        """Encrypt data.

        Bytes-like data gives the ciphertext as bytes. Any other iterable
        is taken as a stream of chunks and gives a generator of ciphertext
        pieces, which joined make the whole ciphertext. A binary file
        (anything with ``read`` or ``readinto``) is such a stream, read in
        chunks of ``chunk_size`` bytes as the generator advances, never by
        lines.

        When the mechanism uses an IV (AES-CBC-PAD, the default for AES
        keys, and the other CBC, OFB and CFB modes) and ``mechanism_param``
        is None, a random IV is drawn from the token and put in front of
        the ciphertext (the generator yields it first); :meth:`decrypt` with
        the same arguments takes it off again.

        :param data: bytes-like, or an iterable of bytes-like chunks.
        :param mechanism: the mechanism; default from
          ``DEFAULT_ENCRYPT_MECHANISMS`` for the key type.
        :param mechanism_param: its parameter (an IV, :class:`GCMParams`, ...).
        :param buffer_size: initial size of the output buffer.
        :param chunk_size: bytes read from a file at a time (1 MiB by
          default); it does not size the output.
        :raises TypeError: for text (encode it first, or open the file in
          binary mode) or a non-iterable.
        :raises ArgumentsBad: if no mechanism is given and the key type has
          no default.

        >>> ciphertext = key.encrypt(b"data")                     # doctest: +SKIP
        >>> with open("f", "rb") as plain, open("f.enc", "wb") as out:  # doctest: +SKIP
        ...     out.writelines(key.encrypt(plain))
        >>> key.encrypt(b"data", mechanism=Mechanism.AES_GCM,
        ...             mechanism_param=GCMParams(nonce))         # doctest: +SKIP
        """
        # Fast path (bench: aes_cbc_pad_16, aes_gcm_1k, and the other public
        # rows in sign, verify and Session.digest): exact bytes are answered
        # from their type, before the general checks; so is a given mechanism
        # with a given parameter when the parameter is bytes or the mechanism
        # a member of Mechanism that takes no IV (nothing to default, check or
        # convert).
        kind = type(data)
        single = kind is bytes or _input_kind(data, "data")
        if (
            mechanism is None
            or mechanism_param is None
            or (
                type(mechanism_param) is not bytes
                and (type(mechanism) is not Mechanism or mechanism in _IV_LENGTHS)
            )
        ):
            mechanism, mechanism_param, iv_length = _cipher_setup(
                self, mechanism, mechanism_param, "encrypt"
            )
        else:
            iv_length = None
        if not single:
            return self._encrypt_stream(
                _stream(data, chunk_size),
                mechanism,
                mechanism_param,
                buffer_size,
                iv_length,
            )
        if kind is not bytes:
            data = _as_bytes(data)  # type: ignore[arg-type]
        if iv_length:
            iv = self._draw_iv(iv_length)
            return iv + self._encrypt(data, mechanism, iv, buffer_size)  # type: ignore[attr-defined,no-any-return]
        return self._encrypt(data, mechanism, mechanism_param, buffer_size)  # type: ignore[attr-defined,no-any-return]

    def _draw_iv(self, length: int) -> bytes:
        iv = self.session.generate_random(length * 8)  # type: ignore[attr-defined]
        return iv if type(iv) is bytes else bytes(iv)

    def _encrypt_stream(
        self,
        chunks: Iterable[Any],
        mechanism: Any,
        mechanism_param: Any,
        buffer_size: int,
        iv_length: int | None,
    ) -> Iterator[bytes]:
        if iv_length:
            mechanism_param = self._draw_iv(iv_length)
            yield mechanism_param
        yield from self._encrypt_generator(  # type: ignore[attr-defined]
            _chunks(chunks), mechanism, mechanism_param, buffer_size
        )


class DecryptMixin:
    """Keys that may decrypt (``CKA_DECRYPT`` true)."""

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
        """Decrypt data.

        Bytes-like data gives the plaintext as bytes; any other iterable of
        chunks gives a generator of plaintext pieces. A binary file is read
        in chunks of ``chunk_size`` bytes, never by lines. For a mechanism that
        uses an IV, with ``mechanism_param`` None, the IV is taken from the
        front of the ciphertext, where :meth:`encrypt` put it (in the
        stream form it may be split across chunks).

        :param data: bytes-like, or an iterable of bytes-like chunks.
        :param mechanism: the mechanism; default from
          ``DEFAULT_ENCRYPT_MECHANISMS`` for the key type.
        :param mechanism_param: its parameter.
        :param pin: PIN for keys that require a login for each use.
        :param buffer_size: initial size of the output buffer.
        :param chunk_size: bytes read from a file at a time (1 MiB by default).
        :raises TypeError: for text or a non-iterable.
        :raises EncryptedDataLenRange: if the ciphertext is shorter than its IV.

        >>> key.decrypt(key.encrypt(b"data"))   # doctest: +SKIP
        b'data'
        """
        # The same shortcuts as in encrypt.
        kind = type(data)
        single = kind is bytes or _input_kind(data, "data")
        if (
            mechanism is None
            or mechanism_param is None
            or (
                type(mechanism_param) is not bytes
                and (type(mechanism) is not Mechanism or mechanism in _IV_LENGTHS)
            )
        ):
            mechanism, mechanism_param, iv_length = _cipher_setup(
                self, mechanism, mechanism_param, "decrypt"
            )
        else:
            iv_length = None
        if not single:
            return self._decrypt_stream(
                _stream(data, chunk_size),
                mechanism,
                mechanism_param,
                pin,
                buffer_size,
                iv_length,
            )
        if kind is not bytes:
            data = _as_bytes(data)  # type: ignore[arg-type]
        if iv_length:
            mechanism_param, data = _split_iv(data, iv_length)
        return self._decrypt(data, mechanism, mechanism_param, pin, buffer_size)  # type: ignore[attr-defined,no-any-return]

    def _decrypt_stream(
        self,
        chunks: Iterable[Any],
        mechanism: Any,
        mechanism_param: Any,
        pin: str | None,
        buffer_size: int,
        iv_length: int | None,
    ) -> Iterator[bytes]:
        stream = _chunks(chunks)
        if iv_length:
            mechanism_param, stream = _take_iv(stream, iv_length)
        yield from self._decrypt_generator(  # type: ignore[attr-defined]
            stream, mechanism, mechanism_param, pin, buffer_size
        )


class SignMixin:
    """Keys that may sign (``CKA_SIGN`` true)."""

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
        """Sign data; returns the signature.

        :param data: bytes-like, or an iterable of bytes-like chunks or a
          binary file read in chunks of ``chunk_size`` bytes (for
          mechanisms that hash, such as the default RSA-PSS with SHA-256).
        :param mechanism: the mechanism; default from
          ``DEFAULT_SIGN_MECHANISMS`` for the key type. Note that the EC
          default, ECDSA, signs the data as given: pass a digest.
        :param mechanism_param: its parameter; the hashing RSA-PSS
          mechanisms get parameters matching their hash when None.
        :param pin: PIN for keys that require a login for each use.
        :param buffer_size: initial size of the signature buffer.
        :param chunk_size: bytes read from a file at a time (1 MiB by default).
        :raises TypeError: for text or a non-iterable.

        >>> signature = private_key.sign(b"message")   # doctest: +SKIP
        """
        # Exact bytes are answered from their type, before the general
        # checks; so is a given mechanism with a given parameter, and a given
        # member of Mechanism that is not a hashing PSS one with none (nothing
        # to default or fill in).
        kind = type(data)
        single = kind is bytes or _input_kind(data, "data")
        if mechanism is None or (
            mechanism_param is None
            and (type(mechanism) is not Mechanism or mechanism in _PSS_PARAMS)
        ):
            mechanism, mechanism_param = _sign_setup(self, mechanism, mechanism_param)
        if single:
            return self._sign(  # type: ignore[attr-defined,no-any-return]
                data if kind is bytes else _as_bytes(data),  # type: ignore[arg-type]
                mechanism,
                mechanism_param,
                pin,
                buffer_size,  # type: ignore[arg-type]
            )
        return self._sign_generator(  # type: ignore[attr-defined,no-any-return]
            _plain_chunks(_stream(data, chunk_size)),
            mechanism,
            mechanism_param,
            pin,
            buffer_size,
        )


class VerifyMixin:
    """Keys that may verify signatures (``CKA_VERIFY`` true)."""

    def verify(
        self,
        data: BytesLike | Chunks,
        signature: BytesLike,
        *,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        chunk_size: int = DEFAULT_CHUNK_SIZE,
    ) -> bool:
        """Check a signature.

        :param data: bytes-like, or an iterable of bytes-like chunks, or a
          binary file read in chunks of ``chunk_size`` bytes.
        :param signature: the signature (bytes-like).
        :param mechanism: the mechanism; default from
          ``DEFAULT_SIGN_MECHANISMS`` for the key type.
        :param mechanism_param: its parameter (as for ``sign``).
        :param chunk_size: bytes read from a file at a time (1 MiB by default).
        :returns: True if the signature is valid; False if it is invalid or
          has the wrong length.
        :raises TypeError: for text or a non-iterable.
        :raises PKCS11Error: for every other failure (wrong mechanism, ...).

        >>> public_key.verify(b"message", signature)   # doctest: +SKIP
        True
        """
        # The same shortcuts as in sign, and for a signature of exact bytes.
        kind = type(data)
        single = kind is bytes or _input_kind(data, "data")
        if type(signature) is not bytes:
            if not isinstance(signature, _BYTES_LIKE):
                raise TypeError(f"`signature` must be bytes-like, got {type(signature).__name__}")
            signature = _as_bytes(signature)
        if mechanism is None or (
            mechanism_param is None
            and (type(mechanism) is not Mechanism or mechanism in _PSS_PARAMS)
        ):
            mechanism, mechanism_param = _sign_setup(self, mechanism, mechanism_param)
        try:
            if single:
                self._verify(  # type: ignore[attr-defined]
                    data if kind is bytes else _as_bytes(data),  # type: ignore[arg-type]
                    signature,
                    mechanism,
                    mechanism_param,  # type: ignore[arg-type]
                )
            else:
                self._verify_generator(  # type: ignore[attr-defined]
                    _plain_chunks(_stream(data, chunk_size)),
                    signature,
                    mechanism,
                    mechanism_param,
                )
        except (SignatureInvalid, SignatureLenRange):
            return False
        return True


class WrapMixin:
    """Keys that may wrap other keys (``CKA_WRAP`` true).

    The native class implements
    ``wrap_key(key, mechanism=None, mechanism_param=None) -> bytes``: the
    key ``key`` (a :class:`Key`), enciphered under this key, default
    mechanism from ``DEFAULT_WRAP_MECHANISMS`` (AES key wrap with padding
    for AES keys, OAEP for RSA keys).
    """

    if TYPE_CHECKING:

        def wrap_key(
            self, key: Key, mechanism: Mechanism | None = None, mechanism_param: Any = None
        ) -> bytes: ...


class UnwrapMixin:
    """Keys that may unwrap keys (``CKA_UNWRAP`` true).

    The native class implements ``unwrap_key(object_class, key_type,
    key_data, id=None, label=None, mechanism=None, mechanism_param=None,
    store=False, capabilities=None, template=None)``: imports the wrapped
    ``key_data`` as a new key of ``object_class`` and ``key_type`` and
    returns it.
    """

    if TYPE_CHECKING:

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
        ) -> AnyKey: ...


class DeriveMixin:
    """Keys that may derive keys (``CKA_DERIVE`` true).

    The native class implements ``derive_key(key_type, key_length, id=None,
    label=None, store=False, capabilities=None, mechanism=None,
    mechanism_param=None, template=None)``: a new secret key derived from
    this one (for ECDH the peer's public point goes in ``mechanism_param``
    as ``(KDF.NULL, None, peer_point)``).
    """

    if TYPE_CHECKING:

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
        ) -> AnySecretKey: ...


class EncapsulateMixin:
    """Public keys that may encapsulate (``CKA_ENCAPSULATE`` true; ML-KEM).

    The native class implements ``encapsulate_key(key_type,
    key_length=None, id=None, label=None, store=False, capabilities=None,
    mechanism=None, mechanism_param=None, template=None)``, returning
    ``(ciphertext, secret_key)``. ``key_type`` is the type of that secret
    key: a key-pair type (RSA, EC, ML_KEM, ...) raises ArgumentsBad. Needs a
    PKCS #11 3.2 provider.
    """

    if TYPE_CHECKING:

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
        ) -> tuple[bytes, AnySecretKey]: ...


class DecapsulateMixin:
    """Private keys that may decapsulate (``CKA_DECAPSULATE`` true; ML-KEM).

    The native class implements ``decapsulate_key(ciphertext, key_type,
    key_length=None, id=None, label=None, store=False, capabilities=None,
    mechanism=None, mechanism_param=None, template=None)``, returning the
    shared secret key. ``key_type`` is the type of that secret key: a
    key-pair type (RSA, EC, ML_KEM, ...) raises ArgumentsBad. Needs a
    PKCS #11 3.2 provider.
    """

    if TYPE_CHECKING:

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
        ) -> AnySecretKey: ...


# --- the static types of keys ---------------------------------------------

# Which uses a key allows is known only at run time (the class keyward makes
# for it has one mixin per allowed use). For type checkers, the keys keyward
# returns carry every method their class may have, so ``key.encrypt(...)``
# type-checks; at run time these names are the plain key classes.
if TYPE_CHECKING:

    class AnySecretKey(
        SecretKey,
        EncryptMixin,
        DecryptMixin,
        SignMixin,
        VerifyMixin,
        WrapMixin,
        UnwrapMixin,
        DeriveMixin,
    ):
        """A secret key, with the methods of every use a secret key may allow."""

    class AnyPublicKey(PublicKey, EncryptMixin, VerifyMixin, WrapMixin, EncapsulateMixin):
        """A public key, with the methods of every use a public key may allow."""

    class AnyPrivateKey(
        PrivateKey, DecryptMixin, SignMixin, UnwrapMixin, DeriveMixin, DecapsulateMixin
    ):
        """A private key, with the methods of every use a private key may allow."""

    class AnyKey(
        Key,
        EncryptMixin,
        DecryptMixin,
        SignMixin,
        VerifyMixin,
        WrapMixin,
        UnwrapMixin,
        DeriveMixin,
        EncapsulateMixin,
        DecapsulateMixin,
    ):
        """A key of any class, with the methods of every use a key may allow."""

else:
    #: For annotations: a secret key with its capability methods (at run
    #: time, :class:`SecretKey`).
    AnySecretKey = SecretKey
    #: For annotations: a public key with its capability methods (at run
    #: time, :class:`PublicKey`).
    AnyPublicKey = PublicKey
    #: For annotations: a private key with its capability methods (at run
    #: time, :class:`PrivateKey`).
    AnyPrivateKey = PrivateKey
    #: For annotations: a key with every capability method (at run time,
    #: :class:`Key`).
    AnyKey = Key
