"""The runnable examples work against a real provider."""

import hashlib
import subprocess
import sys

from conftest import ROOT, TOKEN_LABELS, USER_PIN, child_environment


def run_quickstart(softhsm_tokens):
    env = child_environment(
        {
            "KEYWARD_MODULE": softhsm_tokens.module,
            "KEYWARD_TOKEN_LABEL": TOKEN_LABELS[0],
            "KEYWARD_USER_PIN": USER_PIN,
        }
    )
    result = subprocess.run(
        [sys.executable, "-P", str(ROOT / "examples" / "quickstart.py")],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_quickstart(softhsm_tokens, softhsm_lib):
    first = run_quickstart(softhsm_tokens)
    assert f"Opened a session on {TOKEN_LABELS[0]} as USER." in first
    assert first.count("<Slot (slotID=") == 3
    random_line = next(
        line for line in first.splitlines() if line.startswith("16 random bytes from the token: ")
    )
    assert len(bytes.fromhex(random_line.rsplit(": ", 1)[1])) == 16
    # The first run generates the key on the token, the second finds it there.
    assert "Generated <SecretKey AES label='keyward-demo-key'" in first
    second = run_quickstart(softhsm_tokens)
    assert "Found <SecretKey AES label='keyward-demo-key'" in second
    for output in (first, second):
        for shown in (
            "Decrypted: b'Attack at dawn. Bring snacks.'",
            "Signature valid: True",
            "Signature valid for another message: False",
            f"SHA-256: {hashlib.sha256(b'Attack at dawn. Bring snacks.').hexdigest()}",
            "<SecretKey AES label='demo-aes'",
            "<PublicKey RSA label='demo-rsa'",
            "<PrivateKey RSA label='demo-rsa'",
            "RSA signature of 256 bytes valid: True",
            "which decrypts what the original encrypted: b'attack at dawn'",
            "ECDH: Bob decrypts what Alice encrypted with her derived key: b'shared secret'",
        ):
            assert shown in output
    # Leave the shared token as it was.
    session = softhsm_lib.get_token(token_label=TOKEN_LABELS[0]).open(rw=True, user_pin=USER_PIN)
    try:
        session.get_key(label="keyward-demo-key").destroy()
    finally:
        session.close()
