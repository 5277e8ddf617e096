"""Key encapsulation: encapsulate_key and decapsulate_key.

No provider here implements ML-KEM, so the main paths run against the fake provider's own
deterministic scheme (tests/fake_provider/README.md): both halves of a key pair share a seed,
and the shared secret follows from the ciphertext and the seed, so the two secret keys can be
compared byte for byte. SoftHSM shows the refusal on a real provider without the 3.2 interface.
"""

import pytest
from fake_provider.fake import kem_ciphertext, kem_secret, ulong
from memory import traced_growth

import keyward
import keyward._keyward as native
from keyward import (
    DEFAULT,
    Attribute,
    KeyType,
    Mechanism,
    MechanismFlag,
    MLKEMParameterSet,
    ObjectClass,
)

CKR_DEVICE_ERROR = 0x30
ML_KEM_768_CIPHERTEXT = 1088
ENCAPSULATE_UNSUPPORTED = "C_EncapsulateKey requires a PKCS#11 v3.2+ library"
DECAPSULATE_UNSUPPORTED = "C_DecapsulateKey requires a PKCS#11 v3.2+ library"


def open_session(lib, control):
    return lib.get_token(token_label="fake-token").open(rw=True, user_pin=control.USER_PIN)


def ml_kem_pair(session):
    return session.generate_keypair(
        KeyType.ML_KEM, public_template={Attribute.PARAMETER_SET: MLKEMParameterSet.ML_KEM_768}
    )


@pytest.fixture
def pair(fake, fake_session):
    """An ML-KEM-768 key pair, the log cleared after its generation."""
    public, private = ml_kem_pair(fake_session)
    fake.clear_log()
    return public, private


def value(fake, key):
    return fake.attribute(key.handle, Attribute.VALUE)


def kem_calls(fake):
    return [c for c in fake.calls() if c in ("C_EncapsulateKey", "C_DecapsulateKey")]


def test_round_trip_through_the_3_2_table(fake, fake_session, pair):
    public, private = pair
    seed = value(fake, public)
    assert value(fake, private) == seed  # the fake's pairs share their seed

    result = public.encapsulate_key(KeyType.AES, 256)
    assert type(result) is tuple and len(result) == 2
    ciphertext, shared = result  # ciphertext first, then the key
    assert type(ciphertext) is bytes
    assert ciphertext == kem_ciphertext(seed, 0, MLKEMParameterSet.ML_KEM_768)
    assert isinstance(shared, native.SecretKey) and isinstance(shared, native.Object)

    recovered = private.decapsulate_key(bytearray(ciphertext), key_type=KeyType.AES, key_length=256)
    assert isinstance(recovered, native.SecretKey) and recovered.handle != shared.handle
    assert value(fake, shared) == value(fake, recovered) == kem_secret(ciphertext, seed)

    size_query, encapsulation = fake.entries("C_EncapsulateKey")
    (decapsulation,) = fake.entries("C_DecapsulateKey")
    assert (size_query["out"], size_query.num("out_len")) == ("null", 0)
    assert (encapsulation["out"], encapsulation.num("out_len")) == ("set", ML_KEM_768_CIPHERTEXT)
    assert encapsulation.num("ret_key") == shared.handle
    assert decapsulation.data("ciphertext") == ciphertext
    assert decapsulation.num("ret_key") == recovered.handle
    for entry in (size_query, encapsulation):
        assert entry.num("public_key") == public.handle
    assert decapsulation.num("private_key") == private.handle
    for entry in (size_query, encapsulation, decapsulation):
        assert (entry.num("session"), entry["mech"], entry["gil"]) == (
            fake_session.handle,
            "0x17",
            "0",
        )
        assert entry.template() == size_query.template()


