"""Slots: the snapshot of a slot's information, its token and its mechanisms."""

from __future__ import annotations

import pytest

import keyward
from keyward import Mechanism, MechanismFlag, SlotFlag, _keyward, types

CKR_TOKEN_NOT_PRESENT = 0xE0
CKR_BUFFER_TOO_SMALL = 0x150
VENDOR_MECHANISM = 0x80001234


def test_softhsm_slot_properties(softhsm_lib, token):
    slot = token.slot
    assert isinstance(slot, _keyward.Slot) and isinstance(slot, types.Slot)
    assert isinstance(slot.slot_id, int)
    assert slot.slot_description == f"SoftHSM slot ID {slot.slot_id:#x}"
    assert slot.manufacturer_id == "SoftHSM project"
    assert isinstance(slot.flags, SlotFlag) and SlotFlag.TOKEN_PRESENT in slot.flags
    assert slot.hardware_version == slot.firmware_version == softhsm_lib.library_version
    assert slot.cryptoki_version == softhsm_lib.cryptoki_version == (2, 40)


def test_softhsm_str_and_repr(token):
    slot = token.slot
    hardware, firmware = slot.hardware_version, slot.firmware_version
    assert str(slot) == (
        f"Slot Description: {slot.slot_description}\n"
        f"Manufacturer ID: {slot.manufacturer_id}\n"
        f"Hardware Version: {hardware[0]}.{hardware[1]}\n"
        f"Firmware Version: {firmware[0]}.{firmware[1]}\n"
        f"Flags: {slot.flags}"
    )
    assert repr(slot) == f"<Slot (slotID={slot.slot_id} flags={slot.flags})>"


def test_fake_slot_snapshot(fake_slot):
    assert fake_slot.slot_id == 1
    assert fake_slot.slot_description == "fake slot 1"
    assert fake_slot.manufacturer_id == "keyward tests"
    assert fake_slot.flags == SlotFlag.TOKEN_PRESENT | SlotFlag.REMOVABLE_DEVICE
    assert (fake_slot.hardware_version, fake_slot.firmware_version) == ((1, 2), (3, 4))
    assert fake_slot.cryptoki_version == (3, 2)


class LocalSlot(_keyward.Slot):
    hardware_version = (9, 8)
    flags = "custom flags"


def test_subclass_repr_str_and_identity():
    """repr() names the subclass and reads the overridable `flags`; str() reads the overridable
    properties; _identity() keeps the module's own type name."""
    slot = LocalSlot.__new__(LocalSlot)
    assert repr(slot) == "<LocalSlot (slotID=0 flags=custom flags)>"
    assert str(slot).split("\n") == [
        "Slot Description: None",
        "Manufacturer ID: None",
        "Hardware Version: 9.8",
        "Firmware Version: 0.0",
        "Flags: custom flags",
    ]
    assert slot._identity() == ("Slot", 0)


def test_text_fields_go_whole_to_the_companion_decoder(fake, fake_lib, module_namespace):
    seen = []

    def decode(raw):
        seen.append(raw)
        return None

    fake.add_slot(7, description=b"padded", manufacturer_id=b"maker")
    module_namespace("_CK_UTF8CHAR_to_str", decode)
    slot = fake_lib.get_slots()[-1]
    assert seen[-2:] == [b"padded".ljust(64), b"maker".ljust(32)]
    assert slot.slot_description is None and slot.manufacturer_id is None
    assert str(slot).split("\n")[:2] == ["Slot Description: None", "Manufacturer ID: None"]


def test_a_decoder_result_that_is_not_text_is_refused(fake_lib, module_namespace):
    module_namespace("_CK_UTF8CHAR_to_str", lambda raw: 42)
    with pytest.raises(TypeError, match=r"^Expected str, got int$"):
        fake_lib.get_slots()


@pytest.mark.parametrize(
    "raw",
    [
        b"plain",
        b"blank and NUL padded \x00 \x00",
        b"\xff\xfebad utf-8",
        b"caf\xc3\xa9",
        b"",
        b"\x00" * 8,
        b"inner\x00 kept  ",
    ],
)
def test_text_fields_decode_as_the_companion_does(fake, fake_lib, module_namespace, raw):
    fake.add_slot(7, description=raw, manufacturer_id=raw)
    fast = fake_lib.get_slots()[-1]
    # The companion's own function, called through a stand-in: the general path.
    module_namespace("_CK_UTF8CHAR_to_str", lambda field: types._CK_UTF8CHAR_to_str(field))
    general = fake_lib.get_slots()[-1]
    assert (
        fast.slot_description
        == general.slot_description
        == types._CK_UTF8CHAR_to_str(raw.ljust(64))
    )
    assert fast.manufacturer_id == general.manufacturer_id
    assert type(fast.slot_description) is str


