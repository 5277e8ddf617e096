"""PKCS #11 URIs (RFC 7512): parse, format and match them, and open by URI.

A PKCS #11 URI names a provider library, a slot, a token or an object the
way the rest of the PKCS #11 world does (OpenSSL's providers, GnuTLS's
``p11tool``, p11-kit):

>>> uri = PKCS11URI.parse("pkcs11:token=ca;object=signing-key;type=private")
>>> uri.token, uri.object, uri.type
('ca', 'signing-key', <ObjectClass.PRIVATE_KEY: 3>)
>>> str(PKCS11URI(token="My token", id=b"\\x01\\xff"))
'pkcs11:token=My%20token;id=%01%FF'

Every slot, token, ``lib`` and object has its URI as ``.uri``.
:func:`open_session` opens a session on the one token a URI names, and
:func:`find_objects` / :func:`find_object` find the objects it names in a
session:

>>> with open_session("pkcs11:token=ca?module-name=softhsm2",
...                   pin="1234") as session:                  # doctest: +SKIP
...     key = find_object(session, "pkcs11:object=signing-key;type=private")

Values are compared exactly, as p11-kit compares them; an attribute left out
of a URI matches anything, one given with an empty value matches only an
empty field, and a URI with a path attribute keyward does not know (a vendor
attribute) matches nothing.
"""

from __future__ import annotations

import builtins  # the URI attributes `type`, `id` and `object` shadow the builtins below
import os
import re
import urllib.parse
from collections.abc import Iterator, Mapping
from typing import TYPE_CHECKING, Any

from .constants import Attribute, ObjectClass
from .exceptions import (
    MultipleObjectsReturned,
    MultipleTokensReturned,
    NoSuchKey,
    NoSuchToken,
)

if TYPE_CHECKING:
    from . import _keyward
    from .modules import RegisteredModule

__all__ = [
    "PKCS11URI",
    "URIError",
    "find_object",
    "find_objects",
    "open_session",
]


class URIError(ValueError):
    """A malformed PKCS #11 URI: the message says what is wrong and where."""


# Path attributes in the order p11-kit writes them, which is also the order
# keyward writes them in.
_PATH_ORDER = (
    "library-description",
    "library-manufacturer",
    "library-version",
    "slot-description",
    "slot-manufacturer",
    "slot-id",
    "model",
    "manufacturer",
    "serial",
    "token",
    "id",
    "object",
    "type",
)
_QUERY_ORDER = ("pin-source", "pin-value", "module-name", "module-path")

_TYPES: dict[str, ObjectClass] = {
    "public": ObjectClass.PUBLIC_KEY,
    "private": ObjectClass.PRIVATE_KEY,
    "cert": ObjectClass.CERTIFICATE,
    "secret-key": ObjectClass.SECRET_KEY,
    "data": ObjectClass.DATA,
}
_TYPE_NAMES = {object_class: name for name, object_class in _TYPES.items()}

_VENDOR_NAME = re.compile(r"[A-Za-z0-9_-]+")
_VERSION = re.compile(r"([0-9]+)(?:\.([0-9]+))?")
_DIGITS = re.compile(r"[0-9]+")
_WHITESPACE = re.compile(r"[ \t\n\r\v\f]+")

# Characters written as they are; everything else is percent-encoded. Path values keep only
# letters, digits and "-._", as p11-kit (and so p11tool) writes them, so that one URI has one
# text whichever tool printed it. The RFC allows more (":@,=~" and others); parsing accepts
# both spellings. Query values also keep ":@,=~/" (a module-path stays readable).
_PATH_SAFE = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._")
_QUERY_SAFE = _PATH_SAFE | frozenset(b"~:@,=/")


def _encode(value: bytes, safe: frozenset[int]) -> str:
    return "".join(chr(byte) if byte in safe else f"%{byte:02X}" for byte in value)


# Shown in a message instead of any piece of a URI that holds a PIN: with a wrong separator,
# any piece of it may be part of the PIN.
_CONCEALED = "(not shown: the URI holds a pin-value)"


def _may_hold_pin(text: str) -> bool:
    """Whether URI text names a pin-value anywhere, in any case or percent-encoded."""
    return "pin-value" in text.lower() or "pin-value" in urllib.parse.unquote(text).lower()


def _shown(piece: str, conceal: bool) -> str:
    """A piece of URI text for an error message."""
    return _CONCEALED if conceal else repr(piece)


def _shown_name(name: str, conceal: bool, quote: bool = True) -> str:
    """An attribute name for an error message: a standard one as it is (in quotes with
    ``quote``), any other (which may be a piece of a PIN split at an unencoded '&' or ';') as
    a piece of the text."""
    if name in _PATH_ORDER or name in _QUERY_ORDER:
        return repr(name) if quote else name
    return _shown(name, conceal)


