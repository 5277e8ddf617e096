"""Key, key-pair and domain-parameter generation: on SoftHSM for everything it generates, on the
fake provider for the exact templates and mechanisms a provider receives, the ML-DSA and ML-KEM
rules, stored elliptic-curve parameters (which SoftHSM refuses) and the order of argument
errors."""

import pytest
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from fake_provider.fake import ulong
from memory import traced_growth

import keyward
import keyward._keyward as native
from keyward import DEFAULT, Attribute, KeyType, Mechanism, MechanismFlag, ObjectClass
from keyward._keyward import merge_templates
from keyward.defaults import DEFAULT_GENERATE_MECHANISMS
from keyward.exceptions import (
    ArgumentsBad,
    AttributeTypeInvalid,
    DeviceError,
    FunctionFailed,
    MechanismInvalid,
)
from keyward.mechanisms import MLDSAParameterSet, MLKEMParameterSet

P256 = bytes.fromhex("06082a8648ce3d030107")  # OID 1.2.840.10045.3.1.7
ED25519 = bytes.fromhex("06032b6570")  # OID 1.3.101.112

GENERATION_CALLS = {"C_GenerateKey", "C_GenerateKeyPair", "C_CreateObject"}


def octet_string(der):
    """The contents of a short DER OCTET STRING (how SoftHSM returns CKA_EC_POINT)."""
    assert der[0] == 0x04 and der[1] == len(der) - 2
    return der[2:]


def bases(obj):
    return type(obj).__bases__


# --- SoftHSM ----------------------------------------------------------------------------------
@pytest.mark.parametrize(
    "key_type, key_length, expected_bits, mixins",
    [
        (
            KeyType.AES,
            256,
            256,
            (native.EncryptMixin, native.DecryptMixin, native.WrapMixin, native.UnwrapMixin),
        ),
        (
            KeyType.AES,
            129,
            128,
            (native.EncryptMixin, native.DecryptMixin, native.WrapMixin, native.UnwrapMixin),
        ),
        (KeyType.GENERIC_SECRET, 256, 256, (native.SignMixin, native.VerifyMixin)),
        # A fixed-length type: no length needed, none sent.
        (
            KeyType.DES3,
            None,
            192,
            (native.EncryptMixin, native.DecryptMixin, native.WrapMixin, native.UnwrapMixin),
        ),
    ],
)
def test_secret_keys(session, key_type, key_length, expected_bits, mixins):
    key = session.generate_key(key_type, key_length, id=b"\x07", label="generated")
    assert bases(key) == (native.SecretKey, *mixins, native.Object)
    assert key.key_type is key_type and key.key_length == expected_bits
    assert key.label == "generated" and key.id == b"\x07"
    assert key.get_attributes(
        [Attribute.LOCAL, Attribute.TOKEN, Attribute.SENSITIVE, Attribute.KEY_GEN_MECHANISM]
    ) == {
        Attribute.LOCAL: True,
        Attribute.TOKEN: False,
        Attribute.SENSITIVE: True,
        Attribute.KEY_GEN_MECHANISM: DEFAULT_GENERATE_MECHANISMS[key_type],
    }


def test_default_removes_a_default_attribute(session):
    # The mapper sets SIGN false; SoftHSM's own default for secret keys is true.
    plain = session.generate_key(KeyType.AES, 128)
    removed = session.generate_key(KeyType.AES, 128, template={Attribute.SIGN: DEFAULT})
    assert plain[Attribute.SIGN] is False and not isinstance(plain, native.SignMixin)
    assert removed[Attribute.SIGN] is True and isinstance(removed, native.SignMixin)


