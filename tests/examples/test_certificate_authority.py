"""The certificate authority example issues certificates that openssl accepts."""

import shutil
import subprocess
import sys

import pytest
from conftest import ROOT, TOKEN_LABELS, USER_PIN, child_environment

from keyward import Attribute


def run_example(softhsm_tokens, output):
    env = child_environment(
        {
            "KEYWARD_MODULE": softhsm_tokens.module,
            "KEYWARD_TOKEN_LABEL": TOKEN_LABELS[0],
            "KEYWARD_USER_PIN": USER_PIN,
            "KEYWARD_CA_DIR": str(output),
        }
    )
    result = subprocess.run(
        [sys.executable, "-P", str(ROOT / "examples" / "certificate_authority.py")],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def openssl(*args):
    env = {k: v for k, v in child_environment().items() if k != "LD_PRELOAD"}
    return subprocess.run(["openssl", *args], capture_output=True, text=True, env=env)


def test_certificate_authority(softhsm_tokens, softhsm_lib, tmp_path):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed (`make deps`)")
    first = run_example(softhsm_tokens, tmp_path / "first")
    assert "Generated the CA key <PrivateKey EC label='keyward-demo-ca'" in first
    # The second run uses the CA key and certificate the first one left on the token.
    second = run_example(softhsm_tokens, tmp_path / "second")
    assert "Found the CA key" in second and "Found the CA certificate" in second
    first_ca, second_ca = ((tmp_path / run / "ca.pem").read_bytes() for run in ("first", "second"))
    assert first_ca == second_ca
    for output in ("first", "second"):
        directory = tmp_path / output
        verified = openssl(
            "verify", "-CAfile", str(directory / "ca.pem"), str(directory / "server.pem")
        )
        assert verified.returncode == 0 and "server.pem: OK" in verified.stdout, verified.stderr
        request = openssl("req", "-verify", "-noout", "-in", str(directory / "server.csr.pem"))
        assert request.returncode == 0, request.stderr
    # Leave the shared token as it was.
    session = softhsm_lib.get_token(token_label=TOKEN_LABELS[0]).open(rw=True, user_pin=USER_PIN)
    try:
        for obj in list(session.get_objects({Attribute.ID: b"keyward-demo-ca"})):
            obj.destroy()
    finally:
        session.close()