def _is_surrogate(char: str) -> bool:
    return "\ud800" <= char <= "\udfff"


def _decode(text: str, name: str, conceal: bool = False) -> bytes:
    """Percent-decode the value of attribute ``name``; hex digits in either case. Errors
    never show a PIN."""
    out = bytearray()
    index = 0
    shown_name = _shown_name(name, conceal, quote=False)
    while index < len(text):
        char = text[index]
        if char == "%":
            pair = text[index + 1 : index + 3]
            if len(pair) != 2 or not all(c in "0123456789abcdefABCDEF" for c in pair):
                hidden = conceal or name == "pin-value"
                shown = "" if hidden else f" {text[index : index + 3]!r}"
                raise URIError(
                    f"bad percent-encoding{shown} in the value of {shown_name}: "
                    "'%' must be followed by two hex digits (write '%25' for '%' itself)"
                )
            out.append(int(pair, 16))
            index += 3
        elif _is_surrogate(char):
            raise URIError(
                f"the value of {shown_name} holds a lone surrogate code point, which UTF-8 "
                "cannot encode (text decoded with errors='surrogateescape'?): write the "
                "original bytes percent-encoded, %XX"
            )
        else:
            out += char.encode("utf-8")
            index += 1
    return bytes(out)


def _text(raw: bytes, name: str, conceal: bool = False) -> str:
    # Decoded outside an `except` block: the decoding error holds the raw value (maybe a PIN)
    # and must not become the context of the URIError.
    text = raw.decode("utf-8", errors="replace")
    if text.encode("utf-8") == raw:
        return text
    raise URIError(
        f"the value of {_shown_name(name, conceal)} is not UTF-8 text: percent-encode the UTF-8 "
        "bytes of the text"
    )


def _version(value: str, conceal: bool = False) -> tuple[int, int]:
    match = _VERSION.fullmatch(value)
    if match is None:
        raise URIError(
            f"bad library-version {_shown(value, conceal)}: write MAJOR or MAJOR.MINOR in "
            "decimal, for example 2.40 or 3"
        )
    major, minor = int(match.group(1)), int(match.group(2) or 0)
    if major > 255 or minor > 255:
        raise URIError(
            f"bad library-version {_shown(value, conceal)}: each number must be 0 to 255"
        )
    return (major, minor)


def _slot_id(value: str, conceal: bool = False) -> int:
    if not _DIGITS.fullmatch(value):
        raise URIError(f"bad slot-id {_shown(value, conceal)}: write the slot's number in decimal")
    return int(value)


def _object_class(value: str, conceal: bool = False) -> ObjectClass:
    object_class = _TYPES.get(value)
    if object_class is None:
        raise URIError(f"unknown type value {_shown(value, conceal)}: one of {', '.join(_TYPES)}")
    return object_class


