"""Token keys as pyca/cryptography keys, and cryptography keys onto tokens.

A private key on a token works wherever ``cryptography`` wants a private key: signing runs on
the token, the key never leaves it.

>>> from cryptography import x509                                   # doctest: +SKIP
>>> from cryptography.hazmat.primitives import hashes               # doctest: +SKIP
>>> ca_key = session.get_key(ObjectClass.PRIVATE_KEY, label="ca")   # doctest: +SKIP
>>> signer = ca_key.to_cryptography()                               # doctest: +SKIP
>>> csr = x509.CertificateSigningRequestBuilder().subject_name(
...     name).sign(signer, hashes.SHA256())                         # doctest: +SKIP

What is here:

- Out: :func:`export_public_key` (``PublicKey.to_cryptography()``) turns RSA, EC, Ed25519,
  Ed448, DSA and DH public keys into cryptography's; :func:`public_key_info` gives their
  SubjectPublicKeyInfo; :func:`load_certificate` (``Certificate.to_cryptography()``) reads an
  X.509 certificate object.
- Private keys that stay on the token: :func:`token_private_key`
  (``PrivateKey.to_cryptography()``) returns a :class:`TokenRSAPrivateKey`,
  :class:`TokenEllipticCurvePrivateKey`, :class:`TokenEd25519PrivateKey` or
  :class:`TokenEd448PrivateKey`, which implement cryptography's private-key interfaces.
  :func:`verify_signature` checks a signature in cryptography's form on the token.
- In: :func:`import_key`, :func:`import_key_pair`, :func:`import_secret_key` and
  :func:`import_certificate` create token objects from cryptography keys, key bytes and
  certificates.
- ECDSA signatures between the token's ``r || s`` and DER: :func:`ecdsa_signature_to_der` and
  the strict :func:`ecdsa_signature_from_der`; :func:`ec_params` gives the CKA_EC_PARAMS of a
  curve for key generation.

This module needs the ``cryptography`` package: ``pip install keyward[cryptography]``. Importing
``keyward`` does not import it; the ``to_cryptography()`` methods import this module when
called.
"""

from __future__ import annotations

import contextlib
from collections.abc import Callable, Mapping
from typing import Any

try:
    from cryptography import x509
    from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec, ed448, ed25519, rsa
except ImportError as exc:
    raise ModuleNotFoundError(
        "keyward.crypto needs the cryptography package, which is not installed or does not "
        f"import ({exc}): pip install keyward[cryptography]",
        name="cryptography",
    ) from exc

from . import _der
from ._der import DERError, ecdsa_signature_to_der, encode_oid, printable_string
from ._signing import Plan, ecdsa_plan, rsa_decryption, rsa_plan, slot_mechanisms
from .attributes import AttributeMapper
from .constants import Attribute, CertificateType, MechanismFlag, ObjectClass
from .defaults import DEFAULT_KEY_CAPABILITIES
from .exceptions import (
    KeyUnextractable,
    MultipleObjectsReturned,
    NoSuchKey,
    PKCS11Error,
)
from .mechanisms import KDF, KeyType, Mechanism
from .pooled_key import PooledKey
from .types import (
    Certificate,
    DecryptMixin,
    DeriveMixin,
    Key,
    PrivateKey,
    PublicKey,
    SignMixin,
    VerifyMixin,
)

__all__ = [
    "TokenEd25519PrivateKey",
    "TokenEd448PrivateKey",
    "TokenEllipticCurvePrivateKey",
    "TokenRSAPrivateKey",
    "ecdsa_signature_from_der",
    "ecdsa_signature_to_der",
    "ec_params",
    "export_public_key",
    "import_certificate",
    "import_key",
    "import_key_pair",
    "import_secret_key",
    "load_certificate",
    "pooled_private_key",
    "public_key_info",
    "token_private_key",
    "verify_signature",
]

_BYTES_LIKE = (bytes, bytearray, memoryview)


def _as_bytes(data: Any, name: str) -> bytes:
    if not isinstance(data, _BYTES_LIKE):
        raise TypeError(f"`{name}` must be bytes-like, got {type(data).__name__}")
    return bytes(data)


def _merge_templates(default: Mapping[Any, Any], template: Mapping[Any, Any] | None) -> dict:
    # The native module's merge, so that DEFAULT removes entries as everywhere else.
    from ._keyward import merge_templates

    return merge_templates(default, template)


# --- curves and points -----------------------------------------------------------------------

_EDWARDS: dict[bytes, Any] = {
    encode_oid("1.3.101.112"): ed25519,
    printable_string("edwards25519"): ed25519,
    encode_oid("1.3.101.113"): ed448,
    printable_string("edwards448"): ed448,
}
_EDWARDS_POINT_LENGTH = {ed25519: 32, ed448: 57}
_EDWARDS_OID = {ed25519: "1.3.101.112", ed448: "1.3.101.113"}


