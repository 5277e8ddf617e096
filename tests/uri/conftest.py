"""A SoftHSM token forwarded by `p11-kit server` over a Unix socket, and keyward on the using
side through p11-kit-client.so: the path a token on another machine takes."""

from __future__ import annotations

import os
import shutil
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest
from conftest import TOKEN_LABELS, _without_preload, find_p11kit_client_module


@dataclass(frozen=True)
class ForwardedToken:
    client: str  # path of p11-kit-client.so
    address: str  # P11_KIT_SERVER_ADDRESS
    label: str  # the token the server exports


@pytest.fixture(scope="session")
def forwarded_token(softhsm_tokens, tmp_path_factory):
    """`p11-kit server` exporting the second SoftHSM token on a socket in a temporary
    directory; stopped at the end of the run."""
    p11_kit = shutil.which("p11-kit")
    client = find_p11kit_client_module()
    if p11_kit is None or client is None:
        pytest.skip(
            "p11-kit server or p11-kit-client.so not found: install p11-kit and "
            "p11-kit-modules (`make deps`) or set KEYWARD_P11KIT_CLIENT_MODULE"
        )
    socket = Path(tmp_path_factory.mktemp("p11-kit-server")) / "pkcs11.sock"
    label = TOKEN_LABELS[1]
    server = subprocess.Popen(
        [
            p11_kit,
            "server",
            "-f",
            "--provider",
            softhsm_tokens.module,
            "-n",
            str(socket),
            f"pkcs11:token={label}",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=_without_preload(os.environ),
    )
    deadline = time.monotonic() + 20
    while not socket.exists():
        if server.poll() is not None or time.monotonic() > deadline:
            server.kill()
            out, err = server.communicate()
            pytest.fail(f"p11-kit server did not start: {out.decode()}{err.decode()}")
        time.sleep(0.02)
    yield ForwardedToken(client, f"unix:path={socket}", label)
    server.terminate()
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


@pytest.fixture
def client_lib(forwarded_token, monkeypatch):
    """A keyward.lib on p11-kit-client.so connected to the forwarded token; finalised and
    unloaded afterwards."""
    import keyward

    monkeypatch.setenv("P11_KIT_SERVER_ADDRESS", forwarded_token.address)
    lib = keyward.lib(forwarded_token.client)
    yield lib
    for step in (lib.finalize, lib.unload):
        try:
            step()
        except Exception:
            pass
