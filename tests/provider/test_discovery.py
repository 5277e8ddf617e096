"""Finding slots and tokens from a lib: get_slots, get_tokens, get_token, wait_for_slot_event."""

from __future__ import annotations

import glob
import threading

import pytest
from conftest import TOKEN_LABELS
from fake_provider.fake import called_without_gil

import keyward
from keyward import Mechanism, SlotFlag, TokenFlag, _keyward

CKR_DEVICE_ERROR = 0x30
CKR_TOKEN_NOT_RECOGNIZED = 0xE1
VENDOR_MECHANISM = 0x80001234
FREE_SLOT_LABEL = ""  # SoftHSM's slot without an initialised token


def labels(tokens):
    return sorted(token.label for token in tokens)


# --- SoftHSM: several tokens and a free slot ----------------------------------------------------
def test_softhsm_slots(softhsm_lib):
    slots = softhsm_lib.get_slots()
    assert len(slots) == 3 and all(isinstance(slot, _keyward.Slot) for slot in slots)
    assert len({slot.slot_id for slot in slots}) == 3
    assert all(slot.cryptoki_version == softhsm_lib.cryptoki_version for slot in slots)
    # SoftHSM shows a token (uninitialised) in its free slot too.
    assert softhsm_lib.get_slots(token_present=True) == slots
    assert labels(slot.get_token() for slot in slots) == sorted([*TOKEN_LABELS, FREE_SLOT_LABEL])


@pytest.mark.parametrize(
    ("filters", "expected"),
    [
        ({}, [FREE_SLOT_LABEL, *TOKEN_LABELS]),
        ({"token_label": TOKEN_LABELS[0]}, [TOKEN_LABELS[0]]),
        ({"token_label": "keyward"}, []),
        ({"token_flags": TokenFlag.TOKEN_INITIALIZED}, list(TOKEN_LABELS)),
        # Any one of the flags given is enough.
        (
            {"token_flags": TokenFlag.TOKEN_INITIALIZED | TokenFlag.WRITE_PROTECTED},
            list(TOKEN_LABELS),
        ),
        ({"token_flags": TokenFlag.WRITE_PROTECTED}, []),
        ({"slot_flags": SlotFlag.TOKEN_PRESENT}, [FREE_SLOT_LABEL, *TOKEN_LABELS]),
        ({"slot_flags": SlotFlag.HW_SLOT}, []),
        ({"mechanisms": []}, [FREE_SLOT_LABEL, *TOKEN_LABELS]),
        (
            {"mechanisms": (Mechanism.AES_KEY_GEN, Mechanism.SHA256)},
            [FREE_SLOT_LABEL, *TOKEN_LABELS],
        ),
        ({"mechanisms": [Mechanism.AES_KEY_GEN, VENDOR_MECHANISM]}, []),
        ({"token_label": TOKEN_LABELS[1], "mechanisms": {Mechanism.RSA_PKCS}}, [TOKEN_LABELS[1]]),
    ],
)
def test_softhsm_token_filters(softhsm_lib, filters, expected):
    assert labels(softhsm_lib.get_tokens(**filters)) == expected


def test_softhsm_serial_filter_compares_bytes(softhsm_lib):
    second = softhsm_lib.get_token(token_label=TOKEN_LABELS[1])
    assert labels(softhsm_lib.get_tokens(token_serial=second.serial)) == [TOKEN_LABELS[1]]
    assert list(softhsm_lib.get_tokens(token_serial=second.serial.decode())) == []


def test_softhsm_get_token(softhsm_lib):
    token = softhsm_lib.get_token(token_label=TOKEN_LABELS[0])
    assert isinstance(token, _keyward.Token) and token.label == TOKEN_LABELS[0]


def test_softhsm_no_match(softhsm_lib):
    with pytest.raises(keyward.NoSuchToken) as raised:
        softhsm_lib.get_token(token_label="absent", token_flags=TokenFlag.RNG)
    assert str(raised.value) == (
        f"No token matching {{'token_label': 'absent', 'token_flags': {TokenFlag.RNG!r}}}"
    )
    assert type(raised.value.__context__) is StopIteration


def test_softhsm_two_matches(softhsm_lib):
    with pytest.raises(keyward.MultipleTokensReturned) as raised:
        softhsm_lib.get_token(token_flags=TokenFlag.TOKEN_INITIALIZED)
    assert str(raised.value) == (
        f"More than 1 token matches {{'token_flags': {TokenFlag.TOKEN_INITIALIZED!r}}}"
    )
    with pytest.raises(keyward.MultipleTokensReturned, match=r"^More than 1 token matches \{\}$"):
        softhsm_lib.get_token()


