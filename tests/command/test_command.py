"""The keyward command against SoftHSM, its listings compared with p11tool and pkcs11-tool."""

from __future__ import annotations

import hashlib
import json
import os
import pty
import re
import select
import shutil
import subprocess
import sys

import pytest
from command.run import TOKEN, environment, keyward, listing, pkcs11_tool_as_user, tool
from conftest import TOKEN_LABELS, USER_PIN

from keyward.uri import PKCS11URI


def test_the_console_script_lists_the_providers_p11_kit_registers(module):
    from keyward.modules import registered_modules

    script = os.path.join(os.path.dirname(sys.executable), "keyward")
    if not os.path.isfile(script):
        pytest.skip(f"the keyward script is not installed beside {sys.executable}")
    result = subprocess.run(
        [script, "providers", "--json"],
        capture_output=True,
        text=True,
        env=environment(module),
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert [(p["name"], p["path"]) for p in json.loads(result.stdout)] == [
        (m.name, m.path) for m in registered_modules()
    ]


def test_token_slot_and_mechanism_listings_match_the_other_tools(module):
    tokens = listing(module, "tokens")
    theirs = {
        PKCS11URI.parse(u)
        for u in re.findall(r"URL: (\S+)", tool("p11tool", "--provider", module, "--list-tokens"))
    }
    initialised = {PKCS11URI.parse(t["uri"]) for t in tokens if "TOKEN_INITIALIZED" in t["flags"]}
    assert initialised == theirs
    assert {t["label"] for t in tokens} >= set(TOKEN_LABELS)

    info = json.loads(keyward(module, "info", "--json").stdout)
    detailed = {
        PKCS11URI.parse(u).path.get("library-description")
        for u in re.findall(
            r"URL: (\S+)", tool("p11tool", "--provider", module, "--list-tokens", "--detailed-url")
        )
    }
    assert (info["path"], {PKCS11URI.parse(info["uri"]).library_description}) == (module, detailed)

    slots = listing(module, "slots")
    listed = re.findall(
        r"^Slot \d+ \((0x[0-9a-f]+)\)", tool("pkcs11-tool", "--module", module, "-L"), re.MULTILINE
    )
    assert [s["slot_id"] for s in slots] == [int(x, 16) for x in listed]

    mechanisms = listing(module, "mechanisms", TOKEN)
    printed = tool("p11tool", "--provider", module, "--list-mechanisms", TOKEN)
    theirs_codes = {int(code, 16) for code in re.findall(r"^\[(0x[0-9a-f]+)\]", printed, re.M)}
    assert {m["code"] for m in mechanisms} == theirs_codes
    ranges = dict(
        re.findall(r"^\[0x[0-9a-f]+\] (CKM_\w+) keysize range \((\d+, \d+)\)", printed, re.M)
    )
    ours = {m["mechanism"]: m for m in mechanisms}
    assert ranges and all(
        f"{ours[name[4:]]['min_key_length']}, {ours[name[4:]]['max_key_length']}" == sizes
        for name, sizes in ranges.items()
        if name[4:] in ours
    )
    assert "SIGN" in ours["ECDSA"]["flags"]


def test_generate_list_sign_verify_encrypt_export(module, tmp_path):
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, padding, utils

    made = {}
    for label, key_type in (("cli-ec", "ec:p256"), ("cli-rsa", "rsa:2048"), ("cli-aes", "aes:128")):
        out = (
            keyward(
                module, "generate", f"{TOKEN};object={label};id=%C1%{len(made):02X}", "-t", key_type
            )
            .stdout.decode()
            .split()
        )
        made[label] = [PKCS11URI.parse(u) for u in out]
    assert [u.type.name for u in made["cli-ec"]] == ["PUBLIC_KEY", "PRIVATE_KEY"]

    objects = listing(module, "objects", TOKEN, "--login")
    assert {PKCS11URI.parse(o["uri"]) for o in objects} == {u for us in made.values() for u in us}
    theirs = re.findall(
        r"URL: (\S+)", tool("p11tool", "--provider", module, "--login", "--list-all", TOKEN)
    )
    assert {PKCS11URI.parse(u) for u in theirs} == {PKCS11URI.parse(o["uri"]) for o in objects}
    rows = {(o["label"], o["class"]): o for o in objects}
    assert rows["cli-rsa", "PRIVATE_KEY"]["key_length"] == 2048
    assert rows["cli-aes", "SECRET_KEY"]["capabilities"] == ["encrypt", "decrypt", "wrap", "unwrap"]
    assert rows["cli-ec", "PUBLIC_KEY"] | {"uri": None} == {
        "uri": None,
        "class": "PUBLIC_KEY",
        "label": "cli-ec",
        "id": "c100",
        "key_type": "EC",
        "key_length": 256,
        "curve": "secp256r1",
        "capabilities": ["verify", "derive"],
    }

    data = tmp_path / "data"
    data.write_bytes(os.urandom(200_000))
    for label in ("cli-ec", "cli-rsa"):
        sig = tmp_path / f"{label}.sig"
        keyward(module, "sign", f"{TOKEN};object={label}", "-i", str(data), "-o", str(sig))
        keyward(module, "verify", f"{TOKEN};object={label}", "-i", str(data), "-s", str(sig))
        bad = keyward(
            module,
            "verify",
            f"{TOKEN};object={label}",
            "-s",
            str(sig),
            input=b"other data",
            ok=False,
        )
        assert (bad.returncode, bad.stdout, bad.stderr) == (1, b"Signature invalid\n", b"")
        # Checked independently against the exported public key.
        pem = keyward(module, "export", f"{TOKEN};object={label};type=public").stdout
        public = serialization.load_pem_public_key(pem)
        signature = sig.read_bytes()
        if label == "cli-ec":
            half = len(signature) // 2
            der = utils.encode_dss_signature(
                int.from_bytes(signature[:half], "big"), int.from_bytes(signature[half:], "big")
            )
            public.verify(der, data.read_bytes(), ec.ECDSA(hashes.SHA256()))
        else:
            public.verify(
                signature,
                data.read_bytes(),
                padding.PSS(padding.MGF1(hashes.SHA256()), 32),
                hashes.SHA256(),
            )

    ciphertext = keyward(module, "encrypt", f"{TOKEN};object=cli-aes", "-i", str(data)).stdout
    assert (
        keyward(module, "decrypt", f"{TOKEN};object=cli-aes", input=ciphertext).stdout
        == data.read_bytes()
    )
    digest = keyward(module, "digest", TOKEN, "--mechanism", "sha256", "-i", str(data)).stdout
    assert digest == hashlib.sha256(data.read_bytes()).digest()


def test_ed25519_and_a_certificate_written_by_pkcs11_tool(module, tmp_path):
    import datetime

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec

    key = f"{TOKEN};object=cli-ed"
    keyward(module, "generate", key, "-t", "ed25519")
    data = tmp_path / "data"
    data.write_bytes(b"x" * 100_000)
    signature = keyward(module, "sign", key, "-i", str(data)).stdout
    (tmp_path / "sig").write_bytes(signature)
    keyward(module, "verify", key, "-i", str(data), "-s", str(tmp_path / "sig"))
    public = serialization.load_pem_public_key(
        keyward(module, "export", f"{key};type=public").stdout
    )
    public.verify(signature, data.read_bytes())

    private = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, "cli")])
    now = datetime.datetime.now(datetime.UTC)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(private.public_key())
        .serial_number(1)
        .not_valid_before(now)
        .not_valid_after(now + datetime.timedelta(days=1))
        .sign(private, hashes.SHA256())
    )
    der = tmp_path / "cert.der"
    der.write_bytes(cert.public_bytes(serialization.Encoding.DER))
    pkcs11_tool_as_user(
        module,
        "--write-object",
        str(der),
        "--type",
        "cert",
        "--label",
        "cli-cert",
        "--id",
        "c0de",
    )
    exported = keyward(module, "export", f"{TOKEN};object=cli-cert").stdout
    assert exported == cert.public_bytes(serialization.Encoding.PEM)
    (row,) = listing(module, "objects", f"{TOKEN};type=cert")
    assert (row["class"], row["label"], row["id"]) == ("CERTIFICATE", "cli-cert", "c0de")


