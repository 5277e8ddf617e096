"""One operation set against every real provider of the matrix. Results are checked outside the
provider: digests by hashlib, signatures by `cryptography`, certificates by `openssl verify`,
URIs by p11tool. What a provider lacks is a skip naming the provider and the mechanism."""

from __future__ import annotations

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager

import pytest
from conftest import run_python
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding
from cryptography.x509.oid import NameOID
from matrix import PROGRAM, lacks

from keyward import Attribute, GCMParams, KeyType, Mechanism, MechanismFlag, ObjectClass
from keyward.crypto import ec_params, import_certificate
from keyward.exceptions import FunctionNotSupported, PinIncorrect, PKCS11Error
from keyward.uri import PKCS11URI

DATA = b"keyward on a real provider"


@contextmanager
def destroyed_after(*objects):
    """Token objects a test made, destroyed when it ends."""
    made = list(objects)
    try:
        yield made
    finally:
        for obj in made:
            try:
                obj.destroy()
            except Exception:  # the test's own error is the one to see
                pass


def mechanisms(session) -> set:
    return set(session.token.slot.get_mechanisms())


def rsa_pair(provider, session, label: str):
    if Mechanism.RSA_PKCS_KEY_PAIR_GEN not in mechanisms(session):
        lacks(provider, "RSA_PKCS_KEY_PAIR_GEN")
    return session.generate_keypair(
        KeyType.RSA,
        2048,
        label=label,
        id=label.encode(),
        store=True,
        capabilities=MechanismFlag.SIGN
        | MechanismFlag.VERIFY
        | MechanismFlag.ENCRYPT
        | MechanismFlag.DECRYPT
        | MechanismFlag.WRAP
        | MechanismFlag.UNWRAP,
    )


@pytest.mark.operation("discovery")
def test_discovery(provider, lib):
    assert lib.manufacturer_id and lib.cryptoki_version[0] >= 2
    slots = lib.get_slots(token_present=True)
    assert slots
    token = lib.get_token(token_label=provider.token_label)
    assert token.label == provider.token_label
    assert token.slot.get_mechanisms()
    assert PKCS11URI.parse(str(token.uri)).matches(token)


@pytest.mark.operation("login")
def test_login(provider, lib):
    token = lib.get_token(token_label=provider.token_label)
    if provider.user_pin is None:
        pytest.skip("n/a: the database made with an empty password needs no login")
    with token.open(user_pin=provider.user_pin) as session:
        assert session.generate_random(64)
    with pytest.raises(PinIncorrect):
        token.open(user_pin=provider.user_pin[::-1] + "0")
    # A failed login leaves the token usable.
    with token.open(user_pin=provider.user_pin):
        pass


@pytest.mark.operation("random")
def test_random(provider, session):
    values = {session.generate_random(256) for _ in range(4)}
    assert len(values) == 4 and all(len(v) == 32 for v in values)


def aes_key(provider, session, label: str, **template):
    if Mechanism.AES_KEY_GEN not in mechanisms(session):
        lacks(provider, "AES_KEY_GEN")
    try:
        return session.generate_key(KeyType.AES, 256, label=label, store=True, **template)
    except FunctionNotSupported:
        lacks(provider, "C_GenerateKey (it lists AES_KEY_GEN but generates no secret key)")


@pytest.mark.operation("AES")
def test_aes_cbc(provider, session):
    if Mechanism.AES_CBC_PAD not in mechanisms(session):
        lacks(provider, "AES_CBC_PAD")
    with destroyed_after(aes_key(provider, session, "matrix-aes")) as (key,):
        iv = b"\x01" * 16
        ciphertext = key.encrypt(DATA, mechanism=Mechanism.AES_CBC_PAD, mechanism_param=iv)
        assert ciphertext != DATA and len(ciphertext) % 16 == 0
        assert key.decrypt(ciphertext, mechanism=Mechanism.AES_CBC_PAD, mechanism_param=iv) == DATA


@pytest.mark.operation("AES-GCM")
def test_aes_gcm(provider, session):
    if Mechanism.AES_GCM not in mechanisms(session):
        lacks(provider, "AES_GCM")
    with destroyed_after(aes_key(provider, session, "matrix-gcm")) as (key,):
        parameter = GCMParams(b"\x02" * 12, b"aad")
        try:
            ciphertext = key.encrypt(DATA, mechanism=Mechanism.AES_GCM, mechanism_param=parameter)
        except PKCS11Error as error:
            if "too small" in str(error) and provider.name.startswith("nss"):
                pytest.xfail(
                    "provider fault: its AES_GCM size query leaves out the 16-byte tag, so the "
                    "buffer it asked for is too small"
                )
            raise
        assert len(ciphertext) == len(DATA) + 16
        assert (
            key.decrypt(ciphertext, mechanism=Mechanism.AES_GCM, mechanism_param=parameter) == DATA
        )