def test_softhsm_wait_for_slot_event(softhsm_lib):
    with pytest.raises(keyward.NoEvent):
        softhsm_lib.wait_for_slot_event(blocking=False)
    with pytest.raises(keyward.FunctionNotSupported):  # SoftHSM cannot block
        softhsm_lib.wait_for_slot_event()


# --- get_slots on the fake provider -------------------------------------------------------------
def test_slots_with_and_without_a_token(fake, fake_lib):
    fake.clear_log()
    assert [slot.slot_id for slot in fake_lib.get_slots()] == [1, 2]
    assert [slot.slot_id for slot in fake_lib.get_slots(True)] == [1]
    assert [e.num("token_present") for e in fake.entries("C_GetSlotList")] == [0, 0, 1, 1]
    assert called_without_gil(fake.entries())


def test_token_present_is_an_integer_conversion(fake, fake_lib):
    fake.clear_log()
    assert len(fake_lib.get_slots(token_present=2)) == 1
    assert fake.entries("C_GetSlotList")[0].num("token_present") == 2


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        (-1, OverflowError, "can't convert negative value to CK_BYTE"),
        (256, OverflowError, "value too large to convert to CK_BYTE"),
        ("yes", TypeError, None),
        (1.0, TypeError, None),
    ],
)
def test_token_present_errors_call_nothing(fake, fake_lib, value, error, message):
    fake.clear_log()
    with pytest.raises(error) as raised:
        fake_lib.get_slots(value)
    if message is not None:
        assert str(raised.value) == message
    assert fake.calls() == []


def test_no_slots_at_all(fake, fake_lib):
    fake.clear_slots()
    assert fake_lib.get_slots() == []
    assert list(fake_lib.get_tokens()) == []
    with pytest.raises(
        keyward.NoSuchToken, match=r"^No token matching \{\}: the provider reported no slot at all"
    ):
        fake_lib.get_token()
    fake.add_slot(1)
    with pytest.raises(keyward.NoSuchToken, match=r"^No token matching \{'token_label': 'x'\}$"):
        fake_lib.get_token(token_label="x")


def test_opensc_without_a_reader_says_a_reader_service_may_be_needed(run_python):
    found = glob.glob("/usr/lib/*/opensc-pkcs11.so") + glob.glob("/usr/lib*/opensc-pkcs11.so")
    if not found:
        pytest.skip("OpenSC (opensc-pkcs11.so) not found: install opensc (`make deps`)")
    lib = keyward.lib(found[0])
    try:
        if lib.get_slots():
            pytest.skip("OpenSC sees a card reader on this machine")
        with pytest.raises(keyward.NoSuchToken, match=r"no slot at all\. OpenSC .*\(pcscd\)"):
            lib.get_token(token_label="x")
    finally:
        lib.unload()
    result = run_python(f"from keyward.cli import main; main(['slots', '--module', {found[0]!r}])")
    assert result.returncode == 0 and result.stdout == ""
    assert "reported no slot at all" in result.stderr and "pcscd" in result.stderr


def test_slot_list_that_grows_between_the_two_calls(fake, fake_lib):
    fake.grow_slot_list(1)
    fake.clear_log()
    with pytest.raises(keyward.PKCS11Error) as raised:
        fake_lib.get_slots()
    assert type(raised.value) is keyward.PKCS11Error
    assert str(raised.value) == "Buffer was too small. Should never see this."
    assert fake.calls() == ["C_GetSlotList", "C_GetSlotList"]


def test_slot_info_error(fake, fake_lib):
    fake.set_rv("C_GetSlotInfo", CKR_DEVICE_ERROR, nth=2)
    with pytest.raises(keyward.DeviceError):
        fake_lib.get_slots()


# --- get_tokens on the fake provider ------------------------------------------------------------
@pytest.fixture
def three_slots(fake):
    """Slot 1 with "fake-token", slot 2 empty, slot 3 with "third"."""
    fake.add_slot(3, description=b"fake slot 3")
    fake.set_token(3, label=b"third", serial=b"THIRD")
    return fake


