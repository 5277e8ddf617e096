"""`keyward generate`, `sign` and `verify` with ML-DSA, SLH-DSA and ML-KEM on the fake
provider's 3.2 table (no provider here implements them): the parameter set reaches the
template, and the single-part signatures take the whole input in one C_Sign / C_Verify."""

from __future__ import annotations

import pytest
from fake_provider.fake import pq_signature, ulong

from keyward import Attribute, KeyType
from keyward.cli import main
from keyward.uri import PKCS11URI

TOKEN = "pkcs11:token=fake-token"


@pytest.fixture
def run(fake, fake_lib, monkeypatch, capsysbinary):
    """The command in this process on the fake provider (whose world lives here):
    run(*args) -> (exit status, stdout, stderr)."""
    monkeypatch.setenv("KEYWARD_PIN", fake.USER_PIN)

    def command(*args: str) -> tuple[int, bytes, bytes]:
        status = main([args[0], "--module", fake.path, *args[1:]])
        out, err = capsysbinary.readouterr()
        return status, out, err

    return command


@pytest.mark.parametrize(
    "key_type, spec, parameter_set",
    [
        ("ml-dsa", "ml-dsa:87", 3),
        ("ml-dsa", "ml-dsa", 2),
        ("slh-dsa", "slh-dsa:shake-256f", 0xC),
        ("ml-kem", "ml-kem:512", 1),
    ],
)
def test_generate_with_a_parameter_set_and_sign_in_one_call(
    fake, run, tmp_path, key_type, spec, parameter_set
):
    status, out, err = run("generate", f"{TOKEN};object=pq;id=%01", "-t", spec)
    assert status == 0, err
    public, private = (PKCS11URI.parse(line) for line in out.decode().split())
    assert (public.type.name, private.type.name) == ("PUBLIC_KEY", "PRIVATE_KEY")
    (generated,) = fake.entries("C_GenerateKeyPair")
    assert (Attribute.PARAMETER_SET, ulong(parameter_set)) in generated.template("public")
    if key_type == "ml-kem":
        return

    data = tmp_path / "data"
    data.write_bytes(b"m" * 200_000)  # more than one chunk of the command's reads
    fake.clear_log()
    status, signature, err = run("sign", f"{TOKEN};object=pq", "-i", str(data))
    assert status == 0, err
    assert "C_SignUpdate" not in fake.calls() and fake.calls().count("C_Sign") >= 1
    key_byte = fake.attribute(fake.objects()[-1], Attribute.VALUE)[0]
    assert signature == pq_signature(data.read_bytes(), key_byte)

    (tmp_path / "sig").write_bytes(signature)
    fake.clear_log()
    status, out, err = run(
        "verify", f"{TOKEN};object=pq", "-i", str(data), "-s", str(tmp_path / "sig")
    )
    assert (status, out) == (0, b"Signature OK\n"), err
    assert "C_VerifyUpdate" not in fake.calls()


@pytest.mark.parametrize(
    "spec, message",
    [
        ("ml-dsa:99", "unknown ml-dsa parameter set '99': one of 44, 65, 87"),
        ("slh-dsa:sha2-999", "unknown slh-dsa parameter set 'sha2-999': one of sha2-128s,"),
        ("dilithium", "unknown key type 'dilithium': rsa:BITS"),
    ],
)
def test_unknown_key_types_and_sets_say_what_to_give(fake, run, spec, message):
    status, out, err = run("generate", f"{TOKEN};object=pq", "-t", spec)
    assert (status, out) == (1, b"")
    assert err.decode().startswith(f"keyward: error: {message}")
    assert "C_GenerateKeyPair" not in fake.calls()


def test_key_types_of_the_generated_pairs(fake, run):
    run("generate", f"{TOKEN};object=pq", "-t", "slh-dsa:sha2-128f")
    types = {fake.attribute(handle, Attribute.KEY_TYPE) for handle in fake.objects()}
    assert types == {ulong(KeyType.SLH_DSA)}
