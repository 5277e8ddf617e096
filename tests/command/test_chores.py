"""The token chores of the keyward command on SoftHSM (initialising a token and its PINs,
importing, deleting, certificates, random bytes, what listings show), each result checked
by p11tool, pkcs11-tool or openssl.

Initialising tokens changes which tokens a SoftHSM shows, so those tests run on a SoftHSM of
their own ($SOFTHSM2_CONF in a temporary directory), not on the suite's tokens.
"""

from __future__ import annotations

import re

import pytest
from command.run import TOKEN, keyward, listing, pkcs11_tool_as_user, run_tool, tool
from conftest import TOKEN_LABELS, USER_PIN

SO, OLD, NEW = "chores-so-pin", "chores-user-1", "chores-user-2"


@pytest.fixture
def own_softhsm(tmp_path, softhsm_tokens):
    """(module, environment) of a SoftHSM with no token but its spare."""
    tokens = tmp_path / "tokens"
    tokens.mkdir()
    conf = tmp_path / "softhsm2.conf"
    conf.write_text(f"directories.tokendir = {tokens}\nobjectstore.backend = file\n")
    return softhsm_tokens.module, {"SOFTHSM2_CONF": str(conf)}


def logs_in(module: str, env: dict, pin: str, *, so: bool = False) -> bool:
    """Whether pkcs11-tool logs in to the token "chores" with ``pin`` (the SO only in a
    read-write session: it sets the user PIN to NEW)."""
    task = (
        ["--login-type", "so", "--so-pin", pin, "--init-pin", "--new-pin", NEW]
        if so
        else ["--pin", pin, "--list-objects"]
    )
    result = run_tool(
        "pkcs11-tool", "--module", module, "--token-label", "chores", "--login", *task, env=env
    )
    return result.returncode == 0


def pkcs11_tool_access(module: str, label: str) -> list[str]:
    """The "Access:" words of the private key ``label`` in pkcs11-tool's object listing."""
    printed = pkcs11_tool_as_user(module, "--list-objects", "--type", "privkey")
    for block in re.split(r"\n(?=\S)", printed):
        if re.search(rf"^\s+label:\s+{re.escape(label)}$", block, re.M):
            return re.search(r"Access:\s+(.*)", block).group(1).split(", ")
    raise AssertionError(f"pkcs11-tool does not list {label}:\n{printed}")


def test_initialise_a_token_and_manage_its_pins(own_softhsm):
    module, env = own_softhsm
    (spare,) = listing(module, "tokens", env=env)
    assert not spare["initialized"]

    made = keyward(
        module, "init-token", spare["uri"], "--label", "chores", env=env | {"KEYWARD_SO_PIN": SO}
    )
    uri = made.stdout.decode().strip()
    assert uri.endswith(";token=chores")
    listed = tool("p11tool", "--provider", module, "--list-token-urls", env=env).split()
    assert uri in listed
    keyward(module, "init-pin", uri, env=env | {"KEYWARD_SO_PIN": SO, "KEYWARD_NEW_PIN": OLD})
    assert logs_in(module, env, OLD)

    keyward(module, "change-pin", uri, env=env | {"KEYWARD_PIN": OLD, "KEYWARD_NEW_PIN": NEW})
    assert logs_in(module, env, NEW) and not logs_in(module, env, OLD)
    keyward(
        module,
        "change-pin",
        uri,
        "--so",
        env=env | {"KEYWARD_SO_PIN": SO, "KEYWARD_NEW_PIN": "chores-so-2"},
    )
    assert logs_in(module, env, "chores-so-2", so=True)

    # Again on the initialised token: refused without --yes (there is no terminal to ask on),
    # done with it, and its objects are gone.
    keyward(
        module, "generate", f"{uri};object=doomed", "-t", "aes:128", env=env | {"KEYWARD_PIN": NEW}
    )
    again = keyward(
        module,
        "init-token",
        uri,
        "--label",
        "chores",
        env=env | {"KEYWARD_SO_PIN": "chores-so-2"},
        ok=False,
    )
    assert again.returncode == 1 and b"add --yes to initialise it again" in again.stderr
    keyward(
        module,
        "init-token",
        uri,
        "--label",
        "chores",
        "--yes",
        env=env | {"KEYWARD_SO_PIN": "chores-so-2"},
    )
    keyward(
        module, "init-pin", uri, env=env | {"KEYWARD_SO_PIN": "chores-so-2", "KEYWARD_NEW_PIN": OLD}
    )
    assert listing(module, "objects", uri, "--login", env=env | {"KEYWARD_PIN": OLD}) == []


