"""The PKCS #11 values keyward declares (the native header, the fake provider's own declarations,
the companion enumerations) agree with an independent list: p11-kit's pkcs11.h from Debian's
libp11-kit-dev, read and parsed here (never included).

Names that header does not know (values newer than its version, keyward's own such as
UserType.NOBODY) are not checked.
"""

import ast
import re
from pathlib import Path

import pytest
from conftest import ROOT

from keyward import constants, mechanisms

P11_KIT_HEADER = Path("/usr/include/p11-kit-1/p11-kit/pkcs11.h")

# Companion enumeration -> the prefix its members carry in the standard.
ENUM_PREFIXES = [
    (constants.ObjectClass, "CKO_"),
    (constants.Attribute, "CKA_"),
    (constants.UserType, "CKU_"),
    (constants.SlotFlag, "CKF_"),
    (constants.TokenFlag, "CKF_"),
    (constants.MechanismFlag, "CKF_"),
    (constants.SessionFlag, "CKF_"),
    (constants.SessionState, "CKS_"),
    (constants.CertificateType, "CKC_"),
    (constants.HardwareFeatureType, "CKH_"),
    (constants.ProfileId, "CKP_"),
    (constants.ReturnValue, "CKR_"),
    (mechanisms.KeyType, "CKK_"),
    (mechanisms.Mechanism, "CKM_"),
    (mechanisms.MGF, "CKG_MGF1_"),
    (mechanisms.KDF, "CKD_"),
    (mechanisms.HedgeType, "CKH_"),
    (mechanisms.MLKEMParameterSet, "CKP_"),
    (mechanisms.MLDSAParameterSet, "CKP_"),
    (mechanisms.SLHDSAParameterSet, "CKP_SLH_DSA_"),
]

# Values that older p11-kit headers (0.24) give wrongly: name -> (that header's value, the
# standard's). The standard's value is used where the header still has the wrong one.
HEADER_ERRATA = {
    "CKR_EXCEEDED_MAX_ITERATIONS": (0x1C0, 0x1B5),
    "CKR_FIPS_SELF_TEST_FAILED": (0x1C1, 0x1B6),
    "CKR_LIBRARY_LOAD_FAILED": (0x1C2, 0x1B7),
    "CKR_PIN_TOO_WEAK": (0x1C3, 0x1B8),
    "CKR_PUBLIC_KEY_INVALID": (0x1C4, 0x1B9),
}

CONSTANT_NAME = r"CK[A-Z]_[A-Z0-9_]+"
NUMBER = re.compile(r"\b(0x[0-9a-fA-F]+|\d+)[uUlL]*\b")


def evaluate(expression, known):
    """The value of a #define's integer expression (numbers, earlier names, | << + - ~), or None
    for anything else."""
    text = NUMBER.sub(r"\1", expression.replace("(unsigned long)", ""))
    try:
        tree = ast.parse(text.strip(), mode="eval")
    except SyntaxError:
        return None
    operators = {
        ast.BitOr: lambda a, b: a | b,
        ast.LShift: lambda a, b: a << b,
        ast.Add: lambda a, b: a + b,
    }

    def value(node):
        if isinstance(node, ast.Constant) and type(node.value) is int:
            return node.value
        if isinstance(node, ast.Name) and node.id in known:
            return known[node.id]
        if isinstance(node, ast.BinOp) and type(node.op) in operators:
            left, right = value(node.left), value(node.right)
            return None if left is None or right is None else operators[type(node.op)](left, right)
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.Invert, ast.USub)):
            operand = value(node.operand)
            return (
                None
                if operand is None
                else (~operand if isinstance(node.op, ast.Invert) else -operand)
            )
        return None

    return value(tree.body)


@pytest.fixture(scope="module")
def standard():
    if not P11_KIT_HEADER.exists():
        pytest.skip(f"{P11_KIT_HEADER} is missing (Debian package libp11-kit-dev)")
    known = {}
    for name, expression in re.findall(
        rf"^#define\s+({CONSTANT_NAME})\s+(.+?)\s*$", P11_KIT_HEADER.read_text(), re.M
    ):
        result = evaluate(expression, known)
        if result is not None:
            known[name] = result
    for name, (wrong, right) in HEADER_ERRATA.items():
        if known.get(name) == wrong:
            known[name] = right
    # The parse found the header's families, not just a few stray lines.
    assert {"CKA_CLASS", "CKM_AES_GCM", "CKR_OK", "CKF_RW_SESSION", "CKO_DATA"} <= known.keys()
    return known


def declared(path):
    """NAME = value pairs declared in a C++ header: `#define NAME 0x..UL` and `NAME = 0x..`."""
    text = path.read_text()
    pairs = re.findall(rf"^#define\s+({CONSTANT_NAME})\s+(0x[0-9A-Fa-f]+|\d+)UL\b", text, re.M)
    pairs += re.findall(rf"\b({CONSTANT_NAME})\s*=\s*(0x[0-9A-Fa-f]+|\d+)(?:UL)?\b", text)
    return [(name, int(value, 0)) for name, value in pairs]


def disagreements(pairs, standard):
    return {
        name: (value, standard[name])
        for name, value in pairs
        if name in standard and standard[name] != value
    }


@pytest.mark.parametrize(
    "header",
    [
        pytest.param(ROOT / "keyward" / "_keyward.h", id="native-header"),
        pytest.param(ROOT / "tests" / "fake_provider" / "fake.h", id="fake-provider"),
    ],
)
def test_native_declarations(standard, header):
    pairs = declared(header)
    assert pairs
    assert disagreements(pairs, standard) == {}
    assert any(name in standard for name, _ in pairs)


@pytest.mark.parametrize(
    "enumeration, prefix", ENUM_PREFIXES, ids=[f"{e.__name__}" for e, _ in ENUM_PREFIXES]
)
def test_companion_enumerations(standard, enumeration, prefix):
    pairs = [(prefix + name, int(member)) for name, member in enumeration.__members__.items()]
    assert disagreements(pairs, standard) == {}