def test_versions_convert_as_the_companion_does(fake_slot, fake_lib, module_namespace):
    fast = fake_slot.hardware_version, fake_slot.cryptoki_version
    module_namespace("_CK_VERSION_to_tuple", lambda v: types._CK_VERSION_to_tuple(v))
    general = fake_lib.get_slots()[0]
    assert fast == (general.hardware_version, general.cryptoki_version) == ((1, 2), (3, 2))
    assert type(fast[0]) is tuple


def test_mechanisms_convert_as_the_companion_does(fake, fake_slot, module_namespace, monkeypatch):
    fake.set_mechanisms(1, [0x1080, VENDOR_MECHANISM, 0x250, 0x1])
    fast = fake_slot.get_mechanisms()
    module_namespace(
        "_CK_MECHANISM_TYPE_to_enum", lambda value: types._CK_MECHANISM_TYPE_to_enum(value)
    )
    general = fake_slot.get_mechanisms()
    assert (
        fast
        == general
        == {Mechanism.AES_KEY_GEN, Mechanism.SHA256, Mechanism(0x1), VENDOR_MECHANISM}
    )
    assert sorted(map(type, fast), key=str) == sorted(map(type, general), key=str)
    module_namespace("_CK_MECHANISM_TYPE_to_enum", types._CK_MECHANISM_TYPE_to_enum)
    # The Mechanism class the companion function reads, and its enumeration call, are followed.
    import enum

    other = enum.IntEnum("Mechanism", {"ONLY_SHA256": 0x250})
    monkeypatch.setattr(types, "Mechanism", other)
    assert fake_slot.get_mechanisms() == {other.ONLY_SHA256, 0x1080, 0x1, VENDOR_MECHANISM}
    assert [m for m in fake_slot.get_mechanisms() if type(m) is other] == [other.ONLY_SHA256]
    monkeypatch.undo()
    monkeypatch.setattr(type(Mechanism), "__call__", lambda cls, value, *a, **k: -value)
    assert fake_slot.get_mechanisms() == {-0x1080, -0x250, -0x1, -VENDOR_MECHANISM}


def test_get_token_makes_a_new_token_each_time(fake_slot):
    first, second = fake_slot.get_token(), fake_slot.get_token()
    assert first is not second and first == second
    assert first.slot is fake_slot and first.label == "fake-token"


@pytest.mark.parametrize(
    ("rv", "error"),
    [(CKR_TOKEN_NOT_PRESENT, keyward.TokenNotPresent), (0x30, keyward.DeviceError)],
)
def test_get_token_errors(fake, fake_slot, rv, error):
    fake.set_rv("C_GetTokenInfo", rv)
    with pytest.raises(error):
        fake_slot.get_token()


def test_softhsm_mechanisms(token):
    mechanisms = token.slot.get_mechanisms()
    assert isinstance(mechanisms, set)
    assert {Mechanism.AES_KEY_GEN, Mechanism.SHA256, Mechanism.RSA_PKCS} <= mechanisms
    assert all(isinstance(m, Mechanism) for m in mechanisms)


def test_mechanism_list_duplicates_and_vendor_codes(fake, fake_slot, released_gil):
    fake.set_mechanisms(1, [0x1080, VENDOR_MECHANISM, 0x1080, 0x250])
    fake.clear_log()
    assert fake_slot.get_mechanisms() == {Mechanism.AES_KEY_GEN, Mechanism.SHA256, VENDOR_MECHANISM}
    assert fake.calls() == ["C_GetMechanismList", "C_GetMechanismList"]
    assert released_gil(fake)


def test_no_mechanisms_takes_one_call(fake, fake_slot):
    fake.set_mechanisms(1, [])
    fake.clear_log()
    assert fake_slot.get_mechanisms() == set()
    assert fake.calls() == ["C_GetMechanismList"]


