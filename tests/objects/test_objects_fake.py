"""Object handles against answers no real provider gives: unavailable attributes with CKR_OK,
over-long lengths, failing reads, and the exact calls made."""

import pytest
from fake_provider.fake import OVERLONG, SENSITIVE, UNAVAILABLE, called_without_gil

import keyward
import keyward._keyward as native
from keyward import Attribute, KeyType, ObjectClass
from keyward.attributes import BOOL, AttributeMapper
from keyward.exceptions import DeviceError, GeneralError


@pytest.fixture
def session(fake_session):
    """Every test here runs on the fake provider's read-write session."""
    return fake_session


def secret_key(session, label="key", **capabilities):
    return session.create_object(
        {
            Attribute.CLASS: ObjectClass.SECRET_KEY,
            Attribute.KEY_TYPE: KeyType.AES,
            Attribute.LABEL: label,
            **{Attribute[name.upper()]: on for name, on in capabilities.items()},
        }
    )


def attribute_reads(fake):
    return fake.entries("C_GetAttributeValue")


def test_object_calls_release_the_gil(fake, session):
    key = secret_key(session, encrypt=True)
    key[Attribute.LABEL] = "renamed"
    key.get_attributes([Attribute.LABEL])
    key.copy({}).destroy()
    functions = {
        "C_CreateObject",
        "C_GetAttributeValue",
        "C_SetAttributeValue",
        "C_CopyObject",
        "C_DestroyObject",
    }
    entries = [entry for entry in fake.entries() if entry.function in functions]
    assert {entry.function for entry in entries} == functions
    assert called_without_gil(entries)


def test_make_object_reads_ten_attributes_in_two_calls(fake, session):
    fake.clear_log()
    key = secret_key(session, encrypt=True, decrypt=False)
    size_query, value_read = attribute_reads(fake)
    requested = [0x0, 0x104, 0x105, 0x108, 0x10A, 0x106, 0x107, 0x10C, 0x633, 0x634]
    assert [t for t, _ in size_query.template()] == requested
    assert all(v == "null/0" for _, v in size_query.template())
    # The value read asks only for what the key has: its class, ENCRYPT and DECRYPT.
    assert value_read.num("template_count") == 3
    assert type(key).__bases__ == (native.SecretKey, native.EncryptMixin, native.Object)


def test_create_object_with_an_empty_template(fake, session):
    fake.clear_log()
    obj = session.create_object({})
    (create,) = fake.entries("C_CreateObject")
    assert create.num("template_count") == 0
    # No class to read: a plain Object.
    assert type(obj) is native.Object


def test_get_attributes_of_nothing_calls_nothing(fake, session):
    key = secret_key(session)
    fake.clear_log()
    assert key.get_attributes([]) == {}
    assert fake.log() == []


def test_unavailable_with_success_is_a_failure(fake, session):
    key = secret_key(session)
    fake.set_attribute_state(key.handle, Attribute.LABEL, UNAVAILABLE)
    fake.clear_log()
    with pytest.raises(keyward.FunctionFailed):
        key[Attribute.LABEL]
    with pytest.raises(keyward.FunctionFailed):
        key.get_attributes([Attribute.CLASS, Attribute.LABEL])
    # The contradiction is caught after the size query: no value read.
    assert len(attribute_reads(fake)) == 2


def test_a_length_longer_than_the_buffer_is_never_read(fake, session):
    key = secret_key(session, label="x" * 8)
    fake.set_attribute_state(key.handle, Attribute.LABEL, OVERLONG)
    with pytest.raises(keyward.FunctionFailed):
        key[Attribute.LABEL]
    with pytest.raises(keyward.FunctionFailed):
        key.get_attributes([Attribute.CLASS, Attribute.LABEL])


@pytest.mark.parametrize("label, outcome", [("", ""), ("named", keyward.FunctionFailed)])
def test_a_failed_size_query_still_gets_the_value_read(fake, session, label, outcome):
    """Nothing marked unavailable: the value read is made with empty buffers and decides."""
    key = secret_key(session, label=label)
    fake.set_rv("C_GetAttributeValue", GeneralError.rv, 1)
    fake.clear_log()
    if isinstance(outcome, str):
        assert key[Attribute.LABEL] == outcome
    else:
        with pytest.raises(outcome):
            key[Attribute.LABEL]
    size_query, value_read = attribute_reads(fake)
    assert size_query.rv == GeneralError.rv
    assert value_read.template() == [(Attribute.LABEL, "buf/0")]


def test_failing_combined_read_falls_back_per_attribute(fake, session):
    key = secret_key(session, encrypt=True, sign=True, verify=False)
    fake.set_attribute_state(key.handle, Attribute.SIGN, SENSITIVE)
    fake.set_rv("C_GetAttributeValue", GeneralError.rv, 1)
    fake.clear_log()
    copy = key.copy({})  # the copy keeps the attribute states
    reads = attribute_reads(fake)
    assert [entry.num("template_count") for entry in reads[:2]] == [10, 10]
    assert all(entry.num("template_count") == 1 for entry in reads[2:])
    singles = [entry.template()[0][0] for entry in reads[2:]]
    assert singles[0] == Attribute.CLASS and singles[-1] == Attribute.DECAPSULATE
    # SIGN is true but unreadable: it counts as absent.
    assert type(copy).__bases__ == (native.SecretKey, native.EncryptMixin, native.Object)


