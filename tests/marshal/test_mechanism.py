"""MechanismWithParam: the CK_MECHANISM and parameter structures the provider receives, the
argument errors, and the lifetime of the buffers the structures point into.

What the provider receives is read from the fake provider's log of C_DigestInit: the fake logs
the mechanism type, the raw parameter bytes and the fields that the parameter's pointers lead
to. The raw bytes are unpacked here with ctypes, in this platform's ABI.
"""

import ctypes
import gc

import pytest
from memory import traced_growth

from keyward import _keyward as native
from keyward.defaults import DEFAULT_MECHANISM_PARAMS
from keyward.exceptions import ArgumentsBad
from keyward.mechanisms import (
    KDF,
    MGF,
    CTRParams,
    GCMParams,
    HashSignContextParams,
    HedgeType,
    KeyType,
    Mechanism,
    SignContextParams,
)

MechanismWithParam = native.MechanismWithParam
CK_ULONG = ctypes.c_ulong
POINTER = ctypes.c_void_p


class CK_KEY_DERIVATION_STRING_DATA(ctypes.Structure):
    _fields_ = [("pData", POINTER), ("ulLen", CK_ULONG)]


class CK_RSA_PKCS_OAEP_PARAMS(ctypes.Structure):
    _fields_ = [
        ("hashAlg", CK_ULONG),
        ("mgf", CK_ULONG),
        ("source", CK_ULONG),
        ("pSourceData", POINTER),
        ("ulSourceDataLen", CK_ULONG),
    ]


class CK_RSA_PKCS_PSS_PARAMS(ctypes.Structure):
    _fields_ = [("hashAlg", CK_ULONG), ("mgf", CK_ULONG), ("sLen", CK_ULONG)]


class CK_EDDSA_PARAMS(ctypes.Structure):
    _fields_ = [
        ("phFlag", ctypes.c_ubyte),
        ("ulContextDataLen", CK_ULONG),
        ("pContextData", POINTER),
    ]


class CK_ECDH1_DERIVE_PARAMS(ctypes.Structure):
    _fields_ = [
        ("kdf", CK_ULONG),
        ("ulSharedDataLen", CK_ULONG),
        ("pSharedData", POINTER),
        ("ulPublicDataLen", CK_ULONG),
        ("pPublicData", POINTER),
    ]


class CK_AES_CBC_ENCRYPT_DATA_PARAMS(ctypes.Structure):
    _fields_ = [("iv", ctypes.c_ubyte * 16), ("pData", POINTER), ("length", CK_ULONG)]


class CK_GCM_PARAMS(ctypes.Structure):
    _fields_ = [
        ("pIv", POINTER),
        ("ulIvLen", CK_ULONG),
        ("ulIvBits", CK_ULONG),
        ("pAAD", POINTER),
        ("ulAADLen", CK_ULONG),
        ("ulTagBits", CK_ULONG),
    ]


class CK_AES_CTR_PARAMS(ctypes.Structure):
    _fields_ = [("ulCounterBits", CK_ULONG), ("cb", ctypes.c_ubyte * 16)]


class CK_SIGN_ADDITIONAL_CONTEXT(ctypes.Structure):
    _fields_ = [("hedgeVariant", CK_ULONG), ("pContext", POINTER), ("ulContextLen", CK_ULONG)]


class CK_HASH_SIGN_ADDITIONAL_CONTEXT(ctypes.Structure):
    _fields_ = [
        ("hedgeVariant", CK_ULONG),
        ("pContext", POINTER),
        ("ulContextLen", CK_ULONG),
        ("hash", CK_ULONG),
    ]


@pytest.fixture
def received(fake, fake_session, monkeypatch):
    """received(mechanism_object) -> the C_DigestInit log entry of a digest started with that
    MechanismWithParam. Operations look MechanismWithParam up in the module at each use, so
    replacing the name hands them the prebuilt object."""

    def digest_with(mechanism_object):
        with monkeypatch.context() as patch:
            patch.setattr(native, "MechanismWithParam", lambda *args: mechanism_object)
            fake.clear_log()
            fake_session._digest(b"", Mechanism.SHA256)
        [entry] = fake.entries("C_DigestInit")
        return entry

    return digest_with


def build(mechanism, param):
    return MechanismWithParam(None, {}, mechanism, param)