def test_mechanism_list_that_grows_between_the_calls(fake, fake_slot):
    """A provider that needs more room on the second call is reported; there is no retry."""
    fake.set_rv("C_GetMechanismList", CKR_BUFFER_TOO_SMALL, nth=2)
    fake.clear_log()
    with pytest.raises(keyward.PKCS11Error) as raised:
        fake_slot.get_mechanisms()
    assert type(raised.value) is keyward.PKCS11Error
    assert str(raised.value) == "Buffer was too small. Should never see this."
    assert fake.calls() == ["C_GetMechanismList", "C_GetMechanismList"]


def test_softhsm_mechanism_info(token):
    info = token.slot.get_mechanism_info(Mechanism.AES_KEY_GEN)
    assert isinstance(info, types.MechanismInfo)
    assert info.slot is token.slot and info.mechanism is Mechanism.AES_KEY_GEN
    assert (info.min_key_length, info.max_key_length) == (16, 32)
    assert MechanismFlag.GENERATE in info.flags


def test_mechanism_info_passes_the_argument_unchanged(fake, fake_slot, monkeypatch):
    calls = []

    def record(*args, **kwargs):
        calls.append((args, kwargs))
        return "info"

    monkeypatch.setattr(types, "MechanismInfo", record)
    assert fake_slot.get_mechanism_info(mechanism=0x1087) == "info"
    assert calls == [
        ((fake_slot, 0x1087), {"ulMinKeySize": 16, "ulMaxKeySize": 32, "flags": 0x300})
    ]
    assert type(calls[0][0][1]) is int
    assert fake.entries("C_GetMechanismInfo")[0]["mech"] == "0x1087"


@pytest.mark.parametrize(
    ("mechanism", "error", "message"),
    [
        (-1, OverflowError, "can't convert negative value to CK_ULONG"),
        (2**64, OverflowError, "value too large to convert to CK_ULONG"),
        ("AES", TypeError, None),
    ],
)
def test_mechanism_info_bad_argument_calls_nothing(fake, fake_slot, mechanism, error, message):
    fake.clear_log()
    with pytest.raises(error) as raised:
        fake_slot.get_mechanism_info(mechanism)
    if message is not None:
        assert str(raised.value) == message
    assert fake.calls() == []


def test_unknown_mechanism_info_is_the_provider_error(token):
    with pytest.raises(keyward.MechanismInvalid):
        token.slot.get_mechanism_info(VENDOR_MECHANISM)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda s: s.get_token(1), "get_token() takes exactly 0 positional arguments (1 given)"),
        (lambda s: s.get_mechanisms(x=1), "get_mechanisms() takes no keyword arguments"),
        (
            lambda s: s.get_mechanism_info(),
            "get_mechanism_info() takes exactly 1 positional argument (0 given)",
        ),
        (
            lambda s: s.get_mechanism_info(1, 2),
            "get_mechanism_info() takes exactly 1 positional argument (2 given)",
        ),
        (
            lambda s: s.get_mechanism_info(mech=1),
            "get_mechanism_info() got an unexpected keyword argument 'mech'",
        ),
    ],
)
def test_argument_errors(fake_slot, call, message):
    with pytest.raises(TypeError) as raised:
        call(fake_slot)
    assert str(raised.value) == message


def test_identity_equality_and_hashing(fake, fake_lib, fake_slot):
    again = fake_lib.get_slots()[0]
    other = fake_lib.get_slots()[1]
    assert fake_slot._identity() == ("Slot", 1)
    assert fake_slot == again and hash(fake_slot) == hash(again)
    assert fake_slot != other
    assert len({fake_slot, again, other}) == 2


@pytest.mark.parametrize(
    "so_pin, label, error, message",
    [
        (1234, "label", TypeError, "init_token takes the SO PIN and the label as str"),
        ("so-pin", b"label", TypeError, "init_token takes the SO PIN and the label as str"),
        ("so-pin", "\u00e9" * 17, ValueError, "at most 32 bytes of UTF-8, got 34"),
    ],
)
def test_init_token_refuses_what_the_label_field_cannot_hold(
    fake, fake_slot, so_pin, label, error, message
):
    """Checked before the provider is called; the SO PIN never shows in the message."""
    with pytest.raises(error, match=message) as raised:
        fake_slot.init_token(so_pin, label)
    assert "so-pin" not in str(raised.value)
    assert "C_InitToken" not in fake.calls()