@pytest.mark.parametrize(
    "parameter_set, length",
    [(MLKEMParameterSet.ML_KEM_512, 768), (MLKEMParameterSet.ML_KEM_1024, 1568)],
)
def test_parameter_sets(fake, fake_session, parameter_set, length):
    public, private = fake_session.generate_keypair(
        KeyType.ML_KEM, public_template={Attribute.PARAMETER_SET: parameter_set}
    )
    ciphertext, shared = public.encapsulate_key(KeyType.AES)
    assert len(ciphertext) == length
    assert value(fake, private.decapsulate_key(ciphertext, KeyType.AES)) == value(fake, shared)


def test_the_pairs_capabilities_come_from_the_token(fake, fake_session):
    public, private = fake_session.generate_keypair(
        KeyType.ML_KEM,
        public_template={
            Attribute.PARAMETER_SET: MLKEMParameterSet.ML_KEM_512,
            Attribute.ENCAPSULATE: DEFAULT,
        },
        private_template={Attribute.DECAPSULATE: False},
    )
    assert not isinstance(public, native.EncapsulateMixin)
    assert not isinstance(private, native.DecapsulateMixin)
    # Removing the parameter set leaves it to the provider, which needs it.
    with pytest.raises(keyward.TemplateIncomplete):
        fake_session.generate_keypair(
            KeyType.ML_KEM, public_template={Attribute.PARAMETER_SET: DEFAULT}
        )


@pytest.mark.parametrize("direction", ["C_EncapsulateKey", "C_DecapsulateKey"])
def test_an_empty_3_2_entry_is_not_called(fake, pair, direction):
    """A provider whose 3.2 table leaves the entry null: refused, never called."""
    public, private = pair
    ciphertext, _ = public.encapsulate_key(KeyType.AES)
    fake.set_entry(direction, False)
    fake.clear_log()
    with pytest.raises(keyward.FunctionNotSupported):
        if direction == "C_EncapsulateKey":
            public.encapsulate_key(KeyType.AES)
        else:
            private.decapsulate_key(ciphertext, KeyType.AES)
    assert kem_calls(fake) == []


@pytest.mark.parametrize("key_length, value_len", [(None, None), (256, 32), (130, 16)])
def test_key_length_sets_value_len(fake, pair, key_length, value_len):
    public, private = pair
    ciphertext, shared = public.encapsulate_key(KeyType.AES, key_length)
    private.decapsulate_key(ciphertext, KeyType.AES, key_length)
    entries = fake.entries("C_EncapsulateKey") + fake.entries("C_DecapsulateKey")
    assert len(entries) == 3
    for entry in entries:
        template = dict(entry.template())
        assert template.get(Attribute.VALUE_LEN) == (value_len and ulong(value_len))
        assert template[Attribute.KEY_TYPE] == ulong(KeyType.AES)
    # Without a length the provider chooses it (the fake's shared secrets are 32 bytes).
    assert len(value(fake, shared)) == (value_len or 32)


def test_the_new_keys_template(fake, pair):
    public, private = pair
    arguments = dict(
        key_type=KeyType.GENERIC_SECRET,
        id=b"\x07",
        label="shared",
        store=True,
        capabilities=MechanismFlag.SIGN,
        template={
            Attribute.LABEL: "mine",
            Attribute.SENSITIVE: DEFAULT,
            Attribute.EXTRACTABLE: True,
        },
    )
    ciphertext, shared = public.encapsulate_key(**arguments)
    recovered = private.decapsulate_key(ciphertext, **arguments)
    for entry in fake.entries("C_EncapsulateKey") + fake.entries("C_DecapsulateKey"):
        template = dict(entry.template())
        assert template[Attribute.CLASS] == ulong(ObjectClass.SECRET_KEY)
        assert template[Attribute.KEY_TYPE] == ulong(KeyType.GENERIC_SECRET)
        assert (template[Attribute.ID], template[Attribute.LABEL]) == (b"\x07", b"mine")
        assert template[Attribute.TOKEN] == template[Attribute.EXTRACTABLE] == b"\x01"
        assert (template[Attribute.SIGN], template[Attribute.ENCRYPT]) == (b"\x01", b"\x00")
        assert Attribute.SENSITIVE not in template
    for key in (shared, recovered):
        assert type(key).__bases__ == (native.SecretKey, native.SignMixin, native.Object)


