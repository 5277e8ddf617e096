"""Conversion of attribute values between Python and the token's bytes.

A PKCS #11 attribute value is a byte string whose layout depends on the
attribute: a ``CK_BBOOL`` (one byte), a ``CK_ULONG`` (the platform's
``unsigned long``: 8 bytes on 64-bit Linux and macOS, 4 on Windows), text,
a ``CK_DATE``, a big-endian integer, an array of ``CK_ULONG``, or plain
bytes. :class:`AttributeMapper` knows the kind of every attribute of
:class:`~keyward.constants.Attribute` and converts both ways:

========================  ==============================  =====================
kind                      Python value                    on the token
========================  ==============================  =====================
boolean                   ``bool``                        ``CK_BBOOL``
number                    ``int``                         ``CK_ULONG``
enumerated                enum member (int for a vendor   ``CK_ULONG``
                          value)
text                      ``str``                         UTF-8
date                      ``datetime.date`` or None       ``YYYYMMDD``
big integer               ``bytes`` (packing also takes   big-endian bytes
                          a non-negative ``int``)
mechanism list            ``list`` of ``Mechanism``       ``CK_ULONG`` array
anything else             ``bytes``                       the same bytes
========================  ==============================  =====================

``Attribute.PARAMETER_SET`` unpacks to a plain int: its meaning depends on
the key type (ML-KEM, ML-DSA or SLH-DSA), and the parameter-set enums
compare equal to it (``key[Attribute.PARAMETER_SET] ==
MLDSAParameterSet.ML_DSA_65``).

Attributes that the mapper does not know (vendor attributes) pack by the
value's type: ``bool`` as ``CK_BBOOL``, ``int`` as ``CK_ULONG``, ``str`` as
UTF-8, bytes-like values as they are; they unpack to raw bytes.
:meth:`AttributeMapper.register_handler` teaches a mapper any attribute,
with the module-level handler pairs (:data:`BOOL`, :data:`ULONG`,
:data:`TEXT`, ...) or functions of your own.

Values that a provider encodes wrongly (a boolean or number of the wrong
width, a malformed date) unpack to their raw bytes instead of raising, so
that one odd attribute never makes a whole object unreadable.

>>> from keyward.constants import Attribute
>>> mapper = AttributeMapper()
>>> mapper.pack_attribute(Attribute.TOKEN, True)
b'\\x01'
>>> mapper.unpack_attributes(Attribute.LABEL, b"my key")
'my key'
"""

from __future__ import annotations

import datetime
import enum
import operator
import struct
import sys
from collections.abc import Callable, Iterable, Mapping
from typing import Any, cast

from .constants import (
    Attribute,
    CertificateCategory,
    CertificateType,
    HardwareFeatureType,
    JavaMIDPSecurityDomain,
    MechanismFlag,
    ObjectClass,
    ProfileId,
    ValidationAuthorityType,
    ValidationType,
)
from .defaults import DEFAULT
from .mechanisms import KeyType, Mechanism

__all__ = [
    "AttributeMapper",
    "Handler",
    "BOOL",
    "ULONG",
    "TEXT",
    "DATE",
    "BIGINTEGER",
    "BYTES",
    "MECHANISM_LIST",
    "ULONG_LIST",
    "enum_handler",
    "CK_ULONG_SIZE",
]

#: Size in bytes of a CK_ULONG on this platform (C ``unsigned long``).
CK_ULONG_SIZE = struct.calcsize("L")
_CK_ULONG_MAX = (1 << (8 * CK_ULONG_SIZE)) - 1

PackFunction = Callable[[Any], bytes]
UnpackFunction = Callable[[bytes], Any]
#: A (pack, unpack) pair: pack turns a Python value into bytes, unpack turns
#: the token's bytes into a Python value.
Handler = tuple[PackFunction, UnpackFunction]


class _WrongKind(TypeError):
    """Raised by the built-in packers; the mapper names the attribute."""

    def __init__(self, expected: str) -> None:
        super().__init__(expected)
        self.expected = expected


class _BadValue(ValueError):
    """Raised by the built-in packers; the mapper names the attribute."""


