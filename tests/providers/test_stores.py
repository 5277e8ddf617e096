"""The read-only certificate stores: NSS's built-in roots (libnssckbi) and the system's trust
anchors (p11-kit-trust). keyward lists their certificates, as many as `trust list` (or p11tool,
for the NSS roots) counts, and converts each to a `cryptography` certificate."""

from __future__ import annotations

import os
import re
import shutil
import subprocess

import pytest
from cryptography import x509

import keyward
from keyward import Attribute, ObjectClass


def certificates(module: str) -> list:
    """Every certificate object of every token of the store, as (token label, object)."""
    lib = keyward.lib(module)
    found = []
    try:
        for token in lib.get_tokens():
            with token.open() as session:
                for obj in session.get_objects({Attribute.CLASS: ObjectClass.CERTIFICATE}):
                    found.append((token.label, obj[Attribute.VALUE], obj.to_cryptography()))
    finally:
        lib.unload()
    return found


def reference_count(name: str, module: str) -> int:
    """How many certificates another tool sees: `trust list` for p11-kit-trust (the anchors
    and blocklisted certificates it shows with a pkcs11: URI), p11tool for the NSS roots."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    if name == "p11-kit-trust":
        tool = shutil.which("trust")
        if tool is None:
            pytest.fail("trust not found: install p11-kit (`make deps`)")
        listing = subprocess.run(
            [tool, "list"], capture_output=True, text=True, env=env, timeout=120
        ).stdout
        return len(re.findall(r"^pkcs11:", listing, re.MULTILINE))
    tool = shutil.which("p11tool")
    if tool is None:
        pytest.fail("p11tool not found: install gnutls-bin (`make deps`)")
    listing = subprocess.run(
        [tool, "--provider", module, "--list-all-certs"],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    ).stdout
    return len(re.findall(r"URL: ", listing))


@pytest.mark.operation("certificates listed (count = trust list / p11tool)")
def test_certificates_are_those_the_other_tools_count(store):
    name, module = store
    found = certificates(module)
    assert found, f"{name} holds no certificate"
    assert len(found) == reference_count(name, module)


@pytest.mark.operation("to_cryptography()")
def test_every_certificate_converts(store):
    _, module = store
    for label, der, certificate in certificates(module):
        assert isinstance(certificate, x509.Certificate)
        assert certificate == x509.load_der_x509_certificate(der), label
