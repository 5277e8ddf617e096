"""The fake provider itself, driven through ctypes as a PKCS #11 application would drive it."""

import ctypes
import threading

import pytest
from fake_provider.fake import (
    CK_ATTRIBUTE,
    SENSITIVE,
    UNAVAILABLE,
    fold,
    kem_ciphertext,
    kem_secret,
    signature,
    ulong,
    xor,
)

ul = ctypes.c_ulong
vp = ctypes.c_void_p
P = ctypes.POINTER
byref = ctypes.byref
UNAVAILABLE_INFORMATION = ctypes.c_ulong(-1).value

CKR_OK = 0x0
CKR_FUNCTION_FAILED = 0x6
CKR_ARGUMENTS_BAD = 0x7
CKR_NO_EVENT = 0x8
CKR_ATTRIBUTE_SENSITIVE = 0x11
CKR_ATTRIBUTE_TYPE_INVALID = 0x12
CKR_DEVICE_ERROR = 0x30
CKR_FUNCTION_NOT_SUPPORTED = 0x54
CKR_OPERATION_ACTIVE = 0x90
CKR_OPERATION_NOT_INITIALIZED = 0x91
CKR_PIN_INCORRECT = 0xA0
CKR_SESSION_HANDLE_INVALID = 0xB3
CKR_SIGNATURE_INVALID = 0xC0
CKR_TOKEN_NOT_PRESENT = 0xE0
CKR_BUFFER_TOO_SMALL = 0x150
CKR_CRYPTOKI_NOT_INITIALIZED = 0x190
CKR_OPERATION_CANCEL_FAILED = 0x202

CKA_CLASS, CKA_LABEL, CKA_VALUE = 0x0, 0x3, 0x11
CKM_SHA256, CKM_AES_ECB, CKM_AES_GCM = 0x250, 0x1081, 0x1087

# The standard's table order, written out independently of keyward/_keyward.h.
NAMES_240 = """
C_Initialize C_Finalize C_GetInfo C_GetFunctionList C_GetSlotList C_GetSlotInfo C_GetTokenInfo
C_GetMechanismList C_GetMechanismInfo C_InitToken C_InitPIN C_SetPIN C_OpenSession
C_CloseSession C_CloseAllSessions C_GetSessionInfo C_GetOperationState C_SetOperationState
C_Login C_Logout C_CreateObject C_CopyObject C_DestroyObject C_GetObjectSize
C_GetAttributeValue C_SetAttributeValue C_FindObjectsInit C_FindObjects C_FindObjectsFinal
C_EncryptInit C_Encrypt C_EncryptUpdate C_EncryptFinal C_DecryptInit C_Decrypt C_DecryptUpdate
C_DecryptFinal C_DigestInit C_Digest C_DigestUpdate C_DigestKey C_DigestFinal C_SignInit C_Sign
C_SignUpdate C_SignFinal C_SignRecoverInit C_SignRecover C_VerifyInit C_Verify C_VerifyUpdate
C_VerifyFinal C_VerifyRecoverInit C_VerifyRecover C_DigestEncryptUpdate C_DecryptDigestUpdate
C_SignEncryptUpdate C_DecryptVerifyUpdate C_GenerateKey C_GenerateKeyPair C_WrapKey C_UnwrapKey
C_DeriveKey C_SeedRandom C_GenerateRandom C_GetFunctionStatus C_CancelFunction
C_WaitForSlotEvent""".split()
NAMES_30 = (
    NAMES_240
    + """
C_GetInterfaceList C_GetInterface C_LoginUser C_SessionCancel C_MessageEncryptInit
C_EncryptMessage C_EncryptMessageBegin C_EncryptMessageNext C_MessageEncryptFinal
C_MessageDecryptInit C_DecryptMessage C_DecryptMessageBegin C_DecryptMessageNext
C_MessageDecryptFinal C_MessageSignInit C_SignMessage C_SignMessageBegin C_SignMessageNext
C_MessageSignFinal C_MessageVerifyInit C_VerifyMessage C_VerifyMessageBegin C_VerifyMessageNext
C_MessageVerifyFinal""".split()
)
NAMES_32 = (
    NAMES_30
    + """
C_EncapsulateKey C_DecapsulateKey C_VerifySignatureInit C_VerifySignature
C_VerifySignatureUpdate C_VerifySignatureFinal C_GetSessionValidationFlags C_AsyncComplete
C_AsyncGetID C_AsyncJoin C_WrapKeyAuthenticated C_UnwrapKeyAuthenticated""".split()
)


class CK_VERSION(ctypes.Structure):
    _fields_ = [("major", ctypes.c_ubyte), ("minor", ctypes.c_ubyte)]


class CK_INTERFACE(ctypes.Structure):
    _fields_ = [("pInterfaceName", ctypes.c_char_p), ("pFunctionList", vp), ("flags", ul)]


