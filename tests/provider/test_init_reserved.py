"""Start-up arguments (CK_C_INITIALIZE_ARGS.pReserved): NSS's software token, which refuses to
start without its database configuration, loaded directly and through p11-kit's configuration
(`x-init-reserved`); what reaches the provider is read from the fake provider's log."""

from __future__ import annotations

import glob
import json

import pytest

import keyward
from keyward import cli, modules, uri
from keyward.exceptions import ArgumentsBad


def softokn() -> str:
    found = sorted(glob.glob("/usr/lib/*/libsoftokn3.so") + glob.glob("/usr/lib*/libsoftokn3.so"))
    if not found:
        pytest.skip("NSS softokn (libsoftokn3.so) not found: install libnss3")
    return found[0]


@pytest.fixture(scope="module")
def nss(tmp_path_factory) -> tuple[str, str]:
    """NSS softokn and its start-up string for an empty database in a temporary directory
    (the provider creates the database files at its first start)."""
    directory = tmp_path_factory.mktemp("nssdb")
    return softokn(), (
        f"configdir='sql:{directory}' certPrefix='' keyPrefix='' secmod='secmod.db' flags="
    )


def test_nss_starts_with_its_string_and_not_without(nss):
    path, reserved = nss
    with pytest.raises(ArgumentsBad):
        keyward.lib(path)
    lib = keyward.lib(path, init_reserved=reserved)
    try:
        assert lib.init_reserved == reserved.encode()
        labels = [token.label for token in lib.get_tokens()]
        assert "NSS Certificate DB" in labels
    finally:
        lib.unload()


def test_one_initialisation_per_provider(nss):
    path, reserved = nss
    first = keyward.lib(path, init_reserved=reserved)
    try:
        # The same string, as bytes, shares the initialisation.
        second = keyward.lib(path, init_reserved=reserved.encode())
        assert second.get_slots()
        for other in ({}, {"init_reserved": reserved + " "}):
            with pytest.raises(ArgumentsBad, match="already initialised .* other start-up"):
                keyward.lib(path, **other)
        second.unload()
        # Still shared by `first`: the string stays bound.
        with pytest.raises(ArgumentsBad):
            keyward.lib(path, init_reserved=reserved + " ")
    finally:
        first.unload()
    # Every lib finalised: the next one starts the provider afresh, with its own string.
    again = keyward.lib(path, init_reserved=reserved + " ")
    again.unload()


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        (42, TypeError, "init_reserved must be str or bytes"),
        ("flags=\0", ValueError, "holds a NUL"),
    ],
)
def test_bad_start_up_strings(fake, value, error, message):
    with pytest.raises(error, match=message):
        keyward.lib(fake.path, init_reserved=value)
    assert "C_Initialize" not in fake.calls()


def test_the_string_reaches_the_provider_as_given(fake):
    """The fake provider refuses any pReserved with ArgumentsBad, after logging where it
    pointed; a second call with a null argument would hide that."""
    with pytest.raises(ArgumentsBad):
        keyward.lib(fake.path, init_reserved=b"abc")
    (entry,) = fake.entries("C_Initialize")
    assert entry["args"] == "set" and entry["reserved"] not in ("0", "null", "0x0")
    assert int(entry["flags"], 16) == 0x2  # CKF_OS_LOCKING_OK


@pytest.fixture
def nss_registered(nss, tmp_path, monkeypatch) -> str:
    """p11-kit's configuration (in a temporary directory) registering NSS softokn as `nss`
    with its start-up string."""
    path, reserved = nss
    paths = modules.P11KitPaths(
        system_config=tmp_path / "pkcs11.conf",
        user_config=tmp_path / "user.conf",
        package_modules=tmp_path / "package",
        system_modules=tmp_path / "system",
        user_modules=tmp_path / "user",
        module_dir=tmp_path / "lib",
    )
    paths.system_modules.mkdir()
    (paths.system_modules / "nss.module").write_text(
        f"module: {path}\nx-init-reserved: {reserved}\n"
    )
    monkeypatch.setattr(modules.P11KitPaths, "default", classmethod(lambda cls: paths))
    return reserved


def test_configured_start_up_string_reaches_the_provider(nss_registered, capsys):
    assert modules.find_module("nss").init_reserved == nss_registered
    assert cli.main(["tokens", "--module", "nss", "--json"]) == 0
    labels = [token["label"] for token in json.loads(capsys.readouterr().out)]
    assert "NSS Certificate DB" in labels
    lib = uri.load_provider(uri.PKCS11URI.parse("pkcs11:?module-name=nss"))
    try:
        assert lib.init_reserved == nss_registered.encode()
        token = uri.find_token(lib, "pkcs11:token=NSS%20Certificate%20DB")
        assert token.label == "NSS Certificate DB"
    finally:
        lib.unload()
