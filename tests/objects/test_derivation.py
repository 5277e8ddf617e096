"""Deriving keys: ECDH and DH key agreement and AES encrypt-data derivation on SoftHSM, checked
against `cryptography`; the template, mechanism and argument errors on the fake provider."""

import pytest
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from fake_provider.fake import ulong
from memory import traced_growth

import keyward._keyward as native
from keyward import DEFAULT, Attribute, KeyType, Mechanism, MechanismFlag, ObjectClass
from keyward.exceptions import ArgumentsBad, DeviceError
from keyward.mechanisms import KDF

P256 = bytes.fromhex("06082a8648ce3d030107")
# Extractable in clear, so that derived values can be compared.
READABLE = {Attribute.SENSITIVE: False, Attribute.EXTRACTABLE: True}
BASE_VALUE = bytes(range(16))


def ec_pair(session):
    return session.generate_keypair(KeyType.EC, public_template={Attribute.EC_PARAMS: P256})


def aes_base_key(session, value=BASE_VALUE):
    return session.create_object(
        {
            Attribute.CLASS: ObjectClass.SECRET_KEY,
            Attribute.KEY_TYPE: KeyType.AES,
            Attribute.TOKEN: False,
            Attribute.VALUE: value,
            Attribute.DERIVE: True,
        }
    )


# --- SoftHSM ----------------------------------------------------------------------------------
def test_ecdh_between_two_token_pairs(session):
    alice_public, alice_private = ec_pair(session)
    bob_public, bob_private = ec_pair(session)
    # ECDH1_DERIVE is the default for EC keys; the parameter carries the peer's point.
    alice_key = alice_private.derive_key(
        KeyType.AES,
        256,
        label="shared",
        template=READABLE,
        mechanism_param=(KDF.NULL, None, bob_public[Attribute.EC_POINT]),
    )
    bob_key = bob_private.derive_key(
        KeyType.AES,
        256,
        template=READABLE,
        mechanism_param=(KDF.NULL, None, alice_public[Attribute.EC_POINT]),
    )
    assert alice_key[Attribute.VALUE] == bob_key[Attribute.VALUE]
    assert bob_key.decrypt(alice_key.encrypt(b"agreed")) == b"agreed"
    assert alice_key.key_length == 256 and alice_key.label == "shared"
    assert type(alice_key).__bases__ == (
        native.SecretKey,
        native.EncryptMixin,
        native.DecryptMixin,
        native.WrapMixin,
        native.UnwrapMixin,
        native.Object,
    )


def test_ecdh_agrees_with_cryptography(session):
    ours = ec.generate_private_key(ec.SECP256R1())
    imported = session.create_object(
        {
            Attribute.CLASS: ObjectClass.PRIVATE_KEY,
            Attribute.KEY_TYPE: KeyType.EC,
            Attribute.TOKEN: False,
            Attribute.DERIVE: True,
            Attribute.EC_PARAMS: P256,
            Attribute.VALUE: ours.private_numbers().private_value.to_bytes(32, "big"),
        }
    )
    token_public, _ = ec_pair(session)
    point = token_public[Attribute.EC_POINT][2:]  # the uncompressed point inside the DER
    shared = imported.derive_key(
        KeyType.GENERIC_SECRET,
        256,
        template=READABLE,
        mechanism=Mechanism.ECDH1_DERIVE,
        mechanism_param=(KDF.NULL, None, point),
    )
    peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)
    assert shared[Attribute.VALUE] == ours.exchange(ec.ECDH(), peer)