class CK_MECHANISM(ctypes.Structure):
    _fields_ = [("mechanism", ul), ("pParameter", vp), ("ulParameterLen", ul)]


class CK_GCM_PARAMS(ctypes.Structure):
    _fields_ = [
        ("pIv", vp),
        ("ulIvLen", ul),
        ("ulIvBits", ul),
        ("pAAD", vp),
        ("ulAADLen", ul),
        ("ulTagBits", ul),
    ]


class CK_C_INITIALIZE_ARGS(ctypes.Structure):
    _fields_ = [
        ("CreateMutex", vp),
        ("DestroyMutex", vp),
        ("LockMutex", vp),
        ("UnlockMutex", vp),
        ("flags", ul),
        ("pReserved", vp),
    ]


class Table:
    """A function table seen from ctypes: entry i lies after the CK_VERSION, pointer-aligned."""

    def __init__(self, address, names):
        self.address = address
        self.names = names
        self.first = ctypes.alignment(vp)

    @property
    def version(self):
        v = CK_VERSION.from_address(self.address)
        return v.major, v.minor

    def entry(self, name):
        index = self.names.index(name)
        return vp.from_address(self.address + self.first + ctypes.sizeof(vp) * index).value

    def __call__(self, name, *args, argtypes, hold_gil=False):
        prototype = ctypes.PYFUNCTYPE if hold_gil else ctypes.CFUNCTYPE
        return prototype(ul, *argtypes)(self.entry(name))(*args)


@pytest.fixture
def exports(fake):
    return ctypes.CDLL(fake.path)


@pytest.fixture
def p11(exports):
    table = vp()
    assert exports.C_GetFunctionList(byref(table)) == CKR_OK
    return Table(table.value, NAMES_240)


@pytest.fixture
def initialized(p11):
    assert p11("C_Initialize", None, argtypes=[vp]) == CKR_OK
    return p11


def open_session(p11, slot=1, flags=6):
    handle = ul()
    assert (
        p11(
            "C_OpenSession",
            slot,
            flags,
            None,
            None,
            byref(handle),
            argtypes=[ul, ul, vp, vp, P(ul)],
        )
        == CKR_OK
    )
    return handle.value


def get_interface(exports, version=None, flags=0):
    interface = P(CK_INTERFACE)()
    v = CK_VERSION(*version) if version else None
    rv = exports.C_GetInterface(b"PKCS 11", byref(v) if v else None, byref(interface), ul(flags))
    return rv, interface


def test_exports(fake, fake_240):
    full, v240 = ctypes.CDLL(fake.path), ctypes.CDLL(fake.path_240)
    for name in ("C_GetFunctionList", "C_GetInterfaceList", "C_GetInterface"):
        assert hasattr(full, name)
    assert hasattr(v240, "C_GetFunctionList")
    assert not hasattr(v240, "C_GetInterface")
    assert not hasattr(v240, "C_GetInterfaceList")


def test_every_table_entry_is_set_and_stubs_answer_not_supported(exports, p11):
    tables = [(p11, (2, 40))]
    for version, names in (((3, 0), NAMES_30), ((3, 2), NAMES_32)):
        rv, interface = get_interface(exports, version)
        assert rv == CKR_OK
        tables.append((Table(interface.contents.pFunctionList, names), version))
    for table, version in tables:
        assert table.version == version
        assert all(table.entry(name) for name in table.names)
        assert (
            table("C_SignRecover", 1, None, 0, None, None, argtypes=[ul, vp, ul, vp, vp])
            == CKR_FUNCTION_NOT_SUPPORTED
        )
    # All three tables share the implementation of the 2.40 functions.
    assert len({t.entry("C_Login") for t, _ in tables}) == 1


@pytest.mark.parametrize(
    "v3_0, v3_2, version, expected",
    [
        (True, True, None, (3, 2)),
        (True, True, (3, 0), (3, 0)),
        (True, False, None, (3, 0)),
        (True, False, (3, 2), None),
        (False, True, (3, 0), None),
        (False, False, None, None),
    ],
)
def test_get_interface(fake, exports, v3_0, v3_2, version, expected):
    fake.set_interfaces(v3_0, v3_2)
    rv, interface = get_interface(exports, version)
    if expected is None:
        assert rv == CKR_ARGUMENTS_BAD
    else:
        assert rv == CKR_OK
        assert Table(interface.contents.pFunctionList, []).version == expected
        assert interface.contents.pInterfaceName == b"PKCS 11"
    entry = fake.entries("C_GetInterface")[-1]
    assert entry["name"] == '"PKCS 11"'
    assert entry["version"] == ("null" if version is None else "{}.{}".format(*version))
    assert entry["flags"] == "0x0"


def test_get_interface_refuses_flags_it_does_not_have(exports):
    assert get_interface(exports, (3, 0), flags=1)[0] == CKR_ARGUMENTS_BAD


