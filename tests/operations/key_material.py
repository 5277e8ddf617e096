"""Keys for the crypto tests, made with `cryptography` and imported into the token as session
objects, so that results can be checked independently."""

import functools

from cryptography.hazmat.primitives.asymmetric import ec, rsa

from keyward import Attribute, KeyType, ObjectClass

AES_VALUE = bytes(range(32))
# The fake provider's transforms use the first byte of a key's value.
FAKE_KEY_BYTE = 0x5A
# The 2.40 capabilities each class of key has.
SECRET_CAPABILITIES = (
    Attribute.ENCRYPT,
    Attribute.DECRYPT,
    Attribute.SIGN,
    Attribute.VERIFY,
    Attribute.WRAP,
    Attribute.UNWRAP,
    Attribute.DERIVE,
)
PUBLIC_CAPABILITIES = (Attribute.ENCRYPT, Attribute.VERIFY, Attribute.WRAP, Attribute.DERIVE)
PRIVATE_CAPABILITIES = (Attribute.DECRYPT, Attribute.SIGN, Attribute.UNWRAP, Attribute.DERIVE)
# DER of the OID of NIST P-256.
P256_PARAMS = bytes.fromhex("06082a8648ce3d030107")


def _capabilities(capabilities, enabled):
    # Every capability of the class set explicitly: SoftHSM has defaults of its own.
    return {attribute: attribute in enabled for attribute in capabilities}


def _big(number: int) -> bytes:
    return number.to_bytes((number.bit_length() + 7) // 8, "big")


def secret_key_template(
    key_type=KeyType.AES, value=AES_VALUE, enabled=(Attribute.ENCRYPT, Attribute.DECRYPT), **extra
):
    return {
        Attribute.CLASS: ObjectClass.SECRET_KEY,
        Attribute.KEY_TYPE: key_type,
        Attribute.TOKEN: False,
        Attribute.LABEL: "secret",
        Attribute.VALUE: value,
        **_capabilities(SECRET_CAPABILITIES, enabled),
        **extra,
    }


@functools.cache
def rsa_private_key() -> rsa.RSAPrivateKey:
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def rsa_templates(private_key, private_extra=None):
    """Templates of the public and the private half of an RSA key."""
    numbers = private_key.private_numbers()
    public = numbers.public_numbers
    public_template = {
        Attribute.CLASS: ObjectClass.PUBLIC_KEY,
        Attribute.KEY_TYPE: KeyType.RSA,
        Attribute.TOKEN: False,
        Attribute.LABEL: "rsa",
        Attribute.MODULUS: _big(public.n),
        Attribute.PUBLIC_EXPONENT: _big(public.e),
        **_capabilities(PUBLIC_CAPABILITIES, (Attribute.ENCRYPT, Attribute.VERIFY)),
    }
    private_template = {
        Attribute.CLASS: ObjectClass.PRIVATE_KEY,
        Attribute.KEY_TYPE: KeyType.RSA,
        Attribute.TOKEN: False,
        Attribute.LABEL: "rsa",
        Attribute.PRIVATE: True,
        Attribute.SENSITIVE: True,
        Attribute.MODULUS: _big(public.n),
        Attribute.PUBLIC_EXPONENT: _big(public.e),
        Attribute.PRIVATE_EXPONENT: _big(numbers.d),
        Attribute.PRIME_1: _big(numbers.p),
        Attribute.PRIME_2: _big(numbers.q),
        Attribute.EXPONENT_1: _big(numbers.dmp1),
        Attribute.EXPONENT_2: _big(numbers.dmq1),
        Attribute.COEFFICIENT: _big(numbers.iqmp),
        **_capabilities(PRIVATE_CAPABILITIES, (Attribute.DECRYPT, Attribute.SIGN)),
        **(private_extra or {}),
    }
    return public_template, private_template


@functools.cache
def ec_private_key() -> ec.EllipticCurvePrivateKey:
    return ec.generate_private_key(ec.SECP256R1())


def ec_templates(private_key):
    """Templates of the public and the private half of a P-256 key."""
    numbers = private_key.private_numbers()
    point = (
        b"\x04"
        + numbers.public_numbers.x.to_bytes(32, "big")
        + (numbers.public_numbers.y.to_bytes(32, "big"))
    )
    public_template = {
        Attribute.CLASS: ObjectClass.PUBLIC_KEY,
        Attribute.KEY_TYPE: KeyType.EC,
        Attribute.TOKEN: False,
        Attribute.LABEL: "ec",
        Attribute.EC_PARAMS: P256_PARAMS,
        # The point as a DER OCTET STRING.
        Attribute.EC_POINT: bytes([0x04, len(point)]) + point,
        **_capabilities(PUBLIC_CAPABILITIES, (Attribute.VERIFY,)),
    }
    private_template = {
        Attribute.CLASS: ObjectClass.PRIVATE_KEY,
        Attribute.KEY_TYPE: KeyType.EC,
        Attribute.TOKEN: False,
        Attribute.LABEL: "ec",
        Attribute.PRIVATE: True,
        Attribute.SENSITIVE: True,
        Attribute.EC_PARAMS: P256_PARAMS,
        Attribute.VALUE: numbers.private_value.to_bytes(32, "big"),
        **_capabilities(PRIVATE_CAPABILITIES, (Attribute.SIGN,)),
    }
    return public_template, private_template