def test_dh_agreement_from_shared_parameters(session):
    parameters = session.generate_domain_parameters(KeyType.DH, 512)
    alice_public, alice_private = parameters.generate_keypair()
    bob_public, bob_private = parameters.generate_keypair()
    # DH_PKCS_DERIVE is the default for DH keys; its parameter is the peer's public value.
    alice = alice_private.derive_key(
        KeyType.GENERIC_SECRET, 256, template=READABLE, mechanism_param=bob_public[Attribute.VALUE]
    )
    bob = bob_private.derive_key(
        KeyType.GENERIC_SECRET,
        256,
        template=READABLE,
        mechanism_param=alice_public[Attribute.VALUE],
    )
    assert alice[Attribute.VALUE] == bob[Attribute.VALUE]
    assert len(alice[Attribute.VALUE]) == 32


def aes(mode, data):
    encryptor = Cipher(algorithms.AES(BASE_VALUE), mode).encryptor()
    return encryptor.update(data) + encryptor.finalize()


@pytest.mark.parametrize(
    "mechanism, param, expected",
    [
        (
            Mechanism.AES_ECB_ENCRYPT_DATA,
            bytes(range(32, 64)),
            aes(modes.ECB(), bytes(range(32, 64))),
        ),
        (
            Mechanism.AES_CBC_ENCRYPT_DATA,
            (bytes(range(16, 32)), bytes(range(64, 96))),
            aes(modes.CBC(bytes(range(16, 32))), bytes(range(64, 96))),
        ),
    ],
)
def test_aes_encrypt_data_derivation(session, mechanism, param, expected):
    base = aes_base_key(session)
    derived = base.derive_key(
        KeyType.AES, 256, mechanism=mechanism, mechanism_param=param, template=READABLE
    )
    assert derived[Attribute.VALUE] == expected


# --- the fake provider ------------------------------------------------------------------------
@pytest.fixture
def ec_base(fake, fake_session):
    key = fake_session.create_object(
        {
            Attribute.CLASS: ObjectClass.PRIVATE_KEY,
            Attribute.KEY_TYPE: KeyType.EC,
            Attribute.DERIVE: True,
            Attribute.VALUE: b"\x11" * 32,
        }
    )
    fake.clear_log()
    return key


ECDH_PARAM = (KDF.NULL, None, b"\x04peer")


def test_derive_key_template_and_call(fake, ec_base):
    key = ec_base.derive_key(
        KeyType.AES,
        256,
        id=b"\x03",
        label="d",
        store=True,
        mechanism_param=ECDH_PARAM,
        template={Attribute.SENSITIVE: DEFAULT, Attribute.EXTRACTABLE: True},
    )
    (call,) = fake.entries("C_DeriveKey")
    assert call.num("mech") == Mechanism.ECDH1_DERIVE and call["gil"] == "0"
    assert call.num("ecdh.kdf") == KDF.NULL and call.data("ecdh.public") == b"\x04peer"
    assert call.num("base_key") == ec_base.handle
    sent = dict(call.template())
    assert sent[Attribute.VALUE_LEN] == ulong(32)
    assert sent[Attribute.KEY_TYPE] == ulong(KeyType.AES)
    assert sent[Attribute.CLASS] == ulong(ObjectClass.SECRET_KEY)
    assert (sent[Attribute.ID], sent[Attribute.LABEL], sent[Attribute.TOKEN]) == (
        b"\x03",
        b"d",
        b"\x01",
    )
    assert sent[Attribute.EXTRACTABLE] == b"\x01" and Attribute.SENSITIVE not in sent
    # AES's default capabilities.
    assert sent[Attribute.ENCRYPT] == sent[Attribute.WRAP] == b"\x01"
    assert sent[Attribute.SIGN] == sent[Attribute.DERIVE] == b"\x00"
    assert (
        key.handle == call.num("ret_key") and len(fake.attribute(key.handle, Attribute.VALUE)) == 32
    )


@pytest.mark.parametrize("key_length, value_len", [(256, 32), (129, 16), (False, 0)])
def test_value_len_is_the_length_in_bytes(fake, ec_base, key_length, value_len):
    ec_base.derive_key(
        KeyType.GENERIC_SECRET,
        key_length,
        mechanism_param=ECDH_PARAM,
        capabilities=MechanismFlag.SIGN,
    )
    assert dict(fake.entries("C_DeriveKey")[0].template())[Attribute.VALUE_LEN] == ulong(value_len)


