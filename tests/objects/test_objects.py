"""Token objects on SoftHSM: creation, the classes they come back as, attribute access, copy and
destroy."""

import datetime
import pickle

import pytest
from conftest import USER_PIN
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509.oid import NameOID
from memory import traced_growth

import keyward
import keyward._keyward as native
from keyward import Attribute, CertificateType, KeyType, ObjectClass

CAPABILITIES = (
    Attribute.ENCRYPT,
    Attribute.DECRYPT,
    Attribute.SIGN,
    Attribute.VERIFY,
    Attribute.WRAP,
    Attribute.UNWRAP,
    Attribute.DERIVE,
)


def aes_template(label="aes", value=bytes(range(16)), enabled=(), extra=None):
    """A session AES key; the 2.40 capabilities set explicitly (SoftHSM has its own defaults)."""
    template = {
        Attribute.CLASS: ObjectClass.SECRET_KEY,
        Attribute.KEY_TYPE: KeyType.AES,
        Attribute.TOKEN: False,
        Attribute.LABEL: label,
        Attribute.VALUE: value,
        **{attribute: attribute in enabled for attribute in CAPABILITIES},
    }
    template.update(extra or {})
    return template


def data_template(label="data", value=b"payload"):
    return {
        Attribute.CLASS: ObjectClass.DATA,
        Attribute.TOKEN: False,
        Attribute.LABEL: label,
        Attribute.VALUE: value,
    }


def self_signed_certificate():
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "keyward test")])
    now = datetime.datetime.now(datetime.UTC)
    return (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now)
        .not_valid_after(now + datetime.timedelta(days=1))
        .sign(key, hashes.SHA256())
    )


def test_data_object_is_a_plain_object(session):
    obj = session.create_object(data_template(value=b"\x00\x01payload"))
    assert type(obj) is native.Object
    assert isinstance(obj, keyward.types.Object)
    assert obj.object_class is ObjectClass.DATA
    assert obj[Attribute.VALUE] == b"\x00\x01payload"
    assert obj.session is session
    assert obj.handle == obj.wrapper.handle and isinstance(obj.handle, int)
    assert obj._identity() == ("Object", ("ObjectHandleWrapper", session, obj.handle))
    assert repr(obj) == f"<Object label='data' handle={obj.handle}>"


def test_secret_key_class_and_order_of_bases(session):
    key = session.create_object(
        aes_template(
            enabled=(Attribute.ENCRYPT, Attribute.DECRYPT, Attribute.WRAP, Attribute.UNWRAP)
        )
    )
    cls = type(key)
    assert cls.__name__ == "SecretKey"
    assert cls.__bases__ == (
        native.SecretKey,
        native.EncryptMixin,
        native.DecryptMixin,
        native.WrapMixin,
        native.UnwrapMixin,
        native.Object,
    )
    assert cls is not native.SecretKey
    assert isinstance(key, keyward.types.SecretKey) and isinstance(key, keyward.types.Key)
    assert not isinstance(key, native.SignMixin)
    assert key._identity()[0] == "Object"
    assert key.key_type is KeyType.AES and key.key_length == 128
    assert repr(key) == f"<SecretKey AES label='aes' handle={key.handle}>"


@pytest.mark.parametrize(
    "enabled, mixins",
    [
        ((), ()),
        ((Attribute.SIGN, Attribute.VERIFY), (native.SignMixin, native.VerifyMixin)),
        ((Attribute.DERIVE, Attribute.ENCRYPT), (native.EncryptMixin, native.DeriveMixin)),
    ],
)
def test_mixins_follow_the_capabilities(session, enabled, mixins):
    key = session.create_object(aes_template(enabled=enabled))
    assert type(key).__bases__ == (native.SecretKey, *mixins, native.Object)


