"""Loading, initialising, finalising and unloading a provider library."""

import ast
import gc
import pickle

import pytest

import keyward
from keyward import _keyward

CKF_OS_LOCKING_OK = 0x2
CKR_CANT_LOCK = 0xA
CKR_DEVICE_ERROR = 0x30


def test_construction_initialises_with_os_locking_and_reads_info(fake):
    lib = keyward.lib(fake.path)
    try:
        first, *rest = fake.calls()
        assert first == "C_GetFunctionList"
        assert rest[:2] == ["C_Initialize", "C_GetInfo"]
        (initialize,) = fake.entries("C_Initialize")
        assert initialize["args"] == "set"
        assert initialize.num("flags") == CKF_OS_LOCKING_OK
        assert initialize["mutex"] == "0"
        # C_Initialize and C_GetInfo run without the interpreter lock.
        assert initialize["gil"] == "0"
        assert fake.entries("C_GetInfo")[0]["gil"] == "0"
        assert lib.initialized is True
    finally:
        lib.unload()


def test_interface_tables_are_queried_for_3_0_then_3_2_holding_the_gil(fake):
    lib = keyward.lib(fake.path)
    try:
        queries = fake.entries("C_GetInterface")
        assert [q["version"] for q in queries] == ["3.0", "3.2"]
        assert all(q["name"] == '"PKCS 11"' and q.num("flags") == 0 for q in queries)
        assert all(q["gil"] == "1" for q in queries)
    finally:
        lib.unload()


def test_library_without_get_interface_loads(fake):
    lib = keyward.lib(fake.path_240)
    try:
        assert "C_GetInterface" not in fake.calls()
        assert lib.initialized
    finally:
        lib.unload()


def test_provider_that_cannot_lock_is_initialised_without_arguments(fake):
    fake.set_rv("C_Initialize", CKR_CANT_LOCK, nth=1)
    lib = keyward.lib(fake.path)
    try:
        first, second = fake.entries("C_Initialize")
        assert first["args"] == "set" and first.rv == CKR_CANT_LOCK
        assert second["args"] == "null" and second.rv == 0
        assert lib.initialized
    finally:
        lib.unload()


def test_finalize_twice_reaches_the_provider_once(fake, fake_lib):
    assert fake_lib.finalize() is None
    assert fake_lib.finalize() is None
    assert fake.calls().count("C_Finalize") == 1
    (finalize,) = fake.entries("C_Finalize")
    # Without the interpreter lock, under keyward's lock of the shared provider record.
    assert finalize["gil"] == "0"
    assert fake_lib.initialized is False


def test_reinitialize_finalizes_then_initializes(fake, fake_lib):
    fake.clear_log()
    fake_lib.reinitialize()
    assert fake.calls() == ["C_Finalize", "C_Initialize"]
    assert fake_lib.initialized


def test_unload_twice_is_harmless(fake, fake_lib):
    fake_lib.unload()
    fake_lib.unload()
    assert fake.calls().count("C_Finalize") == 1
    assert fake_lib.initialized is False
    # Nothing reaches the provider any more.
    fake.clear_log()
    fake_lib.initialize()
    fake_lib.finalize()
    fake_lib.reinitialize()
    assert fake.calls() == []


def test_subclass_initialize_is_used_by_construction_and_reinitialize(fake):
    seen = []

    class CountingLib(keyward.lib):
        def initialize(self):
            seen.append("initialize")
            super().initialize()

    lib = CountingLib(fake.path)
    try:
        assert seen == ["initialize"]
        lib.reinitialize()
        assert seen == ["initialize", "initialize"]
        assert fake.calls().count("C_Initialize") == 2
    finally:
        lib.unload()


def test_destruction_finalizes_without_calling_unload(fake):
    """Dropping the lib only lets go of its share: objects made from it may still need the
    provider, so destruction does not run `unload()`; with nothing else alive the provider is
    finalised at once."""
    seen = []

    class TracingLib(keyward.lib):
        def unload(self):
            seen.append("unload")
            super().unload()

    lib = TracingLib(fake.path)
    del lib
    gc.collect()
    assert seen == []
    assert fake.calls().count("C_Finalize") == 1
    assert not fake.is_initialized()


