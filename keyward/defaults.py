"""Default mechanisms, parameters and capabilities.

When a call names no mechanism, keyward takes one from these tables, keyed
by the key type (:class:`~keyward.mechanisms.KeyType`) of the key used. The
choices are modern, safe schemes that SoftHSM 2.6 (the reference software
token) supports; a comment beside each table says why. The tables are plain
dicts: a program may change them, and the change applies to later calls.

:data:`DEFAULT` is the template sentinel: a template entry whose value is
:data:`DEFAULT` removes that attribute from the template keyward would
otherwise send.

>>> from keyward.mechanisms import KeyType, Mechanism
>>> DEFAULT_ENCRYPT_MECHANISMS[KeyType.AES]
<Mechanism.AES_CBC_PAD: 4229>
"""

from __future__ import annotations

from .constants import MechanismFlag
from .mechanisms import MGF, KeyType, Mechanism

__all__ = [
    "DEFAULT",
    "DEFAULT_ENCRYPT_MECHANISMS",
    "DEFAULT_SIGN_MECHANISMS",
    "DEFAULT_WRAP_MECHANISMS",
    "DEFAULT_DERIVE_MECHANISMS",
    "DEFAULT_ENCAPSULATE_MECHANISMS",
    "DEFAULT_GENERATE_MECHANISMS",
    "DEFAULT_PARAM_GENERATE_MECHANISMS",
    "DEFAULT_KEY_CAPABILITIES",
    "DEFAULT_MECHANISM_PARAMS",
]


class _DefaultSentinel:
    """Type of :data:`DEFAULT`; there is exactly one instance."""

    __slots__ = ()
    _instance: _DefaultSentinel | None = None

    def __new__(cls) -> _DefaultSentinel:
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self) -> str:
        return "DEFAULT"

    def __reduce__(self) -> str:
        # Unpickles as the module-level singleton.
        return "DEFAULT"


#: Template value that removes an attribute from the template sent to the
#: token, for instance ``template={Attribute.PRIVATE: DEFAULT}``. Compared by
#: identity. Not to be confused with ``CancelStrategy.DEFAULT``.
DEFAULT = _DefaultSentinel()

_F = MechanismFlag

#: Encryption (and decryption) when no mechanism is given.
#: AES and DES3 use CBC with PKCS #7 padding: any length of data, and it runs
#: in chunks; ``encrypt`` draws a random IV and puts it in front of the
#: ciphertext, ``decrypt`` takes it off again. (ECB would leak patterns; GCM
#: needs a caller-managed nonce that must never repeat.) RSA uses OAEP, never
#: PKCS #1 v1.5 encryption (padding-oracle attacks).
DEFAULT_ENCRYPT_MECHANISMS: dict[KeyType, Mechanism] = {
    KeyType.AES: Mechanism.AES_CBC_PAD,
    KeyType.DES3: Mechanism.DES3_CBC_PAD,
    KeyType.RSA: Mechanism.RSA_PKCS_OAEP,
}

#: Signing (and verification) when no mechanism is given.
#: RSA: PSS with SHA-256 (probabilistic, provably secure padding). EC: ECDSA
#: on the data as given, since SoftHSM offers no hashing ECDSA variant: pass a
#: digest (for instance SHA-256) as the data. Ed25519/Ed448: EdDSA. DSA: with
#: SHA-256. Secret keys: HMAC-SHA-256 for generic secrets, CMAC for AES.
#: ML-DSA and SLH-DSA: their pure (non-prehashed) schemes.
DEFAULT_SIGN_MECHANISMS: dict[KeyType, Mechanism] = {
    KeyType.RSA: Mechanism.SHA256_RSA_PKCS_PSS,
    KeyType.EC: Mechanism.ECDSA,
    KeyType.EC_EDWARDS: Mechanism.EDDSA,
    KeyType.DSA: Mechanism.DSA_SHA256,
    KeyType.GENERIC_SECRET: Mechanism.SHA256_HMAC,
    KeyType.SHA256_HMAC: Mechanism.SHA256_HMAC,
    KeyType.SHA384_HMAC: Mechanism.SHA384_HMAC,
    KeyType.SHA512_HMAC: Mechanism.SHA512_HMAC,
    KeyType.AES: Mechanism.AES_CMAC,
    KeyType.ML_DSA: Mechanism.ML_DSA,
    KeyType.SLH_DSA: Mechanism.SLH_DSA,
}

