"""cryptography keys, key bytes and certificates made into token objects."""

import datetime
import hashlib
import hmac
import os

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed448, ed25519, padding, rsa, utils
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509.oid import NameOID

from keyward import DEFAULT, Attribute, KeyType, Mechanism, MechanismFlag, ObjectClass
from keyward._der import read_tlv
from keyward.crypto import (
    ecdsa_signature_to_der,
    import_certificate,
    import_key,
    import_key_pair,
    import_secret_key,
)
from keyward.exceptions import AttributeSensitive, AttributeValueInvalid

from .keys import generate, run_tool

DATA = b"signed by an imported key"

PRIVATE_KEYS = {
    "rsa": lambda: rsa.generate_private_key(65537, 2048),
    "p256": lambda: ec.generate_private_key(ec.SECP256R1()),
    "p521": lambda: ec.generate_private_key(ec.SECP521R1()),
    "ed25519": ed25519.Ed25519PrivateKey.generate,
    "ed448": ed448.Ed448PrivateKey.generate,
}


def sign_args(key):
    if isinstance(key, rsa.RSAPrivateKey):
        return (padding.PKCS1v15(), hashes.SHA256())
    if isinstance(key, ec.EllipticCurvePrivateKey):
        return (ec.ECDSA(hashes.SHA256()),)
    return ()


@pytest.mark.parametrize("kind", list(PRIVATE_KEYS))
def test_imported_pair_signs_for_the_original_public_key(session, kind):
    original = PRIVATE_KEYS[kind]()
    public, private = import_key_pair(session, original, id=kind.encode(), label=kind)
    assert (private[Attribute.SENSITIVE], private[Attribute.EXTRACTABLE]) == (True, False)
    assert public.to_cryptography() == original.public_key()
    args = sign_args(original)
    signature = private.to_cryptography().sign(DATA, *args)
    original.public_key().verify(signature, DATA, *args)
    if kind.startswith("p"):
        point = original.public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint
        )
        # The standard's form: the point in a DER OCTET STRING (long-form length for P-521).
        stored = public[Attribute.EC_POINT]
        assert read_tlv(stored) == (0x04, point, len(stored))


def test_failed_pair_import_leaves_no_public_key(session):
    with pytest.raises(AttributeValueInvalid):  # the token refuses the private key
        import_key_pair(
            session,
            ec.generate_private_key(ec.SECP256R1()),
            id=b"half",
            private_template={Attribute.KEY_TYPE: KeyType.AES},
        )
    assert list(session.get_objects({Attribute.ID: b"half"})) == []


def test_import_template_and_capabilities(session):
    """The caller's template goes over the defaults; DEFAULT removes an entry."""
    original = ec.generate_private_key(ec.SECP256R1())
    private = import_key(
        session,
        original,
        capabilities=MechanismFlag.DERIVE,
        template={Attribute.EXTRACTABLE: True, Attribute.LABEL: "mine"},
    )
    assert (private[Attribute.EXTRACTABLE], private.label) == (True, "mine")
    assert (private[Attribute.SIGN], private[Attribute.DERIVE]) == (False, True)
    kept = import_key(session, original, template={Attribute.SENSITIVE: DEFAULT})
    assert kept[Attribute.SENSITIVE] is False  # SoftHSM's default when none is given
    with pytest.raises(AttributeSensitive):
        private[Attribute.VALUE]


def test_import_refuses_what_it_cannot_store(session):
    _, token_private = generate(session, "p256")
    with pytest.raises(TypeError, match="already on a token"):
        import_key(session, token_private.to_cryptography())
    with pytest.raises(TypeError, match="RSA, EC, Ed25519 and Ed448"):
        import_key(session, b"not a key")
    with pytest.raises(TypeError, match="x509.Certificate or DER bytes"):
        import_certificate(session, "certificate.pem")
    with pytest.raises(TypeError, match="`value` must be bytes-like"):
        import_secret_key(session, "0123456789abcdef")


