"""The little DER that moving keys between a token and pyca/cryptography needs.

Tokens hand out some values wrapped in DER (CKA_EC_POINT as an OCTET STRING, CKA_EC_PARAMS as
an OBJECT IDENTIFIER) and raw where X.509 wants DER (ECDSA signatures as ``r || s``). Reading is
strict: a length that is not minimal, an integer with padding or a sign bit, or bytes left over
are refused, so a malformed value never reaches a token as if it were well formed.

>>> der = ecdsa_signature_to_der(bytes.fromhex("8001"))
>>> der.hex()
'300702020080020101'
>>> ecdsa_signature_from_der(der, 1).hex()
'8001'
"""

from __future__ import annotations

__all__ = [
    "DERError",
    "decode_oid",
    "encode_oid",
    "digest_info",
    "ecdsa_signature_from_der",
    "ecdsa_signature_to_der",
    "encode_integer",
    "octet_string",
    "printable_string",
    "read_tlv",
    "unwrap_octet_string",
]

_INTEGER = 0x02
_OCTET_STRING = 0x04
_NULL = 0x05
_OID = 0x06
_PRINTABLE_STRING = 0x13
_SEQUENCE = 0x30


class DERError(ValueError):
    """A value is not the strict DER it should be; the message says what is wrong."""