def _is_int(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


# --- booleans -----------------------------------------------------------


def _pack_bool(value: object) -> bytes:
    if not isinstance(value, bool):
        raise _WrongKind("a bool (True or False)")
    return b"\x01" if value else b"\x00"


def _unpack_bool(raw: bytes) -> bool | bytes:
    if not raw:
        return raw
    # CK_BBOOL is one byte; a provider that sends a wider value still means
    # "true" by any non-zero byte.
    return any(raw)


# --- CK_ULONG -----------------------------------------------------------


def _ulong_value(value: object) -> int:
    if not _is_int(value):
        raise _WrongKind("an int (CK_ULONG)")
    number = operator.index(value)  # type: ignore[arg-type]
    if not 0 <= number <= _CK_ULONG_MAX:
        raise _BadValue(f"value {number} is out of range for a CK_ULONG (0 to {_CK_ULONG_MAX})")
    return number


def _pack_ulong(value: object) -> bytes:
    return _ulong_value(value).to_bytes(CK_ULONG_SIZE, sys.byteorder)


def _unpack_ulong(raw: bytes) -> int | bytes:
    # Accept the usual integer widths, so that a provider built for another
    # CK_ULONG width still reads correctly.
    if len(raw) in (1, 2, 4, 8):
        return int.from_bytes(raw, sys.byteorder)
    return raw


def enum_handler(enum_class: type[enum.IntEnum]) -> Handler:
    """Handler pair for a ``CK_ULONG`` attribute holding a value of ``enum_class``.

    Packing accepts any int (the enum's members included); unpacking gives
    the member, or the plain int for a value the enum does not know.

    :param enum_class: an :class:`enum.IntEnum` subclass.
    :raises TypeError: if ``enum_class`` is not an IntEnum class.

    >>> from keyward.mechanisms import KeyType
    >>> pack, unpack = enum_handler(KeyType)
    >>> unpack(pack(KeyType.AES))
    <KeyType.AES: 31>
    """
    if not (isinstance(enum_class, type) and issubclass(enum_class, enum.IntEnum)):
        raise TypeError(f"`enum_class` must be an IntEnum class, got {enum_class!r}")

    def unpack(raw: bytes) -> Any:
        value = _unpack_ulong(raw)
        if isinstance(value, bytes):
            return value
        try:
            return enum_class(value)
        except ValueError:
            return value

    unpack.__name__ = f"unpack_{enum_class.__name__}"
    return _pack_ulong, unpack


# --- text ---------------------------------------------------------------


def _pack_text(value: object) -> bytes:
    if not isinstance(value, str):
        raise _WrongKind("text (str)")
    return value.encode("utf-8")


def _unpack_text(raw: bytes) -> str:
    return raw.decode("utf-8", errors="replace")


# --- CK_DATE ------------------------------------------------------------


def _pack_date(value: object) -> bytes:
    if value is None:
        return b""  # an empty date: "no date"
    if not isinstance(value, datetime.date):
        raise _WrongKind("a datetime.date or None")
    return f"{value.year:04d}{value.month:02d}{value.day:02d}".encode("ascii")


def _unpack_date(raw: bytes) -> datetime.date | None | bytes:
    if not raw.strip(b"\x00 0"):
        return None  # empty, or all zeros: no date set
    if len(raw) != 8 or not raw.isdigit():
        return raw
    try:
        return datetime.date(int(raw[:4]), int(raw[4:6]), int(raw[6:8]))
    except ValueError:
        return raw


# --- big integers and raw bytes -----------------------------------------

_BYTES_LIKE = (bytes, bytearray, memoryview)


def _pack_bytes(value: object) -> bytes:
    if not isinstance(value, _BYTES_LIKE):
        raise _WrongKind("bytes-like (bytes, bytearray or memoryview)")
    return bytes(value)


def _unpack_bytes(raw: bytes) -> bytes:
    return bytes(raw)


def _pack_biginteger(value: object) -> bytes:
    if _is_int(value):
        number = operator.index(value)  # type: ignore[arg-type]
        if number < 0:
            raise _BadValue(f"big integers must not be negative, got {number}")
        return number.to_bytes(max(1, (number.bit_length() + 7) // 8), "big")
    if isinstance(value, _BYTES_LIKE):
        return bytes(value)
    raise _WrongKind("big-endian bytes or a non-negative int")


# --- CK_ULONG arrays ----------------------------------------------------


def _pack_ulong_list(value: object) -> bytes:
    if isinstance(value, (str, *_BYTES_LIKE)) or not isinstance(value, Iterable):
        raise _WrongKind("an iterable of ints")
    try:
        return b"".join(_pack_ulong(item) for item in value)
    except _WrongKind:
        raise _WrongKind("an iterable of ints") from None


def _unpack_ulong_list(raw: bytes) -> list[int] | bytes:
    if len(raw) % CK_ULONG_SIZE:
        return raw
    return [
        int.from_bytes(raw[i : i + CK_ULONG_SIZE], sys.byteorder)
        for i in range(0, len(raw), CK_ULONG_SIZE)
    ]


def _unpack_mechanism_list(raw: bytes) -> list[Mechanism | int] | bytes:
    values = _unpack_ulong_list(raw)
    if isinstance(values, bytes):
        return values
    result: list[Mechanism | int] = []
    for value in values:
        try:
            result.append(Mechanism(value))
        except ValueError:
            result.append(value)
    return result


#: ``CK_BBOOL`` ↔ ``bool``.
BOOL: Handler = (_pack_bool, _unpack_bool)
#: ``CK_ULONG`` ↔ ``int``.
ULONG: Handler = (_pack_ulong, _unpack_ulong)
#: UTF-8 ↔ ``str``.
TEXT: Handler = (_pack_text, _unpack_text)
#: ``CK_DATE`` (``YYYYMMDD``) ↔ ``datetime.date``; empty ↔ None.
DATE: Handler = (_pack_date, _unpack_date)
#: Big-endian integer ↔ ``bytes`` (packing also accepts a non-negative int).
BIGINTEGER: Handler = (_pack_biginteger, _unpack_bytes)
#: Bytes as they are.
BYTES: Handler = (_pack_bytes, _unpack_bytes)
#: ``CK_MECHANISM_TYPE`` array ↔ list of :class:`~keyward.mechanisms.Mechanism`.
MECHANISM_LIST: Handler = (_pack_ulong_list, _unpack_mechanism_list)
#: ``CK_ULONG`` array ↔ list of ``int``.
ULONG_LIST: Handler = (_pack_ulong_list, _unpack_ulong_list)

_A = Attribute

_KINDS: dict[Handler, tuple[Attribute, ...]] = {
    BOOL: (
        _A.TOKEN,
        _A.PRIVATE,
        _A.MODIFIABLE,
        _A.COPYABLE,
        _A.DESTROYABLE,
        _A.TRUSTED,
        _A.SENSITIVE,
        _A.ENCRYPT,
        _A.DECRYPT,
        _A.WRAP,
        _A.UNWRAP,
        _A.SIGN,
        _A.SIGN_RECOVER,
        _A.VERIFY,
        _A.VERIFY_RECOVER,
        _A.DERIVE,
        _A.EXTRACTABLE,
        _A.LOCAL,
        _A.NEVER_EXTRACTABLE,
        _A.ALWAYS_SENSITIVE,
        _A.ALWAYS_AUTHENTICATE,
        _A.WRAP_WITH_TRUSTED,
        _A.SECONDARY_AUTH,
        _A.RESET_ON_INIT,
        _A.HAS_RESET,
        _A.COLOR,
        _A.OTP_USER_FRIENDLY_MODE,
        _A.X2RATCHET_BOBS1STMSG,
        _A.X2RATCHET_ISALICE,
        _A.ENCAPSULATE,
        _A.DECAPSULATE,
    ),
    ULONG: (
        _A.VALUE_LEN,
        _A.MODULUS_BITS,
        _A.PRIME_BITS,
        _A.SUBPRIME_BITS,
        _A.VALUE_BITS,
        _A.AUTH_PIN_FLAGS,
        _A.PIXEL_X,
        _A.PIXEL_Y,
        _A.RESOLUTION,
        _A.CHAR_ROWS,
        _A.CHAR_COLUMNS,
        _A.BITS_PER_PIXEL,
        _A.OTP_FORMAT,
        _A.OTP_LENGTH,
        _A.OTP_TIME_INTERVAL,
        _A.OTP_CHALLENGE_REQUIREMENT,
        _A.OTP_TIME_REQUIREMENT,
        _A.OTP_COUNTER_REQUIREMENT,
        _A.OTP_PIN_REQUIREMENT,
        _A.X2RATCHET_BAGSIZE,
        _A.X2RATCHET_NR,
        _A.X2RATCHET_NS,
        _A.X2RATCHET_PNS,
        _A.HSS_LEVELS,
        _A.HSS_LMS_TYPE,
        _A.HSS_LMOTS_TYPE,
        _A.HSS_KEYS_REMAINING,
        _A.PARAMETER_SET,
        _A.OBJECT_VALIDATION_FLAGS,
        _A.VALIDATION_FLAG,
        _A.VALIDATION_LEVEL,
    ),
    TEXT: (
        _A.LABEL,
        _A.APPLICATION,
        _A.URL,
        _A.UNIQUE_ID,
        _A.CHAR_SETS,
        _A.ENCODING_METHODS,
        _A.MIME_TYPES,
        _A.OTP_TIME,
        _A.OTP_USER_IDENTIFIER,
        _A.OTP_SERVICE_IDENTIFIER,
        _A.OTP_SERVICE_LOGO_TYPE,
        _A.VALIDATION_COUNTRY,
        _A.VALIDATION_MODULE_ID,
        _A.VALIDATION_CERTIFICATE_IDENTIFIER,
        _A.VALIDATION_CERTIFICATE_URI,
        _A.VALIDATION_VENDOR_URI,
        _A.VALIDATION_PROFILE,
    ),
    DATE: (_A.START_DATE, _A.END_DATE),
    BIGINTEGER: (
        _A.MODULUS,
        _A.PUBLIC_EXPONENT,
        _A.PRIVATE_EXPONENT,
        _A.PRIME_1,
        _A.PRIME_2,
        _A.EXPONENT_1,
        _A.EXPONENT_2,
        _A.COEFFICIENT,
        _A.PRIME,
        _A.SUBPRIME,
        _A.BASE,
    ),
    MECHANISM_LIST: (_A.ALLOWED_MECHANISMS,),
    ULONG_LIST: (_A.HSS_LMS_TYPES, _A.HSS_LMOTS_TYPES),
}

_ENUM_ATTRIBUTES: dict[Attribute, type[enum.IntEnum]] = {
    _A.CLASS: ObjectClass,
    _A.KEY_TYPE: KeyType,
    _A.CERTIFICATE_TYPE: CertificateType,
    _A.CERTIFICATE_CATEGORY: CertificateCategory,
    _A.JAVA_MIDP_SECURITY_DOMAIN: JavaMIDPSecurityDomain,
    _A.KEY_GEN_MECHANISM: Mechanism,
    _A.MECHANISM_TYPE: Mechanism,
    _A.NAME_HASH_ALGORITHM: Mechanism,
    _A.HW_FEATURE_TYPE: HardwareFeatureType,
    _A.PROFILE_ID: ProfileId,
    _A.VALIDATION_TYPE: ValidationType,
    _A.VALIDATION_AUTHORITY_TYPE: ValidationAuthorityType,
}


def _default_handlers() -> dict[int, Handler]:
    handlers: dict[int, Handler] = {int(attr): BYTES for attr in Attribute}
    for handler, attributes in _KINDS.items():
        for attr in attributes:
            handlers[int(attr)] = handler
    for attr, enum_class in _ENUM_ATTRIBUTES.items():
        handlers[int(attr)] = enum_handler(enum_class)
    return handlers


_DEFAULT_HANDLERS = _default_handlers()


def _pack_unknown(value: object) -> bytes:
    """Packing for an attribute the mapper has no handler for."""
    if isinstance(value, bool):
        return _pack_bool(value)
    if isinstance(value, int):
        return _pack_ulong(value)
    if isinstance(value, str):
        return _pack_text(value)
    if isinstance(value, _BYTES_LIKE):
        return bytes(value)
    raise _WrongKind("bytes-like, bool, int or str (no handler is registered)")


def _attribute_name(key: int) -> str:
    try:
        return str(Attribute(key))
    except ValueError:
        return f"attribute {key:#x}"


def _attribute_key(key: object) -> int:
    if type(key) is int:  # as read from the token
        return key
    if isinstance(key, bool) or not isinstance(key, int):
        raise TypeError(
            f"attribute keys must be Attribute members or ints, got {type(key).__name__}"
        )
    return operator.index(key)


# Capability flags and the attribute each sets, per object class. The
# 2.40 attributes are always written (true or false); the 3.2 ones only
# when asked for, since older providers reject attributes they do not know.
_F = MechanismFlag
_SECRET_CAPABILITIES = (
    (_F.ENCRYPT, _A.ENCRYPT),
    (_F.DECRYPT, _A.DECRYPT),
    (_F.SIGN, _A.SIGN),
    (_F.VERIFY, _A.VERIFY),
    (_F.WRAP, _A.WRAP),
    (_F.UNWRAP, _A.UNWRAP),
    (_F.DERIVE, _A.DERIVE),
)
_PUBLIC_CAPABILITIES = (
    (_F.ENCRYPT, _A.ENCRYPT),
    (_F.VERIFY, _A.VERIFY),
    (_F.VERIFY_RECOVER, _A.VERIFY_RECOVER),
    (_F.WRAP, _A.WRAP),
    (_F.DERIVE, _A.DERIVE),
)
_PRIVATE_CAPABILITIES = (
    (_F.DECRYPT, _A.DECRYPT),
    (_F.SIGN, _A.SIGN),
    (_F.SIGN_RECOVER, _A.SIGN_RECOVER),
    (_F.UNWRAP, _A.UNWRAP),
    (_F.DERIVE, _A.DERIVE),
)
_PUBLIC_OPTIONAL = ((_F.ENCAPSULATE, _A.ENCAPSULATE),)
_PRIVATE_OPTIONAL = ((_F.DECAPSULATE, _A.DECAPSULATE),)

# Per key class: the attributes every new key of the class gets, the capability attributes
# always written (True or False), and those written only when the capabilities ask for them.
_KEY_TEMPLATES: dict[ObjectClass, tuple[dict[Any, Any], tuple[Any, ...], tuple[Any, ...]]] = {
    ObjectClass.SECRET_KEY: ({_A.PRIVATE: True, _A.SENSITIVE: True}, _SECRET_CAPABILITIES, ()),
    ObjectClass.PUBLIC_KEY: ({_A.PRIVATE: False}, _PUBLIC_CAPABILITIES, _PUBLIC_OPTIONAL),
    ObjectClass.PRIVATE_KEY: (
        {_A.PRIVATE: True, _A.SENSITIVE: True},
        _PRIVATE_CAPABILITIES,
        _PRIVATE_OPTIONAL,
    ),
}


def _capabilities(value: object) -> MechanismFlag:
    if not _is_int(value):
        raise TypeError(
            "`capabilities` must be a MechanismFlag combination such as "
            "MechanismFlag.ENCRYPT | MechanismFlag.DECRYPT, "
            f"got {type(value).__name__}"
        )
    return MechanismFlag(cast(int, value))


class AttributeMapper:
    """Packs attribute values for the token and unpacks what it returns.

    One mapper belongs to each session; give ``Token.open`` your own
    (``attribute_mapper=...``) to add vendor attributes or change how a
    value is read. Handlers registered on one mapper do not affect others.

    It also builds the default templates of new keys: each template
    states the key's capabilities explicitly (true for those asked for,
    false for the rest), because providers differ in their defaults.

    >>> from keyward.constants import Attribute, MechanismFlag
    >>> mapper = AttributeMapper()
    >>> template = mapper.secret_key_template(
    ...     capabilities=MechanismFlag.ENCRYPT | MechanismFlag.DECRYPT, label="k")
    >>> template[Attribute.ENCRYPT], template[Attribute.SIGN]
    (True, False)
    """

    def __init__(self) -> None:
        # Every mapper starts on the shared default table; its own copy is made when a
        # handler is set (copy-on-write), so opening a session copies nothing.
        # Cache (bench: open_close): nothing writes to the shared table itself.
        self._table: dict[int, Handler] = _DEFAULT_HANDLERS

    @property
    def _handlers(self) -> dict[int, Handler]:
        """This mapper's own table of handlers, copied from the defaults on first use."""
        if self._table is _DEFAULT_HANDLERS:
            self._table = dict(_DEFAULT_HANDLERS)
        return self._table

    @_handlers.setter
    def _handlers(self, table: dict[int, Handler]) -> None:
        self._table = table

    def register_handler(self, attribute: int, pack: PackFunction, unpack: UnpackFunction) -> None:
        """Set how this mapper converts values of ``attribute``.

        :param attribute: the attribute type, an :class:`Attribute` member or
          an int (vendor attributes are ``Attribute.VENDOR_DEFINED`` and up).
        :param pack: called with the Python value; returns bytes.
        :param unpack: called with the token's bytes; returns the Python value.
        :raises TypeError: if ``attribute`` is not an int or a function is
          not callable.

        >>> from keyward.attributes import BOOL
        >>> mapper = AttributeMapper()
        >>> mapper.register_handler(0x80000001, *BOOL)
        >>> mapper.unpack_attributes(0x80000001, b"\\x01")
        True
        """
        key = _attribute_key(attribute)
        if not callable(pack) or not callable(unpack):
            raise TypeError("`pack` and `unpack` must be callables")
        self._handlers[key] = (pack, unpack)

    def pack_attribute(self, key: int, value: Any) -> bytes:
        """Convert ``value`` to the bytes the token expects for ``key``.

        :param key: the attribute type (an :class:`Attribute` member or int).
        :param value: the Python value.
        :returns: the packed value, always of type ``bytes``.
        :raises TypeError: if ``key`` is not an int, or ``value`` is not of
          the kind the attribute holds (the message names both).
        :raises ValueError: if a number is out of range.
        """
        attr = _attribute_key(key)
        if value is DEFAULT:
            raise TypeError(
                f"{_attribute_name(attr)} is DEFAULT: DEFAULT removes an attribute "
                "from the templates keyward merges with its defaults (key "
                "generation, unwrapping, derivation); elsewhere leave the "
                "attribute out"
            )
        handler = self._table.get(attr)
        pack = handler[0] if handler is not None else _pack_unknown
        try:
            packed = pack(value)
        except _WrongKind as exc:
            raise TypeError(
                f"{_attribute_name(attr)} expects {exc.expected}, got {type(value).__name__}"
            ) from None
        except _BadValue as exc:
            raise ValueError(f"{_attribute_name(attr)}: {exc}") from None
        if type(packed) is not bytes:
            if not isinstance(packed, _BYTES_LIKE):
                raise TypeError(
                    f"the pack handler of {_attribute_name(attr)} returned "
                    f"{type(packed).__name__}, expected bytes"
                )
            packed = bytes(packed)
        return packed

    def unpack_attributes(self, key: int, value: bytes) -> Any:
        """Convert the token's bytes for attribute ``key`` to a Python value.

        :param key: the attribute type as an int.
        :param value: the raw value read from the token.
        :returns: the Python value (see the module documentation); raw bytes
          for attributes without a handler.
        """
        handler = self._table.get(_attribute_key(key))
        if handler is None:
            return bytes(value)
        return handler[1](bytes(value))

    # --- templates -------------------------------------------------------

    @staticmethod
    def _base(object_class: ObjectClass, id_: Any, label: Any, store: Any) -> dict[Any, Any]:
        template: dict[Any, Any] = {
            Attribute.CLASS: object_class,
            Attribute.TOKEN: bool(store),
        }
        if label is not None:
            template[Attribute.LABEL] = label
        if id_ is not None:
            template[Attribute.ID] = id_
        return template

    @staticmethod
    def _apply(
        template: dict[Any, Any],
        capabilities: MechanismFlag,
        always: tuple[tuple[MechanismFlag, Attribute], ...],
        optional: tuple[tuple[MechanismFlag, Attribute], ...] = (),
    ) -> dict[Any, Any]:
        for flag, attr in always:
            template[attr] = bool(capabilities & flag)
        for flag, attr in optional:
            if capabilities & flag:
                template[attr] = True
        return template

    def _key_template(
        self,
        object_class: ObjectClass,
        capabilities: int,
        id_: bytes | None,
        label: str | None,
        store: bool,
    ) -> dict[Any, Any]:
        caps = _capabilities(capabilities)
        fixed, always, optional = _KEY_TEMPLATES[object_class]
        template = self._base(object_class, id_, label, store)
        template.update(fixed)
        return self._apply(template, caps, always, optional)

    def secret_key_template(
        self,
        *,
        capabilities: int,
        id_: bytes | None = None,
        label: str | None = None,
        store: bool = False,
    ) -> dict[Any, Any]:
        """Default template of a new secret key.

        The key is private (readable only after login) and sensitive (its
        value never leaves the token in clear).

        :param capabilities: :class:`MechanismFlag` combination of what the
          key may do.
        :param id_: value of ``CKA_ID``, or None.
        :param label: value of ``CKA_LABEL``, or None.
        :param store: True for a token object, False for a session object.
        :returns: a new dict.
        :raises TypeError: if ``capabilities`` is not an int.
        """
        return self._key_template(ObjectClass.SECRET_KEY, capabilities, id_, label, store)

    def public_key_template(
        self,
        *,
        capabilities: int,
        id_: bytes | None = None,
        label: str | None = None,
        store: bool = False,
    ) -> dict[Any, Any]:
        """Default template of a new public key (readable without login).

        Parameters and result as for :meth:`secret_key_template`;
        ``ENCAPSULATE`` is set only when ``capabilities`` asks for it.
        """
        return self._key_template(ObjectClass.PUBLIC_KEY, capabilities, id_, label, store)

    def private_key_template(
        self,
        *,
        capabilities: int,
        id_: bytes | None = None,
        label: str | None = None,
        store: bool = False,
    ) -> dict[Any, Any]:
        """Default template of a new private key: private and sensitive.

        Parameters and result as for :meth:`secret_key_template`;
        ``DECAPSULATE`` is set only when ``capabilities`` asks for it.
        """
        return self._key_template(ObjectClass.PRIVATE_KEY, capabilities, id_, label, store)

    def generic_key_template(
        self,
        base_template: Mapping[Any, Any],
        *,
        capabilities: int,
        id_: bytes | None = None,
        label: str | None = None,
        store: bool = False,
    ) -> dict[Any, Any]:
        """Default template of a key whose class comes from ``base_template``.

        Used for unwrapped keys: ``base_template`` holds at least
        ``Attribute.CLASS`` (and usually ``Attribute.KEY_TYPE``). The
        template of that class is added under the entries of
        ``base_template``, which win on a conflict. For a class other than
        the three key classes only ``TOKEN``, ``LABEL`` and ``ID`` are added.

        :param base_template: mapping of attributes to values.
        :returns: a new dict.
        :raises TypeError: if ``capabilities`` is not an int.
        """
        caps = _capabilities(capabilities)
        base = dict(base_template)
        builders = {
            ObjectClass.SECRET_KEY: self.secret_key_template,
            ObjectClass.PUBLIC_KEY: self.public_key_template,
            ObjectClass.PRIVATE_KEY: self.private_key_template,
        }
        builder = builders.get(base.get(Attribute.CLASS))  # type: ignore[arg-type]
        if builder is not None:
            defaults = builder(capabilities=caps, id_=id_, label=label, store=store)
        else:
            defaults = self._base(ObjectClass.DATA, id_, label, store)
            del defaults[Attribute.CLASS]
        for attr, value in defaults.items():
            if attr not in base:
                base[attr] = value
        return base