def test_get_interface_list(fake, exports):
    count = ul()
    assert exports.C_GetInterfaceList(None, byref(count)) == CKR_OK
    assert count.value == 2
    short = ul(1)
    assert exports.C_GetInterfaceList((CK_INTERFACE * 1)(), byref(short)) == CKR_BUFFER_TOO_SMALL
    assert short.value == 2
    interfaces = (CK_INTERFACE * 2)()
    assert exports.C_GetInterfaceList(interfaces, byref(count)) == CKR_OK
    assert [Table(i.pFunctionList, []).version for i in interfaces] == [(3, 2), (3, 0)]


def test_log_records_the_gil(fake, p11):
    p11("C_GetInfo", None, argtypes=[vp])
    p11("C_GetInfo", None, argtypes=[vp], hold_gil=True)
    assert [e["gil"] for e in fake.entries("C_GetInfo")] == ["0", "1"]


@pytest.mark.parametrize("with_args", [False, True])
def test_initialize_logs_its_argument(fake, p11, with_args):
    args = CK_C_INITIALIZE_ARGS(flags=2) if with_args else None
    assert p11("C_Initialize", byref(args) if args else None, argtypes=[vp]) == CKR_OK
    entry = fake.entries("C_Initialize")[-1]
    if with_args:
        assert (entry["args"], entry["flags"], entry["mutex"], entry["reserved"]) == (
            "set",
            "0x2",
            "0",
            "null",
        )
    else:
        assert entry["args"] == "null"
    assert fake.is_initialized()
    assert p11("C_Finalize", None, argtypes=[vp]) == CKR_OK
    assert p11("C_GetInfo", None, argtypes=[vp]) == CKR_CRYPTOKI_NOT_INITIALIZED


def test_injected_return_codes(fake, initialized):
    def get_info():
        return initialized("C_GetInfo", byref((ctypes.c_byte * 256)()), argtypes=[vp])

    fake.set_rv("C_GetInfo", CKR_DEVICE_ERROR, nth=2)
    assert [get_info() for _ in range(3)] == [CKR_OK, CKR_DEVICE_ERROR, CKR_OK]
    fake.set_rv("C_GetInfo", CKR_FUNCTION_FAILED)
    assert [get_info() for _ in range(2)] == [CKR_FUNCTION_FAILED] * 2
    fake.clear_rv("C_GetInfo")
    assert get_info() == CKR_OK
    assert [e.get("injected") for e in fake.entries("C_GetInfo")] == [
        None,
        "1",
        None,
        "1",
        "1",
        None,
    ]
    with pytest.raises(ValueError):
        fake.set_rv("C_NoSuchFunction", CKR_OK)


def test_default_world(fake, initialized):
    count = ul()
    assert initialized("C_GetSlotList", 0, None, byref(count), argtypes=[ul, vp, P(ul)]) == 0
    assert count.value == 2
    info = (ctypes.c_ubyte * 512)()
    assert initialized("C_GetTokenInfo", 1, info, argtypes=[ul, vp]) == CKR_OK
    assert bytes(info[:32]) == b"fake-token".ljust(32)
    assert initialized("C_GetTokenInfo", 2, info, argtypes=[ul, vp]) == CKR_TOKEN_NOT_PRESENT
    assert initialized("C_GetSlotList", 1, None, byref(count), argtypes=[ul, vp, P(ul)]) == 0
    assert count.value == 1


def test_slot_list_that_grows_between_the_two_calls(fake, initialized):
    fake.grow_slot_list(1)
    count = ul()
    assert initialized("C_GetSlotList", 0, None, byref(count), argtypes=[ul, vp, P(ul)]) == 0
    slots = (ul * count.value)()
    assert (
        initialized("C_GetSlotList", 0, slots, byref(count), argtypes=[ul, vp, P(ul)])
        == CKR_BUFFER_TOO_SMALL
    )
    assert count.value == 3


def test_login_and_sessions(fake, initialized):
    handle = open_session(initialized)
    login = ["C_Login", handle, 1]
    argtypes = [ul, ul, ctypes.c_char_p, ul]
    assert initialized(*login, b"0000", 4, argtypes=argtypes) == CKR_PIN_INCORRECT
    assert initialized(*login, fake.USER_PIN.encode(), 4, argtypes=argtypes) == CKR_OK
    assert fake.logged_in(1) == 1
    entry = fake.entries("C_Login")[-1]
    assert entry.data("pin") == fake.USER_PIN.encode() and entry["user_type"] == "1"
    assert fake.entries("C_OpenSession")[-1]["flags"] == "0x6"
    assert initialized("C_CloseSession", handle, argtypes=[ul]) == CKR_OK
    assert initialized("C_CloseSession", handle, argtypes=[ul]) == CKR_SESSION_HANDLE_INVALID
    assert fake.logged_in(1) is None and fake.session_count() == 0