@pytest.mark.operation("SHA-256")
def test_sha256(provider, session):
    if Mechanism.SHA256 not in mechanisms(session):
        lacks(provider, "SHA256 on this token")
    assert session.digest(DATA, mechanism=Mechanism.SHA256) == hashlib.sha256(DATA).digest()
    chunks = [DATA[:5], DATA[5:]]
    assert session.digest(chunks, mechanism=Mechanism.SHA256) == hashlib.sha256(DATA).digest()


@pytest.mark.operation("RSA")
def test_rsa(provider, session):
    public, private = rsa_pair(provider, session, "matrix-rsa")
    with destroyed_after(public, private):
        verifier = public.to_cryptography()
        signer = private.to_cryptography()
        signature = signer.sign(DATA, padding.PKCS1v15(), hashes.SHA256())
        verifier.verify(signature, DATA, padding.PKCS1v15(), hashes.SHA256())
        if Mechanism.RSA_PKCS_PSS in mechanisms(session) or (
            Mechanism.SHA256_RSA_PKCS_PSS in mechanisms(session)
        ):
            pss = padding.PSS(padding.MGF1(hashes.SHA256()), 32)
            verifier.verify(signer.sign(DATA, pss, hashes.SHA256()), DATA, pss, hashes.SHA256())


# tpm2-pkcs11 makes EC keys that may also decrypt, and refuses a template that says otherwise.
EC_CAPABILITIES = {
    "tpm2-pkcs11": MechanismFlag.SIGN
    | MechanismFlag.VERIFY
    | MechanismFlag.ENCRYPT
    | MechanismFlag.DECRYPT
}


@pytest.mark.operation("EC")
def test_ec(provider, session):
    if Mechanism.EC_KEY_PAIR_GEN not in mechanisms(session):
        lacks(provider, "EC_KEY_PAIR_GEN")
    public, private = session.generate_keypair(
        KeyType.EC,
        label="matrix-ec",
        id=b"matrix-ec",
        store=True,
        public_template={Attribute.EC_PARAMS: ec_params(ec.SECP256R1())},
        capabilities=EC_CAPABILITIES.get(provider.name, MechanismFlag.SIGN | MechanismFlag.VERIFY),
    )
    with destroyed_after(public, private):
        signature = private.to_cryptography().sign(DATA, ec.ECDSA(hashes.SHA256()))
        public.to_cryptography().verify(signature, DATA, ec.ECDSA(hashes.SHA256()))


@pytest.mark.operation("search by label")
def test_search_by_label(provider, session):
    public, private = rsa_pair(provider, session, "matrix-search")
    with destroyed_after(public, private):
        found = list(session.get_objects({Attribute.LABEL: "matrix-search"}))
        assert {o.object_class for o in found} == {ObjectClass.PUBLIC_KEY, ObjectClass.PRIVATE_KEY}
        key = session.get_key(ObjectClass.PRIVATE_KEY, KeyType.RSA, label="matrix-search")
        assert key[Attribute.ID] == b"matrix-search"
        assert not list(session.get_objects({Attribute.LABEL: "matrix-nothing"}))


