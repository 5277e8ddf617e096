"""The real providers of a Linux machine, each set up in a temporary place and started by the
fixtures here: SoftHSM, NSS softokn (directly, with its start-up string, and through p11-kit's
proxy), opencryptoki's soft token (its slot daemon started and stopped here), tpm2-pkcs11 on
the swtpm simulator (swtpm, a private D-Bus bus and tpm2-abrmd started and stopped here), and
the read-only certificate stores libnssckbi and p11-kit-trust.

`make test-providers` installs the providers (.ci/deps-providers) and runs this folder with
KEYWARD_PROVIDER_TIER=1; `make test` leaves it out. Each test is marked with the operation it
checks, and the outcome per provider and operation is written to the results file
($KEYWARD_PROVIDER_RESULTS, default build/provider-matrix.json) that
tests/providers/render_matrix.py turns into the guide's page.
"""

from __future__ import annotations

import ctypes
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
from conftest import USER_PIN

import keyward

# After tests/, so that `conftest` stays the suite's own.
sys.path.append(str(Path(__file__).parent))
from matrix import PROGRAM, Provider  # noqa: E402

TIER_VARIABLE = "KEYWARD_PROVIDER_TIER"
RESULTS = Path(
    os.environ.get(
        "KEYWARD_PROVIDER_RESULTS", Path(__file__).parents[2] / "build" / "provider-matrix.json"
    )
)
SYSTEM_MODULES = Path("/etc/pkcs11/modules")

# p11-kit's proxy and p11tool load every registered module, tpm2-pkcs11's too, whose TPM
# library logs each TPM it cannot reach: the tests look at results, not at that log.
os.environ.setdefault("TSS2_LOG", "all+NONE")


def pytest_collection_modifyitems(config, items):
    if os.environ.get(TIER_VARIABLE) == "1":
        return
    skip = pytest.mark.skip(
        reason="the provider tier runs with `make test-providers` (it installs and starts "
        "NSS, opencryptoki, tpm2-pkcs11 on swtpm)"
    )
    here = Path(__file__).parent
    for item in items:
        if here in Path(item.fspath).parents:
            item.add_marker(skip)


def pytest_configure(config):
    config.addinivalue_line("markers", "operation(name): the matrix column a test fills")


# --- recording the matrix ---------------------------------------------------------------------

_results: dict[str, dict[str, str]] = {}


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item, call):
    report = yield
    marker = item.get_closest_marker("operation")
    callspec = getattr(item, "callspec", None)
    params = callspec.params if callspec is not None else {}
    name = params.get("provider", params.get("store"))
    if marker is None or name is None:
        return report
    if report.when == "call" or (report.when == "setup" and not report.passed):
        row = _results.setdefault(name if isinstance(name, str) else name[0], {})
        operation = marker.args[0]
        if report.passed:
            outcome = "ok"
        elif report.skipped and hasattr(report, "wasxfail"):
            outcome = report.wasxfail.removeprefix("reason: ")
        elif report.skipped:
            reason = str(report.longrepr[2]) if isinstance(report.longrepr, tuple) else ""
            reason = reason.removeprefix("Skipped: ")
            outcome = reason if reason.startswith(("lacks", "n/a")) else f"skipped: {reason}"
        else:
            outcome = "FAILED"
        # A column filled by several tests: any failure or lack shows.
        if row.get(operation, "ok") == "ok":
            row[operation] = outcome
    return report


_fork_measurements: dict[str, dict] = {}


@pytest.fixture(scope="session")
def fork_measurements() -> dict[str, dict]:
    """Per provider and `after_fork` choice: what the child's C_Initialize answered and how the
    child and then the parent fared, for the guide's page."""
    return _fork_measurements


def pytest_sessionfinish(session, exitstatus):
    if os.environ.get(TIER_VARIABLE) != "1" or not _results:
        return
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    document = {"operations": _results, "fork": _fork_measurements}
    RESULTS.write_text(json.dumps(document, indent=2, sort_keys=True) + "\n")


def _library(*patterns: str) -> str | None:
    for pattern in patterns:
        found = sorted(glob.glob(pattern))
        if found:
            return found[0]
    return None


def _libdirs(name: str) -> list[str]:
    return [f"/usr/lib/*-linux-gnu/{name}", f"/usr/lib64/{name}", f"/usr/lib/{name}"]


def _tool(name: str) -> str:
    path = shutil.which(name) or _library(f"/usr/sbin/{name}", f"/usr/bin/{name}")
    if path is None:
        pytest.fail(f"{name} not found: `make test-providers` installs it (.ci/deps-providers)")
    return path