def test_wait_for_slot_event_blocks_until_posted(fake, initialized):
    wait_args = dict(argtypes=[ul, P(ul), vp])
    slot = ul()
    assert initialized("C_WaitForSlotEvent", 1, byref(slot), None, **wait_args) == CKR_NO_EVENT

    results = []

    def waiter():
        got = ul()
        results.append(
            (initialized("C_WaitForSlotEvent", 0, byref(got), None, **wait_args), got.value)
        )

    thread = threading.Thread(target=waiter)
    thread.start()
    assert fake.wait_for_waiters(1)
    fake.post_slot_event(2)
    thread.join(10)
    assert results == [(CKR_OK, 2)]
    assert fake.entries("C_WaitForSlotEvent")[-1]["gil"] == "0"


@pytest.mark.parametrize("release", ["reset", "finalize"])
def test_blocked_waiter_is_released(fake, initialized, release):
    results = []
    thread = threading.Thread(
        target=lambda: results.append(
            initialized("C_WaitForSlotEvent", 0, byref(ul()), None, argtypes=[ul, P(ul), vp])
        )
    )
    thread.start()
    assert fake.wait_for_waiters(1)
    if release == "reset":
        fake.reset()
    else:
        assert initialized("C_Finalize", None, argtypes=[vp]) == CKR_OK
    thread.join(10)
    assert results == [CKR_CRYPTOKI_NOT_INITIALIZED]
    assert fake.waiters() == 0


def test_wait_gives_up_after_its_timeout(fake, initialized):
    fake.set_wait_timeout(50)
    assert (
        initialized("C_WaitForSlotEvent", 0, byref(ul()), None, argtypes=[ul, P(ul), vp])
        == CKR_FUNCTION_FAILED
    )


def make_template(pairs):
    keep = [ctypes.create_string_buffer(v, len(v)) for _, v in pairs]
    array = (CK_ATTRIBUTE * len(pairs))()
    for entry, (t, v), buffer in zip(array, pairs, keep):
        entry.type, entry.pValue, entry.ulValueLen = t, ctypes.cast(buffer, vp), len(v)
    return array, keep


def test_get_attribute_value(fake, initialized):
    handle = open_session(initialized)
    key = fake.add_object(
        {CKA_CLASS: bytes(8), CKA_LABEL: b"lbl", CKA_VALUE: b"\x42" * 4, 0x100: b""}
    )
    fake.set_attribute_state(key, CKA_VALUE, SENSITIVE)
    query = (CK_ATTRIBUTE * 4)(
        (CKA_LABEL, None, 0), (CKA_VALUE, None, 0), (0x999, None, 0), (0x100, None, 0)
    )
    args = dict(argtypes=[ul, ul, vp, ul])
    assert (
        initialized("C_GetAttributeValue", handle, key, query, 4, **args) == CKR_ATTRIBUTE_SENSITIVE
    )
    assert [q.ulValueLen for q in query] == [3, UNAVAILABLE_INFORMATION, UNAVAILABLE_INFORMATION, 0]
    assert fake.entries("C_GetAttributeValue")[-1].template("ret") == [
        (CKA_LABEL, "len/3"),
        (CKA_VALUE, "unavail"),
        (0x999, "unavail"),
        (0x100, "len/0"),
    ]

    buffer = ctypes.create_string_buffer(2)
    small = (CK_ATTRIBUTE * 1)((CKA_LABEL, ctypes.cast(buffer, vp), 2))
    assert initialized("C_GetAttributeValue", handle, key, small, 1, **args) == CKR_BUFFER_TOO_SMALL
    assert small[0].ulValueLen == UNAVAILABLE_INFORMATION

    fake.set_attribute_state(key, CKA_VALUE, UNAVAILABLE)
    only_value = (CK_ATTRIBUTE * 1)((CKA_VALUE, None, 0))
    assert initialized("C_GetAttributeValue", handle, key, only_value, 1, **args) == CKR_OK
    assert only_value[0].ulValueLen == UNAVAILABLE_INFORMATION
    missing = (CK_ATTRIBUTE * 1)((0x999, None, 0))
    assert (
        initialized("C_GetAttributeValue", handle, key, missing, 1, **args)
        == CKR_ATTRIBUTE_TYPE_INVALID
    )


def test_create_and_find_objects(fake, initialized):
    handle = open_session(initialized)
    template, _ = make_template([(CKA_LABEL, b"a"), (CKA_VALUE, b"\x01\x02")])
    created = ul()
    assert (
        initialized(
            "C_CreateObject", handle, template, 2, byref(created), argtypes=[ul, vp, ul, P(ul)]
        )
        == CKR_OK
    )
    assert fake.attribute(created.value, CKA_VALUE) == b"\x01\x02"
    assert fake.entries("C_CreateObject")[-1].template() == [
        (CKA_LABEL, b"a"),
        (CKA_VALUE, b"\x01\x02"),
    ]
    fake.add_object({CKA_LABEL: b"b"})

    by_label, _ = make_template([(CKA_LABEL, b"a")])
    assert initialized("C_FindObjectsInit", handle, by_label, 1, argtypes=[ul, vp, ul]) == 0
    assert (
        initialized("C_FindObjectsInit", handle, by_label, 1, argtypes=[ul, vp, ul])
        == CKR_OPERATION_ACTIVE
    )
    found, count = (ul * 10)(), ul()
    assert (
        initialized("C_FindObjects", handle, found, 10, byref(count), argtypes=[ul, vp, ul, P(ul)])
        == CKR_OK
    )
    assert list(found[: count.value]) == [created.value]
    assert initialized("C_FindObjectsFinal", handle, argtypes=[ul]) == CKR_OK
    assert initialized("C_FindObjectsFinal", handle, argtypes=[ul]) == CKR_OPERATION_NOT_INITIALIZED