def test_rsa_key_pair_exports_to_cryptography(session):
    public, private = session.generate_keypair(KeyType.RSA, 2048, label="rsa")
    assert bases(public) == (
        native.PublicKey,
        native.EncryptMixin,
        native.VerifyMixin,
        native.WrapMixin,
        native.Object,
    )
    assert bases(private) == (
        native.PrivateKey,
        native.DecryptMixin,
        native.SignMixin,
        native.UnwrapMixin,
        native.Object,
    )
    assert public[Attribute.MODULUS_BITS] == 2048
    assert public[Attribute.PUBLIC_EXPONENT] == b"\x01\x00\x01"
    assert private[Attribute.SENSITIVE] is True and private.label == "rsa"
    exported = rsa.RSAPublicNumbers(
        int.from_bytes(public[Attribute.PUBLIC_EXPONENT], "big"),
        int.from_bytes(public[Attribute.MODULUS], "big"),
    ).public_key()
    assert exported.key_size == 2048


def test_ec_key_pair_exports_to_cryptography(session):
    public, private = session.generate_keypair(
        KeyType.EC, public_template={Attribute.EC_PARAMS: P256}
    )
    assert bases(public) == (
        native.PublicKey,
        native.VerifyMixin,
        native.DeriveMixin,
        native.Object,
    )
    assert bases(private) == (
        native.PrivateKey,
        native.SignMixin,
        native.DeriveMixin,
        native.Object,
    )
    point = octet_string(public[Attribute.EC_POINT])
    exported = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)
    assert exported.curve.key_size == 256 and public.key_length == 256


def test_ed25519_key_pair(session):
    try:
        public, private = session.generate_keypair(
            KeyType.EC_EDWARDS, public_template={Attribute.EC_PARAMS: ED25519}
        )
    except MechanismInvalid:
        pytest.skip("this SoftHSM build has no Ed25519")
    assert bases(public) == (native.PublicKey, native.VerifyMixin, native.Object)
    ed25519.Ed25519PublicKey.from_public_bytes(octet_string(public[Attribute.EC_POINT]))


# DSA: SoftHSM generates primes of 512 to 1024 bits. DH: 512 bits keeps the test quick.
DOMAIN_PARAMETERS = [
    (KeyType.DSA, 1024, (Attribute.PRIME, Attribute.SUBPRIME, Attribute.BASE)),
    (KeyType.DH, 512, (Attribute.PRIME, Attribute.BASE)),
]


@pytest.mark.parametrize("key_type, bits, parameters", DOMAIN_PARAMETERS)
def test_generated_domain_parameters_are_stored(session, key_type, bits, parameters):
    stored = session.generate_domain_parameters(key_type, bits, store=True)
    try:
        assert bases(stored) == (native.StoredDomainParameters, native.Object)
        assert stored[Attribute.TOKEN] is True and stored.key_type is key_type
        values = stored.get_attributes(parameters)
        assert len(values[Attribute.PRIME]) * 8 == bits
        # The pair carries the parameters although the caller named none of them.
        public, private = stored.generate_keypair(label="from stored")
        assert public.get_attributes(parameters) == values
        assert public.label == private.label == "from stored"
        assert public.key_type is private.key_type is key_type
    finally:
        stored.destroy()


@pytest.mark.parametrize("key_type, bits, parameters", DOMAIN_PARAMETERS[:1])
def test_domain_parameters_created_from_values(session, key_type, bits, parameters):
    generated = session.generate_domain_parameters(key_type, bits)
    values = generated.get_attributes(parameters)
    created = session.create_domain_parameters(key_type, values)
    assert bases(created) == (native.StoredDomainParameters, native.Object)
    assert created[Attribute.TOKEN] is False
    public, _ = created.generate_keypair()
    assert public.get_attributes(parameters) == values


def test_key_pair_from_local_ec_parameters(session):
    local = session.create_domain_parameters(KeyType.EC, {Attribute.EC_PARAMS: P256}, local=True)
    assert isinstance(local, native.LocalDomainParameters)
    assert local.session is session and local.key_type is KeyType.EC
    assert local.params == {
        Attribute.EC_PARAMS: P256,
        Attribute.CLASS: ObjectClass.DOMAIN_PARAMETERS,
        Attribute.KEY_TYPE: KeyType.EC,
        Attribute.TOKEN: False,
    }
    public, private = local.generate_keypair(capabilities=MechanismFlag.SIGN | MechanismFlag.VERIFY)
    assert public[Attribute.EC_PARAMS] == P256
    assert bases(public) == (native.PublicKey, native.VerifyMixin, native.Object)
    assert bases(private) == (native.PrivateKey, native.SignMixin, native.Object)