@pytest.mark.parametrize(
    "args, env, message",
    [
        (
            ["init-token", "pkcs11:token=", "--label", "x" * 33],
            {"KEYWARD_SO_PIN": SO},
            "a token label holds at most 32 bytes",
        ),
        (["init-token", "pkcs11:token="], {}, "the following arguments are required: --label"),
        (
            ["init-token", "pkcs11:token=", "--label", "l"],
            {},
            "the SO PIN is needed and there is no terminal to ask on: set KEYWARD_SO_PIN",
        ),
        (
            ["init-pin", TOKEN],
            {"KEYWARD_SO_PIN": "wrong-so-pin", "KEYWARD_NEW_PIN": "x"},
            "CKR_PIN_INCORRECT",
        ),
        (
            ["change-pin", TOKEN],
            {},
            "the new user PIN is needed and there is no terminal to ask on: set KEYWARD_NEW_PIN",
        ),
    ],
)
def test_chore_errors(module, own_softhsm, args, env, message):
    # The token-changing cases run on the test's own SoftHSM.
    own_module, own_env = own_softhsm
    target_env = own_env if args[0] == "init-token" else {}
    result = keyward(module, *args, env=target_env | env, ok=False)
    stderr = result.stderr.decode()
    assert result.returncode in (1, 2) and message in stderr, stderr
    assert "wrong-so-pin" not in stderr


def test_import_list_delete_and_certificates(module, tmp_path):
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec, rsa

    ec_key = ec.generate_private_key(ec.SECP384R1())
    rsa_key = rsa.generate_private_key(65537, 2048)
    (tmp_path / "ec.pem").write_bytes(
        ec_key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.TraditionalOpenSSL,
            serialization.NoEncryption(),
        )
    )
    (tmp_path / "rsa.der").write_bytes(
        rsa_key.private_bytes(
            serialization.Encoding.DER,
            serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption(),
        )
    )
    (tmp_path / "pub.pem").write_bytes(
        rsa_key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
        )
    )
    imported = {}
    for label, name in (("cli-ec", "ec.pem"), ("cli-rsa", "rsa.der"), ("cli-pub", "pub.pem")):
        out = keyward(module, "import", f"{TOKEN};object={label}", "-i", str(tmp_path / name))
        imported[label] = out.stdout.decode().split()
    assert [len(uris) for uris in imported.values()] == [2, 2, 1]

    # What pkcs11-tool and p11tool see: the imported private keys sensitive, not extractable;
    # the listing says the same, with the curve.
    objects = listing(module, "objects", f"{TOKEN};object=cli-ec", "--login")
    private = next(o for o in objects if o["class"] == "PRIVATE_KEY")
    assert (private["curve"], private["key_length"]) == ("secp384r1", 384)
    assert (private["sensitive"], private["extractable"], private["always_authenticate"]) == (
        True,
        False,
        False,
    )
    access = pkcs11_tool_access(module, "cli-ec")
    assert "sensitive" in access and "extractable" not in access
    p11tool = tool(
        "p11tool", "--provider", module, "--login", "--list-all", f"{TOKEN};object=cli-ec"
    )
    assert "ECDSA-SECP384R1" in p11tool and set(imported["cli-ec"]) <= set(
        re.findall(r"URL: (\S+)", p11tool)
    )

    # The imported key signs what openssl verifies with the original public key.
    data = tmp_path / "data"
    data.write_bytes(b"imported")
    (tmp_path / "ec-pub.pem").write_bytes(
        ec_key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
        )
    )
    signature = keyward(
        module, "sign", f"{TOKEN};object=cli-ec", "-i", str(data), "--signature-format", "der"
    ).stdout
    (tmp_path / "sig").write_bytes(signature)
    verified = run_tool(
        "openssl",
        "dgst",
        "-sha256",
        "-verify",
        str(tmp_path / "ec-pub.pem"),
        "-signature",
        str(tmp_path / "sig"),
        str(data),
    )
    assert verified.stdout == b"Verified OK\n"

    # A self-signed certificate and a request by the token's RSA key, checked by openssl;
    # the certificate imported beside its key shares the key's ID.
    cert_pem = tmp_path / "ca.pem"
    keyward(
        module,
        "cert",
        f"{TOKEN};object=cli-rsa",
        "--subject",
        "CN=cli CA,O=keyward",
        "-o",
        str(cert_pem),
    )
    assert tool("openssl", "verify", "-CAfile", str(cert_pem), str(cert_pem)).strip().endswith("OK")
    certificate = x509.load_pem_x509_certificate(cert_pem.read_bytes())
    assert certificate.public_key().public_numbers() == rsa_key.public_key().public_numbers()
    request = keyward(
        module, "cert", f"{TOKEN};object=cli-ec", "--subject", "CN=cli", "--csr"
    ).stdout
    checked = run_tool("openssl", "req", "-noout", "-verify", input=request)
    assert checked.returncode == 0 and b"verify OK" in checked.stdout + checked.stderr
    (cert_uri,) = (
        keyward(module, "import", f"{TOKEN};object=cli-rsa", "-i", str(cert_pem))
        .stdout.decode()
        .split()
    )
    assert (
        cert_uri.split(";id=")[1].split(";")[0]
        == imported["cli-rsa"][0].split(";id=")[1].split(";")[0]
    )
    assert cert_uri in tool("p11tool", "--provider", module, "--list-all-certs", TOKEN)

    # Deleting: one object at once; two only with --yes (no terminal to ask on here).
    keyward(module, "delete", cert_uri)
    both = keyward(module, "delete", f"{TOKEN};object=cli-rsa", ok=False)
    assert both.returncode == 1 and b"2 objects match" in both.stderr
    deleted = keyward(module, "delete", f"{TOKEN};object=cli-rsa", "--yes").stdout.decode()
    assert sorted(deleted.split()[1::2]) == sorted(imported["cli-rsa"])
    remaining = tool("p11tool", "--provider", module, "--login", "--list-all", TOKEN)
    assert "cli-rsa" not in remaining and "cli-ec" in remaining
    missing = keyward(module, "delete", f"{TOKEN};object=cli-rsa", ok=False)
    assert b"no object matches" in missing.stderr