def _curve(params: bytes) -> ec.EllipticCurve:
    """The named curve of a CKA_EC_PARAMS value."""
    try:
        oid = _der.decode_oid(params)
    except DERError:
        raise ValueError(
            f"CKA_EC_PARAMS {bytes(params).hex()} does not name a curve by its OID; only named "
            "curves convert"
        ) from None
    try:
        return ec.get_curve_for_oid(x509.ObjectIdentifier(oid))()
    except LookupError:
        raise ValueError(f"the curve {oid} is not one that cryptography supports") from None


def _curve_oid(curve: ec.EllipticCurve) -> str:
    for oid in vars(ec.EllipticCurveOID).values():
        if isinstance(oid, x509.ObjectIdentifier):
            with contextlib.suppress(LookupError):
                if ec.get_curve_for_oid(oid).name == curve.name:
                    return oid.dotted_string
    raise ValueError(f"the curve {curve.name} has no OID to write in CKA_EC_PARAMS")


def ec_params(curve: ec.EllipticCurve | str) -> bytes:
    """The CKA_EC_PARAMS that names a curve (its OID in DER), for generating keys on it.

    :param curve: a cryptography curve such as ``ec.SECP256R1()``, or ``"ed25519"`` or
      ``"ed448"`` for an Edwards key pair (``KeyType.EC_EDWARDS``).
    :raises ValueError: for a curve without an OID.

    >>> ec_params(ec.SECP256R1()).hex()
    '06082a8648ce3d030107'
    >>> public, private = session.generate_keypair(KeyType.EC, public_template={
    ...     Attribute.EC_PARAMS: ec_params(ec.SECP384R1())})       # doctest: +SKIP
    """
    if isinstance(curve, str):
        edwards = {"ed25519": ed25519, "ed448": ed448}.get(curve.lower())
        if edwards is None:
            raise ValueError(
                f"unknown curve name {curve!r}: pass 'ed25519', 'ed448' or an "
                "ec.EllipticCurve instance"
            )
        return encode_oid(_EDWARDS_OID[edwards])
    if not isinstance(curve, ec.EllipticCurve):
        raise TypeError(f"expected an ec.EllipticCurve instance, got {type(curve).__name__}")
    return encode_oid(_curve_oid(curve))


def _field_bytes(curve: ec.EllipticCurve) -> int:
    return (curve.key_size + 7) // 8


def _point(value: bytes, lengths: tuple[int, ...]) -> bytes:
    """The point in a CKA_EC_POINT, which the standard wraps in a DER OCTET STRING and some
    providers give bare. Only a length the curve allows is taken, which tells the two apart."""
    value = bytes(value)
    with contextlib.suppress(DERError):
        inner = _der.unwrap_octet_string(value)
        if len(inner) in lengths:
            return inner
    if len(value) in lengths:
        return value
    raise ValueError(
        f"CKA_EC_POINT of {len(value)} bytes is not a point of the key's curve, bare or in an "
        "OCTET STRING"
    )


# --- public keys out ---------------------------------------------------------------------------


def _read(key: Key, *attributes: Attribute) -> list[Any]:
    """The values of ``attributes``; ValueError naming those the token does not give."""
    values = key.get_attributes(attributes)
    missing = [a.name for a in attributes if values.get(int(a)) in (None, b"")]
    if missing:
        raise ValueError(f"{key!r} does not give {', '.join(missing)}, which the conversion needs")
    return [values[int(a)] for a in attributes]


def _int(value: Any) -> int:
    return value if isinstance(value, int) else int.from_bytes(value, "big")


def _ec_public(key: Key) -> ec.EllipticCurvePublicKey:
    params, point = _read(key, Attribute.EC_PARAMS, Attribute.EC_POINT)
    curve = _curve(params)
    size = _field_bytes(curve)
    point = _point(point, (1 + 2 * size, 1 + size))
    return ec.EllipticCurvePublicKey.from_encoded_point(curve, point)


def _edwards_module(params: bytes) -> Any:
    module = _EDWARDS.get(bytes(params))
    if module is None:
        raise ValueError(
            f"CKA_EC_PARAMS {bytes(params).hex()} names no Edwards curve keyward knows"
        )
    return module


def _edwards_public(key: Key) -> Any:
    params, point = _read(key, Attribute.EC_PARAMS, Attribute.EC_POINT)
    module = _edwards_module(params)
    public_class = ed25519.Ed25519PublicKey if module is ed25519 else ed448.Ed448PublicKey
    return public_class.from_public_bytes(_point(point, (_EDWARDS_POINT_LENGTH[module],)))


def _rsa_public(key: Key) -> rsa.RSAPublicKey:
    modulus, exponent = _read(key, Attribute.MODULUS, Attribute.PUBLIC_EXPONENT)
    return rsa.RSAPublicNumbers(_int(exponent), _int(modulus)).public_key()