#: Wrapping and unwrapping, keyed by the type of the wrapping key.
#: AES: key wrap with padding (RFC 5649), which wraps keys of any length,
#: private keys included, with integrity protection. RSA: OAEP.
DEFAULT_WRAP_MECHANISMS: dict[KeyType, Mechanism] = {
    KeyType.AES: Mechanism.AES_KEY_WRAP_PAD,
    KeyType.RSA: Mechanism.RSA_PKCS_OAEP,
}

#: Derivation, keyed by the type of the base key: the key-agreement scheme of
#: each kind of key. The peer's public value goes in ``mechanism_param``.
DEFAULT_DERIVE_MECHANISMS: dict[KeyType, Mechanism] = {
    KeyType.EC: Mechanism.ECDH1_DERIVE,
    KeyType.EC_MONTGOMERY: Mechanism.ECDH1_DERIVE,
    KeyType.DH: Mechanism.DH_PKCS_DERIVE,
    KeyType.X9_42_DH: Mechanism.X9_42_DH_DERIVE,
}

#: Key encapsulation, keyed by the type of the key pair.
DEFAULT_ENCAPSULATE_MECHANISMS: dict[KeyType, Mechanism] = {
    KeyType.ML_KEM: Mechanism.ML_KEM,
}

#: Key and key-pair generation: the standard generation mechanism of each
#: key type.
DEFAULT_GENERATE_MECHANISMS: dict[KeyType, Mechanism] = {
    KeyType.AES: Mechanism.AES_KEY_GEN,
    KeyType.AES_XTS: Mechanism.AES_XTS_KEY_GEN,
    KeyType.GENERIC_SECRET: Mechanism.GENERIC_SECRET_KEY_GEN,
    KeyType.DES: Mechanism.DES_KEY_GEN,
    KeyType.DES2: Mechanism.DES2_KEY_GEN,
    KeyType.DES3: Mechanism.DES3_KEY_GEN,
    KeyType.CAMELLIA: Mechanism.CAMELLIA_KEY_GEN,
    KeyType.ARIA: Mechanism.ARIA_KEY_GEN,
    KeyType.SEED: Mechanism.SEED_KEY_GEN,
    KeyType.BLOWFISH: Mechanism.BLOWFISH_KEY_GEN,
    KeyType.TWOFISH: Mechanism.TWOFISH_KEY_GEN,
    KeyType.CHACHA20: Mechanism.CHACHA20_KEY_GEN,
    KeyType.POLY1305: Mechanism.POLY1305_KEY_GEN,
    KeyType.SALSA20: Mechanism.SALSA20_KEY_GEN,
    KeyType.GOST28147: Mechanism.GOST28147_KEY_GEN,
    KeyType.HKDF: Mechanism.HKDF_KEY_GEN,
    KeyType.SHA_1_HMAC: Mechanism.SHA_1_KEY_GEN,
    KeyType.SHA224_HMAC: Mechanism.SHA224_KEY_GEN,
    KeyType.SHA256_HMAC: Mechanism.SHA256_KEY_GEN,
    KeyType.SHA384_HMAC: Mechanism.SHA384_KEY_GEN,
    KeyType.SHA512_HMAC: Mechanism.SHA512_KEY_GEN,
    KeyType.RSA: Mechanism.RSA_PKCS_KEY_PAIR_GEN,
    KeyType.DSA: Mechanism.DSA_KEY_PAIR_GEN,
    KeyType.DH: Mechanism.DH_PKCS_KEY_PAIR_GEN,
    KeyType.X9_42_DH: Mechanism.X9_42_DH_KEY_PAIR_GEN,
    KeyType.EC: Mechanism.EC_KEY_PAIR_GEN,
    KeyType.EC_EDWARDS: Mechanism.EC_EDWARDS_KEY_PAIR_GEN,
    KeyType.EC_MONTGOMERY: Mechanism.EC_MONTGOMERY_KEY_PAIR_GEN,
    KeyType.GOSTR3410: Mechanism.GOSTR3410_KEY_PAIR_GEN,
    KeyType.ML_KEM: Mechanism.ML_KEM_KEY_PAIR_GEN,
    KeyType.ML_DSA: Mechanism.ML_DSA_KEY_PAIR_GEN,
    KeyType.SLH_DSA: Mechanism.SLH_DSA_KEY_PAIR_GEN,
}

