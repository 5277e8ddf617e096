"""Private keys that stay on the token, used through cryptography's private-key interfaces."""

import copy

import pytest
from cryptography.exceptions import UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed448, ed25519, padding, rsa, utils

from keyward import Attribute, MechanismFlag
from keyward.crypto import TokenEd25519PrivateKey, TokenRSAPrivateKey
from keyward.exceptions import (
    ArgumentsBad,
    GeneralError,
    KeyUnextractable,
    MechanismParamInvalid,
    MultipleObjectsReturned,
    NoSuchKey,
    PKCS11Error,
)

from .keys import generate

DATA = b"to be signed on the token"


def pss(salt, mgf_hash=hashes.SHA256()):  # noqa: B008 (hash objects are immutable)
    return padding.PSS(padding.MGF1(mgf_hash), salt)


def prehashed(algorithm, data=DATA):
    context = hashes.Hash(algorithm)
    context.update(data)
    return context.finalize(), utils.Prehashed(algorithm)


# RSA signature schemes: the padding and hash given to sign() and verify().
RSA_SIGNATURES = {
    "pkcs1-sha256": (padding.PKCS1v15(), hashes.SHA256()),
    "pkcs1-sha384": (padding.PKCS1v15(), hashes.SHA384()),
    "pkcs1-sha3-256": (padding.PKCS1v15(), hashes.SHA3_256()),  # hashed here, DigestInfo built
    "pss-digest-length": (pss(padding.PSS.DIGEST_LENGTH), hashes.SHA256()),
    "pss-max-length": (pss(padding.PSS.MAX_LENGTH), hashes.SHA256()),
    "pss-salt-0-sha512": (pss(0, hashes.SHA512()), hashes.SHA512()),
}
if hasattr(utils, "NoDigestInfo"):  # cryptography 47 and later: PKCS #1 v1.5 of the data as is
    RSA_SIGNATURES["pkcs1-no-digest-info"] = (padding.PKCS1v15(), utils.NoDigestInfo())


@pytest.mark.parametrize(
    "padding_, algorithm", list(RSA_SIGNATURES.values()), ids=list(RSA_SIGNATURES)
)
def test_rsa_signatures_verify_in_cryptography(session, padding_, algorithm):
    _, private = generate(session, "rsa-2048")
    key = private.to_cryptography()
    assert isinstance(key, rsa.RSAPrivateKey) and key.key_size == 2048
    key.public_key().verify(key.sign(DATA, padding_, algorithm), DATA, padding_, algorithm)


@pytest.mark.parametrize("padding_", [padding.PKCS1v15(), pss(32)], ids=["pkcs1", "pss"])
def test_rsa_signs_prehashed_data(session, padding_):
    _, private = generate(session, "rsa-2048")
    key = private.to_cryptography()
    digest, algorithm = prehashed(hashes.SHA256())
    key.public_key().verify(key.sign(digest, padding_, algorithm), DATA, padding_, hashes.SHA256())


@pytest.mark.parametrize(
    "name, algorithm",
    [
        ("p256", hashes.SHA256()),
        ("p384", hashes.SHA384()),
        ("p521", hashes.SHA512()),
        ("p256", hashes.SHA3_256()),
        ("secp256k1", hashes.SHA256()),
    ],
)
def test_ecdsa_signatures_are_der_and_verify(session, name, algorithm):
    _, private = generate(session, name)
    key = private.to_cryptography()
    assert isinstance(key, ec.EllipticCurvePrivateKey)
    signature = key.sign(DATA, ec.ECDSA(algorithm))
    utils.decode_dss_signature(signature)  # DER, as cryptography's own keys give
    key.public_key().verify(signature, DATA, ec.ECDSA(algorithm))
    digest, hashed = prehashed(algorithm)
    key.public_key().verify(key.sign(digest, ec.ECDSA(hashed)), DATA, ec.ECDSA(algorithm))


@pytest.mark.parametrize(
    "name, interface", [("ed25519", ed25519.Ed25519PrivateKey), ("ed448", ed448.Ed448PrivateKey)]
)
def test_edwards_signatures_verify(session, name, interface):
    _, private = generate(session, name, id=name.encode())
    key = private.to_cryptography()
    assert isinstance(key, interface)
    key.public_key().verify(key.sign(DATA), DATA)


OAEP_SHA1 = padding.OAEP(padding.MGF1(hashes.SHA1()), hashes.SHA1(), None)


@pytest.mark.parametrize(
    "padding_",
    [
        padding.PKCS1v15(),
        OAEP_SHA1,
        padding.OAEP(padding.MGF1(hashes.SHA256()), hashes.SHA256(), None),
        padding.OAEP(padding.MGF1(hashes.SHA1()), hashes.SHA1(), b"label"),
    ],
    ids=["pkcs1", "oaep-sha1", "oaep-sha256", "oaep-label"],
)
def test_rsa_decrypts_what_cryptography_encrypted(session, padding_):
    _, private = generate(session, "rsa-2048")
    key = private.to_cryptography()
    ciphertext = key.public_key().encrypt(b"for the token only", padding_)
    try:
        assert key.decrypt(ciphertext, padding_) == b"for the token only"
    except (ArgumentsBad, MechanismParamInvalid, GeneralError) as exc:
        # SoftHSM 2.6.1 takes OAEP with SHA-1 and no label only.
        pytest.skip(f"the token refuses these OAEP parameters: {exc!r}")


def test_rsa_decrypt_failure_raises(session):
    _, private = generate(session, "rsa-2048")
    key = private.to_cryptography()
    ciphertext = bytearray(key.public_key().encrypt(b"x", OAEP_SHA1))
    ciphertext[-1] ^= 1
    with pytest.raises(PKCS11Error):
        key.decrypt(bytes(ciphertext), OAEP_SHA1)