def test_softhsm_refuses_stored_ec_parameters(session):
    """Why stored elliptic-curve parameters are tested on the fake provider."""
    with pytest.raises(keyward.AttributeValueInvalid):
        session.create_domain_parameters(KeyType.EC, {Attribute.EC_PARAMS: P256})


def test_single_des_needs_its_length_left_out(session):
    """DES is not among the types generated without a length: the length given is sent as
    CKA_VALUE_LEN, which SoftHSM refuses for DES; DEFAULT leaves it out."""
    with pytest.raises(AttributeTypeInvalid):
        session.generate_key(KeyType.DES, 64)
    key = session.generate_key(KeyType.DES, 64, template={Attribute.VALUE_LEN: DEFAULT})
    assert key.key_length == 64


# --- merge_templates ----------------------------------------------------------------------------
def test_merge_templates():
    default = {1: 1, 2: 2}
    assert merge_templates(default, None, {2: 3}, {1: DEFAULT}) == {2: 3}
    assert default == {1: 1, 2: 2}
    empty = {}
    merged = merge_templates(empty)
    assert merged == {} and merged is not empty
    assert merge_templates(default_template={1: DEFAULT, 3: 3}) == {3: 3}
    # Later templates win, also over DEFAULT put in by an earlier one.
    assert merge_templates({1: 1}, {1: DEFAULT}, {1: 4}) == {1: 4}
    with pytest.raises(TypeError, match=r"takes at least 1 positional argument \(0 given\)"):
        merge_templates()


def test_merge_templates_uses_the_default_templates_own_copy():
    class Template(dict):
        def copy(self):
            return Template({**self, 9: "from copy"})

    assert merge_templates(Template({1: 1}), {2: 2}) == {1: 1, 2: 2, 9: "from copy"}


# --- the fake provider: exact templates and mechanisms ------------------------------------------
@pytest.fixture
def fake_session(fake, fake_session):
    """The read-write session, with the log of its opening cleared."""
    fake.clear_log()
    return fake_session


def template(entry, key="template"):
    return dict(entry.template(key))


def generation_calls(fake):
    return [entry for entry in fake.entries() if entry.function in GENERATION_CALLS]


def test_generate_key_template_and_mechanism(fake, fake_session):
    key = fake_session.generate_key(KeyType.AES, 129, id=b"\x01", label="k", store=True)
    (call,) = fake.entries("C_GenerateKey")
    assert call.num("mech") == Mechanism.AES_KEY_GEN and call["mech_param"] == "null"
    sent = template(call)
    assert sent[Attribute.VALUE_LEN] == ulong(16)
    assert sent[Attribute.TOKEN] == b"\x01" and sent[Attribute.LABEL] == b"k"
    assert sent[Attribute.ID] == b"\x01" and sent[Attribute.CLASS] == ulong(ObjectClass.SECRET_KEY)
    assert call["gil"] == "0"
    assert isinstance(key, native.SecretKey)


@pytest.mark.parametrize(
    "key_type, key_length, value_len",
    [
        (KeyType.AES, 128, 16),
        (KeyType.AES, True, 0),
        (KeyType.DES3, 128, None),
        (KeyType.DES2, None, None),
        (KeyType.SEED, None, None),
        (KeyType.GOST28147, 7, None),
    ],
)
def test_value_len_from_key_length(fake, fake_session, key_type, key_length, value_len):
    fake_session.generate_key(key_type, key_length)
    sent = template(fake.entries("C_GenerateKey")[0])
    assert sent.get(Attribute.VALUE_LEN) == (None if value_len is None else ulong(value_len))


def test_generate_key_passes_the_mechanism_and_parameter(fake, fake_session):
    fake_session.generate_key(
        KeyType.AES,
        128,
        mechanism=Mechanism.AES_KEY_GEN,
        mechanism_param=b"\xaa\xbb",
        template={Attribute.LABEL: "t"},
    )
    (call,) = fake.entries("C_GenerateKey")
    assert call.data("mech_param") == b"\xaa\xbb"
    assert template(call)[Attribute.LABEL] == b"t"