@pytest.fixture(params=["2.40 build", "3.2 interface withheld"])
def without_3_2(request, fake, fake_240):
    """A session (and the provider's control) on a library that offers no 3.2 table."""
    if request.param == "2.40 build":
        control = fake_240
    else:
        control = fake
        fake.set_interfaces(v3_0=True, v3_2=False)
    lib = keyward.lib(control.path)
    session = open_session(lib, control)
    yield control, session
    session.close()
    lib.finalize()
    lib.unload()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda pub, priv: pub.encapsulate_key(KeyType.AES, 256),
            keyward.FunctionNotSupported,
            ENCAPSULATE_UNSUPPORTED,
        ),
        (
            lambda pub, priv: priv.decapsulate_key(b"c" * 1088, KeyType.AES, 256),
            keyward.FunctionNotSupported,
            DECAPSULATE_UNSUPPORTED,
        ),
        # The 3.2 test comes before the ciphertext is looked at.
        (
            lambda pub, priv: priv.decapsulate_key("text", KeyType.AES),
            keyward.FunctionNotSupported,
            DECAPSULATE_UNSUPPORTED,
        ),
        # Argument errors come first.
        (
            lambda pub, priv: pub.encapsulate_key("AES"),
            keyward.ArgumentsBad,
            "`key_type` must be KeyType.",
        ),
        (
            lambda pub, priv: priv.decapsulate_key(b"c", "AES"),
            keyward.ArgumentsBad,
            "`key_type` must be KeyType.",
        ),
        (
            lambda pub, priv: pub.encapsulate_key(KeyType.AES, mechanism=0x17),
            keyward.ArgumentsBad,
            "`mechanism` must be a Mechanism.",
        ),
    ],
)
def test_without_the_3_2_table(without_3_2, call, error, message):
    control, session = without_3_2
    public, private = ml_kem_pair(session)
    control.clear_log()
    with pytest.raises(error) as raised:
        call(public, private)
    assert raised.value.args == (message,)
    # At most the key pair's type was read, for the default mechanism.
    assert set(control.calls()) <= {"C_GetAttributeValue"}


@pytest.mark.parametrize(
    "call, message, calls",
    [
        (
            lambda pub, priv: pub.encapsulate_key("AES", mechanism=5),
            "`key_type` must be KeyType.",
            [],
        ),
        (lambda pub, priv: priv.decapsulate_key("text", 5), "`key_type` must be KeyType.", []),
        (
            lambda pub, priv: pub.encapsulate_key(KeyType.RC4, mechanism=5),
            "No default capabilities for this key type. Please specify `capabilities`.",
            [],
        ),
        # The mechanism is resolved with the key pair's type, read from the token.
        (
            lambda pub, priv: priv.decapsulate_key(b"c", KeyType.AES, mechanism=0x17),
            "`mechanism` must be a Mechanism.",
            ["C_GetAttributeValue"] * 2,
        ),
    ],
)
def test_argument_errors_come_first(fake, pair, call, message, calls):
    with pytest.raises(keyward.ArgumentsBad) as raised:
        call(*pair)
    assert raised.value.args == (message,)
    assert fake.calls() == calls


KEY_PAIR_TYPES = [
    KeyType.RSA,
    KeyType.DSA,
    KeyType.DH,
    KeyType.EC,
    KeyType.X9_42_DH,
    KeyType.KEA,
    KeyType.GOSTR3410,
    KeyType.GOSTR3411,
    KeyType.EC_EDWARDS,
    KeyType.EC_MONTGOMERY,
    KeyType.HSS,
    KeyType.XMSS,
    KeyType.XMSSMT,
    KeyType.ML_KEM,
    KeyType.ML_DSA,
    KeyType.SLH_DSA,
]


