"""A session pool on a token forwarded by `p11-kit server` when the server restarts: the link
drops, every session and handle is gone, and the pool carries on once the token is back."""

from __future__ import annotations

import uuid

import pytest
from conftest import USER_PIN
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

import keyward
from keyward import Attribute, KeyType, Mechanism, ObjectClass


def test_the_pool_carries_on_after_the_server_restarts(restartable_server, monkeypatch):
    server, forwarded = restartable_server
    monkeypatch.setenv("P11_KIT_SERVER_ADDRESS", forwarded.address)
    lib = keyward.lib(forwarded.client)
    label = f"restart-{uuid.uuid4().hex}"
    token = lib.get_token(token_label=forwarded.label)
    with token.open(rw=True, user_pin=USER_PIN) as setup:
        public, _ = setup.generate_keypair(KeyType.RSA, 1024, store=True, label=label)
        verifier = rsa.RSAPublicNumbers(
            int.from_bytes(public[Attribute.PUBLIC_EXPONENT], "big"),
            int.from_bytes(public[Attribute.MODULUS], "big"),
        ).public_key()
    pool = token.pool(2, user_pin=USER_PIN, timeout=10)

    def sign(data):
        with pool.session() as session:
            key = session.get_key(ObjectClass.PRIVATE_KEY, KeyType.RSA, label=label)
            signature = key.sign(data, mechanism=Mechanism.SHA256_RSA_PKCS)
        verifier.verify(signature, data, padding.PKCS1v15(), hashes.SHA256())

    try:
        sign(b"before")
        server.stop()
        server.start()
        # p11-kit's client answers every call with CKR_DEVICE_ERROR once its link has dropped,
        # until it is initialised again: the error reaches the caller, and the application
        # initialises the library again.
        with pytest.raises(keyward.DeviceError):
            sign(b"while the link is down")
        lib.reinitialize()
        # The pool's sessions and token belonged to the ended initialisation: it finds its
        # token again through a new lib and opens new sessions.
        for index in range(4):
            sign(b"after %d" % index)
    finally:
        pool.close()
        with lib.get_token(token_label=forwarded.label).open(rw=True, user_pin=USER_PIN) as s:
            for obj in list(s.get_objects({Attribute.LABEL: label})):
                obj.destroy()