def test_module_names_follow_every_change_of_the_namespace(fake_session, monkeypatch):
    """Operations read module names afresh after the name is replaced, deleted or put back,
    however often they read it before."""

    def digest():
        fake_session._digest(b"", Mechanism.SHA256)

    digest()
    made = []

    def recording(*args):
        made.append(args[2])
        return MechanismWithParam(*args)

    monkeypatch.setattr(native, "MechanismWithParam", recording)
    digest()
    assert made == [Mechanism.SHA256]
    monkeypatch.delattr(native, "MechanismWithParam")
    with pytest.raises(NameError, match="MechanismWithParam"):
        digest()
    monkeypatch.undo()
    digest()
    assert made == [Mechanism.SHA256]
    native.__dict__.update({"MechanismWithParam": recording})  # a change by another route
    try:
        digest()
    finally:
        native.MechanismWithParam = MechanismWithParam
    assert made == [Mechanism.SHA256] * 2


def fields(structure):
    """Every field of a ctypes structure; pointers as "set"/"null", arrays as bytes."""
    out = {}
    for name, kind in structure._fields_:
        value = getattr(structure, name)
        if kind is POINTER:
            value = "set" if value else "null"
        elif isinstance(value, ctypes.Array):
            value = bytes(value)
        out[name] = value
    return out


PSS_DEFAULT = DEFAULT_MECHANISM_PARAMS[Mechanism.RSA_PKCS_PSS]
OAEP_DEFAULT = DEFAULT_MECHANISM_PARAMS[Mechanism.RSA_PKCS_OAEP]

