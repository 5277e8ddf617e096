"""How the ``keyward`` command signs and verifies: the mechanism of each key type, hashing
here when the token lacks a hashing mechanism, single-part mechanisms, signature encodings.

The command's defaults are what openssl verifies without conversion options beyond the
padding: RSA signs with SHA-256 RSA-PSS (MGF1-SHA-256, 32-byte salt), EC with ECDSA over
SHA-256, Edwards keys with EdDSA, ML-DSA and SLH-DSA with their pure schemes. A mechanism that
hashes on the token (``SHA256_RSA_PKCS``, ``ECDSA_SHA256`` ...) that the slot does not offer
(SoftHSM has no hashing ECDSA; a token forwarded by p11-kit 0.24 has no hashing PSS) is
replaced by the raw mechanism on a digest computed here, which gives the same signature.
Nothing here needs the cryptography package.
"""

from __future__ import annotations

import hashlib
from collections.abc import Callable, Iterable, Iterator
from typing import Any, NamedTuple

from . import _der
from .constants import Attribute
from .mechanisms import MGF, KeyType, Mechanism

__all__ = [
    "DEFAULTS_HELP",
    "SIGNATURE_FORMATS",
    "Plan",
    "plan",
    "signature_from_token",
    "signature_to_token",
]

SIGNATURE_FORMATS = ("raw", "der")


class _Hash(NamedTuple):
    hashlib_name: str
    digest: Mechanism
    mgf: MGF
    oid: str  # for the DigestInfo of PKCS #1 v1.5
    size: int


_HASHES: dict[str, _Hash] = {
    stem: _Hash(name, Mechanism["SHA_1" if stem == "SHA1" else stem], MGF[stem], oid, size)
    for stem, name, oid, size in (
        ("SHA1", "sha1", "1.3.14.3.2.26", 20),
        ("SHA224", "sha224", "2.16.840.1.101.3.4.2.4", 28),
        ("SHA256", "sha256", "2.16.840.1.101.3.4.2.1", 32),
        ("SHA384", "sha384", "2.16.840.1.101.3.4.2.2", 48),
        ("SHA512", "sha512", "2.16.840.1.101.3.4.2.3", 64),
        ("SHA3_224", "sha3_224", "2.16.840.1.101.3.4.2.7", 28),
        ("SHA3_256", "sha3_256", "2.16.840.1.101.3.4.2.8", 32),
        ("SHA3_384", "sha3_384", "2.16.840.1.101.3.4.2.9", 48),
        ("SHA3_512", "sha3_512", "2.16.840.1.101.3.4.2.10", 64),
    )
}


class _Hashing(NamedTuple):
    """A mechanism that hashes on the token, and how to get its signature without it."""

    hash: _Hash
    raw: Mechanism  # the mechanism that signs the digest (or its DigestInfo)
    digest_info: bool  # PKCS #1 v1.5 signs the DigestInfo, not the bare digest


def _hashing_mechanisms() -> dict[Mechanism, _Hashing]:
    table: dict[Mechanism, _Hashing] = {}
    for stem, hash_ in _HASHES.items():
        for name, raw, digest_info in (
            (f"{stem}_RSA_PKCS", Mechanism.RSA_PKCS, True),
            (f"{stem}_RSA_PKCS_PSS", Mechanism.RSA_PKCS_PSS, False),
            (f"ECDSA_{stem}", Mechanism.ECDSA, False),
            (f"DSA_{stem}", Mechanism.DSA, False),
        ):
            mechanism = Mechanism.__members__.get(name)
            if mechanism is not None:
                table[mechanism] = _Hashing(hash_, raw, digest_info)
    return table


_HASHING = _hashing_mechanisms()

# What the command signs with when no --mechanism is given (key types left out: the library's
# default from keyward.defaults).
_COMMAND_DEFAULTS: dict[KeyType, Mechanism] = {
    KeyType.RSA: Mechanism.SHA256_RSA_PKCS_PSS,
    KeyType.EC: Mechanism.ECDSA_SHA256,
    KeyType.EC_EDWARDS: Mechanism.EDDSA,
    KeyType.DSA: Mechanism.DSA_SHA256,
    KeyType.ML_DSA: Mechanism.ML_DSA,
    KeyType.SLH_DSA: Mechanism.SLH_DSA,
}