def test_rsa_pair_templates(fake, fake_session):
    public, private = fake_session.generate_keypair(KeyType.RSA, 3072, id=b"\x09")
    (call,) = fake.entries("C_GenerateKeyPair")
    assert call.num("mech") == Mechanism.RSA_PKCS_KEY_PAIR_GEN and call["gil"] == "0"
    sent_public, sent_private = template(call, "public"), template(call, "private")
    assert sent_public[Attribute.MODULUS_BITS] == ulong(3072)
    assert sent_public[Attribute.PUBLIC_EXPONENT] == b"\x01\x00\x01"
    assert sent_public[Attribute.CLASS] == ulong(ObjectClass.PUBLIC_KEY)
    assert sent_private[Attribute.CLASS] == ulong(ObjectClass.PRIVATE_KEY)
    assert sent_public[Attribute.ID] == sent_private[Attribute.ID] == b"\x09"
    assert Attribute.MODULUS_BITS not in sent_private
    assert (public.handle, private.handle) == (call.num("ret_public"), call.num("ret_private"))
    assert isinstance(public, native.PublicKey) and isinstance(private, native.PrivateKey)


def test_rsa_additions_can_be_overridden_or_removed(fake, fake_session):
    fake_session.generate_keypair(
        KeyType.RSA,
        2048,
        public_template={Attribute.PUBLIC_EXPONENT: b"\x03", Attribute.MODULUS_BITS: DEFAULT},
    )
    sent = template(fake.entries("C_GenerateKeyPair")[0], "public")
    assert sent[Attribute.PUBLIC_EXPONENT] == b"\x03" and Attribute.MODULUS_BITS not in sent


def test_other_pairs_get_no_additions(fake, fake_session):
    fake_session.generate_keypair(KeyType.EC, 256, public_template={Attribute.EC_PARAMS: P256})
    call = fake.entries("C_GenerateKeyPair")[0]
    sent_public = template(call, "public")
    assert call.num("mech") == Mechanism.EC_KEY_PAIR_GEN
    assert sent_public[Attribute.EC_PARAMS] == P256
    assert (
        not {
            Attribute.MODULUS_BITS,
            Attribute.VALUE_LEN,
            Attribute.PUBLIC_EXPONENT,
            Attribute.ENCAPSULATE,
        }
        & sent_public.keys()
    )


ML_DSA_MESSAGE = (
    "ML-DSA key generation requires `Attribute.PARAMETER_SET` in `public_template` "
    "(e.g. MLDSAParameterSet.ML_DSA_65)."
)
ML_KEM_MESSAGE = (
    "ML-KEM key generation requires `Attribute.PARAMETER_SET` in `public_template` "
    "(e.g. MLKEMParameterSet.ML_KEM_768)."
)


@pytest.mark.parametrize(
    "key_type, message", [(KeyType.ML_DSA, ML_DSA_MESSAGE), (KeyType.ML_KEM, ML_KEM_MESSAGE)]
)
@pytest.mark.parametrize(
    "templates",
    [
        {},
        {"public_template": {Attribute.LABEL: "no set"}},
        # Only the caller's public template counts.
        {"private_template": {Attribute.PARAMETER_SET: 2}},
    ],
)
def test_post_quantum_pairs_need_a_parameter_set(fake, fake_session, key_type, message, templates):
    with pytest.raises(ArgumentsBad) as raised:
        fake_session.generate_keypair(key_type, **templates)
    assert raised.value.args == (message,)
    assert generation_calls(fake) == []


def test_ml_dsa_pair_templates(fake, fake_session):
    fake_session.generate_keypair(
        KeyType.ML_DSA, public_template={Attribute.PARAMETER_SET: MLDSAParameterSet.ML_DSA_65}
    )
    call = fake.entries("C_GenerateKeyPair")[0]
    sent_public, sent_private = template(call, "public"), template(call, "private")
    assert call.num("mech") == Mechanism.ML_DSA_KEY_PAIR_GEN
    assert sent_public[Attribute.PARAMETER_SET] == ulong(2)
    assert sent_public[Attribute.VERIFY] == b"\x01" and sent_private[Attribute.SIGN] == b"\x01"
    assert not {Attribute.ENCAPSULATE, Attribute.DECAPSULATE} & (
        sent_public.keys() | sent_private.keys()
    )


