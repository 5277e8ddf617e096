"""Enumerations: values spot-checked against the standard, conversions, and
what the star-imported modules export."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from keyward import constants, defaults, exceptions, mechanisms
from keyward.constants import (
    Attribute,
    CancelStrategy,
    CertificateType,
    MechanismFlag,
    ObjectClass,
    SlotFlag,
    TokenFlag,
    UserType,
)
from keyward.mechanisms import (
    KDF,
    MGF,
    HedgeType,
    KeyType,
    Mechanism,
    MLDSAParameterSet,
    MLKEMParameterSet,
    SLHDSAParameterSet,
)

# (member, value) pairs taken from the PKCS #11 standard, a few per family:
# the first and last of each range, the 3.0 and 3.2 additions, aliases, and
# values whose neighbours are easy to confuse.
STANDARD_VALUES = [
    (ObjectClass.DATA, 0x0),
    (ObjectClass.SECRET_KEY, 0x4),
    (ObjectClass.DOMAIN_PARAMETERS, 0x6),
    (ObjectClass.PROFILE, 0x9),
    (ObjectClass.VENDOR_DEFINED, 0x80000000),
    (Attribute.CLASS, 0x0),
    (Attribute.LABEL, 0x3),
    (Attribute.VALUE, 0x11),
    (Attribute.CERTIFICATE_TYPE, 0x80),
    (Attribute.CHECK_VALUE, 0x90),
    (Attribute.KEY_TYPE, 0x100),
    (Attribute.ID, 0x102),
    (Attribute.SENSITIVE, 0x103),
    (Attribute.DERIVE, 0x10C),
    (Attribute.START_DATE, 0x110),
    (Attribute.MODULUS_BITS, 0x121),
    (Attribute.PUBLIC_KEY_INFO, 0x129),
    (Attribute.PRIME_BITS, 0x133),
    (Attribute.VALUE_LEN, 0x161),
    (Attribute.KEY_GEN_MECHANISM, 0x166),
    (Attribute.DESTROYABLE, 0x172),
    (Attribute.EC_PARAMS, 0x180),
    (Attribute.ECDSA_PARAMS, 0x180),
    (Attribute.EC_POINT, 0x181),
    (Attribute.ALWAYS_AUTHENTICATE, 0x202),
    (Attribute.WRAP_TEMPLATE, 0x40000211),
    (Attribute.DERIVE_TEMPLATE, 0x40000213),
    (Attribute.ALLOWED_MECHANISMS, 0x40000600),
    (Attribute.PROFILE_ID, 0x601),
    (Attribute.PARAMETER_SET, 0x61D),
    (Attribute.ENCAPSULATE, 0x633),
    (Attribute.DECAPSULATE, 0x634),
    (UserType.SO, 0),
    (UserType.USER, 1),
    (UserType.CONTEXT_SPECIFIC, 2),
    (UserType.NOBODY, 999),
    (SlotFlag.TOKEN_PRESENT, 0x1),
    (SlotFlag.HW_SLOT, 0x4),
    (TokenFlag.RNG, 0x1),
    (TokenFlag.LOGIN_REQUIRED, 0x4),
    (TokenFlag.PROTECTED_AUTHENTICATION_PATH, 0x100),
    (TokenFlag.TOKEN_INITIALIZED, 0x400),
    (TokenFlag.SO_PIN_TO_BE_CHANGED, 0x800000),
    (MechanismFlag.HW, 0x1),
    (MechanismFlag.ENCRYPT, 0x100),
    (MechanismFlag.DECRYPT, 0x200),
    (MechanismFlag.SIGN, 0x800),
    (MechanismFlag.VERIFY, 0x2000),
    (MechanismFlag.GENERATE_KEY_PAIR, 0x10000),
    (MechanismFlag.WRAP, 0x20000),
    (MechanismFlag.UNWRAP, 0x40000),
    (MechanismFlag.DERIVE, 0x80000),
    (MechanismFlag.EXTENSION, 0x80000000),
    (CertificateType.X_509, 0),
    (CertificateType.WTLS, 2),
    (CancelStrategy.DEFAULT, 0),
    (CancelStrategy.CANCEL_WITH_INIT, 1),
    (KeyType.RSA, 0x0),
    (KeyType.EC, 0x3),
    (KeyType.GENERIC_SECRET, 0x10),
    (KeyType.DES2, 0x14),
    (KeyType.DES3, 0x15),
    (KeyType.AES, 0x1F),
    (KeyType.SEED, 0x2F),
    (KeyType.GOST28147, 0x32),
    (KeyType.EC_EDWARDS, 0x40),
    (KeyType.EC_MONTGOMERY, 0x41),
    (KeyType.ML_KEM, 0x49),
    (KeyType.ML_DSA, 0x4A),
    (KeyType.SLH_DSA, 0x4B),
    (Mechanism.RSA_PKCS_KEY_PAIR_GEN, 0x0),
    (Mechanism.RSA_PKCS_OAEP, 0x9),
    (Mechanism.RSA_PKCS_PSS, 0xD),
    (Mechanism.SHA1_RSA_PKCS_PSS, 0xE),
    (Mechanism.ML_KEM_KEY_PAIR_GEN, 0xF),
    (Mechanism.DSA_SHA256, 0x14),
    (Mechanism.ML_KEM, 0x17),
    (Mechanism.ML_DSA_KEY_PAIR_GEN, 0x1C),
    (Mechanism.ML_DSA, 0x1D),
    (Mechanism.DH_PKCS_KEY_PAIR_GEN, 0x20),
    (Mechanism.SHA256_RSA_PKCS, 0x40),
    (Mechanism.SHA256_RSA_PKCS_PSS, 0x43),
    (Mechanism.SHA512_RSA_PKCS_PSS, 0x45),
    (Mechanism.SHA224_RSA_PKCS_PSS, 0x47),
    (Mechanism.DES3_KEY_GEN, 0x131),
    (Mechanism.DES3_CBC_PAD, 0x136),
    (Mechanism.SHA_1, 0x220),
    (Mechanism.SHA256, 0x250),
    (Mechanism.SHA224, 0x255),
    (Mechanism.SHA256_HMAC, 0x251),
    (Mechanism.SHA512, 0x270),
    (Mechanism.SHA3_256, 0x2B0),
    (Mechanism.GENERIC_SECRET_KEY_GEN, 0x350),
    (Mechanism.EC_KEY_PAIR_GEN, 0x1040),
    (Mechanism.ECDSA, 0x1041),
    (Mechanism.ECDSA_SHA256, 0x1044),
    (Mechanism.ECDH1_DERIVE, 0x1050),
    (Mechanism.ECDH1_COFACTOR_DERIVE, 0x1051),
    (Mechanism.EC_EDWARDS_KEY_PAIR_GEN, 0x1055),
    (Mechanism.EDDSA, 0x1057),
    (Mechanism.AES_KEY_GEN, 0x1080),
    (Mechanism.AES_CBC, 0x1082),
    (Mechanism.AES_CBC_PAD, 0x1085),
    (Mechanism.AES_CTR, 0x1086),
    (Mechanism.AES_GCM, 0x1087),
    (Mechanism.AES_CMAC, 0x108A),
    (Mechanism.AES_ECB_ENCRYPT_DATA, 0x1104),
    (Mechanism.AES_CBC_ENCRYPT_DATA, 0x1105),
    (Mechanism.DSA_PARAMETER_GEN, 0x2000),
    (Mechanism.DH_PKCS_PARAMETER_GEN, 0x2001),
    (Mechanism.AES_OFB, 0x2104),
    (Mechanism.AES_CFB8, 0x2106),
    (Mechanism.AES_KEY_WRAP, 0x2109),
    (Mechanism.AES_KEY_WRAP_PAD, 0x210A),
    (Mechanism.NULL, 0x400B),
    (Mechanism.SALSA20, 0x4020),
    (Mechanism.HKDF_DERIVE, 0x402A),
    (MGF.SHA1, 1),
    (MGF.SHA256, 2),
    (MGF.SHA224, 5),
    (KDF.NULL, 1),
    (KDF.SHA1, 2),
    (KDF.SHA256, 6),
    (MLKEMParameterSet.ML_KEM_512, 1),
    (MLKEMParameterSet.ML_KEM_768, 2),
    (MLKEMParameterSet.ML_KEM_1024, 3),
    (MLDSAParameterSet.ML_DSA_44, 1),
    (MLDSAParameterSet.ML_DSA_65, 2),
    (MLDSAParameterSet.ML_DSA_87, 3),
    (SLHDSAParameterSet.SHA2_128S, 1),
    (HedgeType.HEDGE_PREFERRED, 0),
    (HedgeType.HEDGE_REQUIRED, 1),
    (HedgeType.DETERMINISTIC_REQUIRED, 2),
]


@pytest.mark.parametrize(("member", "value"), STANDARD_VALUES, ids=str)
def test_member_has_the_standard_value(member, value):
    assert member == value
    assert int(member) == value


@pytest.mark.parametrize(
    ("enum_class", "value"),
    [
        (Mechanism, 0x80000001),
        (KeyType, 0x80001234),
        (UserType, 5),
        (ObjectClass, 0x7F),
        (Attribute, 0x80000010),
    ],
)
def test_unknown_value_raises_value_error(enum_class, value):
    with pytest.raises(ValueError):
        enum_class(value)


@pytest.mark.parametrize(
    ("flag", "text"),
    [
        (MechanismFlag.ENCRYPT | MechanismFlag.DECRYPT, "ENCRYPT|DECRYPT"),
        (TokenFlag(0x405), "RNG|LOGIN_REQUIRED|TOKEN_INITIALIZED"),
        (TokenFlag(0x1 | 0x40000000), "RNG|0x40000000"),
        (SlotFlag(0), "0"),
    ],
)
def test_flags_print_by_name_and_keep_unknown_bits(flag, text):
    assert str(flag) == text
    assert f"{flag}" == text


def test_flags_combine_with_raw_ints():
    flags = TokenFlag(0x104)
    assert flags & TokenFlag.PROTECTED_AUTHENTICATION_PATH
    assert not flags & TokenFlag.RNG
    assert MechanismFlag(0x80300) == (
        MechanismFlag.ENCRYPT | MechanismFlag.DECRYPT | MechanismFlag.DERIVE
    )


def test_enums_print_by_name_but_format_numbers_as_ints():
    assert str(KeyType.AES) == "KeyType.AES"
    assert f"{Mechanism.AES_GCM:#x}" == "0x1087"
    assert "%d" % Attribute.VALUE_LEN == "353"


def test_aliases_resolve_to_the_standard_name():
    assert KeyType(3) is KeyType.EC
    assert Mechanism(0x1040) is Mechanism.EC_KEY_PAIR_GEN
    assert Attribute(0x180) is Attribute.EC_PARAMS


STAR_MODULES = [defaults, exceptions, constants, mechanisms]


def run_python(code: str, tmp_path) -> subprocess.CompletedProcess[str]:
    """Run ``code`` in a new interpreter that imports the same keyward as
    this test process (not whatever the working directory holds)."""
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(constants.__file__)))
    env = dict(os.environ, PYTHONPATH=package_parent)
    return subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, env=env
    )


@pytest.mark.parametrize("module", STAR_MODULES, ids=lambda m: m.__name__)
def test_all_lists_only_the_modules_own_public_names(module):
    assert len(set(module.__all__)) == len(module.__all__)
    for name in module.__all__:
        assert not name.startswith("_")
        value = getattr(module, name)
        if isinstance(value, type):
            assert value.__module__ == module.__name__, name


def test_star_imported_modules_export_disjoint_names():
    seen: dict[str, str] = {}
    for module in STAR_MODULES:
        for name in module.__all__:
            assert name not in seen, f"{name} exported by {seen.get(name)} and {module.__name__}"
            seen[name] = module.__name__


def test_user_type_is_exported_by_constants():
    assert "UserType" in constants.__all__


def test_the_package_exports_what_users_need(tmp_path):
    code = (
        "import keyward\n"
        "names = ['lib', 'Attribute', 'Mechanism', 'KeyType', 'ObjectClass',\n"
        "         'MechanismFlag', 'TokenFlag', 'SlotFlag', 'UserType', 'CancelStrategy',\n"
        "         'GCMParams', 'CTRParams', 'PROTECTED_AUTH', 'DEFAULT', 'PKCS11Error',\n"
        "         'PinIncorrect', 'NoSuchKey', 'MGF', 'KDF', '__version__']\n"
        "missing = [n for n in names if not hasattr(keyward, n)]\n"
        "assert not missing, missing\n"
        "assert set(keyward.__all__) <= set(dir(keyward))\n"
        "import importlib.metadata\n"
        "print(keyward.__version__, importlib.metadata.version('keyward'))\n"
    )
    out = run_python(code, tmp_path)
    assert out.returncode == 0, out.stderr
    # The version is written once: the installed metadata takes it from the package.
    version, metadata_version = out.stdout.split()
    assert version == metadata_version
    assert all(part.isdigit() for part in version.split("."))


def test_missing_native_module_says_how_to_build_it(tmp_path):
    # None in sys.modules makes the import fail as for a module never built.
    code = (
        "import sys\n"
        "sys.modules['keyward._keyward'] = None\n"
        "try:\n"
        "    import keyward\n"
        "except ImportError as exc:\n"
        "    print(exc)\n"
        "    print(type(exc.__cause__).__name__)\n"
    )
    out = run_python(code, tmp_path)
    assert out.returncode == 0, out.stderr
    message, cause = out.stdout.strip().splitlines()
    assert "not built" in message
    assert "pip install ." in message
    assert cause == "ModuleNotFoundError"