# (mechanism, param, structure, expected fields of the structure, expected decoded log fields)
STRUCTURE_ROWS = [
    pytest.param(
        Mechanism.AES_ECB_ENCRYPT_DATA,
        b"derive me",
        CK_KEY_DERIVATION_STRING_DATA,
        {"pData": "set", "ulLen": 9},
        {"ecbdata.data": b"derive me".hex()},
        id="ecb-encrypt-data",
    ),
    pytest.param(
        Mechanism.AES_ECB_ENCRYPT_DATA,
        bytearray(b"from array"),
        CK_KEY_DERIVATION_STRING_DATA,
        {"pData": "set", "ulLen": 10},
        {"ecbdata.data": b"from array".hex()},
        id="ecb-encrypt-data-bytearray",
    ),
    pytest.param(
        Mechanism.RSA_PKCS_OAEP,
        (Mechanism.SHA256, MGF.SHA256, b"label"),
        CK_RSA_PKCS_OAEP_PARAMS,
        {
            "hashAlg": Mechanism.SHA256,
            "mgf": MGF.SHA256,
            "source": 1,
            "pSourceData": "set",
            "ulSourceDataLen": 5,
        },
        {"oaep.source_data": b"label".hex()},
        id="oaep",
    ),
    pytest.param(
        Mechanism.RSA_PKCS_OAEP,
        [Mechanism.SHA384, MGF.SHA384, None],
        CK_RSA_PKCS_OAEP_PARAMS,
        {
            "hashAlg": Mechanism.SHA384,
            "mgf": MGF.SHA384,
            "source": 1,
            "pSourceData": "null",
            "ulSourceDataLen": 0,
        },
        {"oaep.source_data": "null"},
        id="oaep-no-label",
    ),
    pytest.param(
        Mechanism.RSA_PKCS_OAEP,
        None,
        CK_RSA_PKCS_OAEP_PARAMS,
        {
            "hashAlg": OAEP_DEFAULT[0],
            "mgf": OAEP_DEFAULT[1],
            "source": 1,
            "pSourceData": "null" if OAEP_DEFAULT[2] is None else "set",
            "ulSourceDataLen": len(OAEP_DEFAULT[2] or b""),
        },
        {},
        id="oaep-default",
    ),
    pytest.param(
        Mechanism.RSA_PKCS_PSS,
        (Mechanism.SHA512, MGF.SHA512, 64),
        CK_RSA_PKCS_PSS_PARAMS,
        {"hashAlg": Mechanism.SHA512, "mgf": MGF.SHA512, "sLen": 64},
        {},
        id="pss",
    ),
    pytest.param(
        Mechanism.SHA256_RSA_PKCS_PSS,
        None,
        CK_RSA_PKCS_PSS_PARAMS,
        dict(zip(["hashAlg", "mgf", "sLen"], PSS_DEFAULT)),
        {},
        id="sha256-pss-default",
    ),
    pytest.param(
        Mechanism.SHA1_RSA_PKCS_PSS,
        iter([Mechanism.SHA_1, MGF.SHA1, 20]),
        CK_RSA_PKCS_PSS_PARAMS,
        {"hashAlg": Mechanism.SHA_1, "mgf": MGF.SHA1, "sLen": 20},
        {},
        id="sha1-pss-iterator",
    ),
    pytest.param(
        Mechanism.EDDSA,
        (True, b"context"),
        CK_EDDSA_PARAMS,
        {"phFlag": 1, "ulContextDataLen": 7, "pContextData": "set"},
        {"eddsa.context": b"context".hex()},
        id="eddsa",
    ),
    pytest.param(
        Mechanism.EDDSA,
        (True, None),
        CK_EDDSA_PARAMS,
        {"phFlag": 1, "ulContextDataLen": 0, "pContextData": "null"},
        {},
        id="eddsa-no-context",
    ),
    pytest.param(
        Mechanism.EDDSA,
        (255, bytearray(b"c")),
        CK_EDDSA_PARAMS,
        {"phFlag": 255, "ulContextDataLen": 1, "pContextData": "set"},
        {"eddsa.context": "63"},
        id="eddsa-int-flag",
    ),
    pytest.param(
        Mechanism.ECDH1_DERIVE,
        (KDF.NULL, None, b"\x04public"),
        CK_ECDH1_DERIVE_PARAMS,
        {
            "kdf": KDF.NULL,
            "ulSharedDataLen": 0,
            "pSharedData": "null",
            "ulPublicDataLen": 7,
            "pPublicData": "set",
        },
        {"ecdh.public": b"\x04public".hex(), "ecdh.shared": "null"},
        id="ecdh",
    ),
    pytest.param(
        Mechanism.ECDH1_COFACTOR_DERIVE,
        (KDF.SHA256, b"shared", bytearray(b"\x04pub")),
        CK_ECDH1_DERIVE_PARAMS,
        {
            "kdf": KDF.SHA256,
            "ulSharedDataLen": 6,
            "pSharedData": "set",
            "ulPublicDataLen": 4,
            "pPublicData": "set",
        },
        {"ecdh.shared": b"shared".hex(), "ecdh.public": b"\x04pub".hex()},
        id="ecdh-cofactor",
    ),
    pytest.param(
        Mechanism.AES_CBC_ENCRYPT_DATA,
        (bytes(range(20)), b"payload"),
        CK_AES_CBC_ENCRYPT_DATA_PARAMS,
        {"iv": bytes(range(16)), "pData": "set", "length": 7},
        {"cbcdata.data": b"payload".hex()},
        id="cbc-encrypt-data-long-iv",
    ),
    pytest.param(
        Mechanism.AES_CBC_ENCRYPT_DATA,
        ([7] * 16, b""),
        CK_AES_CBC_ENCRYPT_DATA_PARAMS,
        {"iv": bytes([7] * 16), "pData": "set", "length": 0},
        {},
        id="cbc-encrypt-data-list-iv",
    ),
    pytest.param(
        Mechanism.AES_GCM,
        GCMParams(bytes(range(12))),
        CK_GCM_PARAMS,
        {
            "pIv": "set",
            "ulIvLen": 12,
            "ulIvBits": 96,
            "pAAD": "null",
            "ulAADLen": 0,
            "ulTagBits": 128,
        },
        {"gcm.iv": bytes(range(12)).hex(), "gcm.aad": "null"},
        id="gcm",
    ),
    pytest.param(
        Mechanism.AES_GCM,
        GCMParams(bytearray(16), aad=b"header", tag_bits=96),
        CK_GCM_PARAMS,
        {
            "pIv": "set",
            "ulIvLen": 16,
            "ulIvBits": 128,
            "pAAD": "set",
            "ulAADLen": 6,
            "ulTagBits": 96,
        },
        {"gcm.iv": bytes(16).hex(), "gcm.aad": b"header".hex()},
        id="gcm-aad",
    ),
    pytest.param(
        Mechanism.AES_CTR,
        CTRParams(b"\xaa" * 8),
        CK_AES_CTR_PARAMS,
        {"ulCounterBits": 64, "cb": b"\xaa" * 8 + bytes(7) + b"\x01"},
        {},
        id="ctr",
    ),
    pytest.param(
        Mechanism.AES_CTR,
        CTRParams(b"\xbb" * 15),
        CK_AES_CTR_PARAMS,
        {"ulCounterBits": 8, "cb": b"\xbb" * 15 + b"\x01"},
        {},
        id="ctr-15-byte-nonce",
    ),
    pytest.param(
        Mechanism.AES_CTR,
        CTRParams(b""),
        CK_AES_CTR_PARAMS,
        {"ulCounterBits": 128, "cb": bytes(15) + b"\x01"},
        {},
        id="ctr-empty-nonce",
    ),
    pytest.param(
        Mechanism.ML_DSA,
        SignContextParams(b"ctx", HedgeType.DETERMINISTIC_REQUIRED),
        CK_SIGN_ADDITIONAL_CONTEXT,
        {"hedgeVariant": 2, "pContext": "set", "ulContextLen": 3},
        {"ctx.context": b"ctx".hex(), "ctx.context_len": "3"},
        id="ml-dsa-context",
    ),
    pytest.param(
        Mechanism.SLH_DSA,
        SignContextParams(),
        CK_SIGN_ADDITIONAL_CONTEXT,
        {"hedgeVariant": 0, "pContext": "null", "ulContextLen": 0},
        {"ctx.context": "null"},
        id="slh-dsa-no-context",
    ),
    pytest.param(
        Mechanism.HASH_ML_DSA_SHA3_256,
        SignContextParams(bytearray(255), HedgeType.HEDGE_REQUIRED),
        CK_SIGN_ADDITIONAL_CONTEXT,
        {"hedgeVariant": 1, "pContext": "set", "ulContextLen": 255},
        {"ctx.context_len": "255"},
        id="fixed-hash-ml-dsa-longest-context",
    ),
    pytest.param(
        Mechanism.HASH_ML_DSA,
        HashSignContextParams(Mechanism.SHA384, b"c"),
        CK_HASH_SIGN_ADDITIONAL_CONTEXT,
        {"hedgeVariant": 0, "pContext": "set", "ulContextLen": 1, "hash": Mechanism.SHA384},
        {"hashctx.context": "63", "hashctx.hash": hex(Mechanism.SHA384)},
        id="hash-ml-dsa",
    ),
    pytest.param(
        Mechanism.HASH_SLH_DSA,
        HashSignContextParams(0x80000001, hedge=2),
        CK_HASH_SIGN_ADDITIONAL_CONTEXT,
        {"hedgeVariant": 2, "pContext": "null", "ulContextLen": 0, "hash": 0x80000001},
        {"hashctx.context": "null"},
        id="hash-slh-dsa-vendor-hash",
    ),
]


