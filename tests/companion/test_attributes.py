"""The attribute mapper: packing, unpacking and the default templates."""

from __future__ import annotations

import datetime
import struct
import sys

import pytest

from keyward.attributes import BOOL, CK_ULONG_SIZE, AttributeMapper, enum_handler
from keyward.constants import Attribute, CertificateType, MechanismFlag, ObjectClass
from keyward.defaults import DEFAULT
from keyward.mechanisms import KeyType, Mechanism, MLDSAParameterSet

ULONG = struct.Struct("L")  # CK_ULONG is the platform's unsigned long


@pytest.fixture
def mapper() -> AttributeMapper:
    return AttributeMapper()


@pytest.mark.parametrize(
    ("attribute", "value", "packed"),
    [
        (Attribute.TOKEN, True, b"\x01"),
        (Attribute.SENSITIVE, False, b"\x00"),
        (Attribute.ENCAPSULATE, True, b"\x01"),
        (Attribute.VALUE_LEN, 32, ULONG.pack(32)),
        (Attribute.MODULUS_BITS, 2048, ULONG.pack(2048)),
        (Attribute.CLASS, ObjectClass.SECRET_KEY, ULONG.pack(4)),
        (Attribute.KEY_TYPE, KeyType.ML_KEM, ULONG.pack(0x49)),
        (Attribute.CERTIFICATE_TYPE, CertificateType.X_509, ULONG.pack(0)),
        (Attribute.KEY_GEN_MECHANISM, Mechanism.AES_KEY_GEN, ULONG.pack(0x1080)),
        (Attribute.LABEL, "clé", "clé".encode()),
        (Attribute.LABEL, "", b""),
        (Attribute.START_DATE, datetime.date(2024, 2, 29), b"20240229"),
        (Attribute.END_DATE, datetime.date(999, 1, 1), b"09990101"),
        (Attribute.MODULUS, b"\x00\xc3\x01", b"\x00\xc3\x01"),
        (Attribute.ID, b"\x01\x02", b"\x01\x02"),
        (Attribute.EC_PARAMS, b"\x06\x03+ep", b"\x06\x03+ep"),
        (
            Attribute.ALLOWED_MECHANISMS,
            [Mechanism.AES_CBC_PAD, Mechanism.AES_GCM],
            ULONG.pack(0x1085) + ULONG.pack(0x1087),
        ),
    ],
    ids=lambda v: str(v)[:30],
)
def test_round_trip(mapper, attribute, value, packed):
    result = mapper.pack_attribute(attribute, value)
    assert type(result) is bytes
    assert result == packed
    assert mapper.unpack_attributes(int(attribute), result) == value


def test_plain_int_keys_pack_like_members(mapper):
    assert mapper.pack_attribute(0x161, 16) == mapper.pack_attribute(Attribute.VALUE_LEN, 16)
    assert mapper.pack_attribute(0x3, "x") == b"x"


def test_ulong_uses_the_platform_width(mapper):
    assert CK_ULONG_SIZE == ULONG.size
    packed = mapper.pack_attribute(Attribute.VALUE_LEN, 2**32)  # needs 8 bytes on LP64
    if CK_ULONG_SIZE == 8:
        assert int.from_bytes(packed, sys.byteorder) == 2**32
    max_value = (1 << (8 * CK_ULONG_SIZE)) - 1
    assert (
        mapper.unpack_attributes(
            Attribute.VALUE_LEN, mapper.pack_attribute(Attribute.VALUE_LEN, max_value)
        )
        == max_value
    )


def test_enums_unpack_to_members_and_vendor_values_to_ints(mapper):
    assert mapper.unpack_attributes(0, ULONG.pack(3)) is ObjectClass.PRIVATE_KEY
    vendor = mapper.unpack_attributes(Attribute.KEY_TYPE, ULONG.pack(0x80000042))
    assert type(vendor) is int and vendor == 0x80000042
    # CK_UNAVAILABLE_INFORMATION (all bits set) as a key generation mechanism
    unavailable = (1 << (8 * CK_ULONG_SIZE)) - 1
    assert (
        mapper.unpack_attributes(Attribute.KEY_GEN_MECHANISM, ULONG.pack(unavailable))
        == unavailable
    )
    mechs = mapper.unpack_attributes(
        Attribute.ALLOWED_MECHANISMS, ULONG.pack(0x1085) + ULONG.pack(0x80000007)
    )
    assert mechs == [Mechanism.AES_CBC_PAD, 0x80000007]
    assert type(mechs[1]) is int


