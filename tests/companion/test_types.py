"""Base classes: conversions, class layout, objects, keys and sessions."""

from __future__ import annotations

import copy
import pickle

import pytest

from keyward import defaults, types
from keyward.constants import Attribute, CertificateType, MechanismFlag, ObjectClass
from keyward.exceptions import AttributeTypeInvalid, MultipleObjectsReturned, NoSuchKey
from keyward.mechanisms import (
    KeyType,
    Mechanism,
    MLDSAParameterSet,
    MLKEMParameterSet,
    SLHDSAParameterSet,
)

from . import doubles
from .doubles import FakeSession


@pytest.mark.parametrize(
    ("raw", "text"),
    [
        (b"SoftHSM slot ID 0x1" + b" " * 45, "SoftHSM slot ID 0x1"),
        (b" " * 32, ""),
        (b"label\x00\x00\x00", "label"),
        (b"  leading and inner  spaces   ", "  leading and inner  spaces"),
        ("clé".encode() + b" " * 28, "clé"),
        (b"bad \xff\xfe byte  ", "bad \ufffd\ufffd byte"),
        (b"cut \xc3", "cut \ufffd"),  # a multi-byte character cut by the field
    ],
)
def test_provider_text_is_decoded_and_unpadded(raw, text):
    assert types._CK_UTF8CHAR_to_str(raw) == text


def test_version_becomes_a_pair():
    version = types._CK_VERSION_to_tuple({"major": 2, "minor": 40})
    assert version == (2, 40)
    assert "%s.%s" % version == "2.40"  # noqa: UP031 (the tuple formats as %-arguments)


def test_mechanism_types_become_members_or_stay_ints():
    assert types._CK_MECHANISM_TYPE_to_enum(0x1085) is Mechanism.AES_CBC_PAD
    vendor = types._CK_MECHANISM_TYPE_to_enum(0x80000010)
    assert vendor == 0x80000010 and type(vendor) is int
    assert len({types._CK_MECHANISM_TYPE_to_enum(v) for v in (0x1085, 0x1085, 0x80000010)}) == 2


@pytest.mark.parametrize(
    ("sentinel", "name"), [(types.PROTECTED_AUTH, "PROTECTED_AUTH"), (defaults.DEFAULT, "DEFAULT")]
)
def test_sentinels_are_singletons_with_readable_reprs(sentinel, name):
    assert repr(sentinel) == name
    assert pickle.loads(pickle.dumps(sentinel)) is sentinel
    assert copy.deepcopy(sentinel) is sentinel
    assert type(sentinel)() is sentinel
    assert types.PROTECTED_AUTH is not defaults.DEFAULT


def test_mechanism_info():
    slot = object()
    info = types.MechanismInfo(slot, 0x1085, ulMinKeySize=16, ulMaxKeySize=32, flags=0x300)
    assert info.slot is slot
    assert info.mechanism is Mechanism.AES_CBC_PAD
    assert (info.min_key_length, info.max_key_length) == (16, 32)
    assert info.flags == MechanismFlag.ENCRYPT | MechanismFlag.DECRYPT
    assert isinstance(info.flags, MechanismFlag)
    assert str(info) == "Mechanism: AES_CBC_PAD\nKey sizes: 16 to 32\nFlags: ENCRYPT|DECRYPT"
    assert "AES_CBC_PAD" in repr(info)

    vendor = types.MechanismInfo(slot, 0x80000001, ulMinKeySize=0, ulMaxKeySize=0, flags=0)
    assert vendor.mechanism == 0x80000001
    assert "Mechanism: 0x80000001" in str(vendor)
    assert (
        types.MechanismInfo(
            slot, Mechanism.SHA256, ulMinKeySize=0, ulMaxKeySize=0, flags=0x400
        ).mechanism
        is Mechanism.SHA256
    )


# --- class layout the native module builds on -------------------------------