class PKCS11URI:
    """A PKCS #11 URI (RFC 7512).

    Make one with :meth:`parse` or from keywords (attribute names with
    ``_`` for ``-``); ``str()`` gives the URI text. Two URIs are equal when
    they hold the same attributes with the same values, whatever their order
    and encoding.

    :param token: token label.
    :param manufacturer: token manufacturer.
    :param serial: token serial number.
    :param model: token model.
    :param library_manufacturer: provider library manufacturer.
    :param library_description: provider library description.
    :param library_version: provider library version, ``(major, minor)``.
    :param slot_description: slot description.
    :param slot_manufacturer: slot manufacturer.
    :param slot_id: slot number.
    :param object: object label.
    :param id: object ID (bytes).
    :param type: :class:`ObjectClass` of the object (public, private and
      secret keys, certificates, data).
    :param pin_source: where the PIN is (a file path or ``file:`` URI).
    :param pin_value: the PIN itself.
    :param module_name: provider module name (``softhsm2``).
    :param module_path: absolute path of the provider library.
    :param vendor: vendor path attributes, name to text.
    :param vendor_query: vendor query attributes, name to text.
    :raises URIError: for a value the URI cannot hold.

    >>> PKCS11URI.parse("pkcs11:object=k;type=private") == PKCS11URI(
    ...     type=ObjectClass.PRIVATE_KEY, object="k")
    True
    """

    __slots__ = ("_path", "_query")

    def __init__(
        self,
        *,
        token: str | None = None,
        manufacturer: str | None = None,
        serial: str | None = None,
        model: str | None = None,
        library_manufacturer: str | None = None,
        library_description: str | None = None,
        library_version: tuple[int, int] | None = None,
        slot_description: str | None = None,
        slot_manufacturer: str | None = None,
        slot_id: int | None = None,
        object: str | None = None,
        id: bytes | None = None,
        type: ObjectClass | None = None,
        pin_source: str | None = None,
        pin_value: str | None = None,
        module_name: str | None = None,
        module_path: str | None = None,
        vendor: Mapping[str, str] | None = None,
        vendor_query: Mapping[str, str] | None = None,
    ) -> None:
        path: dict[str, Any] = {}
        for name, value in (
            ("token", token),
            ("manufacturer", manufacturer),
            ("serial", serial),
            ("model", model),
            ("library-manufacturer", library_manufacturer),
            ("library-description", library_description),
            ("slot-description", slot_description),
            ("slot-manufacturer", slot_manufacturer),
            ("object", object),
        ):
            if value is not None:
                path[name] = _checked_str(value, name)
        if library_version is not None:
            major, minor = library_version
            path["library-version"] = _version(f"{int(major)}.{int(minor)}")
        if slot_id is not None:
            if isinstance(slot_id, bool) or not isinstance(slot_id, int) or slot_id < 0:
                raise URIError(f"slot_id must be a non-negative int, got {slot_id!r}")
            path["slot-id"] = slot_id
        if id is not None:
            if not isinstance(id, (bytes, bytearray, memoryview)):
                raise URIError(f"id must be bytes, got {builtins.type(id).__name__}")
            path["id"] = bytes(id)
        if type is not None:
            if type not in _TYPE_NAMES:
                raise URIError(
                    f"type must be one of the object classes a URI names "
                    f"({', '.join(str(c) for c in _TYPE_NAMES)}), got {type!r}"
                )
            path["type"] = ObjectClass(type)
        query: dict[str, Any] = {}
        for name, value in (
            ("pin-source", pin_source),
            ("pin-value", pin_value),
            ("module-name", module_name),
            ("module-path", module_path),
        ):
            if value is not None:
                query[name] = _checked_str(value, name)
        for names, extra in ((path, vendor), (query, vendor_query)):
            for name, value in (extra or {}).items():
                if name in _PATH_ORDER or name in _QUERY_ORDER or not _VENDOR_NAME.fullmatch(name):
                    raise URIError(
                        f"{name!r} is not a vendor attribute name: use letters, digits, "
                        "'-' and '_', and the keywords for standard attributes"
                    )
                names[name] = _checked_str(value, name)
        _check_query(query)
        self._path = path
        self._query = query

    # --- parsing and formatting ------------------------------------------------------------

    @classmethod
    def parse(cls, text: str) -> PKCS11URI:
        """Parse URI text.

        Whitespace is dropped (URIs are often shown wrapped over lines), the
        scheme may be in any case, hex digits of ``%XX`` too.

        :param text: the URI, ``pkcs11:...``.
        :raises URIError: if it is not a PKCS #11 URI, repeats an attribute,
          has bad percent-encoding, an unknown ``type`` value, a bad
          ``library-version`` or ``slot-id``, both ``pin-value`` and
          ``pin-source``, or a relative ``module-path``.
        :raises TypeError: if ``text`` is not a str.
        """
        if isinstance(text, PKCS11URI):
            return text
        if not isinstance(text, str):
            raise TypeError(f"a PKCS #11 URI must be a str, got {builtins.type(text).__name__}")
        compact = _WHITESPACE.sub("", text)
        if compact[:7].lower() != "pkcs11:":
            raise URIError(
                f"not a PKCS #11 URI (it must start with 'pkcs11:'): {_shown_text(text)}"
            )
        # With a PIN in the text, messages show no piece of it.
        conceal = _may_hold_pin(compact)
        body = compact[7:]
        if "#" in body:
            raise URIError("'#' must be percent-encoded as '%23' in a PKCS #11 URI")
        path_text, _, query_text = body.partition("?")
        self = cls.__new__(cls)
        self._path = {}
        self._query = {}
        for part, items, store, known in (
            ("path", path_text.split(";"), self._path, _PATH_ORDER),
            ("query", query_text.split("&"), self._query, _QUERY_ORDER),
        ):
            for item in items:
                if not item:
                    continue
                name, equals, raw = item.partition("=")
                _check_pin_placement(part, name, raw)
                # A PIN with an unencoded '&' splits into pieces that would show as names.
                hidden = conceal and name not in known
                shown = repr(name)
                if hidden:
                    shown = (
                        "after pin-value (write '&' in a value as '%26')"
                        if part == "query"
                        else _CONCEALED
                    )
                if not equals:
                    raise URIError(
                        f"{part} attribute {shown} has no value: "
                        f"write {'name' if hidden else name}=..."
                    )
                if name not in known:
                    other = _QUERY_ORDER if part == "path" else _PATH_ORDER
                    if name.lower() in other:
                        # module-name in the path, token in the query, say.
                        kind, where = ("query", "after") if part == "path" else ("path", "before")
                        example = (
                            f"pkcs11:?{name.lower()}=..."
                            if kind == "query"
                            else f"pkcs11:{name.lower()}=..."
                        )
                        raise URIError(
                            f"{name!r} is not a {part} attribute: it is a {kind} attribute, "
                            f"write it {where} '?', as '{example}'"
                        )
                    if name.lower() in _PATH_ORDER or name.lower() in _QUERY_ORDER:
                        raise URIError(
                            f"attribute names are lower-case: write {name.lower()!r}, not {name!r}"
                        )
                    if not _VENDOR_NAME.fullmatch(name):
                        raise URIError(
                            f"bad {part} attribute name {shown}: use letters, digits, '-', '_'"
                        )
                if name in store:
                    raise URIError(f"{part} attribute {_shown_name(name, conceal)} is repeated")
                value = _decode(raw, name, conceal)
                store[name] = _from_raw(name, value, conceal)
        _check_query(self._query, conceal)
        return self

    def __str__(self) -> str:
        parts = [_format_value(name, self._path[name], _PATH_SAFE) for name in self._path_names()]
        text = "pkcs11:" + ";".join(parts)
        query = [
            _format_value(name, self._query[name], _QUERY_SAFE) for name in self._query_names()
        ]
        if query:
            text += "?" + "&".join(query)
        return text

    def __repr__(self) -> str:
        # Reprs end up in logs and tracebacks: the PIN stays out of them.
        if "pin-value" in self._query:
            hidden = "pin-value and vendor query attributes" if self.vendor_query else "pin-value"
            return f"PKCS11URI({str(self.without_secrets)!r}, {hidden} hidden)"
        return f"PKCS11URI({str(self)!r})"

    def _path_names(self) -> list[str]:
        return [n for n in _PATH_ORDER if n in self._path] + sorted(
            n for n in self._path if n not in _PATH_ORDER
        )

    def _query_names(self) -> list[str]:
        return [n for n in _QUERY_ORDER if n in self._query] + sorted(
            n for n in self._query if n not in _QUERY_ORDER
        )

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, PKCS11URI):
            return NotImplemented
        return self._path == other._path and self._query == other._query

    def __hash__(self) -> int:
        return hash((frozenset(self._path.items()), frozenset(self._query.items())))

    # --- attributes -------------------------------------------------------------------------

    @property
    def path(self) -> dict[str, Any]:
        """The path attributes, name to value (a copy)."""
        return dict(self._path)

    @property
    def query(self) -> dict[str, Any]:
        """The query attributes, name to value (a copy)."""
        return dict(self._query)

    @property
    def vendor(self) -> dict[str, str]:
        """The vendor path attributes."""
        return {n: v for n, v in self._path.items() if n not in _PATH_ORDER}

    @property
    def vendor_query(self) -> dict[str, str]:
        """The vendor query attributes."""
        return {n: v for n, v in self._query.items() if n not in _QUERY_ORDER}

    token = property(lambda self: self._path.get("token"), doc="Token label, or None.")
    manufacturer = property(lambda self: self._path.get("manufacturer"), doc="Token manufacturer.")
    serial = property(lambda self: self._path.get("serial"), doc="Token serial number.")
    model = property(lambda self: self._path.get("model"), doc="Token model.")
    library_manufacturer = property(
        lambda self: self._path.get("library-manufacturer"), doc="Library manufacturer."
    )
    library_description = property(
        lambda self: self._path.get("library-description"), doc="Library description."
    )
    library_version = property(
        lambda self: self._path.get("library-version"), doc="Library version (major, minor)."
    )
    slot_description = property(
        lambda self: self._path.get("slot-description"), doc="Slot description."
    )
    slot_manufacturer = property(
        lambda self: self._path.get("slot-manufacturer"), doc="Slot manufacturer."
    )
    slot_id = property(lambda self: self._path.get("slot-id"), doc="Slot number.")
    object = property(lambda self: self._path.get("object"), doc="Object label.")
    id = property(lambda self: self._path.get("id"), doc="Object ID (bytes).")
    type = property(lambda self: self._path.get("type"), doc=":class:`ObjectClass` named.")
    pin_source = property(lambda self: self._query.get("pin-source"), doc="Where the PIN is.")
    pin_value = property(lambda self: self._query.get("pin-value"), doc="The PIN itself.")
    module_name = property(lambda self: self._query.get("module-name"), doc="Module name.")
    module_path = property(lambda self: self._query.get("module-path"), doc="Module path.")

    def replace(self, **changes: Any) -> PKCS11URI:
        """A copy with some attributes changed (keywords as for the
        constructor; None removes an attribute).

        >>> str(PKCS11URI(token="t", object="k").replace(object=None))
        'pkcs11:token=t'
        """
        keywords: dict[str, Any] = {
            name.replace("-", "_"): value
            for name, value in {**self._path, **self._query}.items()
            if name in _PATH_ORDER or name in _QUERY_ORDER
        }
        keywords["vendor"] = self.vendor
        keywords["vendor_query"] = self.vendor_query
        keywords.update(changes)
        return PKCS11URI(**keywords)

    @property
    def without_secrets(self) -> PKCS11URI:
        """The same URI without ``pin-value``, for messages and logs. The vendor query
        attributes go with it: a PIN with an unencoded ``&`` (``pin-value=12&34=56``) reads as
        one."""
        if "pin-value" not in self._query:
            return self
        return self.replace(pin_value=None, vendor_query=None)

    # --- matching ---------------------------------------------------------------------------

    def matches(self, thing: Any) -> bool:
        """Whether ``thing`` (a ``lib``, :class:`Slot`, :class:`Token` or
        object) has every attribute of this URI that applies to it.

        Only the attributes of ``thing``'s own kind are compared: a token is
        matched on token, manufacturer, serial and model; an object also on
        its token. A URI with a vendor path attribute matches nothing.
        """
        if self.vendor:
            return False
        from . import types

        if isinstance(thing, types.Object):
            return self._matches_object(thing)
        if isinstance(thing, types.Token):
            return self._matches_token(thing)
        if isinstance(thing, types.Slot):
            return self._matches_slot(thing)
        if hasattr(thing, "library_description") and hasattr(thing, "get_slots"):
            return self._matches_library(thing)
        raise TypeError(
            "matches() takes a lib, Slot, Token or token object, "
            f"got {builtins.type(thing).__name__}"
        )

    def _compare(self, name: str, actual: Any) -> bool:
        if name not in self._path:
            return True
        wanted = self._path[name]
        if isinstance(wanted, str):
            # Fields are blank-padded: trailing blanks do not count.
            return (actual or "").rstrip(" ") == wanted.rstrip(" ")
        return wanted == actual

    def _matches_library(self, lib: Any) -> bool:
        return (
            self._compare("library-manufacturer", lib.manufacturer_id)
            and self._compare("library-description", lib.library_description)
            and self._compare("library-version", tuple(lib.library_version))
        )

    def _matches_slot(self, slot: Any) -> bool:
        return (
            self._compare("slot-description", slot.slot_description)
            and self._compare("slot-manufacturer", slot.manufacturer_id)
            and self._compare("slot-id", slot.slot_id)
        )

    def _matches_token(self, token: Any) -> bool:
        # The provider's exact bytes (as p11tool writes them, a NUL padding as %00) or the
        # decoded text (NUL padding dropped, as a person would write it) both match.
        exact = _token_uri_fields(token)
        return (
            self._compare_either("token", exact["token"], token.label)
            and self._compare_either("manufacturer", exact["manufacturer"], token.manufacturer_id)
            and self._compare_either("serial", exact["serial"], _serial_text(token.serial))
            and self._compare_either("model", exact["model"], token.model)
        )

    def _compare_either(self, name: str, exact: str, decoded: str | None) -> bool:
        return self._compare(name, exact) or self._compare(name, decoded)

    def _matches_object(self, obj: Any) -> bool:
        if not self._matches_token(obj.session.token):
            return False
        values = _object_attributes(obj)
        return (
            self._compare("object", values.get(Attribute.LABEL))
            and self._compare("id", bytes(values.get(Attribute.ID) or b""))
            and self._compare("type", values.get(Attribute.CLASS))
        )

    def object_template(self) -> dict[Attribute, Any]:
        """The search template for the object attributes of this URI."""
        template: dict[Attribute, Any] = {}
        if "type" in self._path:
            template[Attribute.CLASS] = self._path["type"]
        if "object" in self._path:
            template[Attribute.LABEL] = self._path["object"]
        if "id" in self._path:
            template[Attribute.ID] = self._path["id"]
        return template

    # --- building from provider things ------------------------------------------------------

    @classmethod
    def for_library(cls, lib: Any) -> PKCS11URI:
        """The URI of a provider library (``lib.uri``)."""
        return cls(
            library_description=lib.library_description or "",
            library_manufacturer=lib.manufacturer_id or "",
            library_version=tuple(lib.library_version),
        )

    @classmethod
    def for_slot(cls, slot: Any) -> PKCS11URI:
        """The URI of a slot (``slot.uri``)."""
        return cls(
            slot_description=slot.slot_description or "",
            slot_manufacturer=slot.manufacturer_id or "",
            slot_id=slot.slot_id,
        )

    @classmethod
    def for_token(cls, token: Any) -> PKCS11URI:
        """The URI of a token (``token.uri``): model, manufacturer, serial and
        label, as ``p11tool --list-tokens`` shows it."""
        fields = _token_uri_fields(token)
        # An empty field is left out, as p11-kit leaves it out; but an uninitialised token
        # keeps its empty label (``token=``), which tells it apart from the initialised
        # tokens of the same model, so that its URI can be given back to find it.
        uri = cls(**{name: value for name, value in fields.items() if value})
        if not token.label and not _is_initialised(token):
            uri._path["token"] = ""
        return uri

    @classmethod
    def for_object(cls, obj: Any) -> PKCS11URI:
        """The URI of a token object (``obj.uri``): its token's attributes
        plus ``id``, ``object`` (label) and ``type``, as ``p11tool
        --list-all`` shows it."""
        values = _object_attributes(obj)
        label = values.get(Attribute.LABEL)
        object_id = values.get(Attribute.ID)
        object_class = values.get(Attribute.CLASS)
        return cls.for_token(obj.session.token).replace(
            object=label or None,
            id=bytes(object_id) if object_id else None,
            type=object_class if object_class in _TYPE_NAMES else None,
        )