@pytest.fixture
def encrypting(fake, initialized):
    """A session with an encryption active under a key whose byte is 0x42."""
    handle = open_session(initialized)
    key = fake.add_object({CKA_VALUE: b"\x42" * 16})
    mechanism = CK_MECHANISM(CKM_AES_ECB, None, 0)
    assert (
        initialized("C_EncryptInit", handle, byref(mechanism), key, argtypes=[ul, vp, ul]) == CKR_OK
    )
    return handle


def encrypt(p11, handle, data, out, out_len):
    length = ul(out_len)
    rv = p11(
        "C_Encrypt",
        handle,
        data,
        len(data),
        out,
        byref(length),
        argtypes=[ul, ctypes.c_char_p, ul, vp, P(ul)],
    )
    return rv, length.value


def test_encrypt_two_call_convention(fake, initialized, encrypting):
    data = b"hello world"
    assert encrypt(initialized, encrypting, data, None, 0) == (CKR_OK, len(data))
    out = ctypes.create_string_buffer(b"\xee" * 32, 32)
    assert encrypt(initialized, encrypting, data, out, 4) == (CKR_BUFFER_TOO_SMALL, len(data))
    assert out.raw == b"\xee" * 32  # nothing written past what the caller offered
    assert fake.operation_active(encrypting, "encrypt")
    assert encrypt(initialized, encrypting, data, out, 32) == (CKR_OK, len(data))
    assert out.raw[: len(data)] == xor(data, 0x42)
    assert not fake.operation_active(encrypting, "encrypt")
    assert encrypt(initialized, encrypting, data, out, 32)[0] == CKR_OPERATION_NOT_INITIALIZED


def test_length_overrides(fake, initialized, encrypting):
    fake.set_lengths("C_Encrypt", 10000, 9000)
    assert encrypt(initialized, encrypting, b"abc", None, 0) == (CKR_OK, 10000)
    out = ctypes.create_string_buffer(b"\xee" * 10000, 10000)
    assert encrypt(initialized, encrypting, b"abc", out, 10000) == (CKR_OK, 9000)
    assert out.raw[:3] == xor(b"abc", 0x42)
    assert out.raw[3:9000] == b"\xa5" * 8997 and out.raw[9000:] == b"\xee" * 1000


def test_null_mechanism_cancels_unless_injected(fake, initialized, encrypting):
    init = dict(argtypes=[ul, vp, ul])
    fake.set_rv("C_EncryptInit", CKR_OPERATION_CANCEL_FAILED, nth=1)
    assert initialized("C_EncryptInit", encrypting, None, 0, **init) == CKR_OPERATION_CANCEL_FAILED
    assert fake.operation_active(encrypting, "encrypt")
    assert initialized("C_EncryptInit", encrypting, None, 0, **init) == CKR_OK
    assert not fake.operation_active(encrypting, "encrypt")
    assert fake.entries("C_EncryptInit")[-1]["mech"] == "null"


def test_session_cancel_ends_the_kinds_its_flags_name(fake, exports, initialized, encrypting):
    _, interface = get_interface(exports, (3, 0))
    table_30 = Table(interface.contents.pFunctionList, NAMES_30)
    cancel = dict(argtypes=[ul, ul])
    # CKF_DECRYPT | CKF_DIGEST: no such operation runs, the encryption goes on.
    assert table_30("C_SessionCancel", encrypting, 0x200 | 0x400, **cancel) == CKR_OK
    assert fake.operation_active(encrypting, "encrypt")
    assert table_30("C_SessionCancel", encrypting, 0x100, **cancel) == CKR_OK  # CKF_ENCRYPT
    assert not fake.operation_active(encrypting, "encrypt")
    first, second = fake.entries("C_SessionCancel")
    assert (first["flags"], first["cancelled"]) == ("0x600", "00")
    assert (second["flags"], second["cancelled"]) == ("0x100", "1")


def test_injected_failure_ends_the_operation(fake, initialized, encrypting):
    fake.set_rv("C_Encrypt", CKR_DEVICE_ERROR, nth=2)
    assert encrypt(initialized, encrypting, b"x", None, 0) == (CKR_OK, 1)
    assert encrypt(initialized, encrypting, b"x", ctypes.create_string_buffer(1), 1)[0] == (
        CKR_DEVICE_ERROR
    )
    assert not fake.operation_active(encrypting, "encrypt")