def test_the_callers_template_wins(fake, ec_base):
    ec_base.derive_key(
        KeyType.AES,
        256,
        mechanism_param=ECDH_PARAM,
        template={Attribute.VALUE_LEN: 16, Attribute.KEY_TYPE: KeyType.DES3},
    )
    sent = dict(fake.entries("C_DeriveKey")[0].template())
    assert sent[Attribute.VALUE_LEN] == ulong(16)
    assert sent[Attribute.KEY_TYPE] == ulong(KeyType.DES3)


def test_default_mechanism_follows_the_base_key(fake, fake_session):
    aes = aes_base_key(fake_session)
    with pytest.raises(ArgumentsBad) as raised:
        aes.derive_key(KeyType.AES, 128)
    assert raised.value.args == (
        "No default mechanism for this key type. Please specify `mechanism`.",
    )
    aes.derive_key(
        KeyType.AES, 128, mechanism=Mechanism.AES_ECB_ENCRYPT_DATA, mechanism_param=bytes(16)
    )
    (call,) = fake.entries("C_DeriveKey")
    assert call.num("mech") == Mechanism.AES_ECB_ENCRYPT_DATA
    assert call.data("ecbdata.data") == bytes(16)


DERIVE_ERRORS = [
    (
        ("AES", None),
        {"capabilities": None, "mechanism": 5},
        ArgumentsBad,
        "`key_type` must be KeyType.",
    ),
    ((KeyType.RC4, None), {"mechanism": 5}, ArgumentsBad, "`key_length` is the length in bits."),
    ((KeyType.RC4, "128"), {"mechanism": 5}, ArgumentsBad, "`key_length` is the length in bits."),
    (
        (KeyType.RC4, 128),
        {"mechanism": 5},
        ArgumentsBad,
        "No default capabilities for this key type. Please specify `capabilities`.",
    ),
    ((KeyType.AES, 128), {"mechanism": 5}, ArgumentsBad, "`mechanism` must be a Mechanism."),
    # ECDH has no default parameter: None fails in the unpacking.
    ((KeyType.AES, 128), {}, TypeError, None),
]


@pytest.mark.parametrize("args, kwargs, error, message", DERIVE_ERRORS)
def test_derive_argument_errors_in_order(fake, ec_base, args, kwargs, error, message):
    with pytest.raises(error) as raised:
        ec_base.derive_key(*args, **kwargs)
    if message is not None:
        assert raised.value.args == (message,)
    assert fake.entries("C_DeriveKey") == []


def test_key_length_is_required(ec_base):
    with pytest.raises(TypeError, match="derive_key"):
        ec_base.derive_key(KeyType.AES)


def test_derive_error_from_the_provider(fake, ec_base):
    fake.set_rv("C_DeriveKey", DeviceError.rv)
    before = fake.objects()
    with pytest.raises(DeviceError):
        ec_base.derive_key(KeyType.AES, 128, mechanism_param=ECDH_PARAM)
    assert fake.objects() == before


def test_derivation_does_not_leak(fake, fake_session):
    fake.set_logging(False)

    def cycle():
        base = aes_base_key(fake_session)
        base.derive_key(
            KeyType.AES,
            128,
            mechanism=Mechanism.AES_CBC_ENCRYPT_DATA,
            mechanism_param=(bytes(16), bytes(32)),
            label="d",
        ).destroy()
        with pytest.raises(ArgumentsBad):
            base.derive_key(KeyType.AES, None)
        with pytest.raises(ArgumentsBad):
            base.derive_key(KeyType.AES, 128)
        base.destroy()

    grown = traced_growth(cycle, warmup=20, count=300)
    assert grown < 16 * 1024, grown