def _shown_text(text: str) -> str:
    """URI text for an error message, unless it may hold a PIN."""
    if _may_hold_pin(text):
        return "(not shown: it holds a pin-value)"
    return repr(text)


def _check_pin_placement(part: str, name: str, raw: str) -> None:
    """Refuses a pin-value in the path, or inside another attribute's value (joined to it by
    the wrong separator, as in ``slot-id=1&pin-value=...``), where it would be taken for, and
    shown as, that attribute's value."""
    lower_name = name.lower()
    misplaced = part == "path" and lower_name == "pin-value"
    joined = lower_name != "pin-value" and (
        "pin-value" in lower_name or "pin-value=" in urllib.parse.unquote(raw).lower()
    )
    if misplaced or joined:
        raise URIError(
            "pin-value is in the path or joined to another attribute by the wrong separator: "
            "join path attributes with ';', then put '?' and the query attributes joined with "
            "'&', as in pkcs11:token=...;slot-id=...?pin-value=..."
        )


def _checked_str(value: object, name: str) -> str:
    if not isinstance(value, str):
        raise URIError(f"{name} must be a str, got {builtins.type(value).__name__}")
    if any(_is_surrogate(char) for char in value):
        raise URIError(
            f"{name} holds a lone surrogate code point, which UTF-8 cannot encode (text "
            "decoded with errors='surrogateescape'?): give the text itself"
        )
    return value