@pytest.mark.parametrize("key_type", KEY_PAIR_TYPES, ids=lambda key_type: key_type.name)
def test_a_key_pair_type_is_no_secret_key_type(fake, pair, key_type):
    # A real 3.2 provider asked for such a "secret key" aborts the process or makes a
    # meaningless object: refused before any provider call, capabilities given or not.
    public, private = pair
    for call in (
        lambda: public.encapsulate_key(key_type),
        lambda: private.decapsulate_key(b"c" * ML_KEM_768_CIPHERTEXT, key_type),
        lambda: public.encapsulate_key(key_type, capabilities=MechanismFlag.SIGN),
        lambda: private.decapsulate_key(b"c", key_type=key_type, capabilities=0),
    ):
        with pytest.raises(keyward.ArgumentsBad) as raised:
            call()
        assert raised.value.args == (
            f"`key_type` is the type of the new secret key: {key_type} is a key-pair type. Give "
            "a secret-key type (KeyType.AES, KeyType.GENERIC_SECRET, another symmetric type or "
            "a vendor-defined one).",
        )
    assert fake.calls() == []


@pytest.mark.parametrize(
    "key_type", [KeyType.GENERIC_SECRET, KeyType.CHACHA20, KeyType.VENDOR_DEFINED]
)
def test_secret_and_vendor_key_types_pass(fake, pair, key_type):
    public, private = pair
    ciphertext, shared = public.encapsulate_key(key_type, capabilities=MechanismFlag.DERIVE)
    recovered = private.decapsulate_key(ciphertext, key_type, capabilities=MechanismFlag.DERIVE)
    for key in (shared, recovered):
        assert fake.attribute(key.handle, Attribute.KEY_TYPE) == ulong(key_type)
    assert value(fake, shared) == value(fake, recovered)


def test_the_default_mechanism_follows_the_key_pairs_type(fake, fake_session):
    """A key that may encapsulate but is no ML-KEM key has no default mechanism."""
    ec_key = fake_session.create_object(
        {
            Attribute.CLASS: ObjectClass.PUBLIC_KEY,
            Attribute.KEY_TYPE: KeyType.EC,
            Attribute.ENCAPSULATE: True,
        }
    )
    fake.clear_log()
    with pytest.raises(keyward.ArgumentsBad) as raised:
        ec_key.encapsulate_key(KeyType.AES)
    assert raised.value.args == (
        "No default mechanism for this key type. Please specify `mechanism`.",
    )
    assert kem_calls(fake) == []


@pytest.mark.parametrize("ciphertext", ["text", memoryview(b"c" * 1088), None, 1088])
def test_ciphertext_must_be_bytes(fake, pair, ciphertext):
    with pytest.raises(TypeError, match="ciphertext"):
        pair[1].decapsulate_key(ciphertext, KeyType.AES)
    assert kem_calls(fake) == []


def test_a_reported_ciphertext_length_of_zero(fake, pair):
    fake.set_lengths("C_EncapsulateKey", 0, 0)
    objects = fake.objects()
    with pytest.raises(ValueError, match="Invalid shape in axis 0: 0"):
        pair[0].encapsulate_key(KeyType.AES)
    assert len(fake.entries("C_EncapsulateKey")) == 1
    assert fake.objects() == objects


@pytest.mark.parametrize(
    "reported, returned",
    [
        (None, 1000),  # the provider reports the 1000 bytes it wrote
        (ML_KEM_768_CIPHERTEXT, ML_KEM_768_CIPHERTEXT),  # it claims all the room it had
    ],
)
def test_second_call_writes_fewer_bytes_than_announced(fake, pair, reported, returned):
    public, _ = pair
    fake.set_lengths("C_EncapsulateKey", ML_KEM_768_CIPHERTEXT, 1000)
    if reported is not None:
        fake.set_reported_length("C_EncapsulateKey", reported)
    ciphertext, shared = public.encapsulate_key(KeyType.AES)
    seed = value(fake, public)
    written = kem_ciphertext(seed, 0, MLKEMParameterSet.ML_KEM_768)[:1000]
    # Bytes the provider never wrote come back as zeros, not as stale memory.
    assert ciphertext == written + bytes(returned - 1000)
    assert value(fake, shared) == kem_secret(written, seed)