@pytest.mark.parametrize("mechanism, param, structure, expected, decoded", STRUCTURE_ROWS)
def test_parameter_structures(received, mechanism, param, structure, expected, decoded):
    entry = received(build(mechanism, param))
    assert entry.num("mech") == mechanism
    assert entry.num("mech_param_len") == ctypes.sizeof(structure)
    raw = entry.data("mech_param")
    assert len(raw) == ctypes.sizeof(structure)
    assert fields(structure.from_buffer_copy(raw)) == expected
    for key, value in decoded.items():
        assert entry[key] == value


@pytest.mark.parametrize(
    "mechanism, param, expected",
    [
        pytest.param(Mechanism.AES_CBC_PAD, bytes(range(16)), bytes(range(16)), id="raw-iv"),
        pytest.param(Mechanism.AES_GCM, b"raw gcm", b"raw gcm", id="gcm-raw-bytes"),
        pytest.param(Mechanism.AES_CTR, b"raw ctr", b"raw ctr", id="ctr-raw-bytes"),
        pytest.param(Mechanism.SHA256_RSA_PKCS_PSS, b"", b"", id="empty-bytes-are-raw"),
        pytest.param(Mechanism.SHA256, None, None, id="no-parameter"),
        pytest.param(Mechanism.EDDSA, None, None, id="eddsa-without-parameter"),
        pytest.param(Mechanism.ML_DSA, None, None, id="ml-dsa-without-parameter"),
        pytest.param(Mechanism.SLH_DSA, b"raw", b"raw", id="slh-dsa-raw-bytes"),
    ],
)
def test_raw_and_absent_parameters(received, mechanism, param, expected):
    entry = received(build(mechanism, param))
    assert entry.num("mech") == mechanism
    assert entry.num("mech_param_len") == (0 if expected is None else len(expected))
    if expected is None:
        assert entry["mech_param"] == "null"
    elif expected:
        assert entry.data("mech_param") == expected


@pytest.mark.parametrize(
    "mechanism",
    [
        member
        for name, member in Mechanism.__members__.items()
        if name.startswith(("HASH_ML_DSA_", "HASH_SLH_DSA_"))
    ],
)
def test_fixed_hash_signatures_take_a_sign_context(received, mechanism):
    entry = received(build(mechanism, SignContextParams(b"ab", HedgeType.HEDGE_REQUIRED)))
    assert entry.num("mech") == mechanism
    assert (entry.num("ctx.hedge"), entry["ctx.context"]) == (1, "6162")