def _dsa_public(key: Key) -> Any:
    from cryptography.hazmat.primitives.asymmetric import dsa

    p, q, g, y = (
        _int(v)
        for v in _read(key, Attribute.PRIME, Attribute.SUBPRIME, Attribute.BASE, Attribute.VALUE)
    )
    return dsa.DSAPublicNumbers(y, dsa.DSAParameterNumbers(p, q, g)).public_key()


def _dh_public(key: Key) -> Any:
    from cryptography.hazmat.primitives.asymmetric import dh

    p, g, y = (_int(v) for v in _read(key, Attribute.PRIME, Attribute.BASE, Attribute.VALUE))
    q = None
    if key.key_type == KeyType.X9_42_DH:
        q = _int(_read(key, Attribute.SUBPRIME)[0])
    return dh.DHPublicNumbers(y, dh.DHParameterNumbers(p, g, q)).public_key()


_PUBLIC_READERS = {
    KeyType.RSA: _rsa_public,
    KeyType.EC: _ec_public,
    KeyType.EC_EDWARDS: _edwards_public,
    KeyType.DSA: _dsa_public,
    KeyType.DH: _dh_public,
    KeyType.X9_42_DH: _dh_public,
}


def export_public_key(key: PublicKey | PrivateKey) -> Any:
    """A token key's public half as a cryptography public key.

    :param key: a public key on the token (RSA, EC on any curve cryptography supports, Ed25519,
      Ed448, DSA, DH), or a private key, whose public half comes as for
      :func:`token_private_key`.
    :returns: an ``RSAPublicKey``, ``EllipticCurvePublicKey``, ``Ed25519PublicKey``,
      ``Ed448PublicKey``, ``DSAPublicKey`` or ``DHPublicKey``.
    :raises TypeError: for another kind of object or key type.
    :raises ValueError: if the token does not give the public values, or they are malformed.

    >>> public.to_cryptography().verify(
    ...     signature, data, ec.ECDSA(hashes.SHA256()))    # doctest: +SKIP
    """
    if isinstance(key, PrivateKey):
        return _public_half(key)
    if not isinstance(key, PublicKey):
        raise TypeError(f"expected a keyward PublicKey or PrivateKey, got {type(key).__name__}")
    reader = _PUBLIC_READERS.get(key.key_type)  # type: ignore[call-overload]
    if reader is None:
        raise TypeError(f"keyward does not convert {key.key_type!s} public keys to cryptography")
    return reader(key)


def public_key_info(key: PublicKey | PrivateKey, *, pem: bool = False) -> bytes:
    """The SubjectPublicKeyInfo of a token key's public half, DER or PEM.

    :param key: as for :func:`export_public_key`.
    :param pem: PEM text (``-----BEGIN PUBLIC KEY-----``) instead of DER.
    """
    encoding = serialization.Encoding.PEM if pem else serialization.Encoding.DER
    return export_public_key(key).public_bytes(
        encoding, serialization.PublicFormat.SubjectPublicKeyInfo
    )


def load_certificate(certificate: Certificate) -> x509.Certificate:
    """An X.509 certificate object of the token as a ``cryptography.x509.Certificate``.

    :raises TypeError: for another object, or a certificate that is not X.509.
    :raises ValueError: if its CKA_VALUE is not a DER certificate.
    """
    if not isinstance(certificate, Certificate):
        raise TypeError(f"expected a keyward Certificate, got {type(certificate).__name__}")
    if certificate.certificate_type != CertificateType.X_509:
        raise TypeError(
            f"only X.509 certificates convert; this one is {certificate.certificate_type!s}"
        )
    return x509.load_der_x509_certificate(certificate.value)


# --- the public half of a private key ----------------------------------------------------------


def _public_half(key: PrivateKey, public_key: Any = None) -> Any:
    """The public key that goes with ``key``: given, read from the key itself (RSA's modulus
    and exponent, CKA_PUBLIC_KEY_INFO), or the token's public key with the same ID."""
    if public_key is not None:
        if isinstance(public_key, PublicKey):
            return export_public_key(public_key)
        if isinstance(public_key, _PUBLIC_KEY_TYPES):
            return public_key
        raise TypeError(
            "`public_key` must be a keyward PublicKey or a cryptography public key, "
            f"got {type(public_key).__name__}"
        )
    if key.key_type == KeyType.RSA:
        return _rsa_public(key)
    with contextlib.suppress(PKCS11Error):
        info = key[Attribute.PUBLIC_KEY_INFO]
        if info:
            return serialization.load_der_public_key(bytes(info))
    return export_public_key(_partner(key))


def _curve_identity(params: bytes) -> Any:
    # Providers write an Edwards curve by OID or by name, even in the two halves of one pair.
    return _EDWARDS.get(bytes(params), bytes(params))