def test_get_tokens_is_lazy_and_skips_empty_slots(three_slots, fake_lib):
    fake = three_slots
    fake.clear_log()
    tokens = fake_lib.get_tokens()
    assert fake.calls() == []
    assert next(tokens).label == "fake-token"
    assert fake.calls() == [
        "C_GetSlotList",
        "C_GetSlotList",
        "C_GetSlotInfo",
        "C_GetSlotInfo",
        "C_GetSlotInfo",
        "C_GetTokenInfo",
        "C_GetMechanismList",
        "C_GetMechanismList",
    ]
    assert [token.label for token in tokens] == ["third"]
    # The empty slot's CKR_TOKEN_NOT_PRESENT was swallowed.
    assert [e.rv for e in fake.entries("C_GetTokenInfo")] == [0, 0xE0, 0]
    assert called_without_gil(fake.entries())


def test_unrecognised_token_is_skipped(three_slots, fake_lib):
    three_slots.set_rv("C_GetTokenInfo", CKR_TOKEN_NOT_RECOGNIZED, nth=1)
    assert [token.label for token in fake_lib.get_tokens()] == ["third"]


def test_other_errors_end_the_search(three_slots, fake_lib):
    three_slots.set_rv("C_GetMechanismList", CKR_DEVICE_ERROR, nth=1)
    tokens = fake_lib.get_tokens()
    with pytest.raises(keyward.DeviceError):
        next(tokens)
    assert list(tokens) == []


@pytest.mark.parametrize("thrown", [keyward.TokenNotPresent, keyward.TokenNotRecognised()])
def test_missing_token_thrown_in_at_the_yield_skips_the_slot(three_slots, fake_lib, thrown):
    tokens = fake_lib.get_tokens()
    assert next(tokens).label == "fake-token"
    assert tokens.throw(thrown).label == "third"
    with pytest.raises(StopIteration):
        tokens.throw(thrown)


def test_other_exceptions_thrown_in_propagate(three_slots, fake_lib):
    tokens = fake_lib.get_tokens()
    next(tokens)
    with pytest.raises(KeyError):
        tokens.throw(KeyError("stop"))
    assert list(tokens) == []
    tokens = fake_lib.get_tokens()
    next(tokens)
    tokens.close()
    assert list(tokens) == []


@pytest.mark.filterwarnings("ignore:the \\(type, exc, tb\\) signature:DeprecationWarning")
def test_a_thrown_value_is_made_into_the_exception_as_the_interpreter_does(fake_lib):
    class NoInstanceCheck(type):
        def __instancecheck__(cls, instance):
            raise RuntimeError("isinstance is not how a thrown value is checked")

    class Thrown(Exception, metaclass=NoInstanceCheck):
        pass

    def python_generator():
        yield

    for generator in (fake_lib.get_tokens(), python_generator()):
        next(generator)
        with pytest.raises(Thrown) as raised:
            generator.throw(Thrown, "value")
        assert raised.value.args == ("value",)


def test_mechanisms_are_fetched_and_filtered(fake, fake_lib):
    fake.set_mechanisms(1, [0x1080, 0x1080, VENDOR_MECHANISM])
    assert labels(fake_lib.get_tokens(mechanisms=[VENDOR_MECHANISM, Mechanism.AES_KEY_GEN])) == [
        "fake-token"
    ]
    assert labels(fake_lib.get_tokens(mechanisms=iter([Mechanism.SHA256]))) == []
    fake.clear_log()
    list(fake_lib.get_tokens(token_label="other"))
    assert len(fake.entries("C_GetMechanismList")) == 2  # fetched even when not filtered on


def test_filter_of_the_wrong_kind_raises(fake_lib):
    tokens = fake_lib.get_tokens(token_flags="RNG")
    with pytest.raises(TypeError):
        next(tokens)
    with pytest.raises(TypeError):
        list(fake_lib.get_tokens(mechanisms=5))


def test_get_tokens_uses_get_slots_as_a_method(fake):
    class Recording(_keyward.lib):
        def get_slots(self, *args):
            calls.append(args)
            return super().get_slots(*args)[:1]

    calls = []
    lib = Recording(fake.path)
    try:
        assert [token.label for token in lib.get_tokens()] == ["fake-token"]
        assert lib.get_token(token_label="fake-token").label == "fake-token"
        assert calls == [(), ()]
    finally:
        lib.unload()


# --- get_token on the fake provider -------------------------------------------------------------
def test_get_token_fetches_both_tokens_before_refusing_two(three_slots, fake_lib):
    three_slots.set_token(3, label=b"fake-token")
    three_slots.clear_log()
    with pytest.raises(
        keyward.MultipleTokensReturned,
        match=r"^More than 1 token matches \{'token_label': 'fake-token'\}$",
    ):
        fake_lib.get_token(token_label="fake-token")
    assert [e.rv for e in three_slots.entries("C_GetTokenInfo")] == [0, 0xE0, 0]