#: Domain-parameter generation, for the key types whose keys are built on
#: shared domain parameters (primes and generators).
DEFAULT_PARAM_GENERATE_MECHANISMS: dict[KeyType, Mechanism] = {
    KeyType.DSA: Mechanism.DSA_PARAMETER_GEN,
    KeyType.DH: Mechanism.DH_PKCS_PARAMETER_GEN,
    KeyType.X9_42_DH: Mechanism.X9_42_DH_PARAMETER_GEN,
}

_CIPHER = _F.ENCRYPT | _F.DECRYPT
_CIPHER_AND_WRAP = _CIPHER | _F.WRAP | _F.UNWRAP
_SIGNATURE = _F.SIGN | _F.VERIFY

#: What a new key may do when the caller gives no ``capabilities``: the uses
#: each key type is made for, and no more (a key that can do less leaks less
#: when misused). Block-cipher keys encrypt and wrap; HMAC keys sign; RSA keys
#: do both; EC keys sign and agree on keys; ML-KEM keys encapsulate.
DEFAULT_KEY_CAPABILITIES: dict[KeyType, MechanismFlag] = {
    KeyType.AES: _CIPHER_AND_WRAP,
    KeyType.AES_XTS: _CIPHER,
    KeyType.DES: _CIPHER,
    KeyType.DES2: _CIPHER_AND_WRAP,
    KeyType.DES3: _CIPHER_AND_WRAP,
    KeyType.CAMELLIA: _CIPHER_AND_WRAP,
    KeyType.ARIA: _CIPHER_AND_WRAP,
    KeyType.SEED: _CIPHER,
    KeyType.BLOWFISH: _CIPHER,
    KeyType.TWOFISH: _CIPHER,
    KeyType.CHACHA20: _CIPHER,
    KeyType.SALSA20: _CIPHER,
    KeyType.GOST28147: _CIPHER_AND_WRAP,
    KeyType.POLY1305: _SIGNATURE,
    KeyType.GENERIC_SECRET: _SIGNATURE,
    KeyType.SHA_1_HMAC: _SIGNATURE,
    KeyType.SHA224_HMAC: _SIGNATURE,
    KeyType.SHA256_HMAC: _SIGNATURE,
    KeyType.SHA384_HMAC: _SIGNATURE,
    KeyType.SHA512_HMAC: _SIGNATURE,
    KeyType.HKDF: _F.DERIVE,
    KeyType.RSA: _CIPHER_AND_WRAP | _SIGNATURE,
    KeyType.DSA: _SIGNATURE,
    KeyType.EC: _SIGNATURE | _F.DERIVE,
    KeyType.EC_EDWARDS: _SIGNATURE,
    KeyType.EC_MONTGOMERY: _F.DERIVE,
    KeyType.DH: _F.DERIVE,
    KeyType.X9_42_DH: _F.DERIVE,
    KeyType.GOSTR3410: _SIGNATURE | _F.DERIVE,
    KeyType.ML_KEM: _F.ENCAPSULATE | _F.DECAPSULATE,
    KeyType.ML_DSA: _SIGNATURE,
    KeyType.SLH_DSA: _SIGNATURE,
}

#: Parameters used when a mechanism that needs them is given none, as
#: 3-item tuples. RSA-OAEP: (hash, MGF, label). SHA-1 with MGF1-SHA-1 and no
#: label is the only OAEP variant SoftHSM 2.6 accepts (SHA-256 gives
#: CKR_ARGUMENTS_BAD); SHA-1 remains sound inside OAEP, which relies on no
#: collision resistance. Pass ``mechanism_param=(Mechanism.SHA256,
#: MGF.SHA256, None)`` on tokens that support it. RSA-PSS: (hash, MGF, salt
#: length in bytes): SHA-256, MGF1-SHA-256 and a 32-byte salt, the digest
#: length as recommended. Every PSS mechanism given no parameter gets this
#: entry, except that ``sign`` and ``verify`` give the SHA-1, SHA-224,
#: SHA-384 and SHA-512 PSS mechanisms parameters matching their own hash.
DEFAULT_MECHANISM_PARAMS: dict[Mechanism, tuple[object, object, object]] = {
    Mechanism.RSA_PKCS_OAEP: (Mechanism.SHA_1, MGF.SHA1, None),
    Mechanism.RSA_PKCS_PSS: (Mechanism.SHA256, MGF.SHA256, 32),
}