def _partner(key: PrivateKey) -> PublicKey:
    key_id = key.id
    if not key_id:
        raise NoSuchKey(
            f"{key!r} has no ID, so its public key cannot be found on the token: pass "
            "public_key= (the keyward PublicKey or a cryptography public key)"
        )
    template = {
        Attribute.CLASS: ObjectClass.PUBLIC_KEY,
        Attribute.KEY_TYPE: key.key_type,
        Attribute.ID: key_id,
    }
    curve = None
    if key.key_type in (KeyType.EC, KeyType.EC_EDWARDS):
        curve = _curve_identity(key[Attribute.EC_PARAMS])
    found = []
    objects = key.session.get_objects(template)  # type: ignore[attr-defined]
    with contextlib.closing(objects):
        for obj in objects:
            if curve is not None and _curve_identity(obj[Attribute.EC_PARAMS]) != curve:
                continue
            found.append(obj)
            if len(found) > 1:
                raise MultipleObjectsReturned(
                    f"More than one public key has the ID {key_id.hex()} of {key!r}: pass "
                    "public_key="
                )
    if not found:
        raise NoSuchKey(
            f"No public key with the ID {key_id.hex()} of {key!r} in this session: pass "
            "public_key= (the keyward PublicKey or a cryptography public key)"
        )
    return found[0]


# --- private keys that stay on the token -------------------------------------------------------


class _TokenKey:
    """What the token-backed private keys share: signing on the token, no export."""

    def __init__(self, key: PrivateKey | PooledKey, public_key: Any) -> None:
        self._key = key
        self._public_key = public_key
        self._slot_mechanisms: frozenset[Any] | None = None

    @property
    def token_key(self) -> PrivateKey | PooledKey:
        """The keyward :class:`~keyward.types.PrivateKey` that does the work, or the
        :class:`~keyward.pooled_key.PooledKey` whose pool lends it."""
        return self._key

    def public_key(self) -> Any:
        """The public half, as a cryptography public key."""
        return self._public_key

    def _available(self) -> frozenset[Any]:
        if self._slot_mechanisms is None:
            # A pooled key's are read when it is made (pooled_private_key).
            assert not isinstance(self._key, PooledKey)
            self._slot_mechanisms = slot_mechanisms(self._key)
        return self._slot_mechanisms

    def _sign(self, plan: Plan) -> bytes:
        # A pooled key checks its own capabilities.
        if not isinstance(self._key, (SignMixin, PooledKey)):
            raise TypeError(f"{self._key!r} may not sign on its token (CKA_SIGN is false)")
        return self._key.sign(plan.data, mechanism=plan.mechanism, mechanism_param=plan.param)

    def _in_session(self, function: Callable[[Any], Any]) -> Any:
        """``function(key)`` with the key's object in one session: the pooled key's in a
        borrowed one, for work that makes session objects."""
        if isinstance(self._key, PooledKey):
            return self._key.run(function)
        return function(self._key)

    def _stays_on_token(self) -> KeyUnextractable:
        return KeyUnextractable(
            f"{self._key!r} stays on its token: its private value cannot be read. Use "
            "public_key() for the public half, and wrap_key() on the token to move the key "
            "where the token allows it"
        )

    def private_bytes(self, encoding: Any, format: Any, encryption_algorithm: Any) -> bytes:
        """Not available: raises :class:`~keyward.exceptions.KeyUnextractable`."""
        raise self._stays_on_token()

    def __copy__(self) -> Any:
        return self

    def __deepcopy__(self, memo: Any) -> Any:
        return self

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self._key!r}>"


class TokenRSAPrivateKey(_TokenKey, rsa.RSAPrivateKey):
    """An RSA private key on a token, as a cryptography ``RSAPrivateKey``.

    ``sign`` takes ``PKCS1v15()`` or ``PSS(...)`` padding with a hash or ``Prehashed``;
    ``decrypt`` takes ``PKCS1v15()`` or ``OAEP(...)`` (tokens differ in the OAEP hashes they
    accept). Made by :func:`token_private_key`.
    """

    @property
    def key_size(self) -> int:
        """The modulus length in bits."""
        return self._public_key.key_size

    def sign(self, data: bytes, padding: Any, algorithm: Any) -> bytes:
        """Sign on the token; returns the signature."""
        data = _as_bytes(data, "data")
        return self._sign(rsa_plan(padding, algorithm, data, self.key_size, self._available()))

    def decrypt(self, ciphertext: bytes, padding: Any) -> bytes:
        """Decrypt on the token.

        :raises PKCS11Error: the token's error for a ciphertext it refuses (tokens differ:
          CKR_ENCRYPTED_DATA_INVALID, or CKR_GENERAL_ERROR from SoftHSM).
        """
        mechanism, param = rsa_decryption(padding)
        if not isinstance(self._key, (DecryptMixin, PooledKey)):
            raise TypeError(f"{self._key!r} may not decrypt on its token (CKA_DECRYPT is false)")
        return self._key.decrypt(
            _as_bytes(ciphertext, "ciphertext"), mechanism=mechanism, mechanism_param=param
        )

    def private_numbers(self) -> rsa.RSAPrivateNumbers:
        """Not available: raises :class:`~keyward.exceptions.KeyUnextractable`."""
        raise self._stays_on_token()


