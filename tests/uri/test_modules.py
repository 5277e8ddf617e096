"""Finding providers through p11-kit's module configuration, read from temporary directories
and, for the system's own configuration, compared with `p11-kit list-modules`."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from keyward import modules
from keyward.modules import (
    ModuleConfigError,
    ModuleNotFound,
    P11KitPaths,
    default_module,
    find_module,
    registered_modules,
    resolve_module,
)


@pytest.fixture
def config(tmp_path) -> P11KitPaths:
    paths = P11KitPaths(
        system_config=tmp_path / "etc/pkcs11.conf",
        user_config=tmp_path / "home/pkcs11.conf",
        package_modules=tmp_path / "share/modules",
        system_modules=tmp_path / "etc/modules",
        user_modules=tmp_path / "home/modules",
        module_dir=tmp_path / "lib/pkcs11",
    )
    for directory in (
        paths.package_modules,
        paths.system_modules,
        paths.user_modules,
        paths.module_dir,
    ):
        directory.mkdir(parents=True)
    return paths


def write(directory: Path, name: str, text: str) -> None:
    (directory / name).write_text(text)


def test_user_files_win_over_system_over_package_key_by_key(config):
    write(config.package_modules, "hsm.module", "module: libhsm.so\npriority: 1\nx-a: package\n")
    write(config.system_modules, "hsm.module", "# comment\n\n  x-a :  system  \ncritical: yes\n")
    write(config.user_modules, "hsm.module", "priority: 5\n")
    (hsm,) = registered_modules(config, user_config=True)
    assert hsm.path == str(config.module_dir / "libhsm.so")  # relative: in the module dir
    assert (hsm.priority, hsm.critical, hsm.options["x-a"]) == (5, True, "system")
    assert hsm.sources == tuple(
        str(d / "hsm.module")
        for d in (config.user_modules, config.system_modules, config.package_modules)
    )
    # Without per-user configuration the system file decides.
    (hsm,) = registered_modules(config, user_config=False)
    assert hsm.priority == 1


@pytest.mark.parametrize(
    "system_conf, user_conf, expected",
    [
        ("", "", {"user", "system", "package"}),
        ("user-config: none\n", "", {"system", "package"}),
        ("user-config: only\n", "", {"user"}),
        ("user-config: merge\n", "user-config: only\n", {"user"}),
        ("user-config: none\n", "user-config: only\n", {"system", "package"}),  # not read at all
    ],
)
def test_user_config_mode_chooses_the_directories(config, system_conf, user_conf, expected):
    config.system_config.write_text(system_conf)
    config.user_config.write_text(user_conf)
    for where, directory in (
        ("user", config.user_modules),
        ("system", config.system_modules),
        ("package", config.package_modules),
    ):
        write(directory, f"{where}.module", f"module: /lib/{where}.so\n")
    assert {m.name for m in registered_modules(config, user_config=True)} == expected


@pytest.mark.parametrize(
    "uid, euid, variable, allowed",
    [
        (1000, 1000, None, True),
        (0, 0, None, False),  # root
        (1000, 0, None, False),  # setuid
        (1000, 1000, "1", False),
    ],
)
def test_per_user_configuration_is_ignored_where_p11_kit_ignores_it(
    config, monkeypatch, uid, euid, variable, allowed
):
    monkeypatch.setattr(os, "getuid", lambda: uid)
    monkeypatch.setattr(os, "geteuid", lambda: euid)
    if variable:
        monkeypatch.setenv("P11_KIT_NO_USER_CONFIG", variable)
    else:
        monkeypatch.delenv("P11_KIT_NO_USER_CONFIG", raising=False)
    write(config.user_modules, "mine.module", "module: /lib/mine.so\n")
    assert bool(registered_modules(config)) == allowed


def test_order_enable_in_disable_in_and_switched_off_modules(config):
    write(config.package_modules, "b.module", "module: /lib/b.so\n")
    write(config.package_modules, "a.module", "module: /lib/a.so\n")
    write(config.package_modules, "top.module", "module: /lib/top.so\npriority: 9\n")
    write(config.package_modules, "only-ssh.module", "module: /lib/s.so\nenable-in: ssh, gpg\n")
    write(
        config.package_modules,
        "not-proxy.module",
        "module: /lib/n.so\ndisable-in: p11-kit-proxy firefox\n",
    )
    write(config.package_modules, "off.module", "module: /lib/off.so\n")
    write(config.system_modules, "off.module", "module:\n")  # a blank module: switches it off
    found = registered_modules(config, user_config=False)
    assert [m.name for m in found] == ["top", "a", "b", "not-proxy", "off", "only-ssh"]
    by_name = {m.name: m for m in found}
    assert by_name["off"].path is None
    assert by_name["only-ssh"].enabled_for("gpg") and not by_name["only-ssh"].enabled_for("py")
    assert by_name["not-proxy"].enabled_for("py")
    assert not by_name["not-proxy"].enabled_for("py", proxy=True)
    assert not by_name["not-proxy"].enabled_for("firefox")
    assert [
        m.name for m in registered_modules(config, user_config=False, include_disabled=False)
    ].count("off") == 0


def test_find_module_by_name_by_library_and_in_the_module_dir(config, monkeypatch):
    monkeypatch.setattr(modules, "program_name", lambda: "python3")
    write(config.package_modules, "softhsm2.module", "module: /opt/hsm/libsofthsm2.so.2\n")
    write(config.package_modules, "vendor.module", "module: libvendorpkcs11.so\n")
    write(config.package_modules, "other.module", "module: /lib/o.so\nenable-in: ssh\n")
    write(config.package_modules, "off.module", "module: \n")
    write(config.package_modules, "far.module", "remote: |ssh host p11-kit remote m.so\n")
    (config.module_dir / "libloose.so").write_bytes(b"")
    assert find_module("SoftHSM2", config, user_config=False).path == "/opt/hsm/libsofthsm2.so.2"
    assert find_module("vendorpkcs11", config, user_config=False).name == "vendor"
    assert find_module("loose", config, user_config=False).path == str(
        config.module_dir / "libloose.so"
    )
    for name, reason in (
        ("other", "not enabled for python3"),
        ("off", "has no 'module:'"),
        ("far", "is a 'remote:' module"),
        ("missing", "modules: far, off, other, softhsm2, vendor"),
    ):
        with pytest.raises(ModuleNotFound, match=re.escape(reason)) as info:
            find_module(name, config, user_config=False)
        assert str(config.package_modules) in str(info.value)
        assert str(config.module_dir) in str(info.value)
    assert resolve_module("./here.so", config) == "./here.so"


def test_a_bad_configuration_line_names_the_file_and_line(config):
    write(config.package_modules, "bad.module", "module: /lib/x.so\nno colon here\n")
    with pytest.raises(ModuleConfigError, match=r"bad\.module:2: expected 'name: value'"):
        registered_modules(config, user_config=False)


def test_default_module_environment_first_then_p11_kit_proxy(config, tmp_path, monkeypatch):
    write(config.package_modules, "hsm.module", "module: /lib/hsm.so\n")
    assert default_module({"KEYWARD_MODULE": "/x/y.so"}, config) == "/x/y.so"
    assert default_module({"KEYWARD_MODULE": "hsm"}, config) == "/lib/hsm.so"
    proxy = config.module_dir / "p11-kit-proxy.so"
    monkeypatch.setattr(modules, "_lib_dirs", lambda: [str(tmp_path / "nowhere")])
    with pytest.raises(ModuleNotFound, match="set KEYWARD_MODULE.*p11-kit-proxy.so"):
        default_module({}, config)
    proxy.write_bytes(b"")
    assert default_module({}, config) == str(proxy)


def test_system_configuration_reads_as_p11_kit_lists_it():
    tool = shutil.which("p11-kit")
    if tool is None:
        pytest.skip("p11-kit not found: install p11-kit (`make deps`)")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    listing = subprocess.run(
        [tool, "list-modules"], capture_output=True, text=True, env=env, timeout=60
    )
    assert listing.returncode == 0, listing.stderr
    theirs = re.findall(r"^(\S+): (\S+)$", listing.stdout, re.MULTILINE)
    if not theirs:
        pytest.skip("p11-kit registers no module on this machine")
    ours = [
        (m.name, m.options["module"])
        for m in registered_modules(include_disabled=False)
        if m.enabled_for("p11-kit")
    ]
    # p11-kit leaves out a configured module that fails to start (tpm2-pkcs11 without a TPM,
    # say), which depends on what else the machine has: every module it lists must be ours,
    # with the same library and in the same order.
    remaining = iter(ours)
    assert all(module in remaining for module in theirs), (theirs, ours)
