"""A tiny certificate authority whose keys never leave the token.

The CA's key pair is generated on the token (and kept there); its self-signed certificate is
stored beside it. A server key pair is generated on the token too; its certificate signing
request is signed by the server key, and the CA issues the certificate, signing it with the CA
key. cryptography's X.509 builders do all the X.509 work: keyward's token keys stand in for
cryptography keys (`PrivateKey.to_cryptography()`). The CA certificate, the request and the
server certificate are written as PEM files.

Settings come from the environment (`make demo` sets them for a throwaway SoftHSM token):
KEYWARD_MODULE is the provider library's path, KEYWARD_TOKEN_LABEL the label of the token to use
(default "keyward-demo"), KEYWARD_USER_PIN the user PIN of that token, and KEYWARD_CA_DIR the
directory for the PEM files (default "ca-output").

Needs keyward's cryptography extra: pip install keyward[cryptography].
"""

import datetime
import os
import sys
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.types import CertificateIssuerPrivateKeyTypes
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

import keyward
from keyward import Attribute, KeyType, MechanismFlag, NoSuchKey, ObjectClass, Session
from keyward.crypto import ec_params, import_certificate
from keyward.types import Certificate

CA_LABEL = "keyward-demo-ca"
CA_ID = b"keyward-demo-ca"
SIGN = MechanismFlag.SIGN | MechanismFlag.VERIFY


def now() -> datetime.datetime:
    return datetime.datetime.now(datetime.UTC)


def find_or_make_ca(
    session: Session,
) -> tuple[CertificateIssuerPrivateKeyTypes, x509.Certificate]:
    """The CA key on the token and its certificate; made and stored there on the first run."""
    try:
        ca_key = session.get_key(ObjectClass.PRIVATE_KEY, KeyType.EC, label=CA_LABEL)
        print(f"Found the CA key {ca_key!r} on the token.")
    except NoSuchKey:
        # Generated on the token, kept there, never extractable.
        _, ca_key = session.generate_keypair(
            KeyType.EC,
            label=CA_LABEL,
            id=CA_ID,
            store=True,
            capabilities=SIGN,
            public_template={Attribute.EC_PARAMS: ec_params(ec.SECP384R1())},
        )
        print(f"Generated the CA key {ca_key!r} on the token.")
    signer = ca_key.to_cryptography()

    stored = [
        obj
        for obj in session.get_objects(
            {Attribute.CLASS: ObjectClass.CERTIFICATE, Attribute.ID: CA_ID}
        )
        if isinstance(obj, Certificate)
    ]
    if stored:
        print("Found the CA certificate on the token.")
        return signer, stored[0].to_cryptography()
    name = x509.Name(
        [
            x509.NameAttribute(NameOID.ORGANIZATION_NAME, "keyward demo"),
            x509.NameAttribute(NameOID.COMMON_NAME, "keyward demo CA"),
        ]
    )
    certificate = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(signer.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now())
        .not_valid_after(now() + datetime.timedelta(days=3650))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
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
        .add_extension(
            x509.SubjectKeyIdentifier.from_public_key(signer.public_key()), critical=False
        )
        .sign(signer, hashes.SHA384())
    )
    import_certificate(session, certificate, id=CA_ID, label=CA_LABEL, store=True)
    print("Stored the CA's self-signed certificate on the token.")
    return signer, certificate


def server_request(session: Session, host: str) -> x509.CertificateSigningRequest:
    """A key pair for a server, generated on the token, and its signed request."""
    _, server_key = session.generate_keypair(
        KeyType.EC,
        label=host,
        id=host.encode(),
        capabilities=SIGN,
        public_template={Attribute.EC_PARAMS: ec_params(ec.SECP256R1())},
    )
    request = (
        x509.CertificateSigningRequestBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host)]))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName(host)]), critical=False)
        .sign(server_key.to_cryptography(), hashes.SHA256())
    )
    print(f"Signed a certificate request for {host} with {server_key!r}.")
    return request


def issue(
    ca_signer: CertificateIssuerPrivateKeyTypes,
    ca_certificate: x509.Certificate,
    request: x509.CertificateSigningRequest,
) -> x509.Certificate:
    """The CA's certificate for a request whose signature checks out."""
    if not request.is_signature_valid:
        raise ValueError("the request's signature does not verify")
    ca_key_id = ca_certificate.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value
    return (
        x509.CertificateBuilder()
        .subject_name(request.subject)
        .issuer_name(ca_certificate.subject)
        .public_key(request.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now())
        .not_valid_after(now() + datetime.timedelta(days=90))
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(
            request.extensions.get_extension_for_class(x509.SubjectAlternativeName).value,
            critical=False,
        )
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(ca_key_id),
            critical=False,
        )
        .sign(ca_signer, hashes.SHA384())
    )


def write_pem(
    directory: Path, filename: str, item: x509.Certificate | x509.CertificateSigningRequest
) -> None:
    path = directory / filename
    path.write_bytes(item.public_bytes(serialization.Encoding.PEM))
    print(f"  wrote {path}")


def main() -> int:
    module = os.environ.get("KEYWARD_MODULE")
    if not module:
        print("Set KEYWARD_MODULE to the path of a PKCS #11 provider library.", file=sys.stderr)
        return 2
    label = os.environ.get("KEYWARD_TOKEN_LABEL", "keyward-demo")
    user_pin = os.environ.get("KEYWARD_USER_PIN")
    if user_pin is None:
        print("Set KEYWARD_USER_PIN to the user PIN of the token.", file=sys.stderr)
        return 2
    output = Path(os.environ.get("KEYWARD_CA_DIR", "ca-output"))
    output.mkdir(parents=True, exist_ok=True)

    lib = keyward.lib(module)
    try:
        with lib.get_token(token_label=label).open(rw=True, user_pin=user_pin) as session:
            ca_signer, ca_certificate = find_or_make_ca(session)
            request = server_request(session, "server.example")
            certificate = issue(ca_signer, ca_certificate, request)
            certificate.verify_directly_issued_by(ca_certificate)
            print(
                f"Issued {certificate.subject.rfc4514_string()} (serial "
                f"{certificate.serial_number:x}), signed by the token's CA key: verified."
            )
            write_pem(output, "ca.pem", ca_certificate)
            write_pem(output, "server.csr.pem", request)
            write_pem(output, "server.pem", certificate)
            print(f"Check with: openssl verify -CAfile {output / 'ca.pem'} {output / 'server.pem'}")
    finally:
        lib.unload()
    return 0


if __name__ == "__main__":
    sys.exit(main())