def test_parameter_set_unpacks_to_an_int_that_equals_each_enum(mapper):
    value = mapper.unpack_attributes(Attribute.PARAMETER_SET, ULONG.pack(2))
    assert type(value) is int
    assert value == MLDSAParameterSet.ML_DSA_65


@pytest.mark.parametrize(
    ("attribute", "value"),
    [
        (Attribute.TOKEN, 1),
        (Attribute.TOKEN, "yes"),
        (Attribute.VALUE_LEN, "16"),
        (Attribute.VALUE_LEN, True),
        (Attribute.VALUE_LEN, 16.0),
        (Attribute.LABEL, b"label"),
        (Attribute.ID, "id"),
        (Attribute.START_DATE, "2024-01-01"),
        (Attribute.MODULUS, "65537"),
        (Attribute.ALLOWED_MECHANISMS, b"\x00"),
        (Attribute.ALLOWED_MECHANISMS, ["AES"]),
        (Attribute.CLASS, "SECRET_KEY"),
        (0x80000001, 1.5),
    ],
    ids=lambda v: str(v)[:20],
)
def test_wrong_kind_raises_type_error_naming_the_attribute(mapper, attribute, value):
    with pytest.raises(TypeError) as info:
        mapper.pack_attribute(attribute, value)
    name = str(attribute) if isinstance(attribute, Attribute) else hex(attribute)
    assert name in str(info.value)
    assert type(value).__name__ in str(info.value)


@pytest.mark.parametrize(
    ("attribute", "value"),
    [(Attribute.VALUE_LEN, -1), (Attribute.VALUE_LEN, 1 << 64), (Attribute.MODULUS, -5)],
)
def test_out_of_range_raises_value_error_naming_the_attribute(mapper, attribute, value):
    with pytest.raises(ValueError, match=str(attribute)):
        mapper.pack_attribute(attribute, value)


@pytest.mark.parametrize("key", ["LABEL", None, 1.0, True])
def test_key_must_be_an_int(mapper, key):
    with pytest.raises(TypeError, match="attribute keys"):
        mapper.pack_attribute(key, b"")


def test_bytes_like_values_pack_to_exact_bytes(mapper):
    for value in (bytearray(b"ab"), memoryview(b"ab")):
        packed = mapper.pack_attribute(Attribute.ID, value)
        assert type(packed) is bytes and packed == b"ab"


def test_big_integers_pack_from_int_and_unpack_to_bytes(mapper):
    assert mapper.pack_attribute(Attribute.PUBLIC_EXPONENT, 65537) == b"\x01\x00\x01"
    assert mapper.pack_attribute(Attribute.PRIME, 0) == b"\x00"
    assert mapper.unpack_attributes(Attribute.PUBLIC_EXPONENT, b"\x01\x00\x01") == b"\x01\x00\x01"


@pytest.mark.parametrize("raw", [b"", b"00000000", b"\x00" * 8, b"        "])
def test_empty_dates_unpack_to_none(mapper, raw):
    assert mapper.unpack_attributes(Attribute.START_DATE, raw) is None
    assert mapper.pack_attribute(Attribute.START_DATE, None) == b""


@pytest.mark.parametrize(
    ("attribute", "raw"),
    [
        (Attribute.START_DATE, b"20241340"),  # no such month
        (Attribute.START_DATE, b"2024"),
        (Attribute.VALUE_LEN, b"\x01\x02\x03"),
        (Attribute.ALLOWED_MECHANISMS, b"\x01\x02\x03"),
        (Attribute.CLASS, b"\x01\x02\x03"),
        (Attribute.TOKEN, b""),
    ],
)
def test_malformed_values_unpack_to_raw_bytes_without_raising(mapper, attribute, raw):
    assert mapper.unpack_attributes(attribute, raw) == raw