def test_each_object_gets_a_class_of_its_own(session):
    first = session.create_object(aes_template(enabled=(Attribute.ENCRYPT,)))
    second = session.create_object(aes_template(enabled=(Attribute.ENCRYPT,)))
    assert type(first) is not type(second)
    assert type(first).__name__ == type(second).__name__
    assert type(first).__bases__ == type(second).__bases__


def test_generated_aes_key(session):
    if not hasattr(session, "generate_key"):
        pytest.skip("Session.generate_key is not built in this tree")
    key = session.generate_key(KeyType.AES, 256, label="generated")
    assert isinstance(key, native.SecretKey) and isinstance(key, native.Object)
    assert key[Attribute.LOCAL] is True and key.key_length == 256


def test_key_value_matches_an_independent_cipher(session):
    value = bytes(range(32))
    key = session.create_object(
        aes_template(
            value=value,
            enabled=(Attribute.ENCRYPT,),
            extra={Attribute.EXTRACTABLE: True, Attribute.SENSITIVE: False},
        )
    )
    assert key[Attribute.VALUE] == value
    # SoftHSM's check value is the first three bytes of the key's encryption of a zero block.
    encryptor = Cipher(algorithms.AES(value), modes.ECB()).encryptor()
    assert key[Attribute.CHECK_VALUE] == (encryptor.update(bytes(16)) + encryptor.finalize())[:3]


def test_certificate(session):
    certificate = self_signed_certificate()
    der = certificate.public_bytes(serialization.Encoding.DER)
    obj = session.create_object(
        {
            Attribute.CLASS: ObjectClass.CERTIFICATE,
            Attribute.CERTIFICATE_TYPE: CertificateType.X_509,
            Attribute.TOKEN: False,
            Attribute.LABEL: "cert",
            Attribute.ID: b"\x01\x02",
            Attribute.SUBJECT: certificate.subject.public_bytes(),
            Attribute.VALUE: der,
        }
    )
    # SoftHSM reports the key capabilities invalid for a certificate: no mixins.
    assert type(obj).__bases__ == (native.Certificate, native.Object)
    assert obj.certificate_type is CertificateType.X_509
    assert obj.id == b"\x01\x02"
    assert x509.load_der_x509_certificate(obj.value) == certificate


def test_sensitive_value(session):
    key = session.create_object(aes_template(extra={Attribute.SENSITIVE: True}))
    with pytest.raises(keyward.AttributeSensitive):
        key[Attribute.VALUE]
    assert key.get_attributes([Attribute.VALUE, Attribute.LABEL, Attribute.VALUE_LEN]) == {
        Attribute.LABEL: "aes",
        Attribute.VALUE_LEN: 16,
    }
    with pytest.raises(keyward.AttributeSensitive):
        key.get_attributes([Attribute.VALUE])


def test_attributes_report_says_why_each_was_left_out(session):
    key = session.create_object(aes_template(extra={Attribute.SENSITIVE: True}))
    wanted = [Attribute.VALUE, Attribute.LABEL, Attribute.MODULUS, Attribute.VALUE_LEN]
    report = key.get_attributes_report(wanted)
    # The values are exactly what get_attributes gives.
    assert (
        report.values
        == key.get_attributes(wanted)
        == {Attribute.LABEL: "aes", Attribute.VALUE_LEN: 16}
    )
    assert list(report.missing) == [Attribute.VALUE, Attribute.MODULUS]
    assert type(report.missing[Attribute.VALUE]) is keyward.AttributeSensitive
    assert type(report.missing[Attribute.MODULUS]) is keyward.AttributeTypeInvalid
    assert key.get_attributes_report([]) == ({}, {})


def test_token_objects_refuse_pickling_and_copy_shallowly(session):
    key = session.create_object(aes_template())
    for dump in (pickle.dumps, __import__("copy").deepcopy):
        with pytest.raises(
            TypeError,
            match=r"^cannot pickle '\w+' object: it refers to an "
            r"object on a token .* session\.get_key",
        ):
            dump(key)
    clone = __import__("copy").copy(key)
    assert clone == key and clone is not key and clone.wrapper is key.wrapper