DEFAULTS_HELP = (
    "Default mechanism per key type: RSA SHA256_RSA_PKCS_PSS (MGF1-SHA-256, 32-byte salt; "
    "openssl: -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32), EC ECDSA over "
    "SHA-256, Ed25519/Ed448 EDDSA, DSA DSA_SHA256, ML-DSA ML_DSA, SLH-DSA SLH_DSA, secret keys "
    "HMAC-SHA-256 or AES-CMAC. A hashing mechanism the token lacks is replaced by hashing here "
    "and the raw mechanism (RSA_PKCS with the DigestInfo, RSA_PKCS_PSS, ECDSA, DSA)."
)

# Mechanisms providers offer for whole messages only: the input is read and signed in one call.
_SINGLE_PART = frozenset(
    {
        Mechanism.EDDSA,
        Mechanism.ML_DSA,
        Mechanism.SLH_DSA,
        Mechanism.HASH_ML_DSA,
        Mechanism.HASH_SLH_DSA,
        Mechanism.ECDSA,
        Mechanism.DSA,
        Mechanism.RSA_PKCS,
        Mechanism.RSA_PKCS_PSS,
        Mechanism.RSA_X_509,
        Mechanism.RSA_9796,
        Mechanism.RSA_X9_31,
    }
)


class Plan(NamedTuple):
    """One signature or verification: the mechanism (None: the library's default for the
    key), its parameter, the hash computed here (or None), and whether the token gets the
    whole input in one call."""

    mechanism: Mechanism | None
    param: Any
    local_hash: _Hashing | None
    single_part: bool

    def run(self, chunks: Iterator[bytes], operation: Callable[..., Any]) -> Any:
        """``operation(data, mechanism=..., mechanism_param=...)`` on the input's chunks: the
        digest made here, the whole input, or the chunks as they come."""
        keywords = {"mechanism": self.mechanism, "mechanism_param": self.param}
        if self.local_hash is not None:
            state = hashlib.new(self.local_hash.hash.hashlib_name)
            for chunk in chunks:
                state.update(chunk)
            digest = state.digest()
            if self.local_hash.digest_info:
                digest = _der.digest_info(self.local_hash.hash.oid, digest)
            return operation(digest, **keywords)
        if self.single_part:
            return operation(b"".join(chunks), **keywords)
        return operation(chunks, **keywords)


def plan(key: Any, mechanism: Mechanism | None, available: Iterable[Any]) -> Plan:
    """How to sign or verify with ``key``: ``mechanism`` (else the command's default for the
    key type) on the token when the slot offers it (``available``), else the raw mechanism on
    a digest made here.

    :raises ValueError: if the slot offers neither the mechanism nor its raw counterpart.
    """
    if mechanism is None:
        mechanism = _COMMAND_DEFAULTS.get(key.key_type)
        if mechanism is None:
            return Plan(None, None, None, False)
    offered = frozenset(available)
    hashing = _HASHING.get(mechanism)
    if hashing is None or mechanism in offered:
        return Plan(mechanism, None, None, mechanism in _SINGLE_PART)
    if hashing.raw not in offered:
        raise ValueError(
            f"the token offers neither {mechanism.name} nor {hashing.raw.name}: pass "
            "--mechanism with one it offers (`keyward mechanisms URI` lists them)"
        )
    param = None
    if hashing.raw == Mechanism.RSA_PKCS_PSS:
        param = (hashing.hash.digest, hashing.hash.mgf, hashing.hash.size)
    return Plan(hashing.raw, param, hashing, True)


def _half_length(key: Any) -> int | None:
    """The byte length of each half of an ``r || s`` signature of ``key``, or None for key
    types whose signatures have one encoding only."""
    if key.key_type == KeyType.EC:
        if key.key_length is None:
            raise ValueError(
                "the key's curve is not one keyward knows the size of: give the signature as "
                "r || s (--signature-format raw)"
            )
        return (int(key.key_length) + 7) // 8
    if key.key_type == KeyType.DSA:
        return len(bytes(key[Attribute.SUBPRIME]))
    return None


def signature_from_token(key: Any, signature: bytes, signature_format: str) -> bytes:
    """The token's signature in ``signature_format``: ECDSA and DSA ``r || s`` as is (raw) or
    as DER ``SEQUENCE { r, s }``; other signatures have one form."""
    if signature_format == "der" and _half_length(key) is not None:
        return _der.ecdsa_signature_to_der(signature)
    return signature


def signature_to_token(key: Any, signature: bytes, signature_format: str) -> bytes | None:
    """A signature in ``signature_format`` as the token verifies it, or None when a DER
    signature is malformed (it then cannot be valid)."""
    half = _half_length(key)
    if signature_format != "der" or half is None:
        return signature
    try:
        return _der.ecdsa_signature_from_der(signature, half)
    except ValueError:
        return None