def test_digest_and_sign_transforms(fake, initialized):
    handle = open_session(initialized)
    key = fake.add_object({CKA_VALUE: b"\x17"})
    digest = CK_MECHANISM(CKM_SHA256, None, 0)
    out, length = ctypes.create_string_buffer(16), ul(16)
    assert initialized("C_DigestInit", handle, byref(digest), argtypes=[ul, vp]) == CKR_OK
    for part in (b"abc", b"defghijklmnopqrstuvwxyz"):
        assert (
            initialized(
                "C_DigestUpdate", handle, part, len(part), argtypes=[ul, ctypes.c_char_p, ul]
            )
            == CKR_OK
        )
    assert (
        initialized("C_DigestFinal", handle, out, byref(length), argtypes=[ul, vp, P(ul)]) == CKR_OK
    )
    assert out.raw == fold(b"abcdefghijklmnopqrstuvwxyz")

    assert initialized("C_SignInit", handle, byref(digest), key, argtypes=[ul, vp, ul]) == 0
    assert (
        initialized(
            "C_Sign",
            handle,
            b"msg",
            3,
            out,
            byref(length),
            argtypes=[ul, ctypes.c_char_p, ul, vp, P(ul)],
        )
        == CKR_OK
    )
    assert out.raw == signature(b"msg", 0x17)
    verify = dict(argtypes=[ul, ctypes.c_char_p, ul, ctypes.c_char_p, ul])
    for sig, expected in ((out.raw, CKR_OK), (bytes(16), CKR_SIGNATURE_INVALID)):
        assert (
            initialized("C_VerifyInit", handle, byref(digest), key, argtypes=[ul, vp, ul]) == CKR_OK
        )
        assert initialized("C_Verify", handle, b"msg", 3, sig, 16, **verify) == expected


def test_gcm_parameters_are_decoded(fake, initialized, encrypting):
    key = fake.add_object({CKA_VALUE: b"\x01"})
    iv = ctypes.create_string_buffer(b"\x00" * 12, 12)
    params = CK_GCM_PARAMS(ctypes.cast(iv, vp), 12, 96, None, 0, 128)
    mechanism = CK_MECHANISM(CKM_AES_GCM, ctypes.cast(byref(params), vp), ctypes.sizeof(params))
    handle = open_session(initialized)
    assert (
        initialized("C_DecryptInit", handle, byref(mechanism), key, argtypes=[ul, vp, ul]) == CKR_OK
    )
    entry = fake.entries("C_DecryptInit")[-1]
    assert entry["mech"] == "0x1087"
    assert entry.num("mech_param_len") == ctypes.sizeof(params)
    assert (
        entry.data("gcm.iv"),
        entry["gcm.iv_bits"],
        entry["gcm.aad"],
        entry["gcm.tag_bits"],
    ) == (bytes(12), "96", "null", "128")


def test_generate_random_counts_up(fake, initialized):
    handle = open_session(initialized)
    out = ctypes.create_string_buffer(b"\xee" * 8, 8)
    fake.set_lengths("C_GenerateRandom", 0, 5)
    assert initialized("C_GenerateRandom", handle, out, 8, argtypes=[ul, vp, ul]) == CKR_OK
    assert out.raw == bytes(range(5)) + b"\xee" * 3


def test_logging_can_be_paused(fake, p11):
    fake.clear_log()
    fake.set_logging(False)
    fake.set_rv("C_GetInfo", CKR_DEVICE_ERROR)
    assert p11("C_GetInfo", None, argtypes=[vp]) == CKR_DEVICE_ERROR  # injection still works
    assert fake.log() == []
    fake.set_logging(True)
    p11("C_GetInfo", None, argtypes=[vp])
    assert fake.calls() == ["C_GetInfo"]


CKA_PARAMETER_SET, CKA_ENCAPSULATE, CKA_DECAPSULATE, CKA_VALUE_LEN = 0x61D, 0x633, 0x634, 0x161
CKM_ML_KEM_KEY_PAIR_GEN, CKM_ML_KEM = 0xF, 0x17
CKR_ATTRIBUTE_VALUE_INVALID = 0x13
CKR_ENCRYPTED_DATA_LEN_RANGE = 0x41
CKR_KEY_FUNCTION_NOT_PERMITTED = 0x68
CKR_MECHANISM_INVALID = 0x70
CKR_TEMPLATE_INCOMPLETE = 0xD0


@pytest.fixture
def kem(fake, exports, initialized):
    """A session and the 3.2 table, for generating and using ML-KEM key pairs."""
    rv, interface = get_interface(exports, (3, 2))
    assert rv == CKR_OK
    return open_session(initialized), Table(interface.contents.pFunctionList, NAMES_32)