def self_signed(private, subject: str) -> x509.Certificate:
    signer = private.to_cryptography()
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)])
    import datetime

    now = datetime.datetime.now(datetime.UTC)
    return (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(signer.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(signer, hashes.SHA256())
    )


def openssl_verify(tmp_path, certificate: x509.Certificate, ca: x509.Certificate) -> None:
    tool = shutil.which("openssl")
    if tool is None:
        pytest.fail("openssl not found (`make deps` installs it)")
    ca_file, file = tmp_path / "ca.pem", tmp_path / "cert.pem"
    ca_file.write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    file.write_bytes(certificate.public_bytes(serialization.Encoding.PEM))
    result = subprocess.run(
        [tool, "verify", "-CAfile", str(ca_file), str(file)], capture_output=True, text=True
    )
    assert result.returncode == 0 and result.stdout.strip().endswith("OK"), result.stderr


@pytest.mark.operation("certificate")
def test_certificate(provider, session, tmp_path):
    public, private = rsa_pair(provider, session, "matrix-cert")
    with destroyed_after(public, private) as made:
        made_here = self_signed(private, "keyward matrix")
        stored = import_certificate(
            session, made_here, id=b"matrix-cert", label="matrix-cert", store=True
        )
        made.append(stored)
        found = session.get_objects(
            {Attribute.CLASS: ObjectClass.CERTIFICATE, Attribute.LABEL: "matrix-cert"}
        )
        (certificate,) = list(found)
        read_back = certificate.to_cryptography()
        assert read_back == made_here
        openssl_verify(tmp_path, read_back, read_back)


def p11tool(provider, *args: str) -> list[PKCS11URI]:
    """The URIs p11tool prints for the provider: by its path, or for a provider that needs its
    start-up string, through p11-kit's configuration (p11tool shown the tier's program name)."""
    tool = shutil.which("p11tool")
    if tool is None:
        pytest.fail("p11tool not found (`make deps` installs gnutls-bin)")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["GNUTLS_PIN"] = provider.user_pin or ""
    command = [PROGRAM, *args]
    if provider.module_name is None:
        command[1:1] = ["--provider", provider.module]
    result = subprocess.run(
        command, executable=tool, capture_output=True, text=True, env=env, timeout=120
    )
    assert result.returncode == 0, result.stderr
    return [PKCS11URI.parse(url) for url in re.findall(r"URL: (\S+)", result.stdout)]


@pytest.mark.operation(".uri = p11tool")
def test_uris_are_those_p11tool_lists(provider, session):
    if provider.init_reserved is not None or provider.module_name is not None:
        pytest.skip(
            "n/a: p11tool cannot start NSS softokn (it passes no start-up string, by path or "
            "through p11-kit)"
        )
    public, private = rsa_pair(provider, session, "matrix-uri")
    with destroyed_after(public, private) as made:
        made.append(
            import_certificate(
                session, self_signed(private, "uri"), id=b"matrix-uri", label="matrix-uri",
                store=True,
            )
        )  # fmt: skip
        token_uri = session.token.uri
        assert token_uri in p11tool(provider, "--list-tokens")
        listed = p11tool(provider, "--list-all", str(token_uri.replace(object="matrix-uri")))
        ours = {public.uri, made[2].uri}
        assert ours <= set(listed), (ours, listed)
        for uri in listed:
            assert uri.matches(session.get_object_by_uri(uri))


@pytest.mark.operation("wrap/unwrap")
def test_wrap_unwrap(provider, session):
    offered = mechanisms(session)
    secret = aes_key(provider, session, "matrix-wrapped", template={Attribute.EXTRACTABLE: True})
    with destroyed_after(secret) as made:
        for mechanism in (Mechanism.AES_KEY_WRAP_PAD, Mechanism.AES_KEY_WRAP):
            if mechanism in offered:
                wrapper = aes_key(provider, session, "matrix-wrap")
                made.append(wrapper)
                break
        else:
            if Mechanism.RSA_PKCS_OAEP not in offered:
                lacks(provider, "AES_KEY_WRAP, AES_KEY_WRAP_PAD and RSA_PKCS_OAEP")
            mechanism = Mechanism.RSA_PKCS_OAEP
            public, private = rsa_pair(provider, session, "matrix-wrap")
            made += [public, private]
            wrapper = public
        wrapped = wrapper.wrap_key(secret, mechanism=mechanism)
        unwrapper = made[-1] if mechanism == Mechanism.RSA_PKCS_OAEP else wrapper
        copy = unwrapper.unwrap_key(
            ObjectClass.SECRET_KEY, KeyType.AES, wrapped, label="matrix-unwrapped",
            mechanism=mechanism,
        )  # fmt: skip
        made.append(copy)
        iv = b"\x03" * 16
        ciphertext = secret.encrypt(DATA, mechanism=Mechanism.AES_CBC_PAD, mechanism_param=iv)
        assert copy.decrypt(ciphertext, mechanism=Mechanism.AES_CBC_PAD, mechanism_param=iv) == DATA


def keyward_command(provider, *args: str) -> subprocess.CompletedProcess:
    """The keyward command for the provider: by its p11-kit name when it has one (the
    command then shows p11-kit the tier's program name, as p11tool does), else by its path."""
    module = provider.module_name or provider.module
    code = textwrap.dedent(
        f"""
        import sys
        sys.orig_argv[0] = {PROGRAM!r}
        from keyward.cli import main
        sys.exit(main({[*args[:1], "--module", module, *args[1:]]!r}))
        """
    )
    env = dict(os.environ, KEYWARD_PIN=provider.user_pin or "")
    return subprocess.run(
        [sys.executable, "-P", "-c", code], capture_output=True, text=True, env=env, timeout=120
    )


@pytest.mark.operation("keyward command")
def test_keyward_command(provider):
    if provider.name == "nss-p11-kit":
        pytest.skip("n/a: the command loads the module itself (the NSS row finds it in p11-kit)")
    result = keyward_command(provider, "tokens", "--json")
    assert result.returncode == 0, result.stderr
    labels = [token["label"] for token in json.loads(result.stdout)]
    assert provider.token_label in labels


@pytest.mark.operation("8 threads")
def test_pool_of_eight_threads(provider, lib, session):
    public, private = rsa_pair(provider, session, "matrix-pool")
    with destroyed_after(public, private):
        verifier = public.to_cryptography()
        pin = {"user_pin": provider.user_pin} if provider.user_pin else {}
        with lib.get_token(token_label=provider.token_label).pool(8, **pin) as pool:

            def work(index: int) -> bytes:
                message = b"%d" % index
                with pool.session() as pooled:
                    key = pooled.get_key(ObjectClass.PRIVATE_KEY, label="matrix-pool")
                    assert len(pooled.generate_random(128)) == 16
                    signature = key.to_cryptography().sign(
                        message, padding.PKCS1v15(), hashes.SHA256()
                    )
                verifier.verify(signature, message, padding.PKCS1v15(), hashes.SHA256())
                return signature

            with ThreadPoolExecutor(8) as threads:
                assert len(set(threads.map(work, range(48)))) == 48


FORK = """
import ctypes, json, os, sys, keyward
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding
from keyward import KeyType, MechanismFlag, ObjectClass

PROGRAM_NAME = ctypes.c_char_p.in_dll(ctypes.CDLL(None), "program_invocation_short_name")
PROGRAM_NAME.value = {program!r}.encode()  # kept alive by PROGRAM_NAME
MODULE, RESERVED, LABEL, PIN = {module!r}, {reserved!r}, {label!r}, {pin!r}
OPTIONS = {options!r}

def load():
    arguments = dict(OPTIONS)
    if RESERVED is not None:
        arguments["init_reserved"] = RESERVED
    return keyward.lib(MODULE, **arguments)

def open_session(lib):
    token = lib.get_token(token_label=LABEL)
    return token.open(rw=True, user_pin=PIN) if PIN else token.open(rw=True)

def sign(key):
    return key.to_cryptography().sign(b"fork", padding.PKCS1v15(), hashes.SHA256())

lib = load()
session = open_session(lib)
public, private = session.generate_keypair(
    KeyType.RSA, 2048, label="matrix-fork", store=True,
    capabilities=MechanismFlag.SIGN | MechanismFlag.VERIFY | MechanismFlag.ENCRYPT
    | MechanismFlag.DECRYPT)
sign(private)
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read)
    import logging
    calls = []
    class Calls(logging.Handler):
        def emit(self, record):
            message = record.getMessage()
            if message.startswith(("C_Initialize", "C_Finalize")):
                calls.append(message.split(" in ")[0])
    logging.getLogger("keyward").addHandler(Calls())
    logging.getLogger("keyward").setLevel(logging.DEBUG)
    try:
        child = load()
        with open_session(child) as child_session:
            child_session.generate_random(64)
            sign(child_session.get_key(ObjectClass.PRIVATE_KEY, label="matrix-fork"))
        outcome = "ok"
    except Exception as error:
        outcome = type(error).__name__ + ": " + str(error)
    os.write(write, json.dumps({{"outcome": outcome, "calls": calls}}).encode())
    os._exit(0)
os.close(write)
os.waitpid(pid, 0)
child = json.loads(os.read(read, 65536).decode())
try:
    sign(private)
    parent_outcome = "ok"
except Exception as error:
    parent_outcome = type(error).__name__ + ": " + str(error)
private.destroy()
public.destroy()
session.close()
print(json.dumps({{"child": child["outcome"], "calls": child["calls"], "parent": parent_outcome}}))
"""


def fork_run(provider, **options) -> dict:
    result = run_python(
        FORK.format(
            program=PROGRAM,
            module=provider.module,
            reserved=provider.init_reserved,
            label=provider.token_label,
            pin=provider.user_pin,
            options=options,
        ),
        env=provider.env,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


@pytest.mark.operation("fork")
def test_fork_leaves_the_parent_unharmed(provider, fork_measurements):
    """The default never harms the parent; each choice is measured for the guide's page."""
    measured = {}
    for after_fork in ("refuse", "finalize", "reuse"):
        outcome = fork_run(provider, after_fork=after_fork)
        measured[after_fork] = outcome
        if after_fork == "refuse":
            assert outcome["parent"] == "ok", outcome
            refused = "kept the parent's initialisation across fork()" in outcome["child"]
            assert outcome["child"] == "ok" or refused, outcome
    fork_measurements[provider.name] = measured
