"""The test rig's own set-up: SoftHSM tokens, child interpreters, the fake provider's build."""

import os
import re
import subprocess

import pytest
from conftest import ROOT, SO_PIN, TOKEN_LABELS, USER_PIN


def show_slots(env):
    env = {k: v for k, v in env.items() if k != "LD_PRELOAD"}
    result = subprocess.run(
        ["softhsm2-util", "--show-slots"], capture_output=True, text=True, env=env, check=True
    )
    return result.stdout


def test_softhsm_tokens(softhsm_tokens):
    assert os.environ["SOFTHSM2_CONF"] == str(softhsm_tokens.conf)
    assert softhsm_tokens.labels == TOKEN_LABELS
    assert (softhsm_tokens.user_pin, softhsm_tokens.so_pin) == (USER_PIN, SO_PIN)
    slots = show_slots(os.environ)
    labels = re.findall(r"^\s+Label:\s+(.*?)\s*$", slots, re.MULTILINE)
    # Two initialised tokens and one free slot. SoftHSM numbers slots after a hash of the token
    # serial, so the two tokens come in either order.
    assert sorted(labels) == sorted([*TOKEN_LABELS, ""]) and labels[-1] == ""
    assert slots.count("Initialized:      yes") == 2


def test_softhsm_pins(softhsm_tokens):
    """The PINs open the token (checked with an independent PKCS #11 client)."""
    tool = "pkcs11-tool"
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    login = [
        tool,
        "--module",
        softhsm_tokens.module,
        "--token-label",
        TOKEN_LABELS[0],
        "--login",
        "--list-objects",
    ]
    try:
        good = subprocess.run([*login, "--pin", USER_PIN], capture_output=True, env=env)
        bad = subprocess.run([*login, "--pin", "wrong-pin"], capture_output=True, env=env)
    except FileNotFoundError:
        pytest.skip("pkcs11-tool (opensc) not installed")
    assert good.returncode == 0, good.stderr
    assert bad.returncode != 0


def test_child_interpreter_shares_the_environment(run_python, fake):
    code = """
        import os, sys
        from fake_provider.fake import FakeProvider
        provider = FakeProvider(os.environ["KEYWARD_FAKE_PROVIDER"])
        provider.reset()
        print(os.environ["SOFTHSM2_CONF"])
        print(provider.path == os.environ["KEYWARD_FAKE_PROVIDER"])
        print(os.pathsep.join(os.path.realpath(p or os.curdir) for p in sys.path))
    """
    returncode, out, err = run_python(code)
    assert returncode == 0, err
    conf, same_path, path = out.split("\n")[:3]
    assert (conf, same_path) == (os.environ["SOFTHSM2_CONF"], "True")
    assert str(ROOT) not in path.split(os.pathsep)  # keyward comes from the installed package


def test_child_interpreter_crash_is_reported(run_python):
    returncode, _, _ = run_python("import ctypes; ctypes.string_at(0)")
    assert returncode < 0  # killed by a signal, the test process lives on


def test_softhsm_lib(softhsm_lib, softhsm_tokens):
    assert softhsm_lib.initialized
    assert softhsm_lib.so == softhsm_tokens.module
    assert softhsm_lib.manufacturer_id == "SoftHSM"


@pytest.mark.parametrize("run", [1, 2])
def test_spy_logs_each_test_afresh(spy, run):
    """pkcs11-spy is loaded again for every test, so each log starts at the library's load."""
    assert spy.calls()[:3] == ["C_GetFunctionList", "C_Initialize", "C_GetInfo"]
    assert spy.lib.manufacturer_id == "SoftHSM"  # SoftHSM answers behind the spy
    spy.mark()
    spy.lib.finalize()
    assert spy.calls() == ["C_Finalize"]


def test_softhsm_users_exclude_each_other(_softhsm_claim):
    _softhsm_claim("softhsm_lib")
    with pytest.raises(pytest.fail.Exception, match="spy and softhsm_lib both initialise"):
        _softhsm_claim("spy")


def test_fake_lib(fake_lib, fake):
    assert fake_lib.so == fake.path
    assert fake.is_initialized()
    assert fake.calls()[:3] == ["C_GetFunctionList", "C_Initialize", "C_GetInfo"]