@pytest.mark.parametrize("function", ["C_Initialize", "C_GetInfo"])
def test_failing_initialisation_leaves_nothing_loaded(fake, function):
    fake.set_rv(function, CKR_DEVICE_ERROR)
    with pytest.raises(keyward.DeviceError):
        keyward.lib(fake.path)
    gc.collect()
    fake.clear_rv()
    # Whatever got initialised was finalised again: a new load initialises cleanly.
    lib = keyward.lib(fake.path)
    lib.unload()


def test_missing_library_reports_the_loader_text(tmp_path):
    path = str(tmp_path / "missing.so")
    with pytest.raises(keyward.PKCS11Error) as caught:
        keyward.lib(path)
    message = str(caught.value)
    assert message.startswith(f"OS exception while loading {path}: ")
    # The loader's own text follows, without repeating the path.
    assert message.count(path) == 1
    assert "cannot open shared object file" in message


def test_library_that_is_not_a_provider_is_refused(tmp_path):
    import ctypes.util

    libm = ctypes.util.find_library("m")
    if libm is None:
        pytest.skip("no libm to load")
    with pytest.raises(
        keyward.PKCS11Error, match=r"^OS exception while loading .*C_GetFunctionList"
    ):
        keyward.lib(libm)


@pytest.mark.parametrize("so", [None, 42, b"/usr/lib/x.so"])
def test_path_must_be_a_str(so):
    with pytest.raises(TypeError):
        keyward.lib(so)


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [((), {}), (("a", "b"), {}), ((), {"path": "x"})],
    ids=["none", "two", "keyword"],
)
def test_argument_count(args, kwargs):
    with pytest.raises(
        TypeError, match=r"^lib\(\) (takes exactly 1 positional argument|got an unexpected keyword)"
    ):
        keyward.lib(*args, **kwargs)


def test_missing_path_says_what_to_pass():
    with pytest.raises(
        TypeError, match=r"the path of the PKCS #11 provider library, for example keyward\.lib\("
    ):
        keyward.lib()


def test_str_and_repr(fake, fake_lib):
    assert repr(fake_lib) == f"<keyward.lib ({fake.path})>"
    lines = str(fake_lib).split("\n")
    assert len(lines) == 5
    assert lines[0] == f"Library: {fake.path}"
    assert lines[1].startswith("Manufacturer ID: ")
    assert lines[2].startswith("Library Description: ")
    major, minor = fake_lib.cryptoki_version
    assert lines[3] == f"Cryptoki Version: {major}.{minor}"
    major, minor = fake_lib.library_version
    assert lines[4] == f"Library Version: {major}.{minor}"


def test_str_stops_at_the_first_line_that_fails(fake_lib, monkeypatch):
    """A line that cannot be formatted raises its own error: the next line's formatting, which
    runs Python code, does not run with that error pending."""
    made = []

    class Part:
        def __str__(self):
            made.append(self)
            return "0"

    versions = iter([(3, 2, "not a pair"), (Part(), Part())])
    monkeypatch.setattr(_keyward, "_CK_VERSION_to_tuple", lambda version: next(versions))
    with pytest.raises(TypeError, match="not all arguments converted"):
        str(fake_lib)
    assert made == []


def test_softhsm_describes_itself(softhsm_lib):
    lines = str(softhsm_lib).split("\n")
    assert lines[1] == "Manufacturer ID: SoftHSM"
    assert lines[3] == "Cryptoki Version: 2.40"
    assert softhsm_lib.cryptoki_version == (2, 40)


def test_opensc_module_loads():
    import os

    path = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so"
    path = next(
        (
            p
            for p in (path, "/usr/lib/opensc-pkcs11.so", "/usr/lib/pkcs11/opensc-pkcs11.so")
            if os.path.exists(p)
        ),
        None,
    )
    if path is None:
        pytest.skip("OpenSC's PKCS #11 module is not installed")
    lib = keyward.lib(path)
    try:
        assert lib.manufacturer_id
        assert lib.cryptoki_version[0] >= 2
    finally:
        lib.unload()