def test_ml_kem_pair_templates(fake, fake_session):
    public, private = fake_session.generate_keypair(
        KeyType.ML_KEM, public_template={Attribute.PARAMETER_SET: MLKEMParameterSet.ML_KEM_768}
    )
    call = fake.entries("C_GenerateKeyPair")[0]
    sent_public, sent_private = template(call, "public"), template(call, "private")
    assert call.num("mech") == Mechanism.ML_KEM_KEY_PAIR_GEN
    assert sent_public[Attribute.PARAMETER_SET] == ulong(2)
    assert sent_public[Attribute.ENCAPSULATE] == b"\x01"
    assert sent_private[Attribute.DECAPSULATE] == b"\x01"
    assert Attribute.DECAPSULATE not in sent_public and Attribute.ENCAPSULATE not in sent_private
    assert isinstance(public, native.EncapsulateMixin)
    assert isinstance(private, native.DecapsulateMixin)


def test_ml_kem_additions_can_be_removed(fake, fake_session):
    fake_session.generate_keypair(
        KeyType.ML_KEM,
        capabilities=MechanismFlag(0),
        public_template={Attribute.PARAMETER_SET: 1, Attribute.ENCAPSULATE: DEFAULT},
        private_template={Attribute.DECAPSULATE: False},
    )
    call = fake.entries("C_GenerateKeyPair")[0]
    assert Attribute.ENCAPSULATE not in template(call, "public")
    assert template(call, "private")[Attribute.DECAPSULATE] == b"\x00"


# Cases in the order the checks run: each case is also wrong in every later check, so the
# message shows which check came first. No provider call is made for any of them.
NO_CAPABILITIES = KeyType.RC4  # no default capabilities, no default generation mechanism
ARGUMENT_ERRORS = [
    ("generate_key", ("AES", "128"), {"mechanism": 5}, "`key_type` must be KeyType."),
    (
        "generate_key",
        (NO_CAPABILITIES, "128"),
        {"mechanism": 5},
        "`key_length` is the length in bits.",
    ),
    ("generate_key", (KeyType.AES, 1.5), {}, "`key_length` is the length in bits."),
    (
        "generate_key",
        (NO_CAPABILITIES, None),
        {"mechanism": 5},
        "No default capabilities for this key type. Please specify `capabilities`.",
    ),
    (
        "generate_key",
        (NO_CAPABILITIES, None),
        {"capabilities": MechanismFlag.ENCRYPT},
        "No default mechanism for this key type. Please specify `mechanism`.",
    ),
    ("generate_key", (KeyType.AES, None), {"mechanism": 5}, "`mechanism` must be a Mechanism."),
    ("generate_key", (KeyType.AES, None), {}, "Must provide `key_length'"),
    ("generate_keypair", (7, None), {}, "`key_type` must be KeyType."),
    ("generate_keypair", (KeyType.RSA, b"2048"), {}, "`key_length` is the length in bits."),
    (
        "generate_keypair",
        (NO_CAPABILITIES,),
        {"mechanism": 5},
        "No default capabilities for this key type. Please specify `capabilities`.",
    ),
    ("generate_keypair", (KeyType.ML_DSA,), {"mechanism": 5}, "`mechanism` must be a Mechanism."),
    ("generate_keypair", (KeyType.ML_DSA,), {}, ML_DSA_MESSAGE),
    ("generate_keypair", (KeyType.RSA,), {}, "Must provide `key_length'"),
    ("generate_domain_parameters", ("DSA", None), {}, "`key_type` must be KeyType."),
    (
        "generate_domain_parameters",
        (KeyType.DSA, None),
        {"mechanism": 5},
        "`param_length` is the length in bits.",
    ),
    (
        "generate_domain_parameters",
        (KeyType.AES, 1024),
        {},
        "No default mechanism for this key type. Please specify `mechanism`.",
    ),
    (
        "create_domain_parameters",
        (KeyType.DSA, {}),
        {"local": True, "store": True},
        "Cannot set both `local` and `store`",
    ),
]