def _check_query(query: Mapping[str, Any], conceal: bool = False) -> None:
    if "pin-value" in query and "pin-source" in query:
        raise URIError("a URI may give pin-value or pin-source, not both")
    module_path = query.get("module-path")
    if module_path is not None and not os.path.isabs(module_path):
        raise URIError(
            f"module-path must be an absolute path, got {_shown(module_path, conceal)}: "
            "use module-name for a module p11-kit knows"
        )


def _from_raw(name: str, raw: bytes, conceal: bool = False) -> Any:
    if name == "id":
        return raw
    value = _text(raw, name, conceal)
    if name == "type":
        return _object_class(value, conceal)
    if name == "library-version":
        return _version(value, conceal)
    if name == "slot-id":
        return _slot_id(value, conceal)
    return value


def _format_value(name: str, value: Any, safe: frozenset[int]) -> str:
    if name == "id":
        return "id=" + "".join(f"%{byte:02X}" for byte in value)
    if name == "type":
        return "type=" + _TYPE_NAMES[value]
    if name == "library-version":
        major, minor = value
        return f"library-version={major}.{minor}"
    if name == "slot-id":
        return f"slot-id={value}"
    return f"{name}={_encode(value.encode('utf-8'), safe)}"


def _token_uri_fields(token: Any) -> dict[str, str]:
    """The token's URI attributes from the bytes its provider reported, trailing blanks
    removed and nothing else: a provider that pads with NUL keeps them (written %00), as
    p11tool writes them. A token made without the provider's bytes gives its decoded text."""
    raw = getattr(token, "_uri_fields", None)
    if raw is None:
        return {
            "model": token.model or "",
            "manufacturer": token.manufacturer_id or "",
            "serial": _serial_text(token.serial),
            "token": token.label or "",
        }
    label, manufacturer, model, serial = (
        bytes(field).decode("utf-8", errors="replace") for field in raw
    )
    return {"model": model, "manufacturer": manufacturer, "serial": serial, "token": label}