# Names the native classes define; a companion class that comes before the
# native Object in an assembled class's MRO must not define any of them.
NATIVE_NAMES = {
    "__init__",
    "__getitem__",
    "__setitem__",
    "get_attributes",
    "session",
    "handle",
    "copy",
    "destroy",
    "_identity",
    "_encrypt",
    "_encrypt_generator",
    "_decrypt",
    "_decrypt_generator",
    "_sign",
    "_sign_generator",
    "_verify",
    "_verify_generator",
    "wrap_key",
    "unwrap_key",
    "derive_key",
    "encapsulate_key",
    "decapsulate_key",
    "generate_keypair",
}
BEFORE_NATIVE_OBJECT = [
    types.Key,
    types.SecretKey,
    types.PublicKey,
    types.PrivateKey,
    types.DomainParameters,
    types.Certificate,
    types.EncryptMixin,
    types.DecryptMixin,
    types.SignMixin,
    types.VerifyMixin,
    types.WrapMixin,
    types.UnwrapMixin,
    types.DeriveMixin,
    types.EncapsulateMixin,
    types.DecapsulateMixin,
]


@pytest.mark.parametrize("cls", BEFORE_NATIVE_OBJECT, ids=lambda c: c.__name__)
def test_classes_before_the_native_object_do_not_shadow_it(cls):
    assert not NATIVE_NAMES & set(vars(cls))


@pytest.mark.parametrize(
    "cls",
    [
        types.EncryptMixin,
        types.DecryptMixin,
        types.SignMixin,
        types.VerifyMixin,
        types.WrapMixin,
        types.UnwrapMixin,
        types.DeriveMixin,
        types.EncapsulateMixin,
        types.DecapsulateMixin,
    ],
    ids=lambda c: c.__name__,
)
def test_mixins_derive_from_object_and_document_their_method(cls):
    assert cls.__bases__ == (object,)
    assert cls.__doc__


@pytest.mark.parametrize("cls", [types.Slot, types.Token, types.Session], ids=lambda c: c.__name__)
def test_slot_token_session_add_no_instance_layout(cls):
    assert type(cls) is type
    assert "__init__" not in vars(cls)
    assert all(vars(base).get("__slots__", ()) == () for base in cls.__mro__[:-1])

    class NativeBase:  # stands for the native base, which has a layout
        __slots__ = ("funclist",)

    class Native(NativeBase, cls):
        __slots__ = ()

    instance = Native()
    assert not hasattr(instance, "__dict__")


def test_assembled_class_uses_the_native_hooks(aes_key):

    mro = type(aes_key).__mro__
    assert mro.index(types.Key) < mro.index(doubles.Object)
    assert type(aes_key).__bases__ == (
        doubles.SecretKey,
        doubles.EncryptMixin,
        doubles.DecryptMixin,
        doubles.Object,
    )
    assert type(aes_key)._encrypt is doubles.EncryptMixin._encrypt
    assert type(aes_key).session is doubles.Object.session
    assert isinstance(aes_key, types.SecretKey) and isinstance(aes_key, types.EncryptMixin)


def test_identity_decides_equality_of_sessions():
    first, second, other = FakeSession(handle=7), FakeSession(handle=7), FakeSession(handle=8)
    assert first == second and hash(first) == hash(second)
    assert first != other
    assert first != "Session"


def test_session_closes_as_a_context_manager():
    session = FakeSession()
    with session as entered:
        assert entered is session
    assert session.closed == 1
    with pytest.raises(RuntimeError):
        with session:
            raise RuntimeError("inside")
    assert session.closed == 2


# --- objects and keys -------------------------------------------------------


def test_object_class_and_key_type_are_read_once(aes_key):
    reads = aes_key.wrapper.reads
    assert aes_key.object_class is ObjectClass.SECRET_KEY
    assert aes_key.key_type is KeyType.AES
    for _ in range(3):
        assert aes_key.object_class is ObjectClass.SECRET_KEY
        assert aes_key.key_type is KeyType.AES
    assert reads.count(Attribute.CLASS) == 1
    assert reads.count(Attribute.KEY_TYPE) == 1


def test_label_and_id_are_read_each_time(aes_key):
    assert aes_key.label == "aes"
    aes_key[Attribute.LABEL] = "renamed"
    assert aes_key.label == "renamed"
    aes_key[Attribute.ID] = b"\x07"
    assert aes_key.id == b"\x07"