class TokenEllipticCurvePrivateKey(_TokenKey, ec.EllipticCurvePrivateKey):
    """An EC private key on a token, as a cryptography ``EllipticCurvePrivateKey``.

    ``sign`` takes ``ec.ECDSA(hash)`` or ``ec.ECDSA(Prehashed(hash))`` and returns DER;
    ``exchange(ec.ECDH(), peer)`` agrees on a secret with CKM_ECDH1_DERIVE (the key needs
    CKA_DERIVE). Made by :func:`token_private_key`.
    """

    @property
    def curve(self) -> ec.EllipticCurve:
        """The key's curve."""
        return self._public_key.curve

    @property
    def key_size(self) -> int:
        """The curve's size in bits."""
        return self.curve.key_size

    def sign(self, data: bytes, signature_algorithm: Any) -> bytes:
        """Sign on the token; returns the DER signature.

        :raises UnsupportedAlgorithm: for deterministic ECDSA, which a token does not promise.
        """
        if getattr(signature_algorithm, "deterministic_signing", False):
            raise UnsupportedAlgorithm(
                "a token's ECDSA is not deterministic (RFC 6979): sign without "
                "deterministic_signing"
            )
        plan = ecdsa_plan(signature_algorithm, _as_bytes(data, "data"), self._available())
        return ecdsa_signature_to_der(self._sign(plan))

    def exchange(self, algorithm: ec.ECDH, peer_public_key: ec.EllipticCurvePublicKey) -> bytes:
        """The ECDH shared secret with ``peer_public_key`` (its x coordinate), computed on the
        token. A temporary secret key holds it there and is destroyed once read."""
        if not isinstance(algorithm, ec.ECDH):
            raise UnsupportedAlgorithm(
                f"token keys exchange with ec.ECDH() only, not {type(algorithm).__name__}"
            )
        if (
            not isinstance(peer_public_key, ec.EllipticCurvePublicKey)
            or peer_public_key.curve.name != self.curve.name
        ):
            raise ValueError("peer_public_key and self are not on the same curve")
        point = peer_public_key.public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint
        )
        length = _field_bytes(self.curve) * 8

        def agree(key: Any) -> bytes:
            if not isinstance(key, DeriveMixin):
                raise TypeError(f"{key!r} may not derive on its token (CKA_DERIVE is false)")
            secret = key.derive_key(
                KeyType.GENERIC_SECRET,
                length,
                capabilities=MechanismFlag(0),
                mechanism=Mechanism.ECDH1_DERIVE,
                mechanism_param=(KDF.NULL, None, point),
                template={Attribute.SENSITIVE: False, Attribute.EXTRACTABLE: True},
            )
            try:
                return bytes(secret[Attribute.VALUE])
            finally:
                secret.destroy()

        return self._in_session(agree)  # type: ignore[no-any-return]

    def private_numbers(self) -> ec.EllipticCurvePrivateNumbers:
        """Not available: raises :class:`~keyward.exceptions.KeyUnextractable`."""
        raise self._stays_on_token()


class _TokenEdwardsKey(_TokenKey):
    def sign(self, data: bytes) -> bytes:
        """Sign on the token with EdDSA (pure, no context)."""
        return self._sign(Plan(Mechanism.EDDSA, None, _as_bytes(data, "data")))

    def private_bytes_raw(self) -> bytes:
        """Not available: raises :class:`~keyward.exceptions.KeyUnextractable`."""
        raise self._stays_on_token()


class TokenEd25519PrivateKey(_TokenEdwardsKey, ed25519.Ed25519PrivateKey):
    """An Ed25519 private key on a token, as a cryptography ``Ed25519PrivateKey``."""


class TokenEd448PrivateKey(_TokenEdwardsKey, ed448.Ed448PrivateKey):
    """An Ed448 private key on a token, as a cryptography ``Ed448PrivateKey``."""


_PUBLIC_KEY_TYPES = (
    rsa.RSAPublicKey,
    ec.EllipticCurvePublicKey,
    ed25519.Ed25519PublicKey,
    ed448.Ed448PublicKey,
)
_TOKEN_CLASSES = (
    (rsa.RSAPublicKey, TokenRSAPrivateKey),
    (ec.EllipticCurvePublicKey, TokenEllipticCurvePrivateKey),
    (ed25519.Ed25519PublicKey, TokenEd25519PrivateKey),
    (ed448.Ed448PublicKey, TokenEd448PrivateKey),
)