def _serial_text(serial: Any) -> str:
    if isinstance(serial, (bytes, bytearray)):
        return bytes(serial).decode("utf-8", errors="replace").rstrip(" \x00")
    return serial or ""


def _object_attributes(obj: Any) -> dict[Any, Any]:
    """CLASS, LABEL and ID of an object, leaving out those it lacks."""
    try:
        return obj.get_attributes([Attribute.CLASS, Attribute.LABEL, Attribute.ID])
    except Exception:
        values: dict[Any, Any] = {}
        for attribute in (Attribute.CLASS, Attribute.LABEL, Attribute.ID):
            try:
                values[attribute] = obj[attribute]
            except Exception:
                pass
        return values


# --- opening and finding by URI -----------------------------------------------------------------


def read_pin_source(source: str) -> str:
    """The PIN in the file a ``pin-source`` names (a path or a ``file:`` URI).

    The first line is the PIN (a final newline is not part of it).

    :raises URIError: for another kind of source.
    :raises OSError: if the file cannot be read.
    """
    path = source
    if source.startswith("file:"):
        path = source[5:]
        if path.startswith("//"):
            # file:///etc/pin (empty authority) or file://localhost/etc/pin.
            authority, _, rest = path[2:].partition("/")
            if authority not in ("", "localhost"):
                raise URIError(f"pin-source {source!r} names another host: use a local file")
            path = "/" + rest
        path = _decode(path, "pin-source").decode("utf-8", errors="surrogateescape")
    elif re.match(r"[A-Za-z][A-Za-z0-9+.-]*:", source):
        raise URIError(f"unsupported pin-source {source!r}: give a file path or a file: URI")
    with open(path, encoding="utf-8") as pin_file:
        line = pin_file.readline()
    return line.rstrip("\r\n")


