"""How long a provider stays loaded and initialised: objects keep their library usable, and
every `lib` of one library in the process shares a single initialisation of the provider."""

from __future__ import annotations

import ctypes
import gc
import os

import pytest
from conftest import TOKEN_LABELS, USER_PIN, _first_file, _multiarch_dirs, _package_files

import keyward

FAKE_PIN = "1234"


def spellings(path, tmp_path):
    """Other names of the same library file: a symlink, a doubled slash, a `.` component."""
    link = tmp_path / "provider-link.so"
    link.symlink_to(path)
    head, tail = os.path.split(path)
    return [str(link), head + "//" + tail, os.path.join(head, ".", tail)]


def open_session_from_a_local_lib(path, label, pin):
    lib = keyward.lib(path)
    return lib.get_token(token_label=label).open(user_pin=pin)


# --- objects keep their library ---------------------------------------------------------------
def test_objects_of_a_dropped_lib_work_on_softhsm(softhsm_tokens, _softhsm_claim):
    _softhsm_claim("a temporary lib")
    token = keyward.lib(softhsm_tokens.module).get_token(token_label=TOKEN_LABELS[0])
    session = token.open(user_pin=USER_PIN)
    assert len(session.generate_random(64)) == 8
    session.close()

    session = open_session_from_a_local_lib(softhsm_tokens.module, TOKEN_LABELS[0], USER_PIN)
    try:
        assert len(session.generate_random(64)) == 8
    finally:
        session.close()


def test_provider_is_finalised_when_the_last_object_goes(fake):
    session = open_session_from_a_local_lib(fake.path, "fake-token", FAKE_PIN)
    gc.collect()
    assert fake.calls().count("C_Finalize") == 0
    session.generate_random(8)
    token = session.token
    session.close()
    del session
    gc.collect()
    assert fake.is_initialized()  # the token still holds it
    del token
    gc.collect()
    assert fake.calls().count("C_Finalize") == 1 and not fake.is_initialized()


def test_finalize_ends_the_objects_made_before_it(fake, fake_lib):
    old_session = fake_lib.get_token(token_label="fake-token").open()
    fake_lib.finalize()
    fake.clear_log()
    with pytest.raises(keyward.PKCS11Error, match=r"finalised with lib\.finalize\(\)"):
        old_session.generate_random(8)
    with pytest.raises(keyward.PKCS11Error, match="finalised"):
        fake_lib.get_slots()
    assert fake.calls() == []

    fake_lib.initialize()
    new_session = fake_lib.get_token(token_label="fake-token").open()
    assert len(new_session.generate_random(8)) == 1
    with pytest.raises(keyward.PKCS11Error, match="finalised"):
        old_session.generate_random(8)
    new_session.close()


# --- one initialisation per provider ----------------------------------------------------------
def test_libs_of_one_library_share_its_initialisation(fake, tmp_path):
    first = keyward.lib(fake.path)
    others = [keyward.lib(name) for name in spellings(fake.path, tmp_path)]
    assert fake.calls().count("C_Initialize") == 1
    assert all(lib.initialized for lib in [first, *others])

    token = others[0].get_token(token_label="fake-token")
    kept = token.open()
    ended = first.get_token(token_label="fake-token").open()
    first.finalize()  # ends only the first lib's objects
    assert fake.calls().count("C_Finalize") == 0
    assert len(kept.generate_random(8)) == 1
    with pytest.raises(keyward.PKCS11Error, match="finalised"):
        ended.generate_random(8)

    first.initialize()  # shares again, no new C_Initialize
    assert fake.calls().count("C_Initialize") == 1
    for lib in [first, *others]:
        lib.unload()
    assert fake.calls().count("C_Finalize") == 1 and not fake.is_initialized()