def generate_kem_pair(table, session, public, private=()):
    public_t, keep_public = make_template(public)
    private_t, keep_private = make_template(list(private) or [(CKA_LABEL, b"")])
    mechanism = CK_MECHANISM(CKM_ML_KEM_KEY_PAIR_GEN, None, 0)
    handles = ul(), ul()
    rv = table(
        "C_GenerateKeyPair",
        session,
        byref(mechanism),
        public_t,
        len(public),
        private_t,
        len(private_t),
        byref(handles[0]),
        byref(handles[1]),
        argtypes=[ul, vp, vp, ul, vp, ul, P(ul), P(ul)],
    )
    return rv, handles[0].value, handles[1].value


def encapsulate(table, session, key, out, out_len, template=(), mechanism=CKM_ML_KEM):
    attrs, _ = make_template(list(template) or [(CKA_LABEL, b"")])
    mech = CK_MECHANISM(mechanism, None, 0)
    length, handle = ul(out_len), ul()
    rv = table(
        "C_EncapsulateKey",
        session,
        byref(mech),
        key,
        attrs,
        len(template),
        out,
        byref(length),
        byref(handle),
        argtypes=[ul, vp, ul, vp, ul, vp, P(ul), P(ul)],
    )
    return rv, length.value, handle.value


def decapsulate(table, session, key, ciphertext, template=()):
    attrs, _ = make_template(list(template) or [(CKA_LABEL, b"")])
    mech = CK_MECHANISM(CKM_ML_KEM, None, 0)
    handle = ul()
    rv = table(
        "C_DecapsulateKey",
        session,
        byref(mech),
        key,
        attrs,
        len(template),
        ciphertext,
        len(ciphertext),
        byref(handle),
        argtypes=[ul, vp, ul, vp, ul, ctypes.c_char_p, ul, P(ul)],
    )
    return rv, handle.value


@pytest.mark.parametrize(
    "public, expected",
    [
        ([], CKR_TEMPLATE_INCOMPLETE),
        ([(CKA_PARAMETER_SET, ulong(4))], CKR_ATTRIBUTE_VALUE_INVALID),
        ([(CKA_PARAMETER_SET, ulong(3))], CKR_OK),
    ],
)
def test_ml_kem_pair_needs_a_parameter_set(fake, kem, public, expected):
    session, table = kem
    rv, pub, priv = generate_kem_pair(table, session, public)
    assert rv == expected
    if rv == CKR_OK:
        assert fake.attribute(priv, CKA_PARAMETER_SET) == ulong(3)
        assert fake.attribute(pub, 0x100) == ulong(0x49)  # CKK_ML_KEM
        # Capabilities are off unless asked for.
        assert fake.attribute(pub, CKA_ENCAPSULATE) == b"\x00"
        assert fake.attribute(priv, CKA_DECAPSULATE) == b"\x00"
        assert encapsulate(table, session, pub, None, 0)[0] == CKR_KEY_FUNCTION_NOT_PERMITTED


def test_key_encapsulation_scheme(fake, kem):
    session, table = kem
    rv, pub, priv = generate_kem_pair(
        table,
        session,
        [(CKA_PARAMETER_SET, ulong(2)), (CKA_ENCAPSULATE, b"\x01")],
        [(CKA_DECAPSULATE, b"\x01")],
    )
    assert rv == CKR_OK
    seed = fake.attribute(pub, CKA_VALUE)
    assert fake.attribute(priv, CKA_VALUE) == seed

    assert encapsulate(table, session, pub, None, 0) == (CKR_OK, 1088, 0)
    out = ctypes.create_string_buffer(1088)
    assert encapsulate(table, session, pub, out, 1087)[:2] == (CKR_BUFFER_TOO_SMALL, 1088)
    assert encapsulate(table, session, pub, None, 0, mechanism=0x1081)[0] == (CKR_MECHANISM_INVALID)
    rv, length, secret = encapsulate(table, session, pub, out, 1088, [(CKA_VALUE_LEN, ulong(20))])
    assert (rv, length) == (CKR_OK, 1088)
    assert out.raw == kem_ciphertext(seed, 0, 2)
    assert fake.attribute(secret, CKA_VALUE) == kem_secret(out.raw, seed, 20)
    # Only calls that write a ciphertext count.
    assert encapsulate(table, session, pub, out, 1088)[0] == CKR_OK
    assert out.raw == kem_ciphertext(seed, 1, 2)

    rv, recovered = decapsulate(table, session, priv, out.raw)
    assert rv == CKR_OK
    assert fake.attribute(recovered, CKA_VALUE) == kem_secret(out.raw, seed)
    assert fake.attribute(recovered, CKA_VALUE_LEN) == ulong(32)
    assert decapsulate(table, session, priv, out.raw[:-1])[0] == CKR_ENCRYPTED_DATA_LEN_RANGE
    assert decapsulate(table, session, pub, out.raw)[0] == CKR_KEY_FUNCTION_NOT_PERMITTED


