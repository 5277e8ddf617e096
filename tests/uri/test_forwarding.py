"""keyward on a token forwarded by `p11-kit server`, through p11-kit-client.so.

p11-kit's client forwards only the mechanisms whose parameters it knows how to send; before
0.25 that leaves out AES-CBC (keyward's default for AES) and the hashing RSA-PSS mechanisms
(keyward's default RSA signature), which answer CKR_MECHANISM_INVALID. The tests pin that, so
that a p11-kit that forwards them shows up as a changed result.
"""

from __future__ import annotations

import hashlib
import os

import pytest
from conftest import USER_PIN

import keyward
from keyward import Attribute, KeyType, Mechanism, MechanismFlag, MechanismInvalid
from keyward.uri import open_session

P256 = bytes.fromhex("06082a8648ce3d030107")
CRYPT = MechanismFlag.ENCRYPT | MechanismFlag.DECRYPT


def test_discovery_shows_the_forwarded_token_with_its_own_uri(
    client_lib, forwarded_token, softhsm_lib
):
    (token,) = client_lib.get_tokens()
    direct = softhsm_lib.get_token(token_label=forwarded_token.label)
    # The slot is the client's, the token and its URI are the server's.
    assert token.uri == direct.uri and token.serial == direct.serial
    assert client_lib.uri.library_description != softhsm_lib.uri.library_description
    with open_session(
        f"{token.uri}?module-path={forwarded_token.client}", pin=USER_PIN, lib=client_lib
    ) as session:
        assert session.user_type.name == "USER"
        assert len(session.generate_random(256)) == 32


def test_a_second_lib_uses_the_module_the_first_one_initialised(client_lib, forwarded_token):
    # p11-kit's client hands out a new, uninitialised module at each C_GetFunctionList.
    second = keyward.lib(forwarded_token.client)
    (token,) = second.get_tokens()
    with token.open(user_pin=USER_PIN) as session:
        assert len(session.generate_random(64)) == 8
    del token, second
    assert [token.label for token in client_lib.get_tokens()] == [forwarded_token.label]


@pytest.fixture
def forwarded_session(client_lib, forwarded_token):
    token = client_lib.get_token(token_label=forwarded_token.label)
    with token.open(rw=True, user_pin=USER_PIN) as session:
        yield session


@pytest.fixture
def keys(forwarded_session):
    """Session keys made through the socket (they go with the session)."""
    session = forwarded_session
    rsa = session.generate_keypair(KeyType.RSA, 2048)
    ec = session.generate_keypair(KeyType.EC, public_template={Attribute.EC_PARAMS: P256})
    aes = session.generate_key(KeyType.AES, 256, capabilities=CRYPT)
    return {"rsa": rsa, "ec": ec, "aes": aes}


MESSAGE = b"forwarded over a socket"
DIGEST = hashlib.sha256(MESSAGE).digest()


@pytest.mark.parametrize(
    "key, data, mechanism",
    [
        ("ec", DIGEST, None),  # ECDSA on a digest, keyward's EC default
        ("rsa", MESSAGE, Mechanism.SHA256_RSA_PKCS),
        ("rsa", DIGEST, Mechanism.RSA_PKCS_PSS),  # its parameters are forwarded
    ],
)
def test_sign_and_verify_through_the_socket(keys, key, data, mechanism):
    public, private = keys[key]
    signature = private.sign(data, mechanism=mechanism)
    assert public.verify(data, signature, mechanism=mechanism)
    assert not public.verify(data[::-1], signature, mechanism=mechanism)


@pytest.mark.parametrize(
    "key, mechanism, data",
    [
        ("aes", Mechanism.AES_ECB, bytes(range(32))),
        ("rsa", None, MESSAGE),  # OAEP with SHA-1, keyward's RSA default
    ],
)
def test_encrypt_and_decrypt_through_the_socket(keys, key, mechanism, data):
    if key == "aes":
        encrypting = decrypting = keys["aes"]
    else:
        encrypting, decrypting = keys[key]
    ciphertext = encrypting.encrypt(data, mechanism=mechanism)
    assert ciphertext != data
    assert decrypting.decrypt(ciphertext, mechanism=mechanism) == data


@pytest.fixture(scope="session")
def p11_kit_version(forwarded_token):
    """p11-kit's release, read from its trust module beside the client (p11-kit-client.so
    reports a version of its own); None when the trust module is not installed."""
    import keyward

    trust = os.path.join(os.path.dirname(forwarded_token.client), "p11-kit-trust.so")
    if not os.path.isfile(trust):
        return None
    lib = keyward.lib(trust)
    try:
        return lib.library_version
    finally:
        lib.finalize()
        lib.unload()


@pytest.mark.parametrize(
    "mechanism, operation",
    [
        (Mechanism.AES_CBC_PAD, lambda keys: keys["aes"].encrypt(MESSAGE)),
        (Mechanism.SHA256_RSA_PKCS_PSS, lambda keys: keys["rsa"][1].sign(MESSAGE)),
    ],
    ids=["AES-CBC-PAD encrypt", "SHA256-RSA-PKCS-PSS sign"],
)
def test_what_p11_kit_does_not_forward(
    forwarded_session, keys, p11_kit_version, mechanism, operation
):
    """keyward's defaults for AES encryption and RSA signatures: p11-kit 0.24 leaves them out
    of the client's mechanism list and answers CKR_MECHANISM_INVALID. A release that forwards
    them must list them, and then they must work."""
    offered = mechanism in forwarded_session.token.slot.get_mechanisms()
    if p11_kit_version is not None and p11_kit_version < (0, 25):
        assert not offered
    if offered:
        assert operation(keys)
    else:
        with pytest.raises(MechanismInvalid):
            operation(keys)


def test_the_command_signs_with_its_rsa_default_through_the_socket(
    forwarded_token, client_lib, tmp_path
):
    """Without the hashing PSS mechanism (p11-kit 0.24) the command hashes here and signs
    with RSA_PKCS_PSS, which p11-kit forwards: the same signature, checked by cryptography."""
    from command.run import keyward
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding

    env = {"P11_KIT_SERVER_ADDRESS": forwarded_token.address}
    key = f"pkcs11:token={forwarded_token.label};object=cli-forwarded"
    client = forwarded_token.client
    data = tmp_path / "data"
    data.write_bytes(b"forwarded " * 10_000)
    try:
        keyward(client, "generate", key, "-t", "rsa:2048", env=env)
        signature = keyward(client, "sign", key, "-i", str(data), env=env).stdout
        (tmp_path / "sig").write_bytes(signature)
        checked = keyward(
            client, "verify", key, "-i", str(data), "-s", str(tmp_path / "sig"), env=env
        )
        assert checked.stdout == b"Signature OK\n"
        public = serialization.load_pem_public_key(
            keyward(client, "export", f"{key};type=public", env=env).stdout
        )
        public.verify(
            signature,
            data.read_bytes(),
            padding.PSS(padding.MGF1(hashes.SHA256()), 32),
            hashes.SHA256(),
        )
    finally:
        with open_session(key, pin=USER_PIN, rw=True, lib=client_lib) as session:
            for obj in session.get_objects({Attribute.LABEL: "cli-forwarded"}):
                obj.destroy()
