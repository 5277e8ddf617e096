"""Shared fixtures of keyward's test suite.

Real components first: SoftHSM2 with throwaway tokens, OpenSC's pkcs11-spy wrapping it, and
the scripted provider of tests/fake_provider for what no real provider does.

Fixtures:

- ``softhsm_module`` (session): path of the SoftHSM2 provider library.
- ``softhsm_tokens`` (session): the throwaway token directory and its two initialised tokens.
- ``softhsm_lib``: a ``keyward.lib`` on SoftHSM, finalised and unloaded afterwards.
- ``token``, ``session``, ``so_session``: the "keyward-1" token, a read-write user session and
  a read-write security-officer session on it (both closed afterwards).
- ``spy``: a ``keyward.lib`` of pkcs11-spy wrapping SoftHSM, with the calls the spy logged.
- ``fake``, ``fake_240``: control of the fake provider (full build / 2.40 build), reset before
  and after each test; ``fake_lib``: a ``keyward.lib`` on the full build; ``fake_session``: a
  user session on its token (the object tests override it with a read-write one).
- ``run_python``: runs a snippet in a fresh interpreter with this run's environment.
- ``run_threads(count, target)`` (a function): ``target(index)`` on threads at once, errors
  reported.

A PKCS #11 provider is initialised once per process at a time, so ``softhsm_lib`` and ``spy``
(which loads the same SoftHSM underneath) refuse to be used in the same test.
"""

from __future__ import annotations

import functools
import glob
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import NamedTuple

import pytest

ROOT = Path(__file__).resolve().parent.parent
TESTS = ROOT / "tests"

# The source tree's keyward/ has no compiled extension: never import it instead of the installed
# package (``python -m pytest`` from the repository root would put it first on sys.path).
sys.path[:] = [p for p in sys.path if Path(p or os.curdir).resolve() != ROOT]
# Test helpers (fake_provider/fake.py) are imported from the tests directory.
if str(TESTS) not in sys.path:
    sys.path.insert(0, str(TESTS))

from fake_provider.fake import FakeProvider  # noqa: E402

USER_PIN = "keyward-user-pin"
SO_PIN = "keyward-so-pin"
TOKEN_LABELS = ("keyward-1", "keyward-2")

_softhsm_dir: Path | None = None


def pytest_configure(config):
    """Point SoftHSM at a throwaway configuration before anything loads it."""
    global _softhsm_dir
    _softhsm_dir = Path(tempfile.mkdtemp(prefix="keyward-softhsm-"))
    (_softhsm_dir / "tokens").mkdir()
    conf = _softhsm_dir / "softhsm2.conf"
    conf.write_text(
        f"directories.tokendir = {_softhsm_dir / 'tokens'}\n"
        "objectstore.backend = file\n"
        "log.level = ERROR\n"
        "slots.removable = false\n"
    )
    os.environ["SOFTHSM2_CONF"] = str(conf)


def pytest_unconfigure(config):
    if _softhsm_dir is not None:
        shutil.rmtree(_softhsm_dir, ignore_errors=True)


# --- locating the real components -------------------------------------------------------------
def _multiarch_dirs() -> list[str]:
    dirs = []
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        dirs.append(f"/usr/lib/{multiarch}")
    dirs += sorted(glob.glob("/usr/lib/*-linux-gnu"))
    return list(dict.fromkeys(dirs))


def _package_files(packages: list[str], name: str) -> list[str]:
    """Files called ``name`` that the system's package manager installed for ``packages``."""
    if shutil.which("dpkg") is None:
        return []
    listing = subprocess.run(["dpkg", "-L", *packages], capture_output=True, text=True)
    return [line for line in listing.stdout.splitlines() if os.path.basename(line) == name]


def _first_file(candidates) -> str | None:
    for candidate in candidates:
        if candidate and os.path.isfile(candidate):
            return candidate
    return None