def test_zero_cost_key_search_finds_secret_keys_with_their_capabilities(fake, initialized):
    CKO_SECRET_KEY, CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN = 0x4, 0x104, 0x105, 0x108
    handle = open_session(initialized)
    fake.set_zero_cost(True, search_results=3)
    fake.set_zero_cost_keys(12, [CKA_ENCRYPT, CKA_DECRYPT])

    def search(*template) -> list[int]:
        attrs = (CK_ATTRIBUTE * max(1, len(template)))(*template)
        assert (
            initialized("C_FindObjectsInit", handle, attrs, len(template), argtypes=[ul, vp, ul])
            == CKR_OK
        )
        found, handles, count = [], (ul * 10)(), ul()
        while True:
            assert (
                initialized(
                    "C_FindObjects", handle, handles, 10, byref(count), argtypes=[ul, vp, ul, P(ul)]
                )
                == CKR_OK
            )
            if not count.value:
                return found
            found += handles[: count.value]

    def read(obj: int) -> list[bytes]:
        types = [CKA_CLASS, CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN]
        template = (CK_ATTRIBUTE * 4)(*(CK_ATTRIBUTE(t, None, 0) for t in types))
        assert (
            initialized("C_GetAttributeValue", handle, obj, template, 4, argtypes=[ul, ul, vp, ul])
            == CKR_OK
        )
        buffers = [ctypes.create_string_buffer(a.ulValueLen) for a in template]
        for a, b in zip(template, buffers):
            a.pValue = ctypes.cast(b, vp)
        assert (
            initialized("C_GetAttributeValue", handle, obj, template, 4, argtypes=[ul, ul, vp, ul])
            == CKR_OK
        )
        return [b.raw for b in buffers]

    secret_class = ulong(CKO_SECRET_KEY)
    keys = search(CK_ATTRIBUTE(CKA_CLASS, ctypes.cast(ctypes.c_char_p(secret_class), vp), 8))
    assert len(keys) == 12
    assert read(keys[0]) == [secret_class, b"\x01", b"\x01", ulong(0)]
    # Other searches, and the objects they find, are as before.
    others = search()
    assert len(others) == 3
    assert read(others[0]) == [ulong(0)] * 4
    fake.set_zero_cost(False)
    fake.set_zero_cost(True, search_results=3)
    assert (
        len(search(CK_ATTRIBUTE(CKA_CLASS, ctypes.cast(ctypes.c_char_p(secret_class), vp), 8))) == 3
    )
    with pytest.raises(ValueError):
        fake.set_zero_cost_keys(1, range(17))


def test_table_entries_can_be_emptied(fake, exports, kem):
    _, table = kem
    fake.set_entry("C_EncapsulateKey", False)
    fake.set_entry("C_Login", False)
    assert not table.entry("C_EncapsulateKey") and not table.entry("C_Login")
    assert table.entry("C_DecapsulateKey")
    fake.reset()
    assert table.entry("C_EncapsulateKey") and table.entry("C_Login")
    with pytest.raises(ValueError):
        fake.set_entry("C_NoSuchFunction", False)


def test_zero_cost_mode_answers_at_once_until_reset(fake, initialized):
    handle = open_session(initialized)
    fake.clear_log()
    fake.set_zero_cost(True, search_results=25)
    out_len = ul(0)
    # No C_DigestInit: the zero-cost entry does no checks and reports a 32-byte output.
    assert (
        initialized(
            "C_Digest", handle, b"abc", 3, None, byref(out_len), argtypes=[ul, vp, ul, vp, P(ul)]
        )
        == CKR_OK
    )
    assert out_len.value == 32
    assert initialized("C_FindObjectsInit", handle, None, 0, argtypes=[ul, vp, ul]) == CKR_OK
    found, handles, count = [], (ul * 10)(), ul()
    while True:
        assert (
            initialized(
                "C_FindObjects", handle, handles, 10, byref(count), argtypes=[ul, vp, ul, P(ul)]
            )
            == CKR_OK
        )
        found.append(count.value)
        if not count.value:
            break
    assert found == [10, 10, 5, 0]
    template = (CK_ATTRIBUTE * 2)(
        CK_ATTRIBUTE(CKA_CLASS, None, 0), CK_ATTRIBUTE(CKA_LABEL, None, 0)
    )
    assert (
        initialized("C_GetAttributeValue", handle, 1, template, 2, argtypes=[ul, ul, vp, ul])
        == CKR_OK
    )
    assert [a.ulValueLen for a in template] == [ctypes.sizeof(ul)] * 2
    assert fake.log() == []
    fake.reset()  # the scripted world is back, through the same table
    assert (
        initialized(
            "C_Digest", handle, b"abc", 3, None, byref(out_len), argtypes=[ul, vp, ul, vp, P(ul)]
        )
        == CKR_CRYPTOKI_NOT_INITIALIZED
    )
    assert fake.calls() == ["C_Digest"]