def test_objects_are_equal_by_session_and_handle(session, make):
    attrs = {Attribute.CLASS: ObjectClass.SECRET_KEY, Attribute.KEY_TYPE: KeyType.AES}
    first = make(attrs)
    twin = type(first)(type(first.wrapper)(session, first.handle, attrs))
    elsewhere = type(first)(type(first.wrapper)(FakeSession(handle=9), first.handle, attrs))
    assert first == twin and hash(first) == hash(twin)
    assert first != make(attrs)
    assert first != elsewhere
    assert {first, twin} == {first}


def test_repr_shows_class_key_type_label_and_handle(aes_key):
    assert repr(aes_key) == f"<SecretKey AES label='aes' handle={aes_key.handle}>"


def test_repr_never_raises(make):
    bare = make({Attribute.CLASS: ObjectClass.CERTIFICATE})
    assert repr(bare) == f"<Certificate handle={bare.handle}>"
    key = make({Attribute.CLASS: ObjectClass.PUBLIC_KEY})  # key type unreadable
    assert repr(key) == f"<PublicKey handle={key.handle}>"

    class Broken(types.SecretKey, types.Object):
        @property
        def session(self):
            raise RuntimeError("closed")

        @property
        def handle(self):
            raise RuntimeError("closed")

        def __getitem__(self, key):
            raise RuntimeError("closed")

    assert repr(Broken()) == "<Broken>"


P256 = bytes.fromhex("06082a8648ce3d030107")
ED25519 = bytes.fromhex("06032b6570")
P384 = bytes.fromhex("06052b81040022")


@pytest.mark.parametrize(
    ("attrs", "bits"),
    [
        (
            {
                Attribute.CLASS: ObjectClass.SECRET_KEY,
                Attribute.KEY_TYPE: KeyType.AES,
                Attribute.VALUE_LEN: 32,
            },
            256,
        ),
        ({Attribute.CLASS: ObjectClass.SECRET_KEY, Attribute.KEY_TYPE: KeyType.DES3}, 192),
        (
            {Attribute.CLASS: ObjectClass.SECRET_KEY, Attribute.KEY_TYPE: KeyType.GENERIC_SECRET},
            None,
        ),
        (
            {
                Attribute.CLASS: ObjectClass.PUBLIC_KEY,
                Attribute.KEY_TYPE: KeyType.RSA,
                Attribute.MODULUS_BITS: 2048,
            },
            2048,
        ),
        (
            {
                Attribute.CLASS: ObjectClass.PRIVATE_KEY,
                Attribute.KEY_TYPE: KeyType.RSA,
                Attribute.MODULUS: b"\xc0" + bytes(127),
            },
            1024,
        ),
        (
            {
                Attribute.CLASS: ObjectClass.PUBLIC_KEY,
                Attribute.KEY_TYPE: KeyType.EC,
                Attribute.EC_PARAMS: P256,
            },
            256,
        ),
        (
            {
                Attribute.CLASS: ObjectClass.PRIVATE_KEY,
                Attribute.KEY_TYPE: KeyType.EC,
                Attribute.EC_PARAMS: P384,
            },
            384,
        ),
        (
            {
                Attribute.CLASS: ObjectClass.PUBLIC_KEY,
                Attribute.KEY_TYPE: KeyType.EC_EDWARDS,
                Attribute.EC_PARAMS: ED25519,
            },
            255,
        ),
        (
            {
                Attribute.CLASS: ObjectClass.PUBLIC_KEY,
                Attribute.KEY_TYPE: KeyType.EC,
                Attribute.EC_PARAMS: b"\x06\x03\x2a\x03\x04",
            },
            None,
        ),  # unknown curve
        (
            {
                Attribute.CLASS: ObjectClass.PUBLIC_KEY,
                Attribute.KEY_TYPE: KeyType.DSA,
                Attribute.PRIME: b"\x80" + bytes(127),
            },
            1024,
        ),
        ({Attribute.CLASS: ObjectClass.PUBLIC_KEY, Attribute.KEY_TYPE: KeyType.ML_DSA}, None),
        ({Attribute.CLASS: ObjectClass.PUBLIC_KEY}, None),  # key type unreadable
    ],
    ids=[
        "aes",
        "des3",
        "generic",
        "rsa-pub",
        "rsa-priv",
        "p256",
        "p384",
        "ed25519",
        "unknown-curve",
        "dsa",
        "ml-dsa",
        "unreadable",
    ],
)
def test_key_length(make, attrs, bits):
    assert make(attrs).key_length == bits