def token_private_key(key: PrivateKey, public_key: Any = None) -> Any:
    """A private key on the token as a cryptography private key that signs (and decrypts,
    exchanges) on the token. Its value never leaves the token: ``private_bytes()`` and
    ``private_numbers()`` raise :class:`~keyward.exceptions.KeyUnextractable`.

    :param key: an RSA, EC or Ed25519/Ed448 private key.
    :param public_key: its public half (a keyward :class:`~keyward.types.PublicKey` or a
      cryptography public key). Without it, RSA keys give their own modulus and exponent;
      other keys their CKA_PUBLIC_KEY_INFO, else the token's public key of the same type with
      the same ID (and curve) is used.
    :returns: a :class:`TokenRSAPrivateKey`, :class:`TokenEllipticCurvePrivateKey`,
      :class:`TokenEd25519PrivateKey` or :class:`TokenEd448PrivateKey`.
    :raises TypeError: for another kind of key.
    :raises NoSuchKey: if the public half cannot be found.
    :raises MultipleObjectsReturned: if several public keys have the key's ID.

    >>> signer = private.to_cryptography()                               # doctest: +SKIP
    >>> certificate = builder.sign(signer, hashes.SHA256())              # doctest: +SKIP
    """
    if not isinstance(key, PrivateKey):
        raise TypeError(f"expected a keyward PrivateKey, got {type(key).__name__}")
    if key.key_type not in (KeyType.RSA, KeyType.EC, KeyType.EC_EDWARDS):
        raise TypeError(
            f"only RSA, EC and Edwards private keys work as cryptography keys, not {key.key_type!s}"
        )
    public = _public_half(key, public_key)
    for public_type, token_class in _TOKEN_CLASSES:
        if isinstance(public, public_type):
            return token_class(key, public)
    raise TypeError(f"the public key {type(public).__name__} does not fit {key!r}")


def pooled_private_key(pooled: PooledKey, key: PrivateKey, public_key: Any = None) -> Any:
    """The private key a :class:`~keyward.pooled_key.PooledKey` names, as a cryptography
    private key whose operations borrow a session of the pool each, so that any number of
    threads may use it at once. ``key`` is its object in a session lent now (for the public
    half and the slot's mechanisms); otherwise as :func:`token_private_key`."""
    signer = token_private_key(key, public_key)
    signer._available()
    signer._key = pooled
    return signer


def verify_signature(key: PublicKey, signature: bytes, data: bytes, *algorithm: Any) -> None:
    """Check a signature in cryptography's form on the token, with cryptography's arguments.

    ``verify_signature(key, signature, data, padding, hash)`` for RSA,
    ``verify_signature(key, signature, data, ec.ECDSA(hash))`` for EC (a DER signature, read
    strictly: a malformed one is refused before the token sees it),
    ``verify_signature(key, signature, data)`` for Ed25519 and Ed448.

    :raises InvalidSignature: if the signature does not verify or is malformed.
    :raises TypeError: for a key that may not verify or the wrong number of arguments.
    """
    if not isinstance(key, VerifyMixin):
        raise TypeError(f"{key!r} may not verify on its token (CKA_VERIFY is false)")
    signature = _as_bytes(signature, "signature")
    data = _as_bytes(data, "data")
    ecdsa = None
    if len(algorithm) == 1 and isinstance(algorithm[0], ec.ECDSA):
        # Read before anything asks the token, so that a malformed signature never reaches it.
        try:
            ecdsa = _der.read_ecdsa_signature(signature)
        except DERError as exc:
            raise InvalidSignature(str(exc)) from exc
    key_type = key.key_type  # type: ignore[attr-defined]
    expected = {KeyType.RSA: 2, KeyType.EC: 1, KeyType.EC_EDWARDS: 0}.get(key_type)
    if expected is None:
        raise TypeError(f"verify_signature takes RSA, EC and Edwards keys, not {key_type!s}")
    if len(algorithm) != expected:
        raise TypeError(
            f"a {key_type!s} key's signature check takes {expected} algorithm argument(s) "
            f"after the data, got {len(algorithm)}"
        )
    if key_type == KeyType.RSA:
        key_size = _rsa_public(key).key_size
        plan = rsa_plan(algorithm[0], algorithm[1], data, key_size, slot_mechanisms(key))
    elif key_type == KeyType.EC:
        plan = ecdsa_plan(algorithm[0], data, slot_mechanisms(key))  # refuses all but ECDSA
        try:
            signature = _der.ecdsa_raw_signature(
                *ecdsa,
                _field_bytes(_curve(key[Attribute.EC_PARAMS])),  # type: ignore[misc]
            )
        except DERError as exc:
            raise InvalidSignature(str(exc)) from exc
    else:
        plan = Plan(Mechanism.EDDSA, None, data)
    if not key.verify(plan.data, signature, mechanism=plan.mechanism, mechanism_param=plan.param):
        raise InvalidSignature()


# --- keys and certificates in --------------------------------------------------------------