def test_two_components_on_softhsm(softhsm_tokens, tmp_path, run_python):
    """Two parts of one program each load SoftHSM, by different names, and use it at once."""
    names = [softhsm_tokens.module, *spellings(softhsm_tokens.module, tmp_path)]
    result = run_python(f"""
import keyward
libs = [keyward.lib(name) for name in {names!r}]
sessions = [lib.get_token(token_label={TOKEN_LABELS[0]!r}).open(user_pin={USER_PIN!r})
            for lib in libs]
libs[0].finalize()
print(len(sessions[1].generate_random(64)), len(sessions[3].generate_random(64)))
for session in sessions[1:]:
    session.close()
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["8", "8"]


@pytest.mark.parametrize("ending", ["finalize", "drop"])
@pytest.mark.parametrize("other_logged_in", [True, False])
def test_a_lib_that_ends_closes_its_sessions_while_others_keep_the_provider(
    fake, ending, other_logged_in
):
    """What C_Finalize would have done for the ending lib: its sessions close, and the token
    is logged out with the last of keyward's logins."""
    ending_lib, other = keyward.lib(fake.path), keyward.lib(fake.path)
    token = ending_lib.get_token(token_label="fake-token")
    sessions = [token.open(user_pin=FAKE_PIN), token.open()]
    token.open().close()  # closed already: left alone
    kept = other.get_token(token_label="fake-token").open(
        user_pin=FAKE_PIN if other_logged_in else None
    )
    fake.clear_log()
    if ending == "finalize":
        ending_lib.finalize()
    else:
        del ending_lib, token, sessions
        gc.collect()
    logout = [] if other_logged_in else ["C_Logout"]
    assert fake.calls() == [*logout, "C_CloseSession", "C_CloseSession"]
    assert fake.session_count() == 1 and fake.is_initialized()
    assert (fake.logged_in(1) is not None) == other_logged_in
    kept.close()
    other.unload()


class ForeignUser:
    """Another user of the provider in the process, calling it through ctypes."""

    def __init__(self, path):
        self.library = ctypes.CDLL(path)
        table = ctypes.c_void_p()
        assert self.library.C_GetFunctionList(ctypes.byref(table)) == 0
        # CK_FUNCTION_LIST: a CK_VERSION padded to a pointer, then the entries in order.
        entries = ctypes.cast(table, ctypes.POINTER(ctypes.c_void_p))
        prototype = ctypes.CFUNCTYPE(ctypes.c_ulong, ctypes.c_void_p)
        self.initialize = prototype(entries[1])
        self.finalize = prototype(entries[2])


def test_provider_initialised_by_someone_else_is_never_finalised(fake):
    other = ForeignUser(fake.path)
    assert other.initialize(None) == 0
    lib = keyward.lib(fake.path)
    session = lib.get_token(token_label="fake-token").open()
    assert len(session.generate_random(8)) == 1
    lib.finalize()
    lib.initialize()
    del session, lib
    gc.collect()
    assert fake.calls().count("C_Finalize") == 0 and fake.is_initialized()

    # When the other user finalises it, calls fail with the provider's own answer.
    lib = keyward.lib(fake.path)
    assert other.finalize(None) == 0
    with pytest.raises(keyward.PKCS11Error, match=r"\(not initialized\)"):
        lib.get_slots()
    lib.unload()


def test_softhsm_loaded_through_the_p11_kit_proxy_first(softhsm_tokens, run_python):
    """Another library of the process reached SoftHSM through p11-kit's proxy, which
    initialised it: keyward uses it as it is and leaves its finalisation to that user."""
    name = "p11-kit-proxy.so"
    proxy = _first_file(
        [f"{d}/{name}" for d in _multiarch_dirs()] + [f"/usr/lib/{name}", f"/usr/lib64/{name}"]
    ) or _first_file(_package_files(["p11-kit-modules"], name))
    if proxy is None:
        pytest.skip("p11-kit-proxy.so not found (Debian package p11-kit-modules)")
    result = run_python(
        f"""
import ctypes, keyward
proxy = ctypes.CDLL({proxy!r})
table = ctypes.c_void_p()
assert proxy.C_GetFunctionList(ctypes.byref(table)) == 0
entries = ctypes.cast(table, ctypes.POINTER(ctypes.c_void_p))
call = ctypes.CFUNCTYPE(ctypes.c_ulong, ctypes.c_void_p)
assert call(entries[1])(None) == 0  # C_Initialize through the proxy
lib = keyward.lib({softhsm_tokens.module!r})
with lib.get_token(token_label={TOKEN_LABELS[0]!r}).open(user_pin={USER_PIN!r}) as session:
    print(len(session.generate_random(64)))
lib.finalize()
lib.unload()
print(call(entries[2])(None))  # the proxy's C_Finalize still finds SoftHSM initialised
""",
        env={"P11_KIT_NO_USER_CONFIG": "1"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["8", "0"]