@pytest.mark.parametrize(
    ("key_type", "stored", "expected"),
    [
        (KeyType.ML_KEM, 1, MLKEMParameterSet.ML_KEM_512),
        (KeyType.ML_DSA, 3, MLDSAParameterSet.ML_DSA_87),
        (KeyType.SLH_DSA, 0xC, SLHDSAParameterSet.SHAKE_256F),
        (KeyType.ML_DSA, 0x80000001, 0x80000001),  # vendor value: the int
        (KeyType.ML_DSA, None, None),  # not reported by the token
        (KeyType.AES, 1, None),  # no parameter sets for this key type
    ],
)
def test_parameter_set(make, key_type, stored, expected):
    attrs = {Attribute.CLASS: ObjectClass.PUBLIC_KEY, Attribute.KEY_TYPE: key_type}
    if stored is not None:
        attrs[Attribute.PARAMETER_SET] = stored
    parameter_set = make(attrs).parameter_set
    assert parameter_set == expected and type(parameter_set) is type(expected)


def test_certificate_properties(make):
    cert = make(
        {
            Attribute.CLASS: ObjectClass.CERTIFICATE,
            Attribute.VALUE: b"\x30\x00",
            Attribute.CERTIFICATE_TYPE: CertificateType.X_509,
            Attribute.ID: b"\x01",
        }
    )
    assert cert.certificate_type is CertificateType.X_509
    assert cert.value == b"\x30\x00"
    assert cert.id == b"\x01"


class NativeGenerateWithParameters(types.DomainParameters):
    """Stands for the native class that adds generate_keypair."""

    def generate_keypair(self, **kwargs):
        return (
            "generated from",
            self.get_attributes(
                [Attribute.PRIME, Attribute.BASE, Attribute.SUBPRIME, Attribute.EC_PARAMS]
            ),
        )


class NativeLocalDomainParameters(NativeGenerateWithParameters, types.LocalDomainParameters):
    pass


def test_local_domain_parameters():
    session = FakeSession()
    params = {
        Attribute.CLASS: ObjectClass.DOMAIN_PARAMETERS,
        Attribute.KEY_TYPE: int(KeyType.DH),
        Attribute.PRIME: b"\x17",
        Attribute.BASE: b"\x05",
    }
    local = NativeLocalDomainParameters(session, params)
    params[Attribute.PRIME] = b"changed later"
    assert local.session is session
    assert local.key_type is KeyType.DH
    assert local.object_class is ObjectClass.DOMAIN_PARAMETERS
    assert local[Attribute.PRIME] == b"\x17"
    assert isinstance(local, types.DomainParameters)
    # Only the parameters present, keyed by int, as a token object answers.
    assert local.get_attributes([Attribute.PRIME, Attribute.SUBPRIME, Attribute.BASE]) == {
        0x130: b"\x17",
        0x132: b"\x05",
    }
    assert local.generate_keypair() == ("generated from", {0x130: b"\x17", 0x132: b"\x05"})
    with pytest.raises(AttributeTypeInvalid, match="Attribute.SUBPRIME"):
        local[Attribute.SUBPRIME]
    assert "DH" in repr(local)
    assert local == local and local != NativeLocalDomainParameters(session, params)
    hash(local)


# --- session conveniences ---------------------------------------------------


@pytest.fixture
def keyring(make):
    """Keys and a certificate sharing labels, in one session."""

    def key(cls, kt, label, id_):
        return make(
            {
                Attribute.CLASS: cls,
                Attribute.KEY_TYPE: kt,
                Attribute.LABEL: label,
                Attribute.ID: id_,
            }
        )

    return {
        "aes": key(ObjectClass.SECRET_KEY, KeyType.AES, "one", b"\x01"),
        "pub": key(ObjectClass.PUBLIC_KEY, KeyType.RSA, "pair", b"\x02"),
        "priv": key(ObjectClass.PRIVATE_KEY, KeyType.RSA, "pair", b"\x02"),
        "cert": make({Attribute.CLASS: ObjectClass.CERTIFICATE, Attribute.LABEL: "one"}),
    }


