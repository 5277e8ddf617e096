from typing import NamedTuple

import pytest

from keyward import Attribute

from .key_material import (
    FAKE_KEY_BYTE,
    ec_private_key,
    ec_templates,
    rsa_private_key,
    rsa_templates,
    secret_key_template,
)


@pytest.fixture
def unraisable(monkeypatch):
    """The unraisable exceptions reported during the test, in order."""
    reported = []
    monkeypatch.setattr("sys.unraisablehook", reported.append)
    return reported


class KeyPair(NamedTuple):
    public: object
    private: object
    material: object  # the `cryptography` private key the pair was made from


@pytest.fixture
def aes_key(session):
    """A SoftHSM session AES-256 key of value key_material.AES_VALUE that encrypts, decrypts,
    signs and verifies."""
    return session.create_object(
        secret_key_template(
            enabled=(Attribute.ENCRYPT, Attribute.DECRYPT, Attribute.SIGN, Attribute.VERIFY)
        )
    )


@pytest.fixture
def rsa_keys(session):
    """A 2048-bit RSA pair made by `cryptography`, imported into SoftHSM as session objects."""
    material = rsa_private_key()
    public, private = rsa_templates(material)
    return KeyPair(session.create_object(public), session.create_object(private), material)


@pytest.fixture
def ec_keys(session):
    """A P-256 pair made by `cryptography`, imported into SoftHSM as session objects."""
    material = ec_private_key()
    public, private = ec_templates(material)
    return KeyPair(session.create_object(public), session.create_object(private), material)


@pytest.fixture
def fake_key(fake_session):
    """A session AES key on the fake provider that encrypts, decrypts, signs and verifies. The
    fake's transforms use its first value byte, FAKE_KEY_BYTE."""
    return fake_session.create_object(
        secret_key_template(
            value=bytes([FAKE_KEY_BYTE]) * 16,
            enabled=(Attribute.ENCRYPT, Attribute.DECRYPT, Attribute.SIGN, Attribute.VERIFY),
        )
    )
