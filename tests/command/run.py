"""The keyward command run as a user runs it, and the tools its results are checked with."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys

import pytest
from conftest import SO_PIN, TOKEN_LABELS, USER_PIN

# The second token: the command's keys stay away from the token most tests use.
TOKEN = f"pkcs11:token={TOKEN_LABELS[1]}"


def environment(module: str) -> dict[str, str]:
    """This run's environment (with the ASan runtime when this run preloads it: the children
    are the interpreter running the tests) for the command on SoftHSM."""
    env = dict(os.environ)
    env["KEYWARD_MODULE"] = module
    env.setdefault("KEYWARD_PIN", USER_PIN)
    return env


def keyward(
    module: str, *args: str, input: bytes = b"", env: dict | None = None, ok: bool = True
) -> subprocess.CompletedProcess:
    full_env = environment(module) | (env or {})
    result = subprocess.run(
        [sys.executable, "-P", "-m", "keyward", *args],
        input=input,
        capture_output=True,
        env=full_env,
        timeout=120,
        # No controlling terminal: the command cannot prompt, as in a script.
        start_new_session=True,
    )
    if ok:
        assert result.returncode == 0, result.stderr.decode()
    return result


def listing(module: str, *args: str, env: dict | None = None) -> list[dict]:
    return json.loads(keyward(module, *args, "--json", env=env).stdout)


def run_tool(
    name: str, *args: str, input: bytes | None = None, env: dict | None = None
) -> subprocess.CompletedProcess:
    """Another tool (openssl, p11tool, pkcs11-tool) run on its own, outside the ASan runtime
    this run may preload; skips when it is not installed."""
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"{name} not found (`make deps` installs it)")
    full_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    full_env["GNUTLS_PIN"] = USER_PIN
    full_env["GNUTLS_SO_PIN"] = SO_PIN
    full_env.update(env or {})
    return subprocess.run([path, *args], capture_output=True, input=input, env=full_env, timeout=60)


def tool(name: str, *args: str, env: dict | None = None) -> str:
    """The output of a tool that must succeed."""
    result = run_tool(name, *args, env=env)
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.decode()


def pkcs11_tool_as_user(module: str, *args: str) -> str:
    """pkcs11-tool's output on the "keyward-2" token, logged in as its user."""
    login = ("--token-label", TOKEN_LABELS[1], "--login", "--pin", USER_PIN)
    return tool("pkcs11-tool", "--module", module, *login, *args)