def _find_provider(
    variable: str, subdir: str, name: str, packages: list[str], extra_places: tuple[str, ...] = ()
) -> str | None:
    """$variable when set (None if it names no file), else ``<libdir>/<subdir>/<name>`` in the
    usual library directories, else the file the packages installed."""
    override = os.environ.get(variable)
    if override:
        return override if os.path.isfile(override) else None
    places = (
        [f"{d}/{subdir}/{name}" for d in _multiarch_dirs()]
        + [
            f"{prefix}/{subdir}/{name}"
            for prefix in ("/usr/lib", "/usr/lib64", "/usr/local/lib", "/opt/homebrew/lib")
        ]
        + list(extra_places)
    )
    return _first_file(places) or _first_file(_package_files(packages, name))


@functools.cache
def find_softhsm_module() -> str | None:
    """The SoftHSM2 provider: $KEYWARD_SOFTHSM_MODULE, the usual places, the package's files."""
    return _find_provider(
        "KEYWARD_SOFTHSM_MODULE",
        "softhsm",
        "libsofthsm2.so",
        ["softhsm2", "libsofthsm2"],
        ("/usr/local/opt/softhsm/lib/softhsm/libsofthsm2.so",),
    )


@functools.cache
def find_spy_module() -> str | None:
    """OpenSC's pkcs11-spy: $KEYWARD_SPY_MODULE, the usual places, the package's files."""
    return _find_provider(
        "KEYWARD_SPY_MODULE", "pkcs11", "pkcs11-spy.so", ["opensc-pkcs11", "opensc"]
    )


@functools.cache
def find_p11kit_client_module() -> str | None:
    """p11-kit's client module: $KEYWARD_P11KIT_CLIENT_MODULE, the usual places, the package's
    files."""
    return _find_provider(
        "KEYWARD_P11KIT_CLIENT_MODULE", "pkcs11", "p11-kit-client.so", ["p11-kit-modules"]
    )


# --- the fake provider ------------------------------------------------------------------------
@functools.cache
def fake_provider_paths() -> tuple[str, str]:
    """Paths of the full and the 2.40 build of the fake provider, building them if needed.

    $KEYWARD_FAKE_PROVIDER and $KEYWARD_FAKE_PROVIDER_240 name prebuilt libraries (the
    sanitizer run uses them); otherwise CMake builds into build/fake_provider (or
    build/fake_provider-asan when $KEYWARD_SANITIZE is 1).
    """
    full = os.environ.get("KEYWARD_FAKE_PROVIDER")
    v240 = os.environ.get("KEYWARD_FAKE_PROVIDER_240")
    if full and v240:
        return full, v240
    sanitize = os.environ.get("KEYWARD_SANITIZE") == "1"
    build = ROOT / "build" / ("fake_provider-asan" if sanitize else "fake_provider")
    built = (build / "libkeyward_fake_provider.so", build / "libkeyward_fake_provider_240.so")
    cmake = shutil.which("cmake")
    if cmake is None:
        if not all(p.is_file() for p in built):
            raise RuntimeError("cmake is needed to build the fake provider (run `make deps`)")
    else:
        steps = []
        if not (build / "CMakeCache.txt").is_file():
            steps.append(
                [
                    cmake,
                    "-S",
                    str(TESTS / "fake_provider"),
                    "-B",
                    str(build),
                    "-DCMAKE_BUILD_TYPE=Debug",
                    f"-DFAKE_SANITIZE={'ON' if sanitize else 'OFF'}",
                ]
            )
        steps.append([cmake, "--build", str(build), "-j", str(os.cpu_count() or 2)])
        for step in steps:
            result = subprocess.run(step, capture_output=True, text=True)
            if result.returncode != 0:
                raise RuntimeError(
                    f"building the fake provider failed:\n{result.stdout}{result.stderr}"
                )
    return full or str(built[0]), v240 or str(built[1])


@pytest.fixture(scope="session")
def _fake_controls():
    full, v240 = fake_provider_paths()
    return FakeProvider(full, v240), FakeProvider(v240, v240)


@pytest.fixture
def fake(_fake_controls):
    """The fake provider's control, in its default world (reset before and after the test)."""
    provider = _fake_controls[0]
    provider.reset()
    yield provider
    provider.reset()


@pytest.fixture
def fake_240(_fake_controls):
    """Control of the 2.40 build (no C_GetInterface), reset before and after the test."""
    provider = _fake_controls[1]
    provider.reset()
    yield provider
    provider.reset()