def test_get_attributes(session):
    obj = session.create_object(data_template(label=""))
    got = obj.get_attributes((Attribute.LABEL, Attribute.VALUE, Attribute.CLASS))
    # An empty label is an empty value, not a failure; keys are plain ints.
    assert got == {
        Attribute.LABEL: "",
        Attribute.VALUE: b"payload",
        Attribute.CLASS: ObjectClass.DATA,
    }
    assert all(type(key) is int for key in got)
    assert obj.get_attributes([]) == {}
    # An attribute the object does not have is left out; alone it raises.
    assert obj.get_attributes([Attribute.MODULUS, Attribute.LABEL]) == {Attribute.LABEL: ""}
    with pytest.raises(keyward.AttributeTypeInvalid):
        obj[Attribute.MODULUS]


class LyingLength:
    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        return self.length

    def __iter__(self):
        return iter(self.items)


@pytest.mark.parametrize(
    "keys, error, message",
    [
        (
            LyingLength([Attribute.LABEL, Attribute.VALUE, Attribute.CLASS], 2),
            ValueError,
            "keys yielded more items than its length (2) reported",
        ),
        (
            LyingLength([Attribute.LABEL], 2),
            ValueError,
            "keys yielded 1 items, fewer than its length (2) reported",
        ),
        # An array of that many types cannot be allocated (nor its size computed without overflow).
        (LyingLength([Attribute.LABEL], 2**62), MemoryError, ""),
    ],
)
def test_get_attributes_refuses_keys_whose_length_lies(session, keys, error, message):
    obj = session.create_object(data_template())
    with pytest.raises(error) as raised:
        obj.get_attributes(keys)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "key, error, message",
    [
        (-1, OverflowError, "can't convert negative value to CK_ULONG"),
        (2**64, OverflowError, "value too large to convert to CK_ULONG"),
        ("label", TypeError, None),
    ],
)
def test_attribute_keys_are_checked(session, key, error, message):
    obj = session.create_object(data_template())
    for access in (
        lambda: obj[key],
        lambda: obj.get_attributes([key]),
        lambda: obj.wrapper.__setitem__(key, b""),
    ):
        with pytest.raises(error) as raised:
            access()
        if message:
            assert str(raised.value) == message


def test_set_copy_and_destroy(session):
    key = session.create_object(aes_template(label="original", enabled=(Attribute.ENCRYPT,)))
    key[Attribute.LABEL] = "renamed"
    assert key.label == "renamed"

    copy = key.copy({Attribute.LABEL: "copy", Attribute.ENCRYPT: False})
    assert copy.handle != key.handle
    assert copy.label == "copy" and key.label == "renamed"
    assert type(copy).__bases__ == (native.SecretKey, native.Object)
    handle = key.wrapper.copy([(Attribute.LABEL, "second copy")])
    assert isinstance(handle, int)

    copy.destroy()
    with pytest.raises(keyward.ObjectHandleInvalid):
        copy.label  # noqa: B018 (reading it is what raises)
    with pytest.raises(keyward.ObjectHandleInvalid):
        copy.destroy()
    assert key.label == "renamed"


def test_writing_a_value_the_mapper_cannot_pack(session):
    obj = session.create_object(data_template())
    with pytest.raises(TypeError):
        obj[Attribute.LABEL] = 5
    assert obj.label == "data"


def test_create_object_errors(session):
    with pytest.raises(keyward.TemplateIncomplete):
        session.create_object({Attribute.CLASS: ObjectClass.SECRET_KEY, Attribute.TOKEN: False})
    with pytest.raises(TypeError):
        session.create_object({Attribute.LABEL: 5})
    with pytest.raises(TypeError):
        session.create_object(None)


