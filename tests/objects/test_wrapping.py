"""Wrapping and unwrapping keys: on SoftHSM with AES key wrap and RSA-OAEP, checked against
`cryptography`; on the fake provider for lengths no real provider reports, the templates and
mechanisms sent, and argument errors."""

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.keywrap import aes_key_wrap, aes_key_wrap_with_padding
from fake_provider.fake import ulong, xor
from memory import traced_growth

import keyward._keyward as native
from keyward import DEFAULT, Attribute, KeyType, Mechanism, MechanismFlag, ObjectClass
from keyward.exceptions import ArgumentsBad, DeviceError, MechanismInvalid

# Extractable in clear, so that values can be compared.
READABLE = {Attribute.SENSITIVE: False, Attribute.EXTRACTABLE: True}
KEK_VALUE = bytes(range(32))
KEY_VALUE = bytes(range(100, 116))


def secret_key(session, value, key_type=KeyType.AES, **attributes):
    template = {
        Attribute.CLASS: ObjectClass.SECRET_KEY,
        Attribute.KEY_TYPE: key_type,
        Attribute.TOKEN: False,
        Attribute.VALUE: value,
        **READABLE,
    }
    template.update({Attribute[name.upper()]: on for name, on in attributes.items()})
    return session.create_object(template)


# --- SoftHSM ----------------------------------------------------------------------------------
@pytest.mark.parametrize(
    "mechanism, reference",
    [
        (None, aes_key_wrap_with_padding),  # the default for AES keys
        (Mechanism.AES_KEY_WRAP_PAD, aes_key_wrap_with_padding),
        (Mechanism.AES_KEY_WRAP, aes_key_wrap),
    ],
)
def test_aes_key_wrap_round_trip(session, mechanism, reference):
    kek = secret_key(session, KEK_VALUE, wrap=True, unwrap=True, sensitive=True)
    key = secret_key(session, KEY_VALUE, encrypt=True)
    wrapped = kek.wrap_key(key, mechanism=mechanism)
    assert wrapped == reference(KEK_VALUE, KEY_VALUE)

    unwrapped = kek.unwrap_key(
        ObjectClass.SECRET_KEY,
        KeyType.AES,
        wrapped,
        id=b"\x05",
        label="unwrapped",
        mechanism=mechanism,
        capabilities=MechanismFlag.ENCRYPT | MechanismFlag.DECRYPT,
        template=READABLE,
    )
    assert type(unwrapped).__bases__ == (
        native.SecretKey,
        native.EncryptMixin,
        native.DecryptMixin,
        native.Object,
    )
    assert unwrapped[Attribute.VALUE] == KEY_VALUE
    assert (unwrapped.label, unwrapped.id, unwrapped.key_type) == (
        "unwrapped",
        b"\x05",
        KeyType.AES,
    )
    assert unwrapped[Attribute.TOKEN] is False


def test_the_unwrapped_key_decrypts_what_the_original_encrypted(session):
    kek = session.generate_key(KeyType.AES, 256)
    original = session.generate_key(KeyType.AES, 256, template={Attribute.EXTRACTABLE: True})
    ciphertext = original.encrypt(b"wrapped and back")
    unwrapped = kek.unwrap_key(ObjectClass.SECRET_KEY, KeyType.AES, kek.wrap_key(original))
    assert unwrapped.decrypt(ciphertext) == b"wrapped and back"
    # The key was never readable: it left the token only wrapped.
    assert unwrapped[Attribute.SENSITIVE] is True


def test_generated_keys_wrap_and_unwrap(session):
    kek = session.generate_key(KeyType.AES, 256)
    key = session.generate_key(KeyType.AES, 256, template=READABLE)
    unwrapped = kek.unwrap_key(
        ObjectClass.SECRET_KEY, KeyType.AES, kek.wrap_key(key), template=READABLE
    )
    assert unwrapped[Attribute.VALUE] == key[Attribute.VALUE]
    # The default template applies: a sensitive key unless the caller's template says not.
    default = kek.unwrap_key(ObjectClass.SECRET_KEY, KeyType.AES, kek.wrap_key(key))
    assert default[Attribute.SENSITIVE] is True