def _run(*args: str, input: str | None = None, env: dict[str, str] | None = None) -> str:
    result = subprocess.run(
        list(args),
        input=input,
        capture_output=True,
        text=True,
        timeout=120,
        env={k: v for k, v in {**os.environ, **(env or {})}.items() if k != "LD_PRELOAD"},
    )
    if result.returncode != 0:
        pytest.fail(
            f"{' '.join(args)} failed ({result.returncode}):\n{result.stdout}{result.stderr}"
        )
    return result.stdout


def _free_port_pair() -> int:
    """A free TCP port on the loopback whose successor is free too (the swtpm TCTI takes the
    simulator's control port to be the one after its command port)."""
    for _ in range(100):
        with socket.socket() as first, socket.socket() as second:
            first.bind(("127.0.0.1", 0))
            port = first.getsockname()[1]
            try:
                second.bind(("127.0.0.1", port + 1))
            except OSError:
                continue
            return port
    pytest.fail("no two consecutive free TCP ports for the TPM simulator")


def _listening(port: int) -> bool:
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


def _wait_for(condition, what, timeout: float = 20.0) -> None:
    """Waits until `condition()` holds; `what` (text, or a function giving it) names it."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what() if callable(what) else what}")
        time.sleep(0.05)


def _alive(pid: int) -> bool:
    """Whether the process runs (a zombie, ended but not reaped by its parent, does not)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def _stop(pid: int | None) -> None:
    """Stops a daemon this fixture started, by its process id, and waits until it is gone."""
    if not pid:
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            if os.waitpid(pid, os.WNOHANG)[0]:
                return
        except ChildProcessError:
            # Not our child (a daemon that forked): poll until it is gone.
            if not _alive(pid):
                return
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)


