"""How cryptography's signature and decryption arguments become PKCS #11 mechanisms.

cryptography describes a signature by padding and hash objects (``PSS(MGF1(SHA256()),
salt)``, ``ec.ECDSA(Prehashed(SHA384()))``); a token wants a mechanism, its parameter and the
bytes to sign. A mechanism that hashes on the token is used when the slot offers it; otherwise
the hash is computed here and the raw mechanism gets the digest (with the DigestInfo PKCS #1
v1.5 signs).
"""

from __future__ import annotations

from typing import Any, NamedTuple

from cryptography.exceptions import UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, utils

from . import _der
from .mechanisms import MGF, Mechanism
from .types import Key


class _Hash(NamedTuple):
    """What PKCS #11 calls one of cryptography's hashes."""

    digest: Mechanism
    mgf: MGF
    oid: str  # for the DigestInfo of PKCS #1 v1.5
    rsa_pkcs: Mechanism
    rsa_pss: Mechanism
    ecdsa: Mechanism


def _pkcs11_hash(stem: str, oid: str) -> _Hash:
    """The mechanisms of one hash, named after it as the standard does (``SHA256``,
    ``SHA256_RSA_PKCS``, ``ECDSA_SHA256`` ...; only SHA-1's digest is ``SHA_1``)."""
    return _Hash(
        Mechanism["SHA_1" if stem == "SHA1" else stem],
        MGF[stem],
        oid,
        Mechanism[f"{stem}_RSA_PKCS"],
        Mechanism[f"{stem}_RSA_PKCS_PSS"],
        Mechanism[f"ECDSA_{stem}"],
    )


# Keyed by cryptography's hash names.
_HASHES: dict[str, _Hash] = {
    name: _pkcs11_hash(stem, oid)
    for name, stem, oid in (
        ("sha1", "SHA1", "1.3.14.3.2.26"),
        ("sha224", "SHA224", "2.16.840.1.101.3.4.2.4"),
        ("sha256", "SHA256", "2.16.840.1.101.3.4.2.1"),
        ("sha384", "SHA384", "2.16.840.1.101.3.4.2.2"),
        ("sha512", "SHA512", "2.16.840.1.101.3.4.2.3"),
        ("sha3-224", "SHA3_224", "2.16.840.1.101.3.4.2.7"),
        ("sha3-256", "SHA3_256", "2.16.840.1.101.3.4.2.8"),
        ("sha3-384", "SHA3_384", "2.16.840.1.101.3.4.2.9"),
        ("sha3-512", "SHA3_512", "2.16.840.1.101.3.4.2.10"),
    )
}


def _hash_of(algorithm: hashes.HashAlgorithm) -> _Hash:
    try:
        return _HASHES[algorithm.name]
    except KeyError:
        raise UnsupportedAlgorithm(
            f"{algorithm.name} has no PKCS #11 mechanism; use SHA-1, SHA-2 or SHA-3"
        ) from None


def _hash_input(algorithm: Any, data: bytes) -> tuple[hashes.HashAlgorithm, bool]:
    """The hash to use and whether ``data`` is already its digest (``Prehashed``)."""
    if isinstance(algorithm, utils.Prehashed):
        if len(data) != algorithm.digest_size:
            raise ValueError(
                f"with Prehashed({algorithm._algorithm.name}) the data must be the "
                f"{algorithm.digest_size}-byte digest, got {len(data)} bytes"
            )
        return algorithm._algorithm, True
    if not isinstance(algorithm, hashes.HashAlgorithm):
        raise TypeError(
            "the algorithm must be a hash such as hashes.SHA256() or utils.Prehashed(...), "
            f"got {type(algorithm).__name__}"
        )
    return algorithm, False


def _digest(algorithm: hashes.HashAlgorithm, data: bytes) -> bytes:
    context = hashes.Hash(algorithm)
    context.update(data)
    return context.finalize()


def slot_mechanisms(key: Key) -> frozenset[Any]:
    """The mechanisms of the slot the key's session is on."""
    return frozenset(key.session.token.slot.get_mechanisms())  # type: ignore[attr-defined]


class Plan(NamedTuple):
    """One signature operation on the token: the mechanism, its parameter, the data it gets."""

    mechanism: Mechanism
    param: Any
    data: bytes


_NO_DIGEST_INFO = getattr(utils, "NoDigestInfo", None)