def test_rsa_oaep_wrap_decrypts_with_cryptography(session):
    """A public key made by `cryptography` wraps on the token; `cryptography` unwraps it."""
    private = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    numbers = private.public_key().public_numbers()
    public = session.create_object(
        {
            Attribute.CLASS: ObjectClass.PUBLIC_KEY,
            Attribute.KEY_TYPE: KeyType.RSA,
            Attribute.TOKEN: False,
            Attribute.WRAP: True,
            Attribute.MODULUS: numbers.n.to_bytes(256, "big"),
            Attribute.PUBLIC_EXPONENT: numbers.e,
        }
    )
    key = secret_key(session, KEY_VALUE)
    try:
        wrapped = public.wrap_key(key)  # default for RSA: OAEP with SHA-1
    except MechanismInvalid:
        pytest.skip("this SoftHSM build cannot wrap with RSA-OAEP")
    oaep = padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None)
    assert private.decrypt(wrapped, oaep) == KEY_VALUE


def test_rsa_oaep_round_trip_on_the_token(session):
    public, private = session.generate_keypair(KeyType.RSA, 2048)
    key = secret_key(session, KEY_VALUE)
    wrapped = public.wrap_key(key)
    assert len(wrapped) == 256
    unwrapped = private.unwrap_key(ObjectClass.SECRET_KEY, KeyType.AES, wrapped, template=READABLE)
    assert unwrapped[Attribute.VALUE] == KEY_VALUE


# --- the fake provider ------------------------------------------------------------------------
@pytest.fixture
def kek(fake, fake_session):
    key = secret_key(fake_session, b"\x42" + bytes(15), wrap=True, unwrap=True)
    fake.clear_log()
    return key


def provider_calls(fake):
    return [entry for entry in fake.entries() if entry.function in ("C_WrapKey", "C_UnwrapKey")]


def test_wrap_key_makes_two_calls_without_the_gil(fake, fake_session, kek):
    key = secret_key(fake_session, b"0123456789abcdef")
    fake.clear_log()
    assert kek.wrap_key(key) == xor(b"0123456789abcdef", 0x42)
    size_query, wrap = fake.entries("C_WrapKey")
    assert size_query["out"] == "null" and wrap.num("out_len") == 16
    for call in (size_query, wrap):
        assert call.num("mech") == Mechanism.AES_KEY_WRAP_PAD and call["gil"] == "0"
        assert (call.num("wrapping_key"), call.num("key")) == (kek.handle, key.handle)


def test_wrap_key_returns_the_length_written(fake, fake_session, kek):
    key = secret_key(fake_session, bytes(range(1, 25)))
    fake.set_lengths("C_WrapKey", 40, 10)  # announces 40, writes 10
    fake.clear_log()
    assert kek.wrap_key(key) == xor(bytes(range(1, 11)), 0x42)
    assert fake.entries("C_WrapKey")[1].num("out_len") == 40


def test_wrap_key_refuses_a_length_beyond_its_buffer(fake, fake_session, kek):
    key = secret_key(fake_session, bytes(range(1, 17)))
    fake.set_reported_length("C_WrapKey", 4096)
    with pytest.raises(native.FunctionFailed, match="4096 bytes .* room for 16"):
        kek.wrap_key(key)


def test_wrap_key_never_returns_stale_memory(fake, fake_session, kek):
    key = secret_key(fake_session, bytes(range(1, 25)))
    fake.set_lengths("C_WrapKey", 40, 10)  # announces 40, writes 10 ...
    fake.set_reported_length("C_WrapKey", 40)  # ... and claims to have written 40
    assert kek.wrap_key(key) == xor(bytes(range(1, 11)), 0x42) + bytes(30)


def test_a_wrapped_length_of_zero_fails_before_the_second_call(fake, fake_session, kek):
    key = secret_key(fake_session, bytes(16))
    fake.set_lengths("C_WrapKey", 0)
    fake.clear_log()
    with pytest.raises(ValueError, match="Invalid shape in axis 0: 0."):
        kek.wrap_key(key)
    assert len(fake.entries("C_WrapKey")) == 1


