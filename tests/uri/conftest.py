"""A SoftHSM token forwarded by `p11-kit server` over a Unix socket, and keyward on the using
side through p11-kit-client.so: the path a token on another machine takes."""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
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


class ForwardingServer:
    """`p11-kit server` exporting one token on a Unix socket, in a process group of its own so
    that stopping it also ends the processes serving its connections (as a restart of the
    machine serving the token would)."""

    def __init__(self, module: str, socket: Path, label: str):
        self.module, self.socket, self.label = module, socket, label
        self.process: subprocess.Popen[bytes] | None = None

    def start(self) -> None:
        p11_kit = shutil.which("p11-kit")
        assert p11_kit is not None
        self.socket.unlink(missing_ok=True)
        self.process = subprocess.Popen(
            [
                p11_kit,
                "server",
                "-f",
                "--provider",
                self.module,
                "-n",
                str(self.socket),
                f"pkcs11:token={self.label}",
            ],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=_without_preload(os.environ),
            start_new_session=True,
        )
        deadline = time.monotonic() + 20
        while not self.socket.exists():
            if self.process.poll() is not None or time.monotonic() > deadline:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(self.process.pid, signal.SIGKILL)
                out, err = self.process.communicate()
                pytest.fail(f"p11-kit server did not start: {out.decode()}{err.decode()}")
            time.sleep(0.02)

    def stop(self) -> None:
        if self.process is None or self.process.returncode is not None:
            return
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.process.stdout.close()  # type: ignore[union-attr]
        self.process.stderr.close()  # type: ignore[union-attr]


def _p11kit_or_skip() -> str:
    client = find_p11kit_client_module()
    if shutil.which("p11-kit") is None or client is None:
        pytest.skip(
            "p11-kit server or p11-kit-client.so not found: install p11-kit and "
            "p11-kit-modules (`make deps`) or set KEYWARD_P11KIT_CLIENT_MODULE"
        )
    return client


@pytest.fixture(scope="session")
def forwarded_token(softhsm_tokens, tmp_path_factory):
    """`p11-kit server` exporting the second SoftHSM token on a socket in a temporary
    directory; stopped at the end of the run."""
    client = _p11kit_or_skip()
    socket = Path(tmp_path_factory.mktemp("p11-kit-server")) / "pkcs11.sock"
    server = ForwardingServer(softhsm_tokens.module, socket, TOKEN_LABELS[1])
    server.start()
    yield ForwardedToken(client, f"unix:path={socket}", server.label)
    server.stop()


@pytest.fixture
def restartable_server(softhsm_tokens, tmp_path):
    """A `p11-kit server` of this test's own exporting the second SoftHSM token (started; the
    test may stop and start it), and the ForwardedToken it serves."""
    client = _p11kit_or_skip()
    server = ForwardingServer(softhsm_tokens.module, tmp_path / "pkcs11.sock", TOKEN_LABELS[1])
    server.start()
    yield server, ForwardedToken(client, f"unix:path={server.socket}", server.label)
    server.stop()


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