def test_get_token_context_chains_like_python(fake, fake_lib):
    fake.clear_slots()
    try:
        raise ValueError("outer")
    except ValueError:
        with pytest.raises(keyward.NoSuchToken) as raised:
            fake_lib.get_token()
    stop = raised.value.__context__
    assert type(stop) is StopIteration and type(stop.__context__) is ValueError


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (
            lambda lib: lib.get_token("fake-token"),
            "get_token() takes exactly 0 positional arguments (1 given)",
        ),
        (
            lambda lib: lib.get_token(label="fake-token"),
            "get_tokens() got an unexpected keyword argument 'label'",
        ),
        (
            lambda lib: lib.get_tokens(1, 2, 3, 4, 5, 6),
            "get_tokens() takes at most 5 positional arguments (6 given)",
        ),
        (
            lambda lib: lib.get_slots(True, False),
            "get_slots() takes at most 1 positional argument (2 given)",
        ),
        (
            lambda lib: lib.wait_for_slot_event(blocking=True, timeout=1),
            "wait_for_slot_event() got an unexpected keyword argument 'timeout'",
        ),
    ],
)
def test_argument_errors(fake, fake_lib, call, message):
    fake.clear_log()
    with pytest.raises(TypeError) as raised:
        call(fake_lib)
    assert str(raised.value) == message
    assert fake.calls() == []


# --- wait_for_slot_event on the fake provider ---------------------------------------------------
def test_no_pending_event(fake, fake_lib):
    fake.clear_log()
    with pytest.raises(keyward.NoEvent):
        fake_lib.wait_for_slot_event(blocking=False)
    assert fake.entries("C_WaitForSlotEvent")[0].num("flags") == 1


@pytest.mark.parametrize(
    ("blocking", "flags"), [(False, 1), (0, 1), ([], 1), (None, 1), (True, 0), ("no", 0), (2, 0)]
)
def test_blocking_is_a_truth_test(fake, fake_lib, blocking, flags):
    fake.post_slot_event(2)
    fake.clear_log()
    slot = fake_lib.wait_for_slot_event(blocking)
    assert isinstance(slot, _keyward.Slot) and slot.slot_id == 2
    assert slot.slot_description == "fake slot 2"
    assert fake.calls() == ["C_WaitForSlotEvent", "C_GetSlotInfo"]
    assert fake.entries("C_WaitForSlotEvent")[0].num("flags") == flags


def test_blocking_wait_lets_other_threads_run(fake, fake_lib):
    result = {}

    def wait():
        result["slot"] = fake_lib.wait_for_slot_event()

    waiter = threading.Thread(target=wait)
    waiter.start()
    try:
        # This thread runs Python code (it polls) while the other one is blocked in the provider.
        assert fake.wait_for_waiters(1), "the waiting thread never reached the provider"
        counted = sum(range(10000))
        fake.post_slot_event(1)
    finally:
        waiter.join(10)
    assert counted == 49995000 and not waiter.is_alive()
    assert result["slot"].slot_id == 1
    entry = fake.entries("C_WaitForSlotEvent")[0]
    assert (entry.num("flags"), entry["gil"]) == (0, "0")


def test_unload_during_a_blocking_wait(fake, fake_lib):
    errors = []

    def wait():
        try:
            fake_lib.wait_for_slot_event()
        except keyward.PKCS11Error as error:
            errors.append(error)

    waiter = threading.Thread(target=wait)
    waiter.start()
    try:
        assert fake.wait_for_waiters(1)
        fake_lib.unload()  # finalising the provider releases the waiter
    finally:
        waiter.join(10)
    assert not waiter.is_alive()
    assert [str(error) for error in errors] == [
        "Initialisation error (not initialized). Should never see this."
    ]


# --- after unload -------------------------------------------------------------------------------
@pytest.mark.parametrize(
    "call",
    [
        lambda lib: lib.get_slots(),
        lambda lib: next(lib.get_tokens()),
        lambda lib: lib.get_token(token_label="fake-token"),
        lambda lib: lib.wait_for_slot_event(blocking=False),
    ],
)
def test_after_unload_nothing_reaches_the_provider(fake, fake_lib, call):
    fake_lib.unload()
    fake.clear_log()
    with pytest.raises(keyward.PKCS11Error, match="unloaded"):
        call(fake_lib)
    assert fake.calls() == []
