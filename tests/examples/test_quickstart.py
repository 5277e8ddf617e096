"""The runnable examples work against a real provider."""

import subprocess
import sys

from conftest import ROOT, TOKEN_LABELS, USER_PIN, child_environment


def test_quickstart(softhsm_tokens):
    env = child_environment({"KEYWARD_MODULE": softhsm_tokens.module,
                             "KEYWARD_TOKEN_LABEL": TOKEN_LABELS[0],
                             "KEYWARD_USER_PIN": USER_PIN})
    result = subprocess.run([sys.executable, "-P", str(ROOT / "examples" / "quickstart.py")],
                            capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    assert f"Opened a session on {TOKEN_LABELS[0]} as USER." in result.stdout
    assert result.stdout.count("<Slot (slotID=") == 3
    random_line = next(line for line in result.stdout.splitlines()
                       if line.startswith("16 random bytes from the token: "))
    assert len(bytes.fromhex(random_line.rsplit(": ", 1)[1])) == 16
    for shown in ("<SecretKey AES label='demo-aes'", "<PublicKey RSA label='demo-rsa'",
                  "<PrivateKey RSA label='demo-rsa'",
                  "which decrypts what the original encrypted: b'attack at dawn'",
                  "ECDH: Bob decrypts what Alice encrypted with her derived key: "
                  "b'shared secret'"):
        assert shown in result.stdout