def test_fallback_lets_other_errors_through(fake, session):
    key = secret_key(session)
    fake.set_rv("C_GetAttributeValue", DeviceError.rv)
    with pytest.raises(DeviceError):
        key.copy({})


def test_unreadable_class_gives_a_plain_object(fake, session):
    key = secret_key(session, encrypt=True)
    fake.set_attribute_state(key.handle, Attribute.CLASS, SENSITIVE)
    assert type(key.copy({})) is native.Object


# --- the classes of objects: built from the module's classes without type(), and decoded
# without the mapper where its defaults apply; each must match the general path exactly.


def class_shape(cls):
    """What tells two classes apart, short of their identity."""
    return (
        cls.__name__,
        cls.__qualname__,
        cls.__module__,
        cls.__doc__,
        cls.__bases__,
        cls.__mro__[1:],
        cls.__flags__,
        cls.__basicsize__,
        cls.__dictoffset__,
        cls.__weakrefoffset__,
        sorted(cls.__dict__),
        type(cls),
    )


def raw_object(fake, session, attrs):
    """The Python object for a provider object made of raw attribute values."""
    handle = fake.add_object(attrs)
    (obj,) = [o for o in session.get_objects() if o.handle == handle]
    return obj


ULONG = 8


def ulong(value, width=ULONG):
    return value.to_bytes(width, "little")


@pytest.mark.parametrize(
    "object_class, capabilities",
    [
        (ObjectClass.SECRET_KEY, ()),
        (ObjectClass.SECRET_KEY, ("ENCRYPT", "DECRYPT", "WRAP", "UNWRAP")),
        (ObjectClass.PUBLIC_KEY, ("VERIFY", "ENCAPSULATE")),
        (ObjectClass.PRIVATE_KEY, ("SIGN", "DERIVE", "DECAPSULATE")),
        (ObjectClass.DOMAIN_PARAMETERS, ()),
        (ObjectClass.CERTIFICATE, ("VERIFY",)),
    ],
)
def test_object_class_matches_type(fake, session, object_class, capabilities):
    obj = raw_object(
        fake,
        session,
        {
            Attribute.CLASS: ulong(object_class),
            **{Attribute[name]: b"\x01" for name in capabilities},
        },
    )
    cls = type(obj)
    reference = type(cls.__name__, cls.__bases__, {})
    assert class_shape(cls) == class_shape(reference)
    assert cls.__bases__[1:-1] == tuple(
        getattr(native, f"{name.title()}Mixin") for name in capabilities
    )
    # A class of its own at each call, which can be subclassed and holds attributes.
    assert type(raw_object(fake, session, {Attribute.CLASS: ulong(object_class)})) is not cls
    assert issubclass(type("Sub", (cls,), {}), cls)
    obj.note = "kept"
    assert vars(obj)["note"] == "kept"


def test_object_class_follows_changes_to_its_bases(fake, session, monkeypatch):
    seen = []
    monkeypatch.setattr(
        keyward.types.Object,
        "__init_subclass__",
        classmethod(lambda cls: seen.append(cls.__name__)),
        raising=False,
    )
    key = raw_object(
        fake, session, {Attribute.CLASS: ulong(ObjectClass.SECRET_KEY), Attribute.SIGN: b"\x01"}
    )
    assert seen == ["SecretKey"]
    # A special method given to a base after the class was made reaches its instances.
    monkeypatch.setattr(keyward.types.Key, "__len__", lambda self: 7, raising=False)
    assert len(key) == 7


def open_with(fake_lib, mapper):
    return fake_lib.get_token(token_label="fake-token").open(attribute_mapper=mapper)


class PlainMapper(AttributeMapper):
    """A mapper of another class: make_object decodes through it (the general path)."""


@pytest.mark.parametrize(
    "attrs",
    [
        {
            Attribute.CLASS: ulong(ObjectClass.SECRET_KEY),
            Attribute.ENCRYPT: b"\x00\x01",
            Attribute.SIGN: b"\x00",
            Attribute.DERIVE: b"",
        },
        {Attribute.CLASS: ulong(ObjectClass.PRIVATE_KEY, 4), Attribute.DECRYPT: b"\x02"},
        {Attribute.CLASS: ulong(ObjectClass.PUBLIC_KEY, 3), Attribute.VERIFY: b"\x01"},
        {Attribute.CLASS: ulong(ObjectClass.DATA), Attribute.ENCRYPT: b"\x01"},
        {Attribute.CLASS: ulong(0x80000001), Attribute.ENCRYPT: b"\x01"},
        {Attribute.CLASS: b"", Attribute.SIGN: b"\x01"},
        {Attribute.LABEL: b"no class"},
    ],
    ids=["wide-bools", "4-byte-class", "3-byte-class", "data", "vendor", "empty-class", "no-class"],
)
def test_default_decoding_matches_the_mapper(fake, fake_lib, session, attrs):
    fast = type(raw_object(fake, session, attrs))
    with open_with(fake_lib, PlainMapper()) as general_session:
        general = type(raw_object(fake, general_session, attrs))
    assert fast.__bases__ == general.__bases__
    assert fast.__name__ == general.__name__


