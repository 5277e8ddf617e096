"""Key pairs on the SoftHSM token, and the outside tools that check what keyward made with them."""

from __future__ import annotations

import os
import shutil
import subprocess

import pytest
from cryptography.hazmat.primitives.asymmetric import ec

from keyward import Attribute, KeyType, MechanismFlag
from keyward.crypto import ec_params
from keyward.exceptions import PKCS11Error

# Key pairs by name: (key type, key length, curve for CKA_EC_PARAMS).
KEY_PAIRS = {
    "rsa-2048": (KeyType.RSA, 2048, None),
    "p192": (KeyType.EC, None, ec.SECP192R1()),
    "p224": (KeyType.EC, None, ec.SECP224R1()),
    "p256": (KeyType.EC, None, ec.SECP256R1()),
    "p384": (KeyType.EC, None, ec.SECP384R1()),
    "p521": (KeyType.EC, None, ec.SECP521R1()),
    "secp256k1": (KeyType.EC, None, ec.SECP256K1()),
    "brainpoolP256r1": (KeyType.EC, None, ec.BrainpoolP256R1()),
    "brainpoolP384r1": (KeyType.EC, None, ec.BrainpoolP384R1()),
    "brainpoolP512r1": (KeyType.EC, None, ec.BrainpoolP512R1()),
    "ed25519": (KeyType.EC_EDWARDS, None, "ed25519"),
    "ed448": (KeyType.EC_EDWARDS, None, "ed448"),
}


def generate(session, name, *, id=None, capabilities=None, **kwargs):
    """A key pair ``name`` (a key of KEY_PAIRS) generated on the token as session objects, with
    a random ID unless ``id`` is given; a visible skip when the token lacks the curve or
    mechanism."""
    if id is None:
        id = os.urandom(8)
    key_type, length, curve = KEY_PAIRS[name]
    public_template = {Attribute.EC_PARAMS: ec_params(curve)} if curve is not None else None
    if capabilities is None:
        capabilities = (
            MechanismFlag.SIGN | MechanismFlag.VERIFY | MechanismFlag.DERIVE
            if key_type == KeyType.EC
            else None
        )
    try:
        return session.generate_keypair(
            key_type,
            length,
            id=id,
            capabilities=capabilities,
            public_template=public_template,
            **kwargs,
        )
    except PKCS11Error as exc:
        pytest.skip(f"the token does not generate {name} key pairs: {exc!r}")


def tool_environment():
    """This run's environment without the sanitizer preload (the tools are not instrumented)."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def run_tool(*command, input=None):
    """Run an outside tool; a visible skip if it is not installed, the result otherwise."""
    if shutil.which(command[0]) is None:
        pytest.skip(f"{command[0]} is not installed (`make deps`)")
    return subprocess.run(
        command, capture_output=True, input=input, env=tool_environment(), timeout=60
    )