def test_bytes_subclass_is_passed_raw(received):
    class Tagged(bytes):
        pass

    entry = received(build(Mechanism.AES_CBC_PAD, Tagged(b"sixteen byte iv!")))
    assert entry.data("mech_param") == b"sixteen byte iv!"


def test_default_mechanism_comes_from_the_table(received):
    table = {KeyType.AES: Mechanism.AES_GCM}
    entry = received(MechanismWithParam(KeyType.AES, table, None, GCMParams(bytes(12))))
    assert entry.num("mech") == Mechanism.AES_GCM
    assert entry.num("gcm.iv_len") == 12
    entry = received(MechanismWithParam(KeyType.RSA, {KeyType.RSA: Mechanism.RSA_PKCS}))
    assert entry.num("mech") == Mechanism.RSA_PKCS
    assert entry["mech_param"] == "null"


@pytest.mark.parametrize("mapping", [{}, {KeyType.RSA: Mechanism.RSA_PKCS}])
def test_missing_default_raises_arguments_bad_from_key_error(mapping):
    with pytest.raises(ArgumentsBad) as raised:
        MechanismWithParam(KeyType.AES, mapping, None, None)
    assert str(raised.value) == (
        "No default mechanism for this key type. Please specify `mechanism`."
    )
    assert isinstance(raised.value.__context__, KeyError)


def test_other_lookup_errors_propagate():
    with pytest.raises(TypeError, match="unhashable"):
        MechanismWithParam([], {}, None, None)