def test_imported_aes_key_encrypts_for_cryptography(session):
    value = os.urandom(32)
    key = import_secret_key(session, value, label="imported-aes")
    assert (key[Attribute.SENSITIVE], key[Attribute.EXTRACTABLE]) == (True, False)
    iv = os.urandom(16)
    ciphertext = key.encrypt(b"sixteen byte msg", mechanism=Mechanism.AES_CBC, mechanism_param=iv)
    decryptor = Cipher(algorithms.AES(value), modes.CBC(iv)).decryptor()
    assert decryptor.update(ciphertext) + decryptor.finalize() == b"sixteen byte msg"


def test_imported_generic_secret_computes_the_same_hmac(session):
    value = os.urandom(48)
    key = import_secret_key(session, value, KeyType.GENERIC_SECRET)
    assert key.sign(DATA, mechanism=Mechanism.SHA256_HMAC) == hmac.digest(value, DATA, "sha256")


def make_certificate(serial):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.UTC)
    return (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "subject")]))
        .issuer_name(x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "issuer")]))
        .public_key(key.public_key())
        .serial_number(serial)
        .not_valid_before(now)
        .not_valid_after(now + datetime.timedelta(days=1))
        .sign(key, hashes.SHA256())
    )


@pytest.mark.parametrize("serial", [1, 0x80, 2**159 - 1], ids=["1", "high-bit", "20-bytes"])
def test_imported_certificate(session, serial):
    certificate = make_certificate(serial)
    der = certificate.public_bytes(serialization.Encoding.DER)
    stored = import_certificate(session, der, id=b"cert", label="imported")
    assert stored.object_class == ObjectClass.CERTIFICATE
    assert stored[Attribute.SUBJECT] == certificate.subject.public_bytes()
    assert stored[Attribute.ISSUER] == certificate.issuer.public_bytes()
    tag, body, _ = read_tlv(stored[Attribute.SERIAL_NUMBER])
    assert (tag, int.from_bytes(body, "big", signed=True)) == (0x02, serial)
    assert stored.value == der
    assert stored.to_cryptography() == certificate
    assert stored[Attribute.PRIVATE] is False


@pytest.mark.parametrize("kind", ["p256", "rsa"])
def test_pkcs11_tool_signs_with_an_imported_key(session, softhsm_tokens, tmp_path, kind):
    """A key imported by keyward works for another PKCS #11 application."""
    original = PRIVATE_KEYS[kind]()
    key_id = os.urandom(4)
    public, private = import_key_pair(session, original, id=key_id, store=True)
    (tmp_path / "data").write_bytes(hashlib.sha256(DATA).digest() if kind == "p256" else DATA)
    try:
        result = run_tool(
            "pkcs11-tool",
            "--module",
            softhsm_tokens.module,
            "--token-label",
            softhsm_tokens.labels[0],
            "--login",
            "--pin",
            softhsm_tokens.user_pin,
            "--sign",
            "--mechanism",
            "ECDSA" if kind == "p256" else "SHA256-RSA-PKCS",
            "--id",
            key_id.hex(),
            "--input-file",
            str(tmp_path / "data"),
            "--output-file",
            str(tmp_path / "signature"),
        )
    finally:
        public.destroy()
        private.destroy()
    assert result.returncode == 0, result.stderr.decode()
    signature = (tmp_path / "signature").read_bytes()
    if kind == "p256":
        original.public_key().verify(
            ecdsa_signature_to_der(signature), DATA, ec.ECDSA(hashes.SHA256())
        )
        original.public_key().verify(
            ecdsa_signature_to_der(signature),
            hashlib.sha256(DATA).digest(),
            ec.ECDSA(utils.Prehashed(hashes.SHA256())),
        )
    else:
        original.public_key().verify(signature, DATA, padding.PKCS1v15(), hashes.SHA256())


def test_import_keyward_without_cryptography(run_python):
    """keyward imports without cryptography; the conversions say how to get it."""
    result = run_python("""
        import sys
        import keyward
        print("cryptography" in sys.modules)
        sys.modules["cryptography"] = None  # as if it were not installed
        try:
            keyward.types.PublicKey.to_cryptography(None)
        except ModuleNotFoundError as exc:
            print(exc.name, "|", exc)
    """)
    assert result.returncode == 0, result.stderr
    imported, error = result.stdout.splitlines()
    assert imported == "False"
    assert error.startswith("cryptography | keyward.crypto needs the cryptography package")
    assert error.endswith("pip install keyward[cryptography]")