def test_odd_widths_still_unpack(mapper):
    # A provider built for 32-bit CK_ULONG, or one sending a wide boolean.
    assert mapper.unpack_attributes(Attribute.VALUE_LEN, (16).to_bytes(4, sys.byteorder)) == 16
    assert mapper.unpack_attributes(Attribute.ENCRYPT, b"\x00\x00\x00\x01") is True
    assert mapper.unpack_attributes(Attribute.ENCRYPT, b"\x00") is False


def test_invalid_utf8_text_does_not_raise(mapper):
    assert mapper.unpack_attributes(Attribute.LABEL, b"ab\xff") == "ab\ufffd"


@pytest.mark.parametrize(
    ("value", "packed"),
    [
        (True, b"\x01"),
        (7, ULONG.pack(7)),
        ("t", b"t"),
        (b"\x00\x01", b"\x00\x01"),
        (bytearray(b"z"), b"z"),
    ],
)
def test_unknown_attribute_packs_by_value_type_and_unpacks_raw(mapper, value, packed):
    assert mapper.pack_attribute(0x80000001, value) == packed
    assert mapper.unpack_attributes(0x80000001, packed) == packed


def test_registered_handlers_are_per_mapper(mapper):
    earlier = AttributeMapper()
    mapper.register_handler(0x80000001, *BOOL)
    mapper.register_handler(
        Attribute.LABEL, lambda v: v.upper().encode(), lambda raw: raw.decode().lower()
    )
    assert mapper.unpack_attributes(0x80000001, b"\x01") is True
    assert mapper.pack_attribute(Attribute.LABEL, "abc") == b"ABC"
    with pytest.raises(TypeError, match="0x80000001 expects a bool"):
        mapper.pack_attribute(0x80000001, 1)
    for other in (earlier, AttributeMapper()):
        assert other.unpack_attributes(0x80000001, b"\x01") == b"\x01"
        assert other.pack_attribute(Attribute.LABEL, "abc") == b"abc"


def test_handler_results_are_made_exact_bytes(mapper):
    mapper.register_handler(0x80000002, lambda v: bytearray(v), bytes)
    assert type(mapper.pack_attribute(0x80000002, b"ab")) is bytes
    mapper.register_handler(0x80000003, lambda v: 5, bytes)
    with pytest.raises(TypeError, match="returned int"):
        mapper.pack_attribute(0x80000003, b"ab")


def test_register_handler_checks_its_arguments(mapper):
    with pytest.raises(TypeError):
        mapper.register_handler("LABEL", *BOOL)
    with pytest.raises(TypeError):
        mapper.register_handler(0x80000001, None, None)
    with pytest.raises(TypeError):
        enum_handler(int)


def test_enum_handler_for_a_vendor_attribute(mapper):
    mapper.register_handler(0x80000009, *enum_handler(KeyType))
    packed = mapper.pack_attribute(0x80000009, KeyType.AES)
    assert mapper.unpack_attributes(0x80000009, packed) is KeyType.AES


# --- templates ----------------------------------------------------------

A = Attribute
F = MechanismFlag
SECRET_CAPS = {A.ENCRYPT, A.DECRYPT, A.SIGN, A.VERIFY, A.WRAP, A.UNWRAP, A.DERIVE}
PUBLIC_CAPS = {A.ENCRYPT, A.VERIFY, A.VERIFY_RECOVER, A.WRAP, A.DERIVE}
PRIVATE_CAPS = {A.DECRYPT, A.SIGN, A.SIGN_RECOVER, A.UNWRAP, A.DERIVE}


@pytest.mark.parametrize(
    ("method", "object_class", "caps", "fixed"),
    [
        (
            "secret_key_template",
            ObjectClass.SECRET_KEY,
            SECRET_CAPS,
            {A.PRIVATE: True, A.SENSITIVE: True},
        ),
        ("public_key_template", ObjectClass.PUBLIC_KEY, PUBLIC_CAPS, {A.PRIVATE: False}),
        (
            "private_key_template",
            ObjectClass.PRIVATE_KEY,
            PRIVATE_CAPS,
            {A.PRIVATE: True, A.SENSITIVE: True},
        ),
    ],
)
def test_templates_state_every_capability_explicitly(mapper, method, object_class, caps, fixed):
    build = getattr(mapper, method)
    asked = F.ENCRYPT | F.SIGN | F.DERIVE
    template = build(capabilities=asked, id_=b"\x01", label="k", store=True)
    assert template[A.CLASS] is object_class
    assert template[A.TOKEN] is True
    assert template[A.LABEL] == "k"
    assert template[A.ID] == b"\x01"
    for attr, value in fixed.items():
        assert template[attr] is value
    for attr in caps:
        expected = attr in {A.ENCRYPT, A.SIGN, A.DERIVE}
        assert template[attr] is expected, attr
    # Only what the class has, and no 3.2 attribute unless asked for.
    assert not {A.ENCAPSULATE, A.DECAPSULATE} & template.keys()
    assert not (SECRET_CAPS | PUBLIC_CAPS | PRIVATE_CAPS) - caps & template.keys()
    assert DEFAULT not in template.values()
    for key, value in template.items():  # everything packs
        mapper.pack_attribute(key, value)