ERROR_ROWS = [
    # (mechanism, param, exception, message or None for "any")
    pytest.param(0x1082, None, ArgumentsBad, "`mechanism` must be a Mechanism.", id="int"),
    pytest.param(
        Mechanism.AES_CBC_PAD,
        bytearray(16),
        ArgumentsBad,
        "Unexpected argument to mechanism_param",
        id="bytearray-without-row",
    ),
    pytest.param(
        Mechanism.AES_CBC_PAD,
        "text",
        ArgumentsBad,
        "Unexpected argument to mechanism_param",
        id="str-without-row",
    ),
    pytest.param(Mechanism.AES_GCM, None, TypeError, "", id="gcm-none"),
    pytest.param(Mechanism.AES_GCM, CTRParams(bytes(8)), TypeError, "", id="gcm-wrong-class"),
    pytest.param(Mechanism.AES_CTR, GCMParams(bytes(8)), TypeError, "", id="ctr-wrong-class"),
    pytest.param(
        Mechanism.AES_CTR,
        CTRParams(bytes(16)),
        IndexError,
        "too many values found during array assignment, expected 16",
        id="ctr-16-byte-nonce",
    ),
    pytest.param(
        Mechanism.AES_CBC_ENCRYPT_DATA,
        (bytes(15), b"d"),
        IndexError,
        "not enough values found during array assignment, expected 16, got 15",
        id="cbc-short-iv",
    ),
    pytest.param(
        Mechanism.AES_CBC_ENCRYPT_DATA,
        (iter(range(15)), b"d"),
        TypeError,
        None,
        id="cbc-iv-not-sliceable",
    ),
    pytest.param(
        Mechanism.AES_CBC_ENCRYPT_DATA,
        ([256] * 16, b"d"),
        OverflowError,
        "value too large to convert to CK_BYTE",
        id="cbc-iv-item-too-large",
    ),
    pytest.param(
        Mechanism.AES_CBC_ENCRYPT_DATA,
        ([-1] * 16, b"d"),
        OverflowError,
        "can't convert negative value to CK_BYTE",
        id="cbc-iv-item-negative",
    ),
    pytest.param(
        Mechanism.AES_CBC_ENCRYPT_DATA, (bytes(16), "text"), TypeError, None, id="cbc-data-str"
    ),
    pytest.param(Mechanism.ECDH1_DERIVE, None, TypeError, None, id="ecdh-none"),
    pytest.param(
        Mechanism.ECDH1_DERIVE, (KDF.NULL, None, None), TypeError, None, id="ecdh-public-none"
    ),
    pytest.param(
        Mechanism.ECDH1_DERIVE,
        (KDF.NULL, b"x"),
        ValueError,
        "need more than 2 values to unpack",
        id="ecdh-short",
    ),
    pytest.param(
        Mechanism.ECDH1_DERIVE,
        [KDF.NULL],
        ValueError,
        "need more than 1 value to unpack",
        id="ecdh-one",
    ),
    pytest.param(
        Mechanism.ECDH1_DERIVE,
        iter([]),
        ValueError,
        "need more than 0 values to unpack",
        id="ecdh-empty-iterator",
    ),
    pytest.param(
        Mechanism.ECDH1_DERIVE,
        (1, None, b"p", 4),
        ValueError,
        "too many values to unpack (expected 3)",
        id="ecdh-long",
    ),
    pytest.param(
        Mechanism.EDDSA,
        iter([True, None, None]),
        ValueError,
        "too many values to unpack (expected 2)",
        id="eddsa-long-iterator",
    ),
    pytest.param(Mechanism.EDDSA, 5, TypeError, None, id="eddsa-not-iterable"),
    pytest.param(
        Mechanism.EDDSA,
        (256, None),
        OverflowError,
        "value too large to convert to CK_BBOOL",
        id="eddsa-flag-too-large",
    ),
    pytest.param(
        Mechanism.RSA_PKCS_PSS,
        (-1, MGF.SHA256, 32),
        OverflowError,
        "can't convert negative value to CK_ULONG",
        id="pss-negative",
    ),
    pytest.param(
        Mechanism.RSA_PKCS_PSS,
        (Mechanism.SHA256, MGF.SHA256, 2**64),
        OverflowError,
        "value too large to convert to CK_ULONG",
        id="pss-too-large",
    ),
    pytest.param(
        Mechanism.RSA_PKCS_PSS,
        (Mechanism.SHA256, MGF.SHA256, "32"),
        TypeError,
        None,
        id="pss-not-int",
    ),
    pytest.param(
        Mechanism.RSA_PKCS_OAEP,
        (Mechanism.SHA256, MGF.SHA256, "label"),
        TypeError,
        None,
        id="oaep-str-label",
    ),
    pytest.param(Mechanism.AES_ECB_ENCRYPT_DATA, None, TypeError, None, id="ecb-data-none"),
    pytest.param(
        Mechanism.ML_DSA,
        (HedgeType.HEDGE_PREFERRED, b"ctx"),
        TypeError,
        "`mechanism_param` of this mechanism must be SignContextParams, not tuple",
        id="ml-dsa-tuple",
    ),
    pytest.param(
        Mechanism.HASH_ML_DSA,
        SignContextParams(),
        TypeError,
        "`mechanism_param` of this mechanism must be HashSignContextParams, not SignContextParams",
        id="hash-ml-dsa-without-hash",
    ),
    pytest.param(
        Mechanism.HASH_SLH_DSA,
        None,
        TypeError,
        "`mechanism_param` of this mechanism must be HashSignContextParams naming the hash of "
        "the data, e.g. HashSignContextParams(Mechanism.SHA256); for a signature of the message "
        "itself use ML_DSA or SLH_DSA",
        id="hash-slh-dsa-without-parameter",
    ),
    pytest.param(Mechanism.HASH_ML_DSA, None, TypeError, None, id="hash-ml-dsa-without-parameter"),
    pytest.param(
        Mechanism.SLH_DSA,
        HashSignContextParams(Mechanism.SHA256),
        TypeError,
        "`mechanism_param` of this mechanism must be SignContextParams, not HashSignContextParams",
        id="slh-dsa-with-hash",
    ),
    pytest.param(
        Mechanism.ML_DSA_KEY_PAIR_GEN,
        SignContextParams(),
        ArgumentsBad,
        "Unexpected argument to mechanism_param",
        id="key-pair-gen-has-no-row",
    ),
]


@pytest.mark.parametrize("mechanism, param, exception, message", ERROR_ROWS)
def test_parameter_errors(mechanism, param, exception, message):
    with pytest.raises(exception) as raised:
        MechanismWithParam(None, {}, mechanism, param)
    assert type(raised.value) is exception
    if message is not None:
        assert str(raised.value) == message


def test_allocation_refuses_keywords_and_initialiser_counts_arguments():
    with pytest.raises(TypeError, match="unexpected keyword argument 'mechanism'"):
        MechanismWithParam(None, {}, mechanism=Mechanism.SHA256)
    with pytest.raises(TypeError, match=r"at least 2 positional arguments \(1 given\)"):
        MechanismWithParam(None)
    with pytest.raises(TypeError, match=r"at most 4 positional arguments \(5 given\)"):
        MechanismWithParam(None, {}, Mechanism.SHA256, None, None)