def _pin_of(uri: PKCS11URI, pin: str | None) -> str | None:
    if pin is not None:
        return pin
    if uri.pin_value is not None:
        return uri.pin_value
    if uri.pin_source is not None:
        return read_pin_source(uri.pin_source)
    return None


def provider_module(uri: PKCS11URI, module: str | None = None) -> RegisteredModule:
    """The provider to load for ``uri``: ``module`` (a path or a p11-kit module name) when
    given, else the URI's ``module-path`` or ``module-name``, else the default provider
    (:func:`keyward.modules.default_registered`). A module found in p11-kit's configuration
    keeps its options, so its ``x-init-reserved`` reaches the provider as p11-kit passes it.

    :raises ModuleNotFound: listing where keyward looked.
    """
    from . import modules

    if module is not None:
        return modules.resolve_registered(module)
    if uri.module_path is not None:
        return modules.RegisteredModule(uri.module_path, uri.module_path)
    if uri.module_name is not None:
        return modules.find_module(uri.module_name)
    return modules.default_registered()


def provider_path(uri: PKCS11URI, module: str | None = None) -> str:
    """The library path of :func:`provider_module`."""
    path = provider_module(uri, module).path
    assert path is not None
    return path


def load_provider(uri: PKCS11URI, module: str | None = None) -> Any:
    """A ``keyward.lib`` of :func:`provider_module`, given the module's configured
    ``x-init-reserved`` start-up string."""
    from . import lib

    registered = provider_module(uri, module)
    assert registered.path is not None
    if registered.init_reserved is None:
        return lib(registered.path)
    return lib(registered.path, init_reserved=registered.init_reserved)


def _lib_for(uri: PKCS11URI, module: str | None) -> Any:
    # Every keyward.lib of one provider shares its initialisation, and the session keeps its
    # lib alive, so a new lib per call costs one load-count and nothing else.
    return load_provider(uri, module)


# Attributes that single out one token: a URI with any of them names the token it matches,
# initialised or not.
_NAMING = ("token", "serial", "slot-id")


def _is_initialised(token: Any) -> bool:
    from .constants import TokenFlag

    return TokenFlag.TOKEN_INITIALIZED in token.flags