def _close_lib(lib):
    for step in (lib.finalize, lib.unload):
        try:
            step()
        except Exception:
            pass


@pytest.fixture
def fake_lib(fake):
    """A keyward.lib on the fake provider, finalised and unloaded afterwards."""
    import keyward

    lib = keyward.lib(fake.path)
    yield lib
    _close_lib(lib)


@pytest.fixture
def fake_session(fake, fake_lib):
    """A user session on the fake provider's token, closed afterwards."""
    session = fake_lib.get_token(token_label="fake-token").open(user_pin=fake.USER_PIN)
    yield session
    session.close()


# --- SoftHSM ----------------------------------------------------------------------------------
@dataclass(frozen=True)
class SoftHSMTokens:
    module: str
    conf: Path
    token_dir: Path
    labels: tuple[str, ...]
    user_pin: str
    so_pin: str


@pytest.fixture(scope="session")
def softhsm_module() -> str:
    module = find_softhsm_module()
    if module is None:
        pytest.skip(
            "SoftHSM2 not found: install softhsm2 (`make deps`) or set KEYWARD_SOFTHSM_MODULE"
        )
    return module


def _without_preload(env):
    """An environment for uninstrumented helper programs (the sanitizer run preloads ASan)."""
    env = dict(env)
    env.pop("LD_PRELOAD", None)
    return env


@pytest.fixture(scope="session")
def softhsm_tokens(softhsm_module) -> SoftHSMTokens:
    """Two initialised tokens ("keyward-1", "keyward-2") and one free slot, made fresh for this
    run in the directory that $SOFTHSM2_CONF names."""
    util = shutil.which("softhsm2-util")
    if util is None:
        pytest.skip("softhsm2-util not found: install softhsm2 (`make deps`)")
    conf = Path(os.environ["SOFTHSM2_CONF"])
    for label in TOKEN_LABELS:
        result = subprocess.run(
            [
                util,
                "--init-token",
                "--free",
                "--label",
                label,
                "--pin",
                USER_PIN,
                "--so-pin",
                SO_PIN,
            ],
            capture_output=True,
            text=True,
            env=_without_preload(os.environ),
        )
        if result.returncode != 0:
            pytest.fail(
                f"softhsm2-util could not initialise {label}:\n{result.stdout}{result.stderr}"
            )
    return SoftHSMTokens(
        softhsm_module, conf, conf.parent / "tokens", TOKEN_LABELS, USER_PIN, SO_PIN
    )


# One SoftHSM instance per process: softhsm_lib and spy (which wraps it) must not overlap.
_softhsm_user: str | None = None


@pytest.fixture
def _softhsm_claim(request):
    def claim(who):
        global _softhsm_user
        if _softhsm_user is not None:
            pytest.fail(
                f"{who} and {_softhsm_user} both initialise the one SoftHSM instance of "
                "this process; use only one of them in a test"
            )
        _softhsm_user = who

    def release():
        global _softhsm_user
        _softhsm_user = None

    yield claim
    release()


@pytest.fixture
def softhsm_lib(softhsm_tokens, _softhsm_claim):
    """A keyward.lib on SoftHSM, finalised and unloaded afterwards."""
    import keyward

    _softhsm_claim("softhsm_lib")
    lib = keyward.lib(softhsm_tokens.module)
    yield lib
    _close_lib(lib)


@pytest.fixture
def token(softhsm_lib):
    """The "keyward-1" token."""
    return softhsm_lib.get_token(token_label=TOKEN_LABELS[0])


@pytest.fixture
def session(token):
    """A read-write session on "keyward-1", logged in as the user; closed afterwards."""
    opened = token.open(rw=True, user_pin=USER_PIN)
    yield opened
    opened.close()


@pytest.fixture
def so_session(token):
    """A read-write session on "keyward-1", logged in as the security officer; closed after."""
    opened = token.open(rw=True, so_pin=SO_PIN)
    yield opened
    opened.close()


# --- pkcs11-spy -------------------------------------------------------------------------------
_SPY_CALL = re.compile(r"^\d+: (C_\w+)", re.MULTILINE)


