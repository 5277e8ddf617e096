"""Token public keys as cryptography keys: each one checks a signature the token made."""

import base64
import hashlib

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dh, ec, padding, utils

from keyward import Attribute, KeyType, Mechanism, ObjectClass
from keyward.crypto import ec_params, public_key_info
from keyward.mechanisms import MGF

from .keys import KEY_PAIRS, generate, run_tool

MESSAGE = b"signed on the token, checked by cryptography"


@pytest.mark.parametrize("name", list(KEY_PAIRS))
def test_public_key_checks_a_token_signature(session, name):
    public, private = generate(session, name)
    converted = public.to_cryptography()
    key_type = KEY_PAIRS[name][0]
    if key_type == KeyType.RSA:
        signature = private.sign(
            MESSAGE,
            mechanism=Mechanism.SHA256_RSA_PKCS_PSS,
            mechanism_param=(Mechanism.SHA256, MGF.SHA256, 32),
        )
        converted.verify(
            signature, MESSAGE, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256()
        )
        assert converted.key_size == 2048
    elif key_type == KeyType.EC:
        digest = hashlib.sha256(MESSAGE).digest()
        raw = private.sign(digest, mechanism=Mechanism.ECDSA)
        half = len(raw) // 2
        der = utils.encode_dss_signature(
            int.from_bytes(raw[:half], "big"), int.from_bytes(raw[half:], "big")
        )
        converted.verify(der, digest, ec.ECDSA(utils.Prehashed(hashes.SHA256())))
        assert converted.curve.name == KEY_PAIRS[name][2].name
    else:
        converted.verify(private.sign(MESSAGE, mechanism=Mechanism.EDDSA), MESSAGE)


# DSA and finite-field DH are deprecated in cryptography; keyward still converts them.
deprecated = pytest.mark.filterwarnings("ignore::cryptography.utils.CryptographyDeprecationWarning")


@deprecated
def test_dsa_public_key(session):
    parameters = session.generate_domain_parameters(KeyType.DSA, 2048)
    public, private = parameters.generate_keypair()
    raw = private.sign(MESSAGE, mechanism=Mechanism.DSA_SHA256)
    der = utils.encode_dss_signature(
        int.from_bytes(raw[: len(raw) // 2], "big"), int.from_bytes(raw[len(raw) // 2 :], "big")
    )
    public.to_cryptography().verify(der, MESSAGE, hashes.SHA256())


@deprecated
def test_dh_public_key_agrees_with_the_token(session):
    """The converted public value and the token's private key give cryptography and the token
    the same shared secret."""
    parameters = session.generate_domain_parameters(KeyType.DH, 512)
    public, private = parameters.generate_keypair()
    ours = public.to_cryptography()
    peer = ours.parameters().generate_private_key()
    peer_value = peer.public_key().public_numbers().y
    secret = private.derive_key(
        KeyType.GENERIC_SECRET,
        512,
        mechanism=Mechanism.DH_PKCS_DERIVE,
        mechanism_param=peer_value.to_bytes(64, "big"),
        template={Attribute.SENSITIVE: False, Attribute.EXTRACTABLE: True},
    )
    assert isinstance(ours, dh.DHPublicKey)
    assert secret[Attribute.VALUE] == peer.exchange(ours)


@pytest.mark.parametrize("form", ["octet string", "bare", "truncated"])
def test_ec_point_with_or_without_its_octet_string(session, form):
    """CKA_EC_POINT is a DER OCTET STRING by the standard; some providers store the bare point."""
    expected = ec.generate_private_key(ec.SECP384R1()).public_key()
    point = expected.public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint
    )
    stored = {
        "octet string": b"\x04\x61" + point,
        "bare": point,
        "truncated": b"\x04\x61" + point[:-1],
    }[form]
    public = session.create_object(
        {
            Attribute.CLASS: ObjectClass.PUBLIC_KEY,
            Attribute.KEY_TYPE: KeyType.EC,
            Attribute.EC_PARAMS: ec_params(ec.SECP384R1()),
            Attribute.EC_POINT: stored,
        }
    )
    if form == "truncated":
        with pytest.raises(ValueError, match="CKA_EC_POINT of 98 bytes"):
            public.to_cryptography()
    else:
        assert public.to_cryptography() == expected


def test_explicit_curve_parameters_are_refused(session):
    public, _ = generate(session, "p256")
    explicit = session.create_object(
        {
            Attribute.CLASS: ObjectClass.PUBLIC_KEY,
            Attribute.KEY_TYPE: KeyType.EC,
            Attribute.EC_PARAMS: b"\x30\x03\x02\x01\x01",  # a SEQUENCE of explicit parameters
            Attribute.EC_POINT: public[Attribute.EC_POINT],
        }
    )
    with pytest.raises(ValueError, match="does not name a curve by its OID"):
        explicit.to_cryptography()


@pytest.mark.parametrize("name", ["rsa-2048", "p256", "ed25519"])
def test_subject_public_key_info_matches_pkcs11_tool(session, softhsm_tokens, tmp_path, name):
    """pkcs11-tool reads the same stored public key as the same SubjectPublicKeyInfo."""
    key_id = f"spki-{name}".encode()
    public, private = generate(session, name, id=key_id, store=True)
    try:
        der = public_key_info(public)
        pem = public_key_info(public, pem=True)
        result = run_tool(
            "pkcs11-tool",
            "--module",
            softhsm_tokens.module,
            "--token-label",
            softhsm_tokens.labels[0],
            "--read-object",
            "--type",
            "pubkey",
            "--id",
            key_id.hex(),
            "--output-file",
            str(tmp_path / "tool.der"),
        )
    finally:
        public.destroy()
        private.destroy()
    assert result.returncode == 0, result.stderr.decode()
    written = (tmp_path / "tool.der").read_bytes()
    if written.startswith(b"-----BEGIN PUBLIC KEY-----"):  # what pkcs11-tool writes for EdDSA
        written = base64.b64decode(b"".join(written.splitlines()[1:-1]))
    assert written == der
    assert (
        serialization.load_pem_public_key(pem).public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
        )
        == der
    )
