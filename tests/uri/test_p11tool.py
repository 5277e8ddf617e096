"""keyward's URIs against what GnuTLS's p11tool prints for the same SoftHSM token."""

from __future__ import annotations

import os
import re
import shutil
import subprocess

import pytest
from conftest import TOKEN_LABELS, USER_PIN

from keyward import Attribute, KeyType, MechanismFlag, TokenFlag
from keyward.uri import PKCS11URI

P256 = bytes.fromhex("06082a8648ce3d030107")


def p11tool(module: str, *args: str) -> list[PKCS11URI]:
    """The URIs p11tool prints (its "URL:" lines) for ``args``."""
    tool = shutil.which("p11tool")
    if tool is None:
        pytest.skip("p11tool not found: install gnutls-bin (`make deps`)")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["GNUTLS_PIN"] = USER_PIN
    result = subprocess.run(
        [tool, "--provider", module, *args], capture_output=True, text=True, env=env, timeout=60
    )
    assert result.returncode == 0, result.stderr
    return [PKCS11URI.parse(url) for url in re.findall(r"URL: (\S+)", result.stdout)]


def test_token_uris_are_those_p11tool_lists(softhsm_lib):
    # p11tool leaves out the free slot's uninitialised token.
    ours = {token.uri for token in softhsm_lib.get_tokens(token_flags=TokenFlag.TOKEN_INITIALIZED)}
    theirs = set(p11tool(softhsm_lib.so, "--list-tokens"))
    assert {uri.token for uri in ours} == set(TOKEN_LABELS) and ours == theirs


def test_library_attributes_are_those_p11tool_shows_in_detail(softhsm_lib, token):
    detailed = p11tool(softhsm_lib.so, "--list-tokens", "--detailed-url")
    ours = softhsm_lib.uri.replace(library_version=None).path | token.uri.path
    assert ours in [uri.path for uri in detailed]


def test_object_uris_are_those_p11tool_lists(softhsm_tokens, session):
    made = list(
        session.generate_keypair(
            KeyType.EC,
            id=b"\x01\xa2\xff",
            label="my key/\u00e9;x",
            store=True,
            public_template={Attribute.EC_PARAMS: P256},
        )
    )
    made.append(
        session.generate_key(
            KeyType.AES,
            128,
            label="aes (A&B)",
            id=b"k",
            store=True,
            capabilities=MechanismFlag.ENCRYPT | MechanismFlag.DECRYPT,
        )
    )
    try:
        ours = {obj.uri for obj in made}
        theirs = set(
            p11tool(softhsm_tokens.module, "--login", "--list-all", str(session.token.uri))
        )
        assert ours == theirs
        for uri in theirs:
            assert session.get_object_by_uri(uri) in made
    finally:
        for obj in made:
            obj.destroy()


def p11tool_text(module: str, *args: str) -> set[str]:
    """The URI text p11tool prints (its "URL:" lines), as it is."""
    tool = shutil.which("p11tool")
    if tool is None:
        pytest.skip("p11tool not found: install gnutls-bin (`make deps`)")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["GNUTLS_PIN"] = USER_PIN
    result = subprocess.run(
        [tool, "--provider", module, *args], capture_output=True, text=True, env=env, timeout=60
    )
    assert result.returncode == 0, result.stderr
    return set(re.findall(r"URL: (\S+)", result.stdout))


def test_uri_text_is_the_text_p11tool_prints(softhsm_tokens, session):
    """Byte for byte, so that a URI printed by one is found by grep in the other's output:
    p11tool percent-encodes every character of a path value but letters, digits and "-._"."""
    labels = ["colon:", "comma,", "equals=", "at@", "tilde~", "all :,=@~ -._%;/?"]
    made = [
        session.generate_key(
            KeyType.AES,
            128,
            label=label,
            id=label.encode()[:4],
            store=True,
            capabilities=MechanismFlag.ENCRYPT,
        )
        for label in labels
    ]
    try:
        ours = {str(obj.uri) for obj in made}
        theirs = p11tool_text(
            softhsm_tokens.module, "--login", "--list-all", str(session.token.uri)
        )
        assert ours == theirs
        assert "all%20%3A%2C%3D%40%7E%20-._%25%3B%2F%3F" in " ".join(ours)
        # Both spellings name the same object.
        for obj, label in zip(made, labels):
            literal = f"pkcs11:object={label.replace('%', '%25').replace(';', '%3B')}"
            literal = literal.replace("/", "%2F").replace("?", "%3F").replace(" ", "%20")
            assert PKCS11URI.parse(literal) == PKCS11URI(object=label)
            assert session.get_object_by_uri(PKCS11URI.parse(literal)) == obj
    finally:
        for obj in made:
            obj.destroy()


def test_uninitialised_tokens_are_left_out_unless_named(softhsm_lib):
    """As p11tool leaves them out; the spare token's URI (with its empty label, token=) finds
    it again, and so does include_uninitialised."""
    from keyward.uri import find_token, find_tokens

    listed = {token.uri for token in find_tokens(softhsm_lib, "pkcs11:")}
    assert listed == set(p11tool(softhsm_lib.so, "--list-tokens"))
    everything = list(find_tokens(softhsm_lib, "pkcs11:", include_uninitialised=True))
    (spare,) = [token for token in everything if TokenFlag.TOKEN_INITIALIZED not in token.flags]
    assert str(spare.uri).endswith(";token=") and spare.uri.token == ""
    assert find_token(softhsm_lib, spare.uri) == spare
    assert find_token(softhsm_lib, str(spare.uri)) == spare
    # A URI naming no token by label, serial or slot: the spare stays out.
    model = PKCS11URI(model=spare.model, manufacturer=spare.manufacturer_id)
    assert spare not in list(find_tokens(softhsm_lib, model))
    assert spare in list(find_tokens(softhsm_lib, model, include_uninitialised=True))
    assert find_token(softhsm_lib, PKCS11URI(slot_id=spare.slot.slot_id)) == spare