def test_random_bytes(module):
    raw = keyward(module, "random", TOKEN, "48").stdout
    hexed = keyward(module, "random", TOKEN, "16", "--hex").stdout
    assert len(raw) == 48 and raw != bytes(48)
    assert re.fullmatch(rb"[0-9a-f]{32}\n", hexed)
    assert b"at least 1" in keyward(module, "random", TOKEN, "0", ok=False).stderr


def test_listing_shows_the_protection_pkcs11_tool_shows(module):
    """Sensitive, extractable and always-authenticate of two private keys, as pkcs11-tool's
    "Access:" line tells them."""
    from cryptography.hazmat.primitives.asymmetric import ec

    import keyward as kw
    from keyward import Attribute
    from keyward.crypto import import_key

    templates = {
        "cli-guarded": {},
        "cli-open": {
            Attribute.SENSITIVE: False,
            Attribute.EXTRACTABLE: True,
            Attribute.ALWAYS_AUTHENTICATE: True,
        },
    }
    lib = kw.lib(module)
    try:
        with lib.get_token(token_label=TOKEN_LABELS[1]).open(rw=True, user_pin=USER_PIN) as s:
            for label, template in templates.items():
                key = ec.generate_private_key(ec.SECP256R1())
                import_key(s, key, label=label, store=True, template=template)
    finally:
        lib.finalize()
        lib.unload()
    for label in templates:
        (row,) = listing(module, "objects", f"{TOKEN};object={label}", "--login")
        access = pkcs11_tool_access(module, label)
        theirs = {
            "sensitive": "sensitive" in access,
            "extractable": "extractable" in access,
            "always_authenticate": "always authenticate" in access,
        }
        assert {name: row[name] for name in theirs} == theirs, (label, access)
    assert row == row | {"sensitive": False, "extractable": True, "always_authenticate": True}