@pytest.mark.parametrize("method, args, kwargs, message", ARGUMENT_ERRORS)
def test_argument_errors_come_first_and_in_order(fake, fake_session, method, args, kwargs, message):
    with pytest.raises(ArgumentsBad) as raised:
        getattr(fake_session, method)(*args, **kwargs)
    assert raised.value.args == (message,)
    assert generation_calls(fake) == []


def test_missing_capabilities_default_keeps_the_key_error_as_context(fake_session):
    with pytest.raises(ArgumentsBad) as raised:
        fake_session.generate_key(NO_CAPABILITIES, 128)
    assert isinstance(raised.value.__context__, KeyError)


def test_generation_errors_from_the_provider(fake, fake_session):
    fake.set_rv("C_GenerateKeyPair", DeviceError.rv)
    with pytest.raises(DeviceError):
        fake_session.generate_keypair(KeyType.RSA, 2048)
    fake.set_rv("C_GenerateKey", DeviceError.rv)
    with pytest.raises(DeviceError):
        fake_session.generate_key(KeyType.AES, 128)
    assert fake.objects() == []


def test_domain_parameters_template(fake, fake_session):
    params = fake_session.generate_domain_parameters(
        KeyType.DH, 2048, store=True, template={Attribute.LABEL: "dh"}
    )
    (call,) = fake.entries("C_GenerateKey")
    assert call.num("mech") == Mechanism.DH_PKCS_PARAMETER_GEN
    assert template(call) == {
        Attribute.CLASS: ulong(ObjectClass.DOMAIN_PARAMETERS),
        Attribute.TOKEN: b"\x01",
        Attribute.PRIME_BITS: ulong(2048),
        Attribute.LABEL: b"dh",
    }
    assert isinstance(params, native.StoredDomainParameters)


def test_created_domain_parameters_override_the_callers_class_type_and_token(fake, fake_session):
    fake_session.create_domain_parameters(
        KeyType.DSA,
        {
            Attribute.CLASS: ObjectClass.DATA,
            Attribute.KEY_TYPE: KeyType.RSA,
            Attribute.TOKEN: True,
            Attribute.PRIME: b"\x17",
        },
        store=False,
    )
    (call,) = fake.entries("C_CreateObject")
    assert template(call) == {
        Attribute.CLASS: ulong(ObjectClass.DOMAIN_PARAMETERS),
        Attribute.KEY_TYPE: ulong(KeyType.DSA),
        Attribute.TOKEN: b"\x00",
        Attribute.PRIME: b"\x17",
    }


def test_local_domain_parameters_make_no_provider_call(fake, fake_session):
    local = fake_session.create_domain_parameters(
        KeyType.DH, [(Attribute.PRIME, b"\x17")], local=True, store=False
    )
    assert fake.log() == []
    assert local.params[Attribute.TOKEN] is False and local.params[Attribute.PRIME] == b"\x17"


@pytest.fixture
def stored_ec_parameters(fake, fake_session):
    # Stored as SoftHSM would refuse to: elliptic-curve domain parameters on the token.
    params = fake_session.create_domain_parameters(KeyType.EC, {Attribute.EC_PARAMS: P256})
    fake.clear_log()
    return params


def test_key_pair_from_stored_ec_parameters(fake, stored_ec_parameters):
    assert isinstance(stored_ec_parameters, native.StoredDomainParameters)
    public, _ = stored_ec_parameters.generate_keypair(
        label="ec", public_template={Attribute.ID: b"\x02"}
    )
    call = fake.entries("C_GenerateKeyPair")[0]
    assert call.num("mech") == Mechanism.EC_KEY_PAIR_GEN
    sent_public, sent_private = template(call, "public"), template(call, "private")
    assert sent_public[Attribute.EC_PARAMS] == P256 and sent_public[Attribute.ID] == b"\x02"
    assert sent_public[Attribute.LABEL] == sent_private[Attribute.LABEL] == b"ec"
    assert Attribute.EC_PARAMS not in sent_private
    assert public[Attribute.EC_PARAMS] == P256