def test_pickling_is_refused():
    import pickle

    with pytest.raises(TypeError):
        pickle.dumps(MechanismWithParam(None, {}, Mechanism.SHA256))


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(lambda b: (Mechanism.EDDSA, (False, b)), id="eddsa-context"),
        pytest.param(lambda b: (Mechanism.AES_GCM, GCMParams(b)), id="gcm-nonce"),
        pytest.param(lambda b: (Mechanism.AES_GCM, GCMParams(bytes(12), aad=b)), id="gcm-aad"),
        pytest.param(lambda b: (Mechanism.AES_ECB_ENCRYPT_DATA, b), id="derivation-string"),
        pytest.param(lambda b: (Mechanism.AES_CBC_ENCRYPT_DATA, (bytes(16), b)), id="cbc-data"),
        pytest.param(lambda b: (Mechanism.ECDH1_DERIVE, (KDF.NULL, b, b"\x04")), id="ecdh-shared"),
        pytest.param(
            lambda b: (Mechanism.RSA_PKCS_OAEP, (Mechanism.SHA_1, MGF.SHA1, b)), id="oaep-label"
        ),
    ],
)
def test_bytearrays_pointed_into_stay_pinned(build):
    data = bytearray(b"twelve bytes")
    mechanism = MechanismWithParam(None, {}, *build(data))
    with pytest.raises(BufferError):
        data.extend(b"more")
    with pytest.raises(BufferError):
        data.clear()
    del mechanism
    gc.collect()
    data.extend(b"more")  # released with the mechanism
    assert data == bytearray(b"twelve bytesmore")


def test_pinned_bytes_outlive_a_changed_parameter_object(received):
    # The provider must still read the buffers the mechanism was built from after the parameter
    # object stopped referring to them.
    params = GCMParams(b"first nonce!", aad=bytearray(b"first aad"))
    mechanism = build(Mechanism.AES_GCM, params)
    params.nonce = b"second nonce"
    params.aad = None
    gc.collect()
    entry = received(mechanism)
    assert entry.data("gcm.iv") == b"first nonce!"
    assert entry.data("gcm.aad") == b"first aad"


def test_reinitialising_replaces_the_parameter(received):
    data = bytearray(b"old")
    mechanism = build(Mechanism.EDDSA, (True, data))
    mechanism.__init__(None, {}, Mechanism.SHA256, None)
    data.extend(b" and resizable again")
    entry = received(mechanism)
    assert entry.num("mech") == Mechanism.SHA256
    assert entry["mech_param"] == "null"


def test_initialising_again_while_the_parameter_is_built(received):
    """Python code that runs while the parameter is built (here the iteration of the OAEP
    parameter) may even initialise the same object again: the structure being filled is not
    the object's until it is complete, so nothing in use is freed."""
    mechanism = MechanismWithParam.__new__(MechanismWithParam)

    class Reentrant:
        def __iter__(self):
            mechanism.__init__(None, {}, Mechanism.ECDH1_DERIVE, (KDF.NULL, None, b"\x04pub"))
            yield from (Mechanism.SHA384, MGF.SHA384, bytearray(b"label"))

    mechanism.__init__(None, {}, Mechanism.RSA_PKCS_OAEP, Reentrant())
    entry = received(mechanism)
    assert entry.num("mech") == Mechanism.RSA_PKCS_OAEP
    structure = CK_RSA_PKCS_OAEP_PARAMS.from_buffer_copy(entry.data("mech_param"))
    assert (structure.hashAlg, structure.mgf, structure.ulSourceDataLen) == (
        Mechanism.SHA384,
        MGF.SHA384,
        5,
    )
    assert entry.data("oaep.source_data") == b"label"


@pytest.mark.parametrize(
    "mechanism, param",
    [
        (Mechanism.SHA256, None),
        (Mechanism.AES_CBC_PAD, bytes(16)),
        (Mechanism.AES_GCM, GCMParams(bytearray(12), aad=b"aad")),
        (Mechanism.ECDH1_DERIVE, (KDF.NULL, b"shared", bytearray(b"\x04public"))),
        (Mechanism.RSA_PKCS_OAEP, None),
        (Mechanism.AES_CTR, CTRParams(bytes(8))),
        (Mechanism.AES_CBC_ENCRYPT_DATA, (bytes(16), b"data")),
        (Mechanism.ECDH1_DERIVE, (KDF.NULL, None)),  # fails half-way: the block is still freed
    ],
)
def test_constructions_do_not_leak(mechanism, param):
    def construct():
        try:
            build(mechanism, param)
        except ValueError:
            pass

    assert traced_growth(construct, warmup=100, count=5000) < 16 * 1024