def _key_material(key: Any) -> tuple[ObjectClass, KeyType, dict[Any, Any]]:
    """Object class, key type and the attributes holding a cryptography key's values."""
    if isinstance(key, _TokenKey):
        raise TypeError(f"{key!r} is already on a token")
    if isinstance(key, rsa.RSAPrivateKey):
        numbers = key.private_numbers()
        public = numbers.public_numbers
        return (
            ObjectClass.PRIVATE_KEY,
            KeyType.RSA,
            {
                Attribute.MODULUS: public.n,
                Attribute.PUBLIC_EXPONENT: public.e,
                Attribute.PRIVATE_EXPONENT: numbers.d,
                Attribute.PRIME_1: numbers.p,
                Attribute.PRIME_2: numbers.q,
                Attribute.EXPONENT_1: numbers.dmp1,
                Attribute.EXPONENT_2: numbers.dmq1,
                Attribute.COEFFICIENT: numbers.iqmp,
            },
        )
    if isinstance(key, rsa.RSAPublicKey):
        public = key.public_numbers()
        return (
            ObjectClass.PUBLIC_KEY,
            KeyType.RSA,
            {
                Attribute.MODULUS: public.n,
                Attribute.PUBLIC_EXPONENT: public.e,
            },
        )
    if isinstance(key, ec.EllipticCurvePrivateKey):
        params = ec_params(key.curve)
        value = key.private_numbers().private_value.to_bytes(_field_bytes(key.curve), "big")
        return (
            ObjectClass.PRIVATE_KEY,
            KeyType.EC,
            {
                Attribute.EC_PARAMS: params,
                Attribute.VALUE: value,
            },
        )
    if isinstance(key, ec.EllipticCurvePublicKey):
        point = key.public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint
        )
        return (
            ObjectClass.PUBLIC_KEY,
            KeyType.EC,
            {
                Attribute.EC_PARAMS: ec_params(key.curve),
                Attribute.EC_POINT: _der.octet_string(point),
            },
        )
    for module, private_type, public_type in (
        (ed25519, ed25519.Ed25519PrivateKey, ed25519.Ed25519PublicKey),
        (ed448, ed448.Ed448PrivateKey, ed448.Ed448PublicKey),
    ):
        params = encode_oid(_EDWARDS_OID[module])
        if isinstance(key, private_type):
            return (
                ObjectClass.PRIVATE_KEY,
                KeyType.EC_EDWARDS,
                {
                    Attribute.EC_PARAMS: params,
                    Attribute.VALUE: key.private_bytes_raw(),
                },
            )
        if isinstance(key, public_type):
            return (
                ObjectClass.PUBLIC_KEY,
                KeyType.EC_EDWARDS,
                {
                    Attribute.EC_PARAMS: params,
                    Attribute.EC_POINT: _der.octet_string(key.public_bytes_raw()),
                },
            )
    raise TypeError(
        "import_key takes RSA, EC, Ed25519 and Ed448 keys of cryptography, "
        f"got {type(key).__name__}"
    )


def import_key(
    session: Any,
    key: Any,
    *,
    id: bytes | None = None,
    label: str | None = None,
    store: bool = False,
    capabilities: MechanismFlag | None = None,
    template: Mapping[Any, Any] | None = None,
) -> Key:
    """Create a token key from a cryptography key (C_CreateObject).

    A private key is made sensitive and not extractable unless ``template`` says otherwise:
    once imported, it does not leave the token in clear. EC public points are written as the
    DER OCTET STRING the standard asks for.

    :param session: a read-write :class:`~keyward.types.Session`.
    :param key: an RSA, EC, Ed25519 or Ed448 private or public key of cryptography.
    :param id: CKA_ID, to tie the key to its other half and certificate.
    :param label: CKA_LABEL.
    :param store: True for a token object, False for a session object.
    :param capabilities: what the key may do (:class:`~keyward.constants.MechanismFlag`);
      default from ``DEFAULT_KEY_CAPABILITIES`` for the key type.
    :param template: attributes laid over the defaults; ``DEFAULT`` removes one.
    :returns: the new :class:`~keyward.types.PrivateKey` or :class:`~keyward.types.PublicKey`.
    :raises TypeError: for a key of another kind.

    >>> key = import_key(session, ec.generate_private_key(ec.SECP256R1()),
    ...                  id=b"k1", label="imported")                       # doctest: +SKIP
    """
    object_class, key_type, material = _key_material(key)
    if capabilities is None:
        capabilities = DEFAULT_KEY_CAPABILITIES[key_type]
    mapper = AttributeMapper()
    if object_class == ObjectClass.PRIVATE_KEY:
        default = mapper.private_key_template(
            capabilities=capabilities, id_=id, label=label, store=store
        )
        default[Attribute.EXTRACTABLE] = False
    else:
        default = mapper.public_key_template(
            capabilities=capabilities, id_=id, label=label, store=store
        )
    default[Attribute.KEY_TYPE] = key_type
    default.update(material)
    return session.create_object(_merge_templates(default, template))


