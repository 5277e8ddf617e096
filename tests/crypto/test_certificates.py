"""A small CA whose keys never leave the token: cryptography's X.509 builders sign with token
keys, and openssl and cryptography check the results."""

import datetime

import pytest
from conftest import ROOT
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.x509.oid import NameOID

import keyward

from .keys import generate, run_tool

# Signing schemes: (key pair, hash given to the builders, rsa_padding)
SCHEMES = {
    "rsa-pkcs1": ("rsa-2048", hashes.SHA256(), None),
    "rsa-pss": (
        "rsa-2048",
        hashes.SHA256(),
        padding.PSS(padding.MGF1(hashes.SHA256()), padding.PSS.DIGEST_LENGTH),
    ),
    "p256": ("p256", hashes.SHA256(), None),
    "p384": ("p384", hashes.SHA384(), None),
    "ed25519": ("ed25519", None, None),
    "ed448": ("ed448", None, None),
}


def name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def issue(subject, public_key, issuer, signer, algorithm, rsa_padding, *, ca):
    now = datetime.datetime.now(datetime.UTC)
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer)
        .public_key(public_key)
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
    )
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(
                digital_signature=True,
                key_cert_sign=True,
                crl_sign=True,
                content_commitment=False,
                key_encipherment=False,
                data_encipherment=False,
                key_agreement=False,
                encipher_only=False,
                decipher_only=False,
            ),
            critical=True,
        )
    return builder.sign(signer, algorithm, rsa_padding=rsa_padding)


def pem(tmp_path, filename, item):
    path = tmp_path / filename
    path.write_bytes(item.public_bytes(serialization.Encoding.PEM))
    return str(path)


@pytest.mark.parametrize("scheme", list(SCHEMES))
def test_ca_certificate_csr_and_leaf(session, tmp_path, scheme):
    pair, algorithm, rsa_padding = SCHEMES[scheme]
    _, ca_private = generate(session, pair)
    _, leaf_private = generate(session, pair)
    ca_key, leaf_key = ca_private.to_cryptography(), leaf_private.to_cryptography()

    ca = issue(
        name("keyward test CA"),
        ca_key.public_key(),
        name("keyward test CA"),
        ca_key,
        algorithm,
        rsa_padding,
        ca=True,
    )
    csr = (
        x509.CertificateSigningRequestBuilder()
        .subject_name(name("leaf.example"))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName("leaf.example")]), critical=False)
        .sign(leaf_key, algorithm, rsa_padding=rsa_padding)
    )
    leaf = issue(
        csr.subject, csr.public_key(), ca.subject, ca_key, algorithm, rsa_padding, ca=False
    )

    assert csr.is_signature_valid
    ca.verify_directly_issued_by(ca)
    leaf.verify_directly_issued_by(ca)
    assert leaf.public_key() == leaf_private.to_cryptography().public_key()

    ca_pem, leaf_pem, csr_pem = (
        pem(tmp_path, "ca.pem", ca),
        pem(tmp_path, "leaf.pem", leaf),
        pem(tmp_path, "csr.pem", csr),
    )
    verified = run_tool("openssl", "verify", "-CAfile", ca_pem, leaf_pem)
    assert verified.returncode == 0, verified.stdout + verified.stderr
    assert b"leaf.pem: OK" in verified.stdout
    request = run_tool("openssl", "req", "-verify", "-noout", "-in", csr_pem)
    assert request.returncode == 0, request.stderr
    assert b"verify OK" in request.stdout + request.stderr


def test_openssl_rejects_a_certificate_from_another_key(session, tmp_path):
    """The check above can fail: a leaf signed by a key other than the CA's does not verify."""
    _, ca_private = generate(session, "p256")
    _, other_private = generate(session, "p256")
    ca_key, other_key = ca_private.to_cryptography(), other_private.to_cryptography()
    ca = issue(name("CA"), ca_key.public_key(), name("CA"), ca_key, hashes.SHA256(), None, ca=True)
    forged = issue(
        name("leaf"), other_key.public_key(), ca.subject, other_key, hashes.SHA256(), None, ca=False
    )
    verified = run_tool(
        "openssl",
        "verify",
        "-CAfile",
        pem(tmp_path, "ca.pem", ca),
        pem(tmp_path, "forged.pem", forged),
    )
    assert verified.returncode != 0


def test_readme_example_signs_a_certificate(session):
    readme = (ROOT / "README.md").read_text()
    section = readme.split("## Using token keys with cryptography", 1)[1]
    code = section.split("```python\n", 1)[1].split("```", 1)[0]
    _, private = generate(session, "p256", label="my-ca")
    namespace = {"session": session, "keyward": keyward}
    exec(code, namespace)
    certificate = namespace["certificate"]
    certificate.verify_directly_issued_by(certificate)
    assert certificate.public_key() == private.to_cryptography().public_key()