def test_object_init_checks_the_wrapper(session):
    obj = session.create_object(data_template())
    with pytest.raises(TypeError) as raised:
        native.Object(None)
    assert str(raised.value) == (
        "Argument 'wrapper' has incorrect type (expected "
        "keyward._keyward.ObjectHandleWrapper, got NoneType)"
    )
    with pytest.raises(TypeError, match=r"got keyward\._keyward\.Object\)"):
        native.Object(obj)
    # Any assembled class accepts the wrapper alone.
    again = native.Object(obj.wrapper)
    assert again == obj and hash(again) == hash(obj)
    assert again.wrapper is obj.wrapper


def test_wrapper_is_not_made_or_pickled_from_python(session):
    obj = session.create_object(data_template())
    with pytest.raises(TypeError) as raised:
        native.ObjectHandleWrapper()
    assert str(raised.value) == ""
    with pytest.raises(TypeError):
        native.ObjectHandleWrapper(session, 1)
    with pytest.raises(TypeError):
        pickle.dumps(obj.wrapper)
    with pytest.raises(NotImplementedError, match="ObjectHandleWrapper"):
        del obj.wrapper[Attribute.LABEL]
    assert obj.wrapper.identity() == ("ObjectHandleWrapper", session, obj.handle)
    with pytest.raises(AttributeError):
        obj.wrapper.handle = 5


def test_objects_outlive_their_lib_without_calling_it(softhsm_lib, token):
    session = token.open(rw=True, user_pin=USER_PIN)
    try:
        obj = session.create_object(data_template())
    finally:
        session.close()
    softhsm_lib.finalize()
    softhsm_lib.unload()
    with pytest.raises(keyward.PKCS11Error, match="unloaded"):
        obj[Attribute.LABEL]
    with pytest.raises(keyward.PKCS11Error, match="unloaded"):
        obj.destroy()


def test_class_map_is_read_at_each_call(session, monkeypatch):
    class Refusing(native.Object):
        def __init__(self, wrapper):
            raise KeyError("not this one")

    class Failing(native.Object):
        def __init__(self, wrapper):
            raise ValueError("broken class")

    monkeypatch.setattr(
        native,
        "_CLASS_MAP",
        {
            ObjectClass.DATA: native.Certificate,
            ObjectClass.SECRET_KEY: Refusing,
            ObjectClass.PUBLIC_KEY: Failing,
        },
    )
    data = session.create_object(data_template())
    assert type(data).__name__ == "Certificate"
    assert type(data).__bases__ == (native.Certificate, native.Object)
    # A KeyError anywhere in building the class, its initialiser included: a plain Object.
    assert type(session.create_object(aes_template(enabled=(Attribute.ENCRYPT,)))) is native.Object
    with pytest.raises(ValueError, match="broken class"):
        session.create_object(
            {
                Attribute.CLASS: ObjectClass.PUBLIC_KEY,
                Attribute.KEY_TYPE: KeyType.EC,
                Attribute.TOKEN: False,
                Attribute.EC_PARAMS: bytes.fromhex("06082a8648ce3d030107"),
                Attribute.EC_POINT: bytes.fromhex("0441") + bytes(65),
            }
        )


def test_no_leaks(session):
    def cycle():
        key = session.create_object(
            aes_template(
                enabled=(Attribute.ENCRYPT, Attribute.SIGN), extra={Attribute.SENSITIVE: True}
            )
        )
        key[Attribute.LABEL] = "renamed"
        assert key[Attribute.LABEL] == "renamed"
        assert key.get_attributes([Attribute.LABEL, Attribute.VALUE]) == {
            Attribute.LABEL: "renamed"
        }
        with pytest.raises(keyward.AttributeSensitive):
            key[Attribute.VALUE]
        key.copy({Attribute.LABEL: "copy"}).destroy()
        key.destroy()

    grown = traced_growth(cycle, warmup=20, count=500)
    assert grown < 16 * 1024, grown