def import_key_pair(
    session: Any,
    private_key: Any,
    *,
    id: bytes | None = None,
    label: str | None = None,
    store: bool = False,
    capabilities: MechanismFlag | None = None,
    public_template: Mapping[Any, Any] | None = None,
    private_template: Mapping[Any, Any] | None = None,
) -> tuple[PublicKey, PrivateKey]:
    """Import a cryptography private key and its public key as a pair sharing ``id``.

    Arguments as for :func:`import_key`; an ID is what ties the two (and lets
    ``PrivateKey.to_cryptography()`` find the public half of EC and Edwards keys). If the
    private key cannot be created, the public key just made is destroyed again.

    :returns: (public key, private key).
    """
    public = import_key(
        session,
        private_key.public_key(),
        id=id,
        label=label,
        store=store,
        capabilities=capabilities,
        template=public_template,
    )
    try:
        private = import_key(
            session,
            private_key,
            id=id,
            label=label,
            store=store,
            capabilities=capabilities,
            template=private_template,
        )
    except BaseException:
        with contextlib.suppress(PKCS11Error):
            public.destroy()
        raise
    return public, private  # type: ignore[return-value]


def import_secret_key(
    session: Any,
    value: bytes,
    key_type: KeyType = KeyType.AES,
    *,
    id: bytes | None = None,
    label: str | None = None,
    store: bool = False,
    capabilities: MechanismFlag | None = None,
    template: Mapping[Any, Any] | None = None,
) -> Key:
    """Create a secret key (AES, generic secret, HMAC ...) from its bytes.

    Sensitive and not extractable unless ``template`` says otherwise. Other arguments as for
    :func:`import_key`.

    :param value: the key (16, 24 or 32 bytes for AES).
    :param key_type: :class:`~keyward.mechanisms.KeyType` of the key.
    """
    value = _as_bytes(value, "value")
    if capabilities is None:
        capabilities = DEFAULT_KEY_CAPABILITIES.get(key_type, MechanismFlag(0))
    default = AttributeMapper().secret_key_template(
        capabilities=capabilities, id_=id, label=label, store=store
    )
    default[Attribute.EXTRACTABLE] = False
    default[Attribute.KEY_TYPE] = key_type
    default[Attribute.VALUE] = value
    return session.create_object(_merge_templates(default, template))


def import_certificate(
    session: Any,
    certificate: x509.Certificate | bytes,
    *,
    id: bytes | None = None,
    label: str | None = None,
    store: bool = False,
    template: Mapping[Any, Any] | None = None,
) -> Certificate:
    """Create an X.509 certificate object, with CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER and
    CKA_VALUE taken from the certificate's DER. The object is public (CKA_PRIVATE false).

    :param certificate: a ``cryptography.x509.Certificate`` or its DER bytes.
    :param id: CKA_ID, usually that of the certificate's key pair.
    :raises TypeError: for anything else.
    :raises ValueError: for bytes that are not a DER certificate.
    """
    if isinstance(certificate, _BYTES_LIKE):
        certificate = x509.load_der_x509_certificate(bytes(certificate))
    elif not isinstance(certificate, x509.Certificate):
        raise TypeError(
            "`certificate` must be a cryptography x509.Certificate or DER bytes, "
            f"got {type(certificate).__name__}"
        )
    default: dict[Any, Any] = {
        Attribute.CLASS: ObjectClass.CERTIFICATE,
        Attribute.CERTIFICATE_TYPE: CertificateType.X_509,
        Attribute.TOKEN: bool(store),
        Attribute.PRIVATE: False,
        Attribute.SUBJECT: certificate.subject.public_bytes(),
        Attribute.ISSUER: certificate.issuer.public_bytes(),
        Attribute.SERIAL_NUMBER: _der.encode_integer(certificate.serial_number),
        Attribute.VALUE: certificate.public_bytes(serialization.Encoding.DER),
    }
    if id is not None:
        default[Attribute.ID] = id
    if label is not None:
        default[Attribute.LABEL] = label
    return session.create_object(_merge_templates(default, template))


# --- ECDSA signature encodings ---------------------------------------------------------------
# ecdsa_signature_to_der comes from keyward._der as it is.


def ecdsa_signature_from_der(der: bytes, curve: ec.EllipticCurve | int) -> bytes:
    """A DER ECDSA signature as ``r || s`` for a token, strictly read: wrong lengths, negative,
    zero or padded integers and extra bytes are refused.

    :param curve: the key's curve, or the byte length of its order.

    >>> ecdsa_signature_from_der(bytes.fromhex("3006020101020102"), 1).hex()
    '0102'
    >>> ecdsa_signature_from_der(bytes.fromhex("300702020001020102"), 1)
    Traceback (most recent call last):
    ...
    keyward._der.DERError: ECDSA signature: r has a padding byte (not minimal)

    :raises ValueError: (:class:`~keyward._der.DERError`) for a malformed signature.
    """
    half = curve if isinstance(curve, int) else _field_bytes(curve)
    return _der.ecdsa_signature_from_der(der, half)