@pytest.mark.parametrize("name", ["p256", "p384", "p521"])
def test_ecdh_gives_cryptography_the_same_secret(session, name):
    public, private = generate(session, name)
    key = private.to_cryptography()
    peer = ec.generate_private_key(key.curve)
    objects = len(list(session.get_objects()))
    secret = key.exchange(ec.ECDH(), peer.public_key())
    assert secret == peer.exchange(ec.ECDH(), public.to_cryptography())
    assert len(secret) == (key.curve.key_size + 7) // 8
    # The temporary key that carried the secret is gone from the session.
    assert len(list(session.get_objects())) == objects


def test_ecdh_refusals(session):
    _, private = generate(session, "p256")
    key = private.to_cryptography()
    with pytest.raises(ValueError, match="not on the same curve"):
        key.exchange(ec.ECDH(), ec.generate_private_key(ec.SECP384R1()).public_key())
    with pytest.raises(UnsupportedAlgorithm):
        key.exchange(object(), ec.generate_private_key(ec.SECP256R1()).public_key())


@pytest.mark.parametrize("name", ["rsa-2048", "p256", "ed25519"])
def test_the_private_value_never_leaves(session, name):
    _, private = generate(session, name, id=b"stays")
    key = private.to_cryptography()
    exports = [
        lambda: key.private_bytes(
            serialization.Encoding.DER,
            serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption(),
        )
    ]
    exports.append(key.private_bytes_raw if name == "ed25519" else key.private_numbers)
    for export in exports:
        with pytest.raises(KeyUnextractable, match="stays on its token"):
            export()
    assert copy.copy(key) is key and copy.deepcopy(key) is key
    assert key.token_key == private


SIGN_REFUSALS = [
    (
        "rsa-2048",
        (padding.PSS(padding.MGF1(hashes.SHA256()), padding.PSS.AUTO), hashes.SHA256()),
        ValueError,
        "AUTO",
    ),
    (
        "rsa-2048",
        (padding.PKCS1v15(), utils.Prehashed(hashes.SHA256())),
        ValueError,
        "32-byte digest",
    ),
    ("rsa-2048", (OAEP_SHA1, hashes.SHA256()), UnsupportedAlgorithm, "PKCS1v15 or PSS"),
    ("rsa-2048", (padding.PKCS1v15(), hashes.BLAKE2b(64)), UnsupportedAlgorithm, "blake2b"),
    ("rsa-2048", (padding.PKCS1v15(), "sha256"), TypeError, "hashes.SHA256()"),
    (
        "p256",
        (ec.ECDSA(hashes.SHA256(), deterministic_signing=True),),
        UnsupportedAlgorithm,
        "deterministic",
    ),
    ("p256", (ec.ECDSA(utils.Prehashed(hashes.SHA384())),), ValueError, "48-byte digest"),
    ("p256", (hashes.SHA256(),), UnsupportedAlgorithm, "ec.ECDSA"),
]


@pytest.mark.parametrize("name, arguments, error, message", SIGN_REFUSALS)
def test_sign_refuses_what_the_token_cannot_do(session, name, arguments, error, message):
    _, private = generate(session, name)
    with pytest.raises(error, match=message):
        private.to_cryptography().sign(DATA, *arguments)


def test_text_data_is_refused(session):
    _, private = generate(session, "p256")
    with pytest.raises(TypeError, match="`data` must be bytes-like"):
        private.to_cryptography().sign("text", ec.ECDSA(hashes.SHA256()))


def test_capabilities_the_key_lacks(session):
    _, private = generate(session, "p256", capabilities=MechanismFlag.VERIFY)
    key = private.to_cryptography()
    with pytest.raises(TypeError, match="CKA_SIGN is false"):
        key.sign(DATA, ec.ECDSA(hashes.SHA256()))
    with pytest.raises(TypeError, match="CKA_DERIVE is false"):
        key.exchange(ec.ECDH(), ec.generate_private_key(ec.SECP256R1()).public_key())


def test_finding_the_public_half(session):
    public, private = generate(session, "p256", id=b"pair")
    assert private.to_cryptography().public_key() == public.to_cryptography()
    # Given explicitly, as a keyward key or a cryptography key.
    for given in (public, public.to_cryptography()):
        assert private.to_cryptography(public_key=given).public_key() == public.to_cryptography()
    # RSA keys carry their public values.
    _, rsa_private = generate(session, "rsa-2048")
    assert isinstance(rsa_private.to_cryptography(), TokenRSAPrivateKey)

    _, anonymous = generate(session, "p256", id=b"")
    with pytest.raises(NoSuchKey, match="has no ID.*public_key="):
        anonymous.to_cryptography()
    _, lonely = generate(session, "p256", id=b"lonely")
    (lonely_public,) = session.get_objects({Attribute.ID: b"lonely", Attribute.VERIFY: True})
    lonely_public.destroy()
    with pytest.raises(NoSuchKey, match="No public key with the ID 6c6f6e656c79"):
        lonely.to_cryptography()
    generate(session, "p256", id=b"pair")
    with pytest.raises(MultipleObjectsReturned, match="More than one public key"):
        private.to_cryptography()
    # A public key on another curve with the same ID is not taken for the partner (SoftHSM
    # names the curve by OID in one half of an Edwards pair and by name in the other).
    ed25519_public, ed25519_private = generate(session, "ed25519", id=b"mixed")
    generate(session, "ed448", id=b"mixed")
    assert isinstance(ed25519_private.to_cryptography(), TokenEd25519PrivateKey)
    assert ed25519_private.to_cryptography().public_key() == ed25519_public.to_cryptography()