def find_tokens(
    lib: Any, uri: PKCS11URI | str, *, include_uninitialised: bool = False
) -> Iterator[Any]:
    """The tokens of ``lib`` that ``uri`` matches (library, slot and token
    attributes), in slot order.

    Tokens that are not initialised (no CKF_TOKEN_INITIALIZED: SoftHSM's spare
    token, a new card) are left out, as p11tool leaves them out, unless the URI
    names one by ``token``, ``serial`` or ``slot-id`` (an uninitialised
    token's ``.uri`` has ``token=``, its empty label) or
    ``include_uninitialised`` is true.
    """
    from .exceptions import TokenNotPresent, TokenNotRecognised

    uri = PKCS11URI.parse(uri)
    if uri.vendor or not uri.matches(lib):
        return
    named = any(name in uri._path for name in _NAMING)
    for slot in lib.get_slots(token_present=True):
        if not uri.matches(slot):
            continue
        try:
            token = slot.get_token()
        except (TokenNotPresent, TokenNotRecognised):
            continue
        if not (named or include_uninitialised or _is_initialised(token)):
            continue
        if uri.matches(token):
            yield token


def find_token(lib: Any, uri: PKCS11URI | str, *, include_uninitialised: bool = False) -> Any:
    """The one token of ``lib`` that ``uri`` matches (uninitialised tokens as
    :func:`find_tokens` says).

    :raises NoSuchToken: if none does; the message shows the URI (never its PIN).
    :raises MultipleTokensReturned: if several do.
    """
    uri = PKCS11URI.parse(uri)
    shown = uri.without_secrets
    tokens = find_tokens(lib, uri, include_uninitialised=include_uninitialised)
    token = next(tokens, None)
    if token is None:
        raise NoSuchToken(f"No token matches {shown} in {lib.so}")
    if next(tokens, None) is not None:
        raise MultipleTokensReturned(
            f"More than one token matches {shown} in {lib.so}: add token= or serial="
        )
    return token


def open_session(
    uri: PKCS11URI | str,
    *,
    pin: str | None = None,
    rw: bool = False,
    module: str | None = None,
    so: bool = False,
    lib: Any = None,
) -> _keyward.Session:
    """Open a session on the one token ``uri`` names.

    The provider is ``module`` (a path or a p11-kit module name) when given,
    else the URI's ``module-path`` or ``module-name``, else the default
    provider (:func:`keyward.modules.default_module`). The PIN is ``pin``,
    else the URI's ``pin-value``, else the file its ``pin-source`` names;
    without any the session is not logged in.

    :param uri: the URI (str or :class:`PKCS11URI`).
    :param pin: the PIN, overriding the URI's.
    :param rw: open a read-write session.
    :param module: the provider, overriding the URI's.
    :param so: log in as the security officer instead of the user.
    :param lib: a ``keyward.lib`` to use instead of loading the provider
      (whose library attributes must still match the URI's). Without it
      the provider is loaded for the session, sharing the initialisation of
      any other ``keyward.lib`` of the same library in the process.
    :returns: a :class:`Session` (a context manager).
    :raises NoSuchToken: if no token matches (tokens that are not initialised
      match only a URI that names them, see :func:`find_tokens`); the message
      shows the URI.
    :raises MultipleTokensReturned: if several do.
    :raises URIError: for a malformed URI or an unsupported pin-source.

    >>> session = open_session("pkcs11:token=ca", pin="1234")   # doctest: +SKIP
    """
    uri = PKCS11URI.parse(uri)
    if lib is None:
        lib = _lib_for(uri, module)
    token = find_token(lib, uri)
    secret = _pin_of(uri, pin)
    if secret is None:
        return token.open(rw=rw)
    if so:
        return token.open(rw=rw, so_pin=secret)
    return token.open(rw=rw, user_pin=secret)


def find_objects(session: Any, uri: PKCS11URI | str) -> list[Any]:
    """Every object of ``session`` that ``uri`` names (``id``, ``object`` and
    ``type``; its token attributes must match the session's token).

    >>> keys = find_objects(session, "pkcs11:type=private")    # doctest: +SKIP
    """
    uri = PKCS11URI.parse(uri)
    if uri.vendor or not uri.matches(session.token):
        return []
    objects = session.get_objects(uri.object_template())
    try:
        return list(objects)
    finally:
        objects.close()


def find_object(session: Any, uri: PKCS11URI | str) -> Any:
    """The one object of ``session`` that ``uri`` names.

    :raises NoSuchKey: if none does (also when the URI names another token,
      or a private object in a session that is not logged in).
    :raises MultipleObjectsReturned: if several do.

    >>> key = find_object(session, "pkcs11:object=k;type=private")  # doctest: +SKIP
    """
    uri = PKCS11URI.parse(uri)
    found = find_objects(session, uri)
    shown = uri.without_secrets
    if not found:
        hint = ""
        if not uri.matches(session.token):
            hint = " (the URI names another token than the session's)"
        raise NoSuchKey(f"No object matches {shown}{hint}")
    if len(found) > 1:
        raise MultipleObjectsReturned(
            f"{len(found)} objects match {shown}: add object=, id= or type= to single one out"
        )
    return found[0]