def test_a_length_beyond_the_room_given_is_refused(fake, pair):
    objects = fake.objects()
    fake.set_reported_length("C_EncapsulateKey", 5000)
    with pytest.raises(keyward.FunctionFailed, match="5000 bytes .* room for 1088"):
        pair[0].encapsulate_key(KeyType.AES)
    assert fake.objects() == objects  # the key made with the refused ciphertext is gone


@pytest.mark.parametrize("nth", [1, 2])
def test_provider_errors(fake, pair, nth):
    public, private = pair
    objects = fake.objects()
    fake.set_rv("C_EncapsulateKey", CKR_DEVICE_ERROR, nth)
    with pytest.raises(keyward.DeviceError):
        public.encapsulate_key(KeyType.AES)
    assert len(fake.entries("C_EncapsulateKey")) == nth
    assert fake.objects() == objects
    ciphertext, _ = public.encapsulate_key(KeyType.AES)
    with pytest.raises(keyward.EncryptedDataLenRange):
        private.decapsulate_key(ciphertext[:-1], KeyType.AES)


def test_calls_after_unload_are_refused(fake):
    lib = keyward.lib(fake.path)
    session = open_session(lib, fake)
    public, private = ml_kem_pair(session)
    ciphertext, _ = public.encapsulate_key(KeyType.AES)
    lib.unload()
    fake.clear_log()
    with pytest.raises(keyward.PKCS11Error, match="unloaded"):
        public.encapsulate_key(KeyType.AES)
    with pytest.raises(keyward.PKCS11Error, match="unloaded"):
        private.decapsulate_key(ciphertext, KeyType.AES)
    assert fake.log() == []


def test_softhsm_offers_no_3_2_table(session):
    """SoftHSM 2.6 is a 2.40 provider: encapsulation is refused before any call."""
    key = session.generate_key(KeyType.AES, 128)
    both = type(
        "SecretKey",
        (native.SecretKey, native.EncapsulateMixin, native.DecapsulateMixin, native.Object),
        {},
    )(key.wrapper)
    with pytest.raises(keyward.FunctionNotSupported) as raised:
        both.encapsulate_key(KeyType.AES, 128, mechanism=Mechanism.ML_KEM)
    assert raised.value.args == (ENCAPSULATE_UNSUPPORTED,)
    with pytest.raises(keyward.FunctionNotSupported) as raised:
        both.decapsulate_key(b"c" * 32, KeyType.AES, 128, mechanism=Mechanism.ML_KEM)
    assert raised.value.args == (DECAPSULATE_UNSUPPORTED,)
    key.destroy()


def test_no_leaks(fake, fake_session):
    public, private = ml_kem_pair(fake_session)

    def cycle():
        ciphertext, shared = public.encapsulate_key(KeyType.AES, 256, label="k")
        private.decapsulate_key(ciphertext, KeyType.AES, 256).destroy()
        shared.destroy()
        with pytest.raises(TypeError):
            private.decapsulate_key("text", KeyType.AES)
        with pytest.raises(keyward.ArgumentsBad):
            public.encapsulate_key("AES")
        fake.set_rv("C_EncapsulateKey", CKR_DEVICE_ERROR, 2)
        with pytest.raises(keyward.DeviceError):
            public.encapsulate_key(KeyType.AES)

    fake.set_logging(False)
    try:
        grown = traced_growth(cycle, warmup=50, count=500)
    finally:
        fake.set_logging(True)
    assert grown < 16 * 1024, grown