def _pss_salt(pss: padding.PSS, algorithm: hashes.HashAlgorithm, key_size: int) -> int:
    salt = pss._salt_length
    if salt is padding.PSS.MAX_LENGTH:
        return (key_size + 6) // 8 - algorithm.digest_size - 2
    if salt is padding.PSS.DIGEST_LENGTH:
        return algorithm.digest_size
    if salt is padding.PSS.AUTO:
        raise ValueError(
            "PSS salt length AUTO is for verifying in software only; a token needs the salt "
            "length: give an int, PSS.DIGEST_LENGTH or PSS.MAX_LENGTH"
        )
    if isinstance(salt, int) and not isinstance(salt, bool) and salt >= 0:
        return salt
    raise ValueError(f"unusable PSS salt length {salt!r}")


def _mgf(mgf: Any) -> MGF:
    if not isinstance(mgf, padding.MGF1):
        raise UnsupportedAlgorithm(f"{type(mgf).__name__} is not MGF1, the only MGF of PKCS #11")
    return _hash_of(mgf._algorithm).mgf


def rsa_plan(
    padding_: Any, algorithm: Any, data: bytes, key_size: int, mechanisms: frozenset[Any]
) -> Plan:
    """Mechanism, parameter and input for an RSA signature in cryptography's terms.

    A mechanism that hashes on the token is used when the slot has it; otherwise the hash is
    computed here and the raw mechanism signs the digest (PKCS #1 v1.5 with its DigestInfo).
    """
    if _NO_DIGEST_INFO is not None and isinstance(algorithm, _NO_DIGEST_INFO):
        if not isinstance(padding_, padding.PKCS1v15):
            raise ValueError("NoDigestInfo goes with PKCS1v15 padding only")
        return Plan(Mechanism.RSA_PKCS, None, data)
    hash_algorithm, prehashed = _hash_input(algorithm, data)
    names = _hash_of(hash_algorithm)
    if isinstance(padding_, padding.PKCS1v15):
        if not prehashed and names.rsa_pkcs in mechanisms:
            return Plan(names.rsa_pkcs, None, data)
        digest = data if prehashed else _digest(hash_algorithm, data)
        return Plan(Mechanism.RSA_PKCS, None, _der.digest_info(names.oid, digest))
    if isinstance(padding_, padding.PSS):
        param = (names.digest, _mgf(padding_.mgf), _pss_salt(padding_, hash_algorithm, key_size))
        if not prehashed and names.rsa_pss in mechanisms:
            return Plan(names.rsa_pss, param, data)
        digest = data if prehashed else _digest(hash_algorithm, data)
        return Plan(Mechanism.RSA_PKCS_PSS, param, digest)
    raise UnsupportedAlgorithm(
        f"RSA signatures on a token use PKCS1v15 or PSS padding, not {type(padding_).__name__}"
    )


def ecdsa_plan(signature_algorithm: Any, data: bytes, mechanisms: frozenset[Any]) -> Plan:
    """Mechanism and input for ECDSA: a hashing ECDSA mechanism when the slot has one, else
    CKM_ECDSA on a digest computed here."""
    if not isinstance(signature_algorithm, ec.ECDSA):
        raise UnsupportedAlgorithm(
            f"EC keys on a token sign with ec.ECDSA(hash), not {type(signature_algorithm).__name__}"
        )
    hash_algorithm, prehashed = _hash_input(signature_algorithm.algorithm, data)
    if prehashed:
        return Plan(Mechanism.ECDSA, None, data)
    names = _HASHES.get(hash_algorithm.name)
    if names is not None and names.ecdsa in mechanisms:
        return Plan(names.ecdsa, None, data)
    return Plan(Mechanism.ECDSA, None, _digest(hash_algorithm, data))


def rsa_decryption(padding_: Any) -> tuple[Mechanism, Any]:
    if isinstance(padding_, padding.PKCS1v15):
        return Mechanism.RSA_PKCS, None
    if isinstance(padding_, padding.OAEP):
        return Mechanism.RSA_PKCS_OAEP, (
            _hash_of(padding_.algorithm).digest,
            _mgf(padding_.mgf),
            padding_._label or None,
        )
    raise UnsupportedAlgorithm(
        f"RSA decryption on a token uses OAEP or PKCS1v15 padding, not {type(padding_).__name__}"
    )