def test_lib_cannot_be_pickled(fake_lib):
    with pytest.raises(TypeError):
        pickle.dumps(fake_lib)


def test_version_properties_come_from_the_companion(fake_lib):
    assert (
        _keyward.lib.cryptoki_version.__doc__ == "PKCS#11 (cryptoki) API version (:class:`tuple`)."
    )
    assert isinstance(fake_lib.library_version, tuple)


def test_concurrent_sessions_on_softhsm(softhsm_tokens, run_python):
    """The provider is told it may lock for itself, so threads calling it at once are safe.

    Runs in a fresh interpreter: with the provider believing it is single-threaded this used to
    crash the process.
    """
    result = run_python(
        f"""
import threading, keyward
lib = keyward.lib({softhsm_tokens.module!r})
token = lib.get_token(token_label={softhsm_tokens.labels[0]!r})
# The login is shared by every session of the application.
login = token.open(user_pin={softhsm_tokens.user_pin!r})
errors = []

def work():
    try:
        for _ in range(20):
            session = token.open()
            for _ in range(25):
                assert len(session.generate_random(256)) == 32
            session.close()
    except BaseException as error:
        errors.append(error)

threads = [threading.Thread(target=work) for _ in range(8)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
login.close()
lib.finalize()
print("errors:", errors)
"""
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "errors: []"


def test_unloading_while_another_thread_is_in_the_provider(softhsm_tokens, run_python):
    """A thread in C_Initialize or C_GetInfo (made without the interpreter lock) keeps the
    library mapped while another thread unloads the lib; a provider initialised that way is
    finalised again, and the initialising thread is told the lib is gone.

    Runs in a fresh interpreter: unmapping the library under the first thread crashed it.
    """
    result = run_python(
        f"""
import threading, keyward
outcomes = set()
for step in ["initialize", "__init__"] * 10:
    lib = keyward.lib({softhsm_tokens.module!r})
    if step == "initialize":
        lib.finalize()
    entered = threading.Event()

    def call():
        entered.set()
        try:
            getattr(lib, step)(*([lib.so] if step == "__init__" else []))
            outcomes.add((step, "done"))
        except keyward.PKCS11Error as error:
            outcomes.add((step, "unloaded" if "unloaded" in str(error) else repr(error)))

    thread = threading.Thread(target=call)
    thread.start()
    entered.wait()
    lib.unload()
    thread.join()
print(sorted(outcomes))
"""
    )
    assert result.returncode == 0, result.stderr
    outcomes = ast.literal_eval(result.stdout)
    assert {outcome for _, outcome in outcomes} <= {"done", "unloaded"}, outcomes


@pytest.mark.parametrize(
    "setup, interface_version, encapsulation",
    [
        pytest.param(lambda fake: fake.path, (3, 2), True, id="3.2"),
        pytest.param(
            lambda fake: fake.set_interfaces(v3_0=True, v3_2=False) or fake.path,
            (3, 0),
            False,
            id="3.0",
        ),
        pytest.param(lambda fake: fake.path_240, (2, 40), False, id="2.40"),
        pytest.param(
            lambda fake: fake.set_entry("C_DecapsulateKey", False) or fake.path,
            (3, 2),
            False,
            id="3.2-without-decapsulation",
        ),
    ],
)
def test_interface_in_use_is_told_without_a_provider_call(
    fake, setup, interface_version, encapsulation
):
    # C_GetInfo claims 2.40 whatever table is offered, as some 3.2 providers do.
    fake.set_info(cryptoki_version=(2, 40))
    lib = keyward.lib(setup(fake))
    try:
        fake.clear_log()
        assert lib.interface_version == interface_version
        assert lib.supports_encapsulation is encapsulation
        assert lib.cryptoki_version == (2, 40)
        assert fake.calls() == []
    finally:
        lib.unload()
    assert (lib.interface_version, lib.supports_encapsulation) == (None, False)
