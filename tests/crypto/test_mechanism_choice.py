"""Which mechanism signs: one that hashes on the token when the slot has it, else the raw one
on a digest computed in Python. SoftHSM has no hashing ECDSA mechanism, so the fake provider,
which offers the mechanisms a test gives it, shows both sides."""

import hashlib

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, utils
from operations.key_material import ec_private_key, ec_templates, rsa_private_key, rsa_templates

from keyward import Mechanism

DATA = b"to be signed"
DIGEST = hashlib.sha256(DATA).digest()
# The DigestInfo prefix of SHA-256 (RFC 8017, section 9.2, note 1).
SHA256_DIGEST_INFO = bytes.fromhex("3031300d060960864801650304020105000420")

# (key, mechanisms the slot offers, data and arguments given to sign, mechanism used, what the
# token is asked to sign)
CASES = {
    "ecdsa-hashed-on-token": (
        "ec",
        [Mechanism.ECDSA, Mechanism.ECDSA_SHA256],
        (DATA, ec.ECDSA(hashes.SHA256())),
        Mechanism.ECDSA_SHA256,
        DATA,
    ),
    "ecdsa-hashed-here": (
        "ec",
        [Mechanism.ECDSA],
        (DATA, ec.ECDSA(hashes.SHA256())),
        Mechanism.ECDSA,
        DIGEST,
    ),
    "ecdsa-prehashed": (
        "ec",
        [Mechanism.ECDSA, Mechanism.ECDSA_SHA256],
        (DIGEST, ec.ECDSA(utils.Prehashed(hashes.SHA256()))),
        Mechanism.ECDSA,
        DIGEST,
    ),
    "pkcs1-hashed-on-token": (
        "rsa",
        [Mechanism.RSA_PKCS, Mechanism.SHA256_RSA_PKCS],
        (DATA, padding.PKCS1v15(), hashes.SHA256()),
        Mechanism.SHA256_RSA_PKCS,
        DATA,
    ),
    "pkcs1-hashed-here": (
        "rsa",
        [Mechanism.RSA_PKCS],
        (DATA, padding.PKCS1v15(), hashes.SHA256()),
        Mechanism.RSA_PKCS,
        SHA256_DIGEST_INFO + DIGEST,
    ),
}


@pytest.mark.parametrize(
    "kind, offered, arguments, mechanism, signed", list(CASES.values()), ids=list(CASES)
)
def test_mechanism_and_data_given_to_the_token(
    fake, fake_session, kind, offered, arguments, mechanism, signed
):
    original = ec_private_key() if kind == "ec" else rsa_private_key()
    templates = ec_templates(original) if kind == "ec" else rsa_templates(original)
    private = fake_session.create_object(templates[1])
    fake.set_mechanisms(fake_session.token.slot.slot_id, offered)
    key = private.to_cryptography(public_key=original.public_key())
    fake.clear_log()
    key.sign(*arguments)
    (init,) = fake.entries("C_SignInit")
    assert init.num("mech") == mechanism
    assert fake.entries("C_Sign")[-1].data("data") == signed
