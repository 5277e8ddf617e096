"""Nested `open_session` calls through p11-kit's proxy and client modules.

Each `open_session` without `lib=` loads its own `keyward.lib`. These two modules hand out a new
function table on every C_GetFunctionList call, each needing its own C_Initialize: every `lib`
of the module must call through the one table keyward initialised, and that table alone is
finalised, once, when the last of them goes (p11-kit complains on stderr about a C_Finalize on
a table it never initialised).
"""

from __future__ import annotations

import os

import pytest
from conftest import TOKEN_LABELS, USER_PIN

from keyward.modules import proxy_module_candidates

NESTED = """
import os, keyward
from keyward.uri import open_session
os.environ.pop("KEYWARD_MODULE", None)
uri = {uri!r}
with open_session(uri, pin={pin!r}, module={module!r}) as outer:
    with open_session(uri, pin={pin!r}, module={module!r}) as inner:
        print(len(outer.generate_random(64)), len(inner.generate_random(64)))
        third = keyward.lib({path!r})
        print(len(third.get_slots()) > 0)
        third.finalize()
    print(len(outer.generate_random(64)))
"""


def assert_nested_sessions_work(result):
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["8", "8", "True", "8"]
    assert "not true at" not in result.stderr, result.stderr


def test_nested_sessions_through_the_p11_kit_proxy_on_softhsm(softhsm_tokens, run_python, tmp_path):
    proxy = next((path for path in proxy_module_candidates() if os.path.isfile(path)), None)
    if proxy is None:
        pytest.skip("p11-kit-proxy.so not found (Debian package p11-kit-modules)")
    # No module given: the default module, p11-kit's proxy, which offers SoftHSM's tokens (the
    # system's other modules are loaded too and may write to a home directory: a temporary one).
    code = NESTED.format(
        uri=f"pkcs11:token={TOKEN_LABELS[0]}", pin=USER_PIN, module=None, path=proxy
    )
    result = run_python(code, env={"P11_KIT_NO_USER_CONFIG": "1", "HOME": str(tmp_path)})
    assert_nested_sessions_work(result)


def test_nested_sessions_through_the_p11_kit_client(forwarded_token, run_python):
    code = NESTED.format(
        uri=f"pkcs11:token={forwarded_token.label}",
        pin=USER_PIN,
        module=forwarded_token.client,
        path=forwarded_token.client,
    )
    result = run_python(code, env={"P11_KIT_SERVER_ADDRESS": forwarded_token.address})
    assert_nested_sessions_work(result)