def _read_pid(path: Path) -> int | None:
    try:
        return int(path.read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return None


_program_name: ctypes.c_char_p | None = None


def _set_program_name() -> None:
    """This process shows p11-kit the name PROGRAM (p11-kit reads glibc's short program name
    for enable-in), so the proxy loads the module file registered for it."""
    global _program_name
    _program_name = ctypes.c_char_p.in_dll(ctypes.CDLL(None), "program_invocation_short_name")
    _program_name.value = PROGRAM.encode()  # the object keeps the bytes alive


@pytest.fixture(scope="session")
def nss_database(tmp_path_factory) -> tuple[str, str, str]:
    """NSS softokn, an empty-password database made by certutil, its start-up string, and a
    p11-kit module file registering it as `keyward-nss` for PROGRAM only."""
    module = _library(*_libdirs("libsoftokn3.so"))
    if module is None:
        pytest.fail("libsoftokn3.so not found: `make test-providers` installs libnss3")
    directory = tmp_path_factory.mktemp("nssdb")
    _run(_tool("certutil"), "-N", "-d", f"sql:{directory}", "--empty-password")
    reserved = f"configdir='sql:{directory}' certPrefix='' keyPrefix='' secmod='secmod.db' flags="
    SYSTEM_MODULES.mkdir(parents=True, exist_ok=True)
    module_file = SYSTEM_MODULES / f"keyward-nss-{os.getpid()}.module"
    module_file.write_text(f"module: {module}\nx-init-reserved: {reserved}\nenable-in: {PROGRAM}\n")
    _set_program_name()
    try:
        yield module, reserved, module_file.name.removesuffix(".module")
    finally:
        module_file.unlink(missing_ok=True)


@pytest.fixture(scope="session")
def opencryptoki(tmp_path_factory) -> Iterator[str]:
    """opencryptoki with its slot daemon running and the soft token initialised."""
    module = _library(
        *_libdirs("opencryptoki/libopencryptoki.so.0"), *_libdirs("libopencryptoki.so.0")
    )
    if module is None:
        pytest.fail("libopencryptoki.so.0 not found: `make test-providers` installs opencryptoki")
    slotd, pkcsconf = _tool("pkcsslotd"), _tool("pkcsconf")
    # The directories the package's tmpfiles.d entry makes at boot (a container has no boot),
    # and the daemon's own.
    tmpfiles = Path("/usr/lib/tmpfiles.d/opencryptoki.conf")
    entries = tmpfiles.read_text().splitlines() if tmpfiles.is_file() else []
    for entry in [*entries, "d /var/run/opencryptoki 0770 root pkcs11 -"]:
        fields = entry.split()
        if len(fields) >= 5 and fields[0] == "d":
            directory = Path(fields[1])
            directory.mkdir(parents=True, exist_ok=True)
            shutil.chown(directory, fields[3], fields[4])
            directory.chmod(int(fields[2], 8))
    pid_file = Path("/var/run/pkcsslotd.pid")
    if _read_pid(pid_file) and _alive(_read_pid(pid_file)):
        pytest.fail(f"a pkcsslotd is already running (pid {_read_pid(pid_file)}): stop it first")
    # The soft token's store is the machine's: keep what is there aside for the run, and start
    # from an empty store so that the token initialises with its factory SO PIN.
    store = Path("/var/lib/opencryptoki/swtok")
    kept = tmp_path_factory.mktemp("opencryptoki-store")
    store.mkdir(parents=True, exist_ok=True)
    for entry in store.iterdir():
        shutil.move(str(entry), kept / entry.name)
    (store / "TOK_OBJ").mkdir()
    # The slot daemon's configuration, for the run, offers the soft token only: the package's
    # also lists its TPM 1.2 token, whose second C_Initialize in a process crashes (in
    # libpkcs11_tpm's Fork_Initializer) when no TPM 1.2 daemon answers.
    config = Path("/etc/opencryptoki/opencryptoki.conf")
    kept_config = config.read_bytes() if config.is_file() else None
    config.parent.mkdir(parents=True, exist_ok=True)
    config.write_text("version opencryptoki-3.1\n\nslot 3\n{\nstdll = libpkcs11_sw.so\n}\n")
    pid = None
    try:
        pid_file.unlink(missing_ok=True)  # a stale one names a process long gone
        _run(slotd)  # forks into the background and writes its pid file
        _wait_for(
            lambda: _read_pid(pid_file) is not None and _alive(_read_pid(pid_file)),
            "pkcsslotd's pid file",
        )
        pid = _read_pid(pid_file)
        # The soft token is slot 3; its SO PIN starts as 87654321.
        _run(pkcsconf, "-I", "-c", "3", input=f"87654321\n{OCK_LABEL}\n")
        _run(pkcsconf, "-P", "-c", "3", input=f"87654321\n{OCK_SO_PIN}\n{OCK_SO_PIN}\n")
        _run(pkcsconf, "-u", "-c", "3", input=f"{OCK_SO_PIN}\n{OCK_USER_PIN}\n{OCK_USER_PIN}\n")
        yield module
    finally:
        _stop(pid)
        if kept_config is not None:
            config.write_bytes(kept_config)
        mode = store.stat().st_mode & 0o7777
        shutil.rmtree(store)
        shutil.copytree(kept, store)
        store.chmod(mode)
        for path in [store, *store.rglob("*")]:
            shutil.chown(path, "root", "pkcs11")


OCK_LABEL, OCK_SO_PIN, OCK_USER_PIN = "keyward-ock", "76543210", "12348765"
TPM_LABEL, TPM_SO_PIN = "keyward-tpm", "keyward-so"


@pytest.fixture(scope="session")
def tpm(tmp_path_factory) -> Iterator[tuple[str, dict[str, str]]]:
    """tpm2-pkcs11 on the swtpm simulator through tpm2-abrmd on a private D-Bus session bus
    (several processes share the simulator, as they would share a real TPM), with a store
    holding one token."""
    module = _library(*_libdirs("pkcs11/libtpm2_pkcs11.so"), *_libdirs("libtpm2_pkcs11.so*"))
    if module is None:
        pytest.fail("libtpm2_pkcs11.so not found: `make test-providers` installs it")
    swtpm, dbus, abrmd, ptool = (
        _tool("swtpm"),
        _tool("dbus-daemon"),
        _tool("tpm2-abrmd"),
        _tool("tpm2_ptool"),
    )
    base = tmp_path_factory.mktemp("tpm")
    (base / "state").mkdir()
    (base / "store").mkdir()
    port = _free_port_pair()
    control = port + 1
    pids: list[int | None] = []
    try:
        _run(
            swtpm, "socket", "--tpm2",
            "--tpmstate", f"dir={base / 'state'}",
            "--server", f"type=tcp,port={port},bindaddr=127.0.0.1",
            "--ctrl", f"type=tcp,port={control},bindaddr=127.0.0.1",
            "--flags", "not-need-init,startup-clear",
            "--daemon", "--pid", f"file={base / 'swtpm.pid'}",
        )  # fmt: skip
        _wait_for(lambda: _read_pid(base / "swtpm.pid") is not None, "swtpm's pid file")
        pids.append(_read_pid(base / "swtpm.pid"))
        # tpm2-abrmd tries the simulator once: it must be listening first.
        _wait_for(lambda: _listening(control), "swtpm's control port")
        bus = subprocess.run(
            [dbus, "--session", "--fork", "--print-address=1", "--print-pid=1"],
            capture_output=True,
            text=True,
            timeout=30,
        )
        if bus.returncode != 0:
            pytest.fail(f"dbus-daemon did not start: {bus.stderr}")
        address, bus_pid = bus.stdout.split()[:2]
        pids.append(int(bus_pid))
        env = {
            "DBUS_SESSION_BUS_ADDRESS": address,
            "TPM2TOOLS_TCTI": "tabrmd:bus_type=session",
            "TPM2_PKCS11_TCTI": "tabrmd:bus_type=session",
            "TPM2_PKCS11_STORE": str(base / "store"),
            "TSS2_LOG": "all+NONE",
        }
        daemon = subprocess.Popen(
            [abrmd, "--session", f"--tcti=swtpm:host=127.0.0.1,port={port}", "--allow-root"],
            env={**os.environ, **env},
            stdout=subprocess.DEVNULL,
            stderr=(base / "tpm2-abrmd.log").open("w"),
        )
        pids.append(daemon.pid)

        probes: list[str] = []

        def answers() -> bool:
            probe = subprocess.run(
                ["tpm2_getrandom", "--hex", "4"], capture_output=True, env={**os.environ, **env}
            )
            probes.append(probe.stderr.decode(errors="replace"))
            return probe.returncode == 0

        _wait_for(
            answers,
            lambda: (
                f"tpm2-abrmd on the simulator: {probes[-1:]}, its log: "
                f"{(base / 'tpm2-abrmd.log').read_text()[-2000:]}"
            ),
        )
        _run(ptool, "init", "--path", str(base / "store"), env=env)
        _run(
            ptool, "addtoken", "--pid=1", f"--label={TPM_LABEL}", f"--sopin={TPM_SO_PIN}",
            f"--userpin={USER_PIN}", "--path", str(base / "store"), env=env,
        )  # fmt: skip
        os.environ.update(env)
        yield module, env
    finally:
        for pid in reversed(pids):
            _stop(pid)


PROVIDERS = ["softhsm", "nss", "nss-p11-kit", "opencryptoki", "tpm2-pkcs11"]
TRUST_STORES = ["nssckbi", "p11-kit-trust"]


@pytest.fixture(scope="session")
def _providers() -> Iterator[dict[str, Provider]]:
    made: dict[str, Provider] = {}
    anchors: list[keyward.lib] = []
    made["anchors"] = anchors  # type: ignore[assignment]
    try:
        yield made
    finally:
        for anchor in anchors:
            anchor.unload()


@pytest.fixture(params=PROVIDERS)
def provider(request, _providers) -> Provider:
    """Each provider of the matrix in turn, set up once for the run."""
    name = request.param
    if name not in _providers:
        _providers[name] = made = _make_provider(request, name)
        if name == "opencryptoki":
            # opencryptoki 3.8's soft token crashes in a second C_Initialize in one process
            # (libpkcs11_sw's Fork_Initializer, in session_mgr_close_all_sessions): a lib kept
            # for the whole run holds its one initialisation, which every test's lib shares.
            _providers["anchors"].append(made.lib())  # type: ignore[attr-defined]
    return _providers[name]


def _make_provider(request, name: str) -> Provider:
    if name == "softhsm":
        tokens = request.getfixturevalue("softhsm_tokens")
        return Provider(name, "SoftHSM", tokens.module, tokens.labels[1], USER_PIN)
    if name == "nss":
        module, reserved, registered = request.getfixturevalue("nss_database")
        return Provider(
            name, "NSS softokn", module, "NSS Certificate DB", None, reserved, registered
        )
    if name == "nss-p11-kit":
        _, _, registered = request.getfixturevalue("nss_database")
        proxy = _library(*_libdirs("p11-kit-proxy.so"))
        if proxy is None:
            pytest.fail("p11-kit-proxy.so not found: install p11-kit-modules")
        return Provider(
            name, "NSS softokn through p11-kit-proxy", proxy, "NSS Certificate DB", None,
            module_name=registered,
        )  # fmt: skip
    if name == "opencryptoki":
        module = request.getfixturevalue("opencryptoki")
        return Provider(name, "opencryptoki", module, OCK_LABEL, OCK_USER_PIN)
    if name == "tpm2-pkcs11":
        module, env = request.getfixturevalue("tpm")
        return Provider(name, "tpm2-pkcs11", module, TPM_LABEL, USER_PIN, env=env)
    raise AssertionError(name)


@pytest.fixture
def lib(provider) -> Iterator[keyward.lib]:
    """The provider's lib, unloaded after the test."""
    loaded = provider.lib()
    try:
        yield loaded
    finally:
        loaded.unload()


@pytest.fixture
def session(provider, lib) -> Iterator[keyward.Session]:
    """A read-write session, logged in where the token needs it; closed afterwards."""
    with provider.open(lib) as opened:
        yield opened


@pytest.fixture(params=TRUST_STORES)
def store(request) -> tuple[str, str]:
    """(name, module) of a read-only certificate store."""
    if request.param == "nssckbi":
        module = _library(*_libdirs("libnssckbi.so"))
    else:
        module = _library(*_libdirs("pkcs11/p11-kit-trust.so"))
    if module is None:
        pytest.fail(f"{request.param} not found: `make test-providers` installs it")
    return request.param, module