@pytest.mark.parametrize(
    "args, env, message",
    [
        (["sign", f"{TOKEN};object=none"], {}, "no key that may sign matches pkcs11:token="),
        (["tokens", "pkcs11:type=bogus"], {}, "unknown type value 'bogus'"),
        (
            ["objects", TOKEN, "--login"],
            {"KEYWARD_PIN": "wrong-pin"},
            r"\(CKR_PIN_INCORRECT, 0xa0\) in C_Login",
        ),
        # Not found without a login, so looked for again after one, which fails.
        (
            ["verify", f"{TOKEN};object=none", "--signature", "/dev/null", "--input", "/dev/null"],
            {"KEYWARD_PIN": "wrong-pin"},
            r"\(CKR_PIN_INCORRECT, 0xa0\) in C_Login",
        ),
        (["tokens", "--module", "no-such-module"], {}, "No PKCS #11 module named 'no-such-module'"),
        (["tokens", "pkcs11:?module-path=/nonexistent/lib.so"], {}, "/nonexistent/lib.so"),
        (
            ["mechanisms", "pkcs11:model=SoftHSM%20v2"],
            {},
            r"More than one token matches pkcs11:model=SoftHSM%20v2 in \S+: add token= or serial=",
        ),
    ],
)
def test_errors_are_one_line_and_exit_non_zero(module, args, env, message):
    result = keyward(module, *args, env=env, ok=False)
    stderr = result.stderr.decode()
    assert result.returncode == 1 and result.stdout == b""
    assert stderr.startswith("keyward: error: ") and stderr.count("\n") == 1
    assert re.search(message, stderr), stderr
    assert "wrong-pin" not in stderr