def test_rows_follow_the_module_mechanism_class(received, monkeypatch):
    """The rows are chosen by the values of the members of the module's current `Mechanism`:
    a replacement with other values takes effect at the next construction, and so does
    putting the original back."""
    import enum

    values = {name: member.value for name, member in Mechanism.__members__.items()}
    values["AES_GCM"], values["AES_CBC_PAD"] = values["AES_CBC_PAD"], values["AES_GCM"]
    Swapped = enum.IntEnum("Swapped", values)
    gcm = GCMParams(bytes(12))
    build(Mechanism.AES_GCM, gcm)  # the original class's values are known first
    monkeypatch.setattr(native, "Mechanism", Swapped)
    entry = received(build(Swapped.AES_GCM, gcm))
    assert entry.num("mech") == Mechanism.AES_CBC_PAD
    structure = CK_GCM_PARAMS.from_buffer_copy(entry.data("mech_param"))
    assert (structure.ulIvLen, structure.ulTagBits) == (12, 128)
    with pytest.raises(ArgumentsBad, match="Unexpected argument to mechanism_param"):
        build(Swapped.AES_CBC_PAD, gcm)
    monkeypatch.undo()
    entry = received(build(Mechanism.AES_GCM, gcm))
    assert entry.num("mech") == Mechanism.AES_GCM
    assert entry.num("gcm.iv_len") == 12


def compared_mechanism_class(compared):
    """A stand-in for `Mechanism` whose members define equality themselves (recording each
    value they are compared with in `compared`), so only comparisons can choose a row."""

    class Loose(int):
        def __eq__(self, other):
            compared.append(int(other))
            return int(self) == int(other)

        __hash__ = int.__hash__

    class Replacement(Loose):
        pass

    for name, member in Mechanism.__members__.items():
        setattr(Replacement, name, Loose(member.value))
    return Replacement


def test_members_with_their_own_equality_are_compared(received, monkeypatch):
    """A `Mechanism` whose members define equality themselves is still compared with it."""
    compared = []
    Replacement = compared_mechanism_class(compared)
    monkeypatch.setattr(native, "Mechanism", Replacement)
    entry = received(build(Replacement(Mechanism.AES_GCM), GCMParams(bytes(12))))
    assert entry.num("mech") == Mechanism.AES_GCM
    assert entry.num("gcm.iv_len") == 12
    assert Mechanism.AES_GCM in compared


def test_int_subclasses_convert_by_their_int_value(received):
    """Enumeration members and other int subclasses give their int value; an __index__ of
    their own is not consulted, as for any int."""

    class Indexed(int):
        def __index__(self):
            return 5

    entry = received(build(Mechanism.RSA_PKCS_PSS, (Mechanism.SHA256, MGF.SHA256, Indexed(32))))
    assert fields(CK_RSA_PKCS_PSS_PARAMS.from_buffer_copy(entry.data("mech_param"))) == {
        "hashAlg": Mechanism.SHA256,
        "mgf": MGF.SHA256,
        "sLen": 32,
    }
    entry = received(build(Mechanism.EDDSA, (Indexed(1), None)))
    assert CK_EDDSA_PARAMS.from_buffer_copy(entry.data("mech_param")).phFlag == 1
    with pytest.raises(OverflowError, match="can't convert negative value to CK_ULONG"):
        build(Mechanism.RSA_PKCS_PSS, (Mechanism.SHA256, MGF.SHA256, Indexed(-1)))


def test_value_lookup_chooses_the_rows_the_comparisons_choose(received, monkeypatch):
    """Members with the standard values are looked up by value; any other `Mechanism` class is
    compared member by member in table order. Both must pick the same row for every mechanism,
    with every kind of parameter."""
    params = [
        None,
        b"raw",
        bytearray(b"raw"),
        SignContextParams(b"c"),
        HashSignContextParams(Mechanism.SHA256),
        GCMParams(bytes(12)),
    ]

    def outcome(member, param):
        try:
            mechanism = build(member, param)
        except Exception as error:  # noqa: BLE001 - the outcome compared is the error itself
            return type(error), str(error)
        entry = received(mechanism)
        return entry["mech_param_len"], entry["mech_param"]

    Compared = compared_mechanism_class([])
    for name, member in Mechanism.__members__.items():
        by_value = [outcome(member, param) for param in params]
        with monkeypatch.context() as patch:
            patch.setattr(native, "Mechanism", Compared)
            compared = [outcome(Compared(member.value), param) for param in params]
        assert by_value == compared, name