@pytest.mark.parametrize("nth", [1, 2])
def test_wrap_key_errors_from_either_call(fake, fake_session, kek, nth):
    key = secret_key(fake_session, bytes(16))
    fake.set_rv("C_WrapKey", DeviceError.rv, nth)
    with pytest.raises(DeviceError):
        kek.wrap_key(key)


def test_wrap_key_takes_only_keys(fake, fake_session, kek):
    data = fake_session.create_object({Attribute.CLASS: ObjectClass.DATA, Attribute.VALUE: b"x"})
    fake.clear_log()
    for not_a_key in (data, data.handle, None):
        with pytest.raises(ArgumentsBad) as raised:
            kek.wrap_key(not_a_key, mechanism=5)
        assert raised.value.args == ("`key` must be a Key.",)
    assert provider_calls(fake) == []


def test_wrap_key_with_a_given_mechanism_and_parameter(fake, fake_session, kek):
    key = secret_key(fake_session, bytes(16))
    fake.clear_log()
    kek.wrap_key(key, Mechanism.AES_CBC_PAD, bytes(range(16)))
    for call in fake.entries("C_WrapKey"):
        assert call.num("mech") == Mechanism.AES_CBC_PAD
        assert call.data("mech_param") == bytes(range(16))


def test_wrap_without_a_default_mechanism(fake, fake_session):
    des3 = secret_key(fake_session, bytes(24), KeyType.DES3, wrap=True)
    key = secret_key(fake_session, bytes(16))
    with pytest.raises(ArgumentsBad, match="No default mechanism for this key type"):
        des3.wrap_key(key)


def test_unwrap_key_template_and_call(fake, fake_session, kek):
    key = kek.unwrap_key(
        ObjectClass.SECRET_KEY,
        KeyType.GENERIC_SECRET,
        bytearray(b"\x43\x41"),
        id=b"\x01",
        label="new",
        store=True,
        capabilities=MechanismFlag.SIGN,
        template={Attribute.PRIVATE: DEFAULT, Attribute.VALUE_LEN: 2},
    )
    (call,) = fake.entries("C_UnwrapKey")
    assert call.num("mech") == Mechanism.AES_KEY_WRAP_PAD and call["gil"] == "0"
    assert call.num("unwrapping_key") == kek.handle and call.data("wrapped") == b"\x43\x41"
    sent = dict(call.template())
    assert sent[Attribute.CLASS] == ulong(ObjectClass.SECRET_KEY)
    assert sent[Attribute.KEY_TYPE] == ulong(KeyType.GENERIC_SECRET)
    assert (sent[Attribute.ID], sent[Attribute.LABEL], sent[Attribute.TOKEN]) == (
        b"\x01",
        b"new",
        b"\x01",
    )
    assert sent[Attribute.SIGN] == b"\x01" and sent[Attribute.ENCRYPT] == b"\x00"
    assert sent[Attribute.VALUE_LEN] == ulong(2) and Attribute.PRIVATE not in sent
    assert key.handle == call.num("ret_key") and isinstance(key, native.SignMixin)
    assert fake.attribute(key.handle, Attribute.VALUE) == b"\x01\x03"


def test_unwrap_default_mechanism_follows_the_unwrapping_key(fake, fake_session):
    # The fake provider, unlike a real one, gives keys only the attributes of their template.
    public, private = fake_session.generate_keypair(
        KeyType.RSA, 2048, private_template={Attribute.KEY_TYPE: KeyType.RSA}
    )
    fake.clear_log()
    private.unwrap_key(ObjectClass.SECRET_KEY, KeyType.AES, b"wrapped")
    (call,) = fake.entries("C_UnwrapKey")
    # RSA's default although the new key is an AES key (whose own default is key wrap).
    assert call.num("mech") == Mechanism.RSA_PKCS_OAEP
    assert call.num("oaep.hash") == Mechanism.SHA_1


