"""Signatures of `keyward sign` checked by openssl, openssl's signatures checked by `keyward
verify`, and the command's output rules (hex or binary, `Signature OK`, `--version`)."""

from __future__ import annotations

import hashlib

import pytest
from command.run import TOKEN, keyward, run_tool
from conftest import TOKEN_LABELS, USER_PIN

import keyward as kw

PSS = ["-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32"]
PSS_PKEYUTL = ["-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:32"]

# name, key, keyward's options, openssl dgst options (None: no dgst for this key type),
# openssl pkeyutl options, and whether pkeyutl takes the SHA-256 digest or the message.
CASES = [
    (
        "rsa-pss",
        ("rsa", 2048),
        [],
        ["-sha256", *PSS],
        ["-pkeyopt", "digest:sha256", *PSS_PKEYUTL],
        True,
    ),
    (
        "rsa-pkcs1",
        ("rsa", 2048),
        ["--mechanism", "SHA256_RSA_PKCS"],
        ["-sha256"],
        ["-pkeyopt", "digest:sha256"],
        True,
    ),
    ("ec-p256", ("ec", "secp256r1"), ["--signature-format", "der"], ["-sha256"], [], True),
    ("ec-p521", ("ec", "secp521r1"), ["--signature-format", "der"], ["-sha256"], [], True),
    ("ed25519", ("ed25519", None), [], None, ["-rawin"], False),
]


def private_key(kind: str, size: object):
    from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa

    if kind == "rsa":
        return rsa.generate_private_key(65537, size)
    if kind == "ec":
        return ec.generate_private_key(ec.SECP256R1() if size == "secp256r1" else ec.SECP521R1())
    return ed25519.Ed25519PrivateKey.generate()


def store_on_token(module: str, key, label: str) -> None:
    """The key pair stored on the second token (the module fixture destroys it afterwards)."""
    from keyward.crypto import import_key_pair

    lib = kw.lib(module)
    try:
        token = lib.get_token(token_label=TOKEN_LABELS[1])
        with token.open(rw=True, user_pin=USER_PIN) as session:
            import_key_pair(session, key, label=label, id=label.encode(), store=True)
    finally:
        lib.finalize()
        lib.unload()


def openssl(*args: str) -> bytes:
    result = run_tool("openssl", *args)
    assert result.returncode == 0, (args, result.stdout, result.stderr)
    return result.stdout


@pytest.mark.parametrize(
    "name, key_spec, ours, dgst, pkeyutl, digest_input", CASES, ids=[c[0] for c in CASES]
)
def test_signatures_go_both_ways_between_keyward_and_openssl(
    module, tmp_path, name, key_spec, ours, dgst, pkeyutl, digest_input
):
    from cryptography.hazmat.primitives import serialization

    key = private_key(*key_spec)
    label = f"cli-ossl-{name}"
    store_on_token(module, key, label)
    uri = f"{TOKEN};object={label}"
    private_pem, public_pem = tmp_path / "key.pem", tmp_path / "pub.pem"
    private_pem.write_bytes(
        key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption(),
        )
    )
    public_pem.write_bytes(keyward(module, "export", f"{uri};type=public").stdout)
    data = tmp_path / "data"
    data.write_bytes(b"signed by a token, checked by openssl\n" * 5000)
    digest = tmp_path / "digest"
    digest.write_bytes(hashlib.sha256(data.read_bytes()).digest())
    pkeyutl_input = str(digest if digest_input else data)

    # keyward signs, openssl verifies as it comes.
    ours_sig = tmp_path / "ours.sig"
    keyward(module, "sign", uri, "-i", str(data), "-o", str(ours_sig), *ours)
    if dgst is not None:
        verified = openssl(
            "dgst", *dgst, "-verify", str(public_pem), "-signature", str(ours_sig), str(data)
        )
        assert verified == b"Verified OK\n"
    verified = openssl(
        "pkeyutl",
        "-verify",
        "-pubin",
        "-inkey",
        str(public_pem),
        "-in",
        pkeyutl_input,
        "-sigfile",
        str(ours_sig),
        *pkeyutl,
    )
    assert b"Signature Verified Successfully" in verified

    # openssl signs, keyward verifies as it comes.
    theirs_sig = tmp_path / "theirs.sig"
    if dgst is not None:
        openssl("dgst", *dgst, "-sign", str(private_pem), "-out", str(theirs_sig), str(data))
    else:
        openssl(
            "pkeyutl",
            "-sign",
            "-inkey",
            str(private_pem),
            "-rawin",
            "-in",
            str(data),
            "-out",
            str(theirs_sig),
        )
    checked = keyward(module, "verify", uri, "-i", str(data), "-s", str(theirs_sig), *ours)
    assert checked.stdout == b"Signature OK\n"
    tampered = keyward(
        module, "verify", uri, "-s", str(theirs_sig), *ours, input=b"other data", ok=False
    )
    assert (tampered.returncode, tampered.stdout, tampered.stderr) == (
        1,
        b"Signature invalid\n",
        b"",
    )


def test_output_rules_quiet_verification_and_version(module, tmp_path):
    key = f"{TOKEN};object=cli-rules"
    keyward(module, "generate", key, "-t", "ec:p256")
    data = tmp_path / "data"
    data.write_bytes(b"x" * 1000)

    raw = keyward(module, "digest", TOKEN, "-i", str(data)).stdout
    hexed = keyward(module, "digest", TOKEN, "-i", str(data), "--hex").stdout
    assert raw == hashlib.sha256(data.read_bytes()).digest()
    assert hexed == raw.hex().encode() + b"\n"

    signature = keyward(module, "sign", key, "-i", str(data), "--hex").stdout
    assert len(signature) == 129 and signature.endswith(b"\n")
    raw_sig, der_sig = tmp_path / "raw", tmp_path / "der"
    raw_sig.write_bytes(bytes.fromhex(signature.decode()))
    der_sig.write_bytes(
        keyward(module, "sign", key, "-i", str(data), "--signature-format", "der").stdout
    )
    assert der_sig.read_bytes()[0] == 0x30
    for path, form in ((raw_sig, "raw"), (der_sig, "der")):
        for given, status in ((data.read_bytes(), 0), (b"other", 1)):
            quiet = keyward(
                module,
                "verify",
                key,
                "-s",
                str(path),
                "--signature-format",
                form,
                "-q",
                input=given,
                ok=False,
            )
            assert (quiet.returncode, quiet.stdout, quiet.stderr) == (status, b"", b"")
    # A signature in the other form is invalid, not an error.
    mixed = keyward(
        module,
        "verify",
        key,
        "-s",
        str(raw_sig),
        "--signature-format",
        "der",
        "-i",
        str(data),
        ok=False,
    )
    assert (mixed.returncode, mixed.stdout) == (1, b"Signature invalid\n")

    assert keyward(module, "--version").stdout == f"keyward {kw.__version__}\n".encode()
    both = keyward(module, "digest", TOKEN, "--hex", "--binary", ok=False)
    assert both.returncode == 2 and b"not allowed with" in both.stderr
