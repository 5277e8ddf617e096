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
    random_hex = result.stdout.rsplit(": ", 1)[1].strip()
    assert len(bytes.fromhex(random_hex)) == 16