def test_unwrap_private_key_template(fake, kek):
    kek.unwrap_key(ObjectClass.PRIVATE_KEY, KeyType.RSA, b"\x00" * 8)
    sent = dict(fake.entries("C_UnwrapKey")[0].template())
    assert sent[Attribute.CLASS] == ulong(ObjectClass.PRIVATE_KEY)
    assert sent[Attribute.SIGN] == sent[Attribute.DECRYPT] == b"\x01"  # RSA's defaults
    assert sent[Attribute.SENSITIVE] == b"\x01"


UNWRAP_ERRORS = [
    (
        (int(ObjectClass.SECRET_KEY), "AES", "data"),
        {"mechanism": 5},
        "`object_class` must be ObjectClass.",
    ),
    ((ObjectClass.SECRET_KEY, "AES", "data"), {"mechanism": 5}, "`key_type` must be KeyType."),
    (
        (ObjectClass.SECRET_KEY, KeyType.RC4, "data"),
        {"mechanism": 5},
        "No default capabilities for this key type. Please specify `capabilities`.",
    ),
    (
        (ObjectClass.SECRET_KEY, KeyType.AES, "data"),
        {"mechanism": 5},
        "`mechanism` must be a Mechanism.",
    ),
]


@pytest.mark.parametrize("args, kwargs, message", UNWRAP_ERRORS)
def test_unwrap_argument_errors_in_order(fake, kek, args, kwargs, message):
    with pytest.raises(ArgumentsBad) as raised:
        kek.unwrap_key(*args, **kwargs)
    assert raised.value.args == (message,)
    assert provider_calls(fake) == []


def test_unwrap_takes_bytes_only(fake, kek):
    with pytest.raises(TypeError, match="key_data must be bytes or bytearray, not str"):
        kek.unwrap_key(ObjectClass.SECRET_KEY, KeyType.AES, "wrapped")
    assert provider_calls(fake) == []


def test_unwrap_error_from_the_provider(fake, kek):
    fake.set_rv("C_UnwrapKey", DeviceError.rv)
    before = fake.objects()
    with pytest.raises(DeviceError):
        kek.unwrap_key(ObjectClass.SECRET_KEY, KeyType.AES, b"wrapped")
    assert fake.objects() == before


def test_wrapping_does_not_leak(fake, fake_session):
    fake.set_logging(False)

    # Every key is made and destroyed inside the cycle: a key class living across cycles would
    # make the subclass registries of its bases resize back and forth, which looks like growth.
    def cycle():
        kek = secret_key(fake_session, b"\x42" * 16, wrap=True, unwrap=True)
        key = secret_key(fake_session, bytes(range(16)))
        wrapped = kek.wrap_key(key)
        kek.unwrap_key(ObjectClass.SECRET_KEY, KeyType.AES, wrapped, label="u").destroy()
        with pytest.raises(ArgumentsBad):
            kek.wrap_key(None)
        with pytest.raises(TypeError):
            kek.unwrap_key(ObjectClass.SECRET_KEY, KeyType.AES, "wrapped")
        kek.destroy()
        key.destroy()

    grown = traced_growth(cycle, warmup=20, count=300)
    assert grown < 16 * 1024, grown


def test_real_call_sequence(spy, softhsm_tokens):
    session = spy.lib.get_token(token_label=softhsm_tokens.labels[0]).open(
        user_pin=softhsm_tokens.user_pin
    )
    try:
        kek = session.generate_key(KeyType.AES, 256)
        key = session.generate_key(KeyType.AES, 128, template={Attribute.EXTRACTABLE: True})
        assert kek.key_type is KeyType.AES  # read once, before the calls watched
        spy.mark()
        wrapped = kek.wrap_key(key)
        assert spy.calls() == ["C_WrapKey", "C_WrapKey"]
        spy.mark()
        kek.unwrap_key(ObjectClass.SECRET_KEY, KeyType.AES, wrapped)
        # The unwrap, then make_object's size query and value read of the new key.
        assert spy.calls() == ["C_UnwrapKey", "C_GetAttributeValue", "C_GetAttributeValue"]
    finally:
        session.close()