def test_copied_parameters_can_be_removed(fake, stored_ec_parameters):
    stored_ec_parameters.generate_keypair(public_template={Attribute.EC_PARAMS: DEFAULT})
    assert Attribute.EC_PARAMS not in template(fake.entries("C_GenerateKeyPair")[0], "public")


def test_stored_parameters_without_any_value_still_generate(fake, fake_session):
    handle = fake.add_object(
        {
            Attribute.CLASS: ulong(ObjectClass.DOMAIN_PARAMETERS),
            Attribute.KEY_TYPE: ulong(KeyType.EC),
        }
    )
    (params,) = [obj for obj in fake_session.get_objects() if obj.handle == handle]
    fake.clear_log()
    params.generate_keypair()
    sent = template(fake.entries("C_GenerateKeyPair")[0], "public")
    assert (
        not {Attribute.BASE, Attribute.PRIME, Attribute.SUBPRIME, Attribute.EC_PARAMS} & sent.keys()
    )


@pytest.mark.parametrize(
    "error, dropped", [(AttributeTypeInvalid, True), (FunctionFailed, True), (DeviceError, False)]
)
def test_unreadable_parameters(fake, fake_session, error, dropped):
    local = fake_session.create_domain_parameters(
        KeyType.EC, {Attribute.EC_PARAMS: P256}, local=True
    )

    def get_attributes(keys):
        assert list(keys) == [
            Attribute.BASE,
            Attribute.PRIME,
            Attribute.SUBPRIME,
            Attribute.EC_PARAMS,
        ]
        raise error()

    local.get_attributes = get_attributes
    if not dropped:
        with pytest.raises(error):
            local.generate_keypair()
        assert generation_calls(fake) == []
        return
    local.generate_keypair()
    assert Attribute.EC_PARAMS not in template(fake.entries("C_GenerateKeyPair")[0], "public")


def test_parameters_need_a_session(fake_session):
    local = native.LocalDomainParameters(None, {Attribute.KEY_TYPE: KeyType.EC})
    with pytest.raises(TypeError, match="Expected Session, got NoneType"):
        local.generate_keypair()


def test_parameters_use_their_own_key_type_for_the_defaults(fake, fake_session):
    local = fake_session.create_domain_parameters(KeyType.RC4, {}, local=True)
    with pytest.raises(ArgumentsBad, match="No default capabilities"):
        local.generate_keypair()
    with pytest.raises(ArgumentsBad, match="No default mechanism"):
        local.generate_keypair(capabilities=MechanismFlag.ENCRYPT)
    local.generate_keypair(
        capabilities=MechanismFlag.ENCRYPT, mechanism=Mechanism.RSA_PKCS_KEY_PAIR_GEN
    )
    assert fake.entries("C_GenerateKeyPair")[0].num("mech") == Mechanism.RSA_PKCS_KEY_PAIR_GEN


def test_generation_does_not_leak(fake, fake_session):
    fake.set_logging(False)
    local = fake_session.create_domain_parameters(
        KeyType.EC, {Attribute.EC_PARAMS: P256}, local=True
    )

    def cycle():
        fake_session.generate_key(KeyType.AES, 128, label="k").destroy()
        for key in fake_session.generate_keypair(KeyType.RSA, 2048, label="r"):
            key.destroy()
        for key in local.generate_keypair(label="l"):
            key.destroy()
        fake_session.generate_domain_parameters(KeyType.DSA, 1024).destroy()
        with pytest.raises(ArgumentsBad):
            fake_session.generate_keypair(KeyType.ML_KEM)
        with pytest.raises(ArgumentsBad):
            fake_session.generate_key(NO_CAPABILITIES, 128)

    grown = traced_growth(cycle, warmup=20, count=300)
    assert grown < 16 * 1024, grown