def test_get_key_returns_the_single_match(session, keyring):
    assert session.get_key(label="one") is keyring["aes"]  # the certificate is no key
    assert session.get_key(ObjectClass.PRIVATE_KEY, label="pair") is keyring["priv"]
    assert session.get_key(key_type=KeyType.AES, id=b"\x01") is keyring["aes"]
    assert (
        "get_objects",
        {Attribute.KEY_TYPE: KeyType.AES, Attribute.ID: b"\x01"},
    ) in session.calls
    assert session.searches_open == 0


def test_get_key_errors_show_the_filters(session, keyring):
    with pytest.raises(
        NoSuchKey,
        match=r"^No key matching object_class=ObjectClass\.SECRET_KEY, "
        r"label='pair'$",
    ):
        session.get_key(ObjectClass.SECRET_KEY, label="pair")
    with pytest.raises(
        MultipleObjectsReturned,
        match=r"^More than one key matches "
        r"key_type=KeyType\.RSA$",
    ) as info:
        session.get_key(key_type=KeyType.RSA)
    # The search was ended when the error was raised, not when the frame that
    # held it is freed (the traceback kept in `info` still holds that frame).
    assert info.tb is not None
    assert session.searches_open == 0
    with pytest.raises(MultipleObjectsReturned):
        session.get_key()


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        (
            {"object_class": KeyType.AES},
            r"`object_class` must be an ObjectClass .* key_type=KeyType\.AES",
        ),
        (
            {"key_type": ObjectClass.SECRET_KEY},
            r"`key_type` must be a KeyType .* object_class=ObjectClass\.SECRET_KEY",
        ),
    ],
)
def test_get_key_swapped_class_and_type(session, kwargs, message):
    with pytest.raises(TypeError, match=message):
        session.get_key(**kwargs)
    assert session.calls == []


def test_get_key_without_any_key():
    with pytest.raises(NoSuchKey, match="No key found"):
        FakeSession().get_key()


def test_generate_keypair_calls_the_hook(session):
    result = session.generate_keypair(KeyType.RSA, 2048, label="k", store=True)
    assert result == ("public", "private")
    assert session.calls[-1] == (
        "_generate_keypair",
        KeyType.RSA,
        2048,
        {"label": "k", "store": True},
    )


def test_digest_dispatches_by_input(session, make):
    import hashlib

    secret = make({Attribute.CLASS: ObjectClass.SECRET_KEY, Attribute.VALUE: b"k"})
    expected = hashlib.sha256(b"abc").digest()
    for data in (b"abc", bytearray(b"abc"), memoryview(b"abc")):
        assert session.digest(data, mechanism=Mechanism.SHA256) == expected
        assert type(session.calls[-1][1]) is bytes
    assert session.calls[-1][0] == "_digest"
    assert (
        session.digest(iter([b"a", memoryview(b"b"), b"", b"c"]), mechanism=Mechanism.SHA256)
        == expected
    )
    assert session.calls[-1] == ("_digest_generator", [b"a", b"b", b"c"], Mechanism.SHA256)
    session.digest([b"x", secret], mechanism=Mechanism.SHA256)
    assert session.calls[-1][1] == [b"x", ("key", secret.handle)]
    assert session.digest(secret, mechanism=Mechanism.SHA256) == hashlib.sha256(b"k").digest()


@pytest.mark.parametrize(("data", "match"), [("abc", "encode"), (42, "iterable")])
def test_digest_rejects_text_and_non_iterables(session, data, match):
    with pytest.raises(TypeError, match=match):
        session.digest(data, mechanism=Mechanism.SHA256)
    with pytest.raises(TypeError, match="encode"):
        session.digest([b"a", "b"], mechanism=Mechanism.SHA256)