def read_all(fd: int, until: bytes | None = None, timeout: float = 30) -> bytes:
    data = b""
    while True:
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            return data
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the other side closed
            return data
        if not chunk:
            return data
        data += chunk
        if until is not None and until in data:
            return data


def test_pin_prompt_does_not_echo_and_progress_shows_only_on_a_terminal(module, tmp_path):
    data = tmp_path / "big"
    data.write_bytes(os.urandom(5 * 1024 * 1024))
    key = f"{TOKEN};object=cli-tty"
    keyward(module, "generate", key, "-t", "ec:p256")
    env = environment(module)
    del env["KEYWARD_PIN"]
    # On a terminal: the PIN is asked for on it, not echoed, and a progress bar is drawn.
    # (`setsid -c` makes the pseudo-terminal the child's controlling terminal.)
    if shutil.which("setsid") is None:
        pytest.skip("setsid (util-linux) not found")
    primary, secondary = pty.openpty()
    child = subprocess.Popen(
        [
            "setsid",
            "-c",
            sys.executable,
            "-P",
            "-m",
            "keyward",
            "sign",
            key,
            "-i",
            str(data),
            "-o",
            os.devnull,
        ],
        stdin=secondary,
        stdout=secondary,
        stderr=secondary,
        env=env,
    )
    os.close(secondary)
    try:
        seen = read_all(primary, until=b"PIN: ")
        assert seen.endswith(b"PIN: ")
        os.write(primary, USER_PIN.encode() + b"\n")
        seen += read_all(primary)
    finally:
        os.close(primary)
    assert child.wait(timeout=60) == 0, seen
    assert USER_PIN.encode() not in seen
    assert b"100%" in seen and b"5.0/5.0 MiB" in seen
    # Piped: no progress; and without a terminal or a PIN source, a clear error.
    piped = keyward(module, "sign", key, "-i", str(data), "-o", os.devnull)
    assert piped.stderr == b""
    no_pin = subprocess.run(
        [sys.executable, "-P", "-m", "keyward", "sign", key, "-i", str(data)],
        capture_output=True,
        env=env,
        timeout=60,
        start_new_session=True,
    )
    assert no_pin.returncode == 1 and b"set KEYWARD_PIN" in no_pin.stderr


def test_uninitialised_tokens_are_listed_marked_and_otherwise_left_out(module):
    tokens = listing(module, "tokens")
    (spare,) = [t for t in tokens if not t["initialized"]]
    assert "TOKEN_INITIALIZED" not in spare["flags"] and spare["uri"].endswith(";token=")
    text = keyward(module, "tokens").stdout.decode()
    assert "not initialized: keyward init-token URI" in text
    # The spare's URI finds it again (find_tokens' tests show what is left out).
    ours = listing(module, "mechanisms", spare["uri"])
    assert ours and ours == listing(module, "mechanisms", f"pkcs11:slot-id={spare['slot_id']}")


def on_terminal(
    module: str, args: list[str], exchanges: list[tuple[bytes, bytes]]
) -> tuple[int, bytes]:
    """The command on a pseudo-terminal of its own, each answer typed once its prompt shows:
    (exit status, everything the terminal showed)."""
    if shutil.which("setsid") is None:
        pytest.skip("setsid (util-linux) not found")
    primary, secondary = pty.openpty()
    child = subprocess.Popen(
        ["setsid", "-c", sys.executable, "-P", "-m", "keyward", *args],
        stdin=secondary,
        stdout=secondary,
        stderr=secondary,
        env=environment(module),
    )
    os.close(secondary)
    seen = b""
    try:
        for prompt, answer in exchanges:
            seen += read_all(primary, until=prompt)
            os.write(primary, answer)
        seen += read_all(primary)
    finally:
        os.close(primary)
    return child.wait(timeout=60), seen


def test_delete_asks_on_the_terminal_before_more_than_one_object(module):
    key = f"{TOKEN};object=cli-asked"
    keyward(module, "generate", key, "-t", "ec:p256")
    status, seen = on_terminal(module, ["delete", key], [(b"[y/N] ", b"n\n")])
    assert status == 1 and b"Delete these 2 objects? [y/N]" in seen
    assert b"nothing was done" in seen and len(listing(module, "objects", key, "--login")) == 2
    status, seen = on_terminal(module, ["delete", key], [(b"[y/N] ", b"y\n")])
    assert status == 0 and seen.count(b"deleted pkcs11:") == 2
    assert listing(module, "objects", key, "--login") == []


def test_a_new_pin_is_typed_twice_and_not_echoed(module):
    status, seen = on_terminal(
        module,
        ["change-pin", TOKEN],
        [(b"New user PIN: ", b"first-new-pin\n"), (b"Repeat it: ", b"other-new-pin\n")],
    )
    assert status == 1 and b"the two entries of the new user PIN differ" in seen
    assert b"first-new-pin" not in seen and b"other-new-pin" not in seen
    assert keyward(module, "objects", TOKEN, "--login").returncode == 0  # the PIN is unchanged