def test_replaced_decoding_is_used(fake, fake_lib):
    attrs = {Attribute.CLASS: ulong(ObjectClass.SECRET_KEY), Attribute.ENCRYPT: b"\x01"}
    mapper = AttributeMapper()
    with open_with(fake_lib, mapper) as session:
        # An instance's own method, then a handler it registered, replace the defaults.
        mapper.unpack_attributes = lambda key, value: (
            False
            if key == Attribute.ENCRYPT
            else AttributeMapper.unpack_attributes(mapper, key, value)
        )
        assert type(raw_object(fake, session, attrs)).__bases__ == (native.SecretKey, native.Object)
        del mapper.unpack_attributes
        assert native.EncryptMixin in type(raw_object(fake, session, attrs)).__bases__
        # A handler for one capability changes that capability alone.
        mapper.register_handler(Attribute.ENCRYPT, lambda value: b"", lambda raw: False)
        assert type(raw_object(fake, session, {**attrs, Attribute.SIGN: b"\x01"})).__bases__ == (
            native.SecretKey,
            native.SignMixin,
            native.Object,
        )
        mapper.register_handler(Attribute.CLASS, lambda value: b"", lambda raw: ObjectClass.DATA)
        assert type(raw_object(fake, session, attrs)) is native.Object


def test_handler_registered_during_a_search_applies_from_the_next_object(fake, fake_lib):
    attrs = {Attribute.CLASS: ulong(ObjectClass.SECRET_KEY), Attribute.ENCRYPT: b"\x01"}
    labels = {fake.add_object({**attrs, Attribute.LABEL: b"k%d" % i}): b"K%d" % i for i in range(4)}
    mapper = AttributeMapper()
    with open_with(fake_lib, mapper) as session:
        search = session.get_objects()
        found = (obj for obj in search if obj.handle in labels)
        capable = [native.EncryptMixin in type(next(found)).__bases__]
        # The first handler copies the default table; the next ones change that copy in place.
        mapper.register_handler(0x80000001, *BOOL)
        capable.append(native.EncryptMixin in type(next(found)).__bases__)
        mapper.register_handler(Attribute.ENCRYPT, lambda value: b"", lambda raw: False)
        capable.append(native.EncryptMixin in type(next(found)).__bases__)
        mapper.register_handler(Attribute.LABEL, lambda value: b"", lambda raw: raw.upper())
        last = next(found)
        search.close()
        assert last[Attribute.LABEL] == labels[last.handle]
    assert capable == [True, True, False]


@pytest.mark.parametrize(
    "raw",
    [b"plain", "Schlüssel ✓".encode(), b"bad \xff\xfe utf-8", b"cut \xe2\x9c", b""],
    ids=["ascii", "multibyte", "invalid", "truncated", "empty"],
)
def test_label_decoding_matches_the_mapper(fake, fake_lib, session, raw):
    handle = fake.add_object({Attribute.CLASS: ulong(ObjectClass.DATA), Attribute.LABEL: raw})
    (fast,) = [obj for obj in session.get_objects() if obj.handle == handle]
    with open_with(fake_lib, PlainMapper()) as general_session:
        (general,) = [obj for obj in general_session.get_objects() if obj.handle == handle]
        assert fast[Attribute.LABEL] == general[Attribute.LABEL] == raw.decode(errors="replace")


@pytest.mark.parametrize("where", ["instance", "class"])
def test_replaced_unpack_method_reads_labels(fake, fake_lib, monkeypatch, where):
    handle = fake.add_object({Attribute.CLASS: ulong(ObjectClass.DATA), Attribute.LABEL: b"k"})
    mapper = AttributeMapper()
    with open_with(fake_lib, mapper) as session:
        (obj,) = [obj for obj in session.get_objects() if obj.handle == handle]
        assert obj[Attribute.LABEL] == "k"
        monkeypatch.setattr(
            mapper if where == "instance" else AttributeMapper,
            "unpack_attributes",
            lambda *args: "replaced",
        )
        assert obj[Attribute.LABEL] == "replaced"


def test_replaced_attribute_class_is_used(fake, session, monkeypatch):
    import enum

    members = {member.name: member.value for member in Attribute}
    members["ENCRYPT"], members["SIGN"] = members["SIGN"], members["ENCRYPT"]
    swapped = enum.IntEnum("Attribute", members)
    attrs = {Attribute.CLASS: ulong(ObjectClass.SECRET_KEY), Attribute.SIGN: b"\x01"}
    assert type(raw_object(fake, session, attrs)).__bases__[1] is native.SignMixin
    monkeypatch.setattr(native, "Attribute", swapped)
    assert type(raw_object(fake, session, attrs)).__bases__[1] is native.EncryptMixin