def _length(size: int) -> bytes:
    if size < 0x80:
        return bytes([size])
    body = size.to_bytes((size.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def _tlv(tag: int, body: bytes) -> bytes:
    return bytes([tag]) + _length(len(body)) + body


def encode_oid(dotted: str) -> bytes:
    """The DER OBJECT IDENTIFIER of a dotted text form such as ``"1.3.101.112"``."""
    numbers = [int(part) for part in dotted.split(".")]
    body = bytearray([40 * numbers[0] + numbers[1]])
    for number in numbers[2:]:
        encoded = [number & 0x7F]
        number >>= 7
        while number:
            encoded.append(0x80 | (number & 0x7F))
            number >>= 7
        body += bytes(reversed(encoded))
    return _tlv(_OID, bytes(body))


def printable_string(text: str) -> bytes:
    """The DER PrintableString of ASCII ``text`` (how some tokens name a curve)."""
    return _tlv(_PRINTABLE_STRING, text.encode("ascii"))


def read_tlv(data: bytes, offset: int = 0) -> tuple[int, bytes, int]:
    """Read one element at ``offset``: returns (tag, contents, offset after it).

    :raises DERError: for a truncated element, an indefinite or non-minimal length, or a
      multi-byte tag (none of the values keyward reads has one).
    """
    if offset >= len(data):
        raise DERError("the value ends where an element should start")
    tag = data[offset]
    if tag & 0x1F == 0x1F:
        raise DERError(f"multi-byte tag at offset {offset}")
    if offset + 1 >= len(data):
        raise DERError("the value ends inside an element's length")
    first = data[offset + 1]
    position = offset + 2
    if first < 0x80:
        size = first
    elif first == 0x80:
        raise DERError("indefinite length: DER uses definite lengths only")
    else:
        count = first & 0x7F
        body = data[position : position + count]
        if len(body) != count:
            raise DERError("the value ends inside an element's length")
        if body[0] == 0:
            raise DERError("length with a leading zero byte (not minimal)")
        size = int.from_bytes(body, "big")
        if size < 0x80:
            raise DERError(f"length {size} written in long form (not minimal)")
        position += count
    end = position + size
    if end > len(data):
        raise DERError(f"an element claims {size} bytes but only {len(data) - position} follow")
    return tag, bytes(data[position:end]), end


def _read_only(data: bytes, tag: int, what: str) -> bytes:
    """The contents of ``data``, which must be exactly one element with ``tag``."""
    found, body, end = read_tlv(data)
    if found != tag:
        raise DERError(f"{what}: expected tag 0x{tag:02x}, found 0x{found:02x}")
    if end != len(data):
        raise DERError(f"{what}: {len(data) - end} bytes after the element")
    return body


def octet_string(value: bytes) -> bytes:
    """``value`` as a DER OCTET STRING (the form of CKA_EC_POINT)."""
    return _tlv(_OCTET_STRING, bytes(value))


def unwrap_octet_string(data: bytes) -> bytes:
    """The contents of a DER OCTET STRING that is the whole of ``data``.

    :raises DERError: if ``data`` is anything else.
    """
    return _read_only(data, _OCTET_STRING, "OCTET STRING")


def encode_integer(value: int) -> bytes:
    """``value`` (any sign) as a minimal DER INTEGER."""
    size = value.bit_length() // 8 + 1
    return _tlv(_INTEGER, value.to_bytes(size, "big", signed=True))


def _positive_integer(body: bytes, what: str) -> int:
    if not body:
        raise DERError(f"{what} is an empty INTEGER")
    if len(body) > 1 and (
        (body[0] == 0x00 and body[1] < 0x80) or (body[0] == 0xFF and body[1] >= 0x80)
    ):
        raise DERError(f"{what} has a padding byte (not minimal)")
    if body[0] & 0x80:
        raise DERError(f"{what} is negative")
    value = int.from_bytes(body, "big")
    if value == 0:
        raise DERError(f"{what} is zero")
    return value


def decode_oid(data: bytes) -> str:
    """The dotted form of a DER OBJECT IDENTIFIER (the whole of ``data``).

    >>> decode_oid(bytes.fromhex("06082a8648ce3d030107"))
    '1.2.840.10045.3.1.7'

    :raises DERError: for anything else, or an arc with padding.
    """
    body = _read_only(data, _OID, "OBJECT IDENTIFIER")
    if not body or body[-1] & 0x80:
        raise DERError("OBJECT IDENTIFIER: truncated arc")
    arcs: list[int] = []
    value = 0
    starting = True
    for byte in body:
        if starting and byte == 0x80:
            raise DERError("OBJECT IDENTIFIER: arc with a padding byte")
        value = (value << 7) | (byte & 0x7F)
        starting = not byte & 0x80
        if starting:
            arcs.append(value)
            value = 0
    first = min(arcs[0] // 40, 2)
    return ".".join(str(arc) for arc in (first, arcs[0] - 40 * first, *arcs[1:]))


def digest_info(oid: str, digest: bytes) -> bytes:
    """The DigestInfo that PKCS #1 v1.5 signs: the hash's identifier and the digest."""
    algorithm = _tlv(_SEQUENCE, encode_oid(oid) + _tlv(_NULL, b""))
    return _tlv(_SEQUENCE, algorithm + octet_string(digest))


def ecdsa_signature_to_der(raw: bytes) -> bytes:
    """An ECDSA signature as PKCS #11 gives it (``r || s``, halves of equal length) in the DER
    form of X.509 and pyca/cryptography (``SEQUENCE { INTEGER r, INTEGER s }``).

    :param raw: the token's signature.
    :raises ValueError: for an empty or odd-length signature.
    """
    raw = bytes(raw)
    if not raw or len(raw) % 2:
        raise ValueError(
            f"a raw ECDSA signature is r || s with halves of equal length; got {len(raw)} bytes"
        )
    half = len(raw) // 2
    r, s = (int.from_bytes(part, "big") for part in (raw[:half], raw[half:]))
    return _tlv(_SEQUENCE, encode_integer(r) + encode_integer(s))


def read_ecdsa_signature(der: bytes) -> tuple[int, int]:
    """(r, s) of a DER ECDSA signature, strictly read.

    :raises DERError: for anything but exactly ``SEQUENCE { INTEGER r, INTEGER s }`` with
      minimal lengths and two positive, minimally encoded integers.
    """
    body = _read_only(bytes(der), _SEQUENCE, "ECDSA signature")
    numbers = []
    offset = 0
    for name in ("r", "s"):
        if offset >= len(body):
            raise DERError(f"ECDSA signature: {name} is missing")
        tag, value, offset = read_tlv(body, offset)
        if tag != _INTEGER:
            raise DERError(f"ECDSA signature: {name} is not an INTEGER (tag 0x{tag:02x})")
        numbers.append(_positive_integer(value, f"ECDSA signature: {name}"))
    if offset != len(body):
        raise DERError("ECDSA signature: bytes after s inside the sequence")
    return numbers[0], numbers[1]


def ecdsa_raw_signature(r: int, s: int, half_length: int) -> bytes:
    """``r || s`` with halves of ``half_length`` bytes (the byte length of the curve's order).

    :raises DERError: if r or s does not fit.
    """
    for name, number in (("r", r), ("s", s)):
        if number.bit_length() > 8 * half_length:
            raise DERError(
                f"ECDSA signature: {name} is longer than the curve's {half_length}-byte order"
            )
    return r.to_bytes(half_length, "big") + s.to_bytes(half_length, "big")


def ecdsa_signature_from_der(der: bytes, half_length: int) -> bytes:
    """A DER ECDSA signature in the ``r || s`` form a token verifies, strictly read
    (:func:`read_ecdsa_signature`), with halves of ``half_length`` bytes.

    :raises DERError: for a malformed signature, or one whose integers do not fit.
    """
    return ecdsa_raw_signature(*read_ecdsa_signature(der), half_length)