class Spy:
    """A keyward.lib on pkcs11-spy (wrapping SoftHSM) and the calls the spy logged."""

    def __init__(self, lib, log_path: Path):
        self.lib = lib
        self.log_path = log_path
        self._offset = 0

    def _text(self) -> str:
        with open(self.log_path, "rb") as log:
            log.seek(self._offset)
            return log.read().decode(errors="replace")

    def mark(self):
        """Later ``calls()`` report only what follows this point."""
        self._offset = self.log_path.stat().st_size

    def log(self) -> str:
        """The spy's log text since the fixture started or the last mark()."""
        return self._text()

    def calls(self) -> list[str]:
        """The C_ functions the spy logged since the fixture started or the last mark()."""
        return _SPY_CALL.findall(self._text())


def _loaded(path: str) -> bool:
    """Whether the library at ``path`` is mapped into this process (Linux only)."""
    try:
        maps = Path("/proc/self/maps").read_text()
    except OSError:
        return False
    return os.path.realpath(path) in maps


@pytest.fixture
def spy(softhsm_tokens, _softhsm_claim, tmp_path, monkeypatch):
    """pkcs11-spy wrapping SoftHSM, loaded afresh for the test.

    The spy reads PKCS11SPY and PKCS11SPY_OUTPUT when it is loaded and keeps its log file open;
    it leaves the process when keyward unloads it, so each test gets its own log. A spy still
    loaded from an earlier test (a lib that was never unloaded) would keep writing to the old
    log: that fails here instead of giving wrong call lists.
    """
    import keyward

    module = find_spy_module()
    if module is None:
        pytest.skip("pkcs11-spy not found: install opensc (`make deps`) or set KEYWARD_SPY_MODULE")
    _softhsm_claim("spy")
    if _loaded(module):
        pytest.fail("pkcs11-spy is still loaded from an earlier test; unload every lib on it")
    log_path = tmp_path / "spy.log"
    monkeypatch.setenv("PKCS11SPY", softhsm_tokens.module)
    monkeypatch.setenv("PKCS11SPY_OUTPUT", str(log_path))
    lib = keyward.lib(module)
    if not log_path.is_file():
        _close_lib(lib)
        pytest.fail(f"pkcs11-spy did not write its log to {log_path}")
    yield Spy(lib, log_path)
    _close_lib(lib)


# --- subprocesses -----------------------------------------------------------------------------
def child_environment(extra: dict[str, str] | None = None) -> dict[str, str]:
    """This run's environment for a child interpreter: SOFTHSM2_CONF, the providers' paths,
    and the tests directory on PYTHONPATH (for fake_provider.fake)."""
    env = dict(os.environ)
    softhsm = find_softhsm_module()
    if softhsm:
        env["KEYWARD_SOFTHSM_MODULE"] = softhsm
    spy_module = find_spy_module()
    if spy_module:
        env["KEYWARD_SPY_MODULE"] = spy_module
    try:
        env["KEYWARD_FAKE_PROVIDER"], env["KEYWARD_FAKE_PROVIDER_240"] = fake_provider_paths()
    except RuntimeError:
        pass
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(TESTS), env.get("PYTHONPATH")]))
    env.update(extra or {})
    return env


class PythonRun(NamedTuple):
    returncode: int
    stdout: str
    stderr: str


def run_python(code: str, *, env: dict[str, str] | None = None, timeout: float = 300) -> PythonRun:
    """Run ``code`` in a new interpreter (the one running the tests); returns (returncode,
    stdout, stderr), also readable by those names. For cases that could crash the
    interpreter, need a second interpreter, or must load a provider in a process of their own.

    The child runs with ``-P`` in the tests directory, so it imports the installed keyward,
    and with :func:`child_environment` plus ``env``.
    """
    result = subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=TESTS,
        env=child_environment(env),
    )
    return PythonRun(result.returncode, result.stdout, result.stderr)


def run_threads(count: int, target) -> None:
    """Runs ``target(index)`` on ``count`` threads at once; fails the test if any raised or
    is still running after a minute."""
    errors: list[BaseException] = []

    def guarded(index: int) -> None:
        try:
            target(index)
        except BaseException as error:  # reported by the test
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []


@pytest.fixture(name="run_python")
def run_python_fixture():
    """:func:`run_python` as a fixture."""
    return run_python