def test_templates_without_label_id_or_store(mapper):
    template = mapper.secret_key_template(capabilities=F(0))
    assert template[A.TOKEN] is False
    assert A.LABEL not in template and A.ID not in template
    assert not any(template[a] for a in SECRET_CAPS)


def test_encapsulation_attributes_only_when_asked(mapper):
    caps = F.ENCAPSULATE | F.DECAPSULATE
    public = mapper.public_key_template(capabilities=caps)
    private = mapper.private_key_template(capabilities=caps)
    assert public[A.ENCAPSULATE] is True and A.DECAPSULATE not in public
    assert private[A.DECAPSULATE] is True and A.ENCAPSULATE not in private
    assert A.ENCAPSULATE not in mapper.secret_key_template(capabilities=caps)


def test_each_call_returns_a_new_dict(mapper):
    first = mapper.secret_key_template(capabilities=F.ENCRYPT)
    first[A.LABEL] = "changed"
    second = mapper.secret_key_template(capabilities=F.ENCRYPT)
    assert second is not first and A.LABEL not in second
    base = {A.CLASS: ObjectClass.SECRET_KEY, A.KEY_TYPE: KeyType.AES}
    generic = mapper.generic_key_template(base, capabilities=F.ENCRYPT)
    assert generic is not base and base == {
        A.CLASS: ObjectClass.SECRET_KEY,
        A.KEY_TYPE: KeyType.AES,
    }


@pytest.mark.parametrize(
    ("object_class", "method"),
    [
        (ObjectClass.SECRET_KEY, "secret_key_template"),
        (ObjectClass.PUBLIC_KEY, "public_key_template"),
        (int(ObjectClass.PRIVATE_KEY), "private_key_template"),
    ],
)
def test_generic_template_follows_the_class_in_the_base(mapper, object_class, method):
    base = {A.CLASS: object_class, A.KEY_TYPE: KeyType.RSA}
    template = mapper.generic_key_template(base, capabilities=F.UNWRAP | F.VERIFY, label="u")
    expected = getattr(mapper, method)(capabilities=F.UNWRAP | F.VERIFY, label="u")
    expected.update(base)
    assert template == expected
    assert list(template)[:2] == [A.CLASS, A.KEY_TYPE]


def test_generic_template_keeps_base_entries_and_handles_other_classes(mapper):
    base = {A.CLASS: ObjectClass.SECRET_KEY, A.SENSITIVE: False}
    assert mapper.generic_key_template(base, capabilities=F(0))[A.SENSITIVE] is False
    data = mapper.generic_key_template(
        {A.CLASS: ObjectClass.DATA}, capabilities=F.ENCRYPT, store=True
    )
    assert data == {A.CLASS: ObjectClass.DATA, A.TOKEN: True}


@pytest.mark.parametrize("caps", [None, "ENCRYPT", 1.0, True])
def test_capabilities_must_be_flags(mapper, caps):
    with pytest.raises(TypeError, match="capabilities"):
        mapper.secret_key_template(capabilities=caps)


def test_plain_int_capabilities_are_accepted(mapper):
    template = mapper.secret_key_template(capabilities=0x100 | 0x200)
    assert template[A.ENCRYPT] and template[A.DECRYPT] and not template[A.WRAP]


def test_default_sentinel_is_refused_with_an_explanation(mapper):
    with pytest.raises(TypeError, match="Attribute.LABEL is DEFAULT"):
        mapper.pack_attribute(Attribute.LABEL, DEFAULT)
