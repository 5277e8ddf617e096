"""Key operations on the fake provider: how unfinished operations are cancelled under both
cancel strategies, the early end of each kind, and the Python-visible methods."""

import gc
import pickle
import types

import pytest
from fake_provider.fake import signature as fake_signature

from keyward import _keyward as native
from keyward.constants import CancelStrategy
from keyward.exceptions import PKCS11Error
from keyward.mechanisms import Mechanism

from .calls import calls_of
from .chunks import chunks_then
from .key_material import FAKE_KEY_BYTE
from .locks import lock_is_held, session_lock

CBC_PAD = Mechanism.AES_CBC_PAD
IV = bytes(16)
SIG = Mechanism.SHA256_HMAC
CKR_ARGUMENTS_BAD = 0x07
CKR_DEVICE_ERROR = 0x30
CKR_FUNCTION_NOT_SUPPORTED = 0x54
CKR_OPERATION_CANCEL_FAILED = 0x202


@pytest.fixture
def init_cancel_key(fake, fake_lib, fake_key):
    """The fake key, seen through a session that cancels with a second Init call."""
    session = fake_lib.get_token(token_label="fake-token").open(
        cancel_strategy=CancelStrategy.CANCEL_WITH_INIT
    )
    [key] = session.get_objects({0x0: 4})  # CKA_CLASS = CKO_SECRET_KEY
    assert key.handle == fake_key.handle
    yield key
    session.close()


def abandon_encryption(key):
    stream = key._encrypt_generator([b"ab", b"cd", b"ef"], CBC_PAD, IV)
    next(stream)
    next(stream)
    stream.close()


def abandon_decryption(key):
    stream = key._decrypt_generator([b"ab", b"cd"], CBC_PAD, IV)
    next(stream)
    stream.close()


def abandon_signing(key):
    key._sign_generator(chunks_then(ValueError("stop"), b"ab"), SIG)


def abandon_verification(key):
    key._verify_generator(chunks_then(ValueError("stop"), b"ab"), b"signature", SIG)


# Each kind of operation abandoned half-way, with its Init function and the calls by which the
# default strategy ends it.
ABANDONED = [
    pytest.param(
        abandon_encryption, "C_EncryptInit", ["C_EncryptFinal", "C_EncryptFinal"], id="encrypt"
    ),
    pytest.param(
        abandon_decryption, "C_DecryptInit", ["C_DecryptFinal", "C_DecryptFinal"], id="decrypt"
    ),
    pytest.param(abandon_signing, "C_SignInit", ["C_SignFinal", "C_SignFinal"], id="sign"),
    pytest.param(abandon_verification, "C_VerifyInit", ["C_VerifyFinal"], id="verify"),
]


def run_abandoned(abandon, key):
    try:
        abandon(key)
    except ValueError:
        pass


def calls_after_the_data(fake, init):
    """The calls that ended the operation: everything after its updates."""
    calls = calls_of(fake)
    assert calls[0] == init
    return [c for c in calls[1:] if not c.endswith("Update")]


# --- the default strategy ----------------------------------------------------------------------
@pytest.mark.parametrize("abandon, init, ending", ABANDONED)
def test_default_strategy_ends_with_the_final_call(fake, fake_key, abandon, init, ending):
    fake.clear_log()
    run_abandoned(abandon, fake_key)
    assert calls_after_the_data(fake, init) == ending
    finals = [e for e in fake.entries() if e.function == ending[0]]
    if ending[0] == "C_VerifyFinal":
        # A zero-length signature, from a valid address.
        assert finals[0].num("signature_len") == 0 and finals[0]["signature"] != "null"
    else:
        assert [e["out"] for e in finals] == ["null", "set"]  # size query, then the buffer
    assert all(entry["gil"] == "0" for entry in finals)
    assert not fake.operation_active(fake_key.session.handle, init[2:-4].lower())
    assert not lock_is_held(session_lock(fake_key.session))


@pytest.mark.parametrize("abandon, init, ending", ABANDONED)
def test_default_strategy_ignores_the_final_calls_errors(fake, fake_key, abandon, init, ending):
    fake.set_rv(ending[0], CKR_DEVICE_ERROR)
    run_abandoned(abandon, fake_key)
    assert not lock_is_held(session_lock(fake_key.session))


# --- cancelling with a second Init call ---------------------------------------------------------
@pytest.mark.parametrize("abandon, init, ending", ABANDONED)
def test_init_cancel_with_success(fake, init_cancel_key, abandon, init, ending):
    fake.clear_log()
    run_abandoned(abandon, init_cancel_key)
    assert calls_after_the_data(fake, init) == [init]
    cancel = fake.entries(init)[1]
    assert cancel["mech"] == "null" and cancel["cancelled"] == "1"
    assert cancel.num("key") == init_cancel_key.handle
    assert cancel["gil"] == "0"
    assert not lock_is_held(session_lock(init_cancel_key.session))


@pytest.mark.parametrize("rv", [CKR_FUNCTION_NOT_SUPPORTED, CKR_DEVICE_ERROR, CKR_ARGUMENTS_BAD])
@pytest.mark.parametrize("abandon, init, ending", ABANDONED)
def test_init_cancel_ignores_other_errors(fake, init_cancel_key, abandon, init, ending, rv):
    fake.set_rv(init, rv, 2)  # the cancelling call
    fake.clear_log()
    run_abandoned(abandon, init_cancel_key)
    assert calls_after_the_data(fake, init) == [init]
    assert not lock_is_held(session_lock(init_cancel_key.session))


def test_failed_init_cancel_is_reported_and_keeps_the_lock(fake, init_cancel_key):
    session = init_cancel_key.session
    lock = session_lock(session)
    op = init_cancel_key._EncryptMixin__encrypt_operation(CBC_PAD, IV, 8192)
    op.__enter__()
    fake.set_rv("C_EncryptInit", CKR_OPERATION_CANCEL_FAILED)
    with pytest.raises(PKCS11Error, match="^Failed to cancel operation$"):
        op.__exit__(None, None, None)
    assert lock_is_held(lock)
    # Each later end tries again; a silent one accepts the failure and gives the lock back.
    with pytest.raises(PKCS11Error, match="Failed to cancel operation"):
        op._finalize()
    fake.clear_log()
    assert op._finalize(silent=True) is None
    assert calls_of(fake) == ["C_EncryptInit"]
    assert not lock_is_held(lock)
    fake.clear_log()
    op._finalize()
    assert fake.log() == []


def test_failed_init_cancel_replaces_the_error_in_flight(fake, init_cancel_key, unraisable):
    fake.set_rv("C_SignInit", CKR_OPERATION_CANCEL_FAILED, 2)
    fake.clear_log()
    with pytest.raises(PKCS11Error, match="Failed to cancel operation") as raised:
        abandon_signing(init_cancel_key)
    assert isinstance(raised.value.__context__, ValueError)
    # The failed cancellation left the operation active; dropping the operation object tried
    # once more, from __del__, and that cancellation succeeded.
    assert calls_of(fake) == ["C_SignInit", "C_SignUpdate", "C_SignInit", "C_SignInit"]
    assert fake.entries("C_SignInit")[2]["cancelled"] == "1"
    assert not lock_is_held(session_lock(init_cancel_key.session))
    assert unraisable == []


def test_failed_init_cancel_when_closing_a_stream(fake, init_cancel_key, unraisable):
    fake.set_rv("C_DecryptInit", CKR_OPERATION_CANCEL_FAILED)  # every cancel fails
    stream = init_cancel_key._decrypt_generator([b"ab", b"cd"], CBC_PAD, IV)
    fake.clear_rv()
    next(stream)
    fake.set_rv("C_DecryptInit", CKR_OPERATION_CANCEL_FAILED)
    with pytest.raises(PKCS11Error, match="Failed to cancel operation"):
        stream.close()
    del stream
    gc.collect()
    # The operation's own __del__ failed too: reported, never raised. Nothing can end the
    # operation any more, so its hold on the session is given back; the provider's operation
    # stays active.
    assert [str(report.exc_value) for report in unraisable] == ["Failed to cancel operation"]
    session = init_cancel_key.session
    assert not lock_is_held(session_lock(session))
    assert fake.operation_active(session.handle, "decrypt")


def test_strategy_is_compared_with_the_current_enumeration(fake, fake_key, monkeypatch):
    # The default session's strategy (0) counts as cancel-with-Init once the enumeration says so.
    monkeypatch.setattr(
        native, "CancelStrategy", types.SimpleNamespace(CANCEL_WITH_INIT=CancelStrategy.DEFAULT)
    )
    fake.clear_log()
    abandon_decryption(fake_key)
    assert calls_after_the_data(fake, "C_DecryptInit") == ["C_DecryptInit"]


# --- the Python-visible methods ------------------------------------------------------------------
class Recording(native.DataCryptOperation):
    """An operation whose ending steps are Python overrides."""

    def __init__(self, session):
        super().__init__(session)
        self.events = []

    def _initiate(self):
        self.events.append("initiate")

    def _cancel_operation(self, silent):
        self.events.append(("cancel", silent))
        super()._cancel_operation(silent)

    def unclean_shutdown(self):
        self.events.append("unclean_shutdown")


def test_overrides_are_called_as_methods(fake_session):
    op = Recording(fake_session)
    with op:
        pass
    assert op.events == ["initiate", ("cancel", False), "unclean_shutdown"]
    op.events.clear()
    op.__enter__()
    op._finalize(silent=True)
    assert op.events == ["initiate", ("cancel", True), "unclean_shutdown"]
    assert not lock_is_held(session_lock(fake_session))


def test_raising_cancellation_keeps_the_operation_active(fake_session):
    class Stubborn(Recording):
        def unclean_shutdown(self):
            raise RuntimeError("cannot end")

    op = Stubborn(fake_session)
    op.__enter__()
    with pytest.raises(RuntimeError, match="cannot end"):
        op._finalize()
    assert lock_is_held(session_lock(fake_session))
    # Ending it by hand: the base finalisation without a cancellation.
    native.OperationContext._finalize(op)
    assert not lock_is_held(session_lock(fake_session))


def test_dropping_an_entered_operation_cancels_it(fake, fake_key, unraisable):
    op = fake_key._SignMixin__sign_operation(SIG, None, 8192)
    op.__enter__()
    op.ingest_chunks([b"abc"])
    fake.clear_log()
    del op
    gc.collect()
    assert calls_of(fake) == ["C_SignFinal", "C_SignFinal"]
    assert not lock_is_held(session_lock(fake_key.session))
    assert unraisable == []


def test_steps_after_the_end_make_no_further_calls(fake, fake_key):
    op = fake_key._VerifyMixin__verify_operation(SIG, None)
    with op:
        op.ingest_chunks([b"abc"])
        fake.clear_log()
    # The exit cancelled it; a second exit or finalisation makes no call.
    assert calls_of(fake) == ["C_VerifyFinal"]
    fake.clear_log()
    op.__exit__(None, None, None)
    op._finalize(silent=True)
    assert fake.log() == []


def test_operation_drives_its_own_steps(fake, fake_key):
    op = fake_key._EncryptMixin__encrypt_operation(CBC_PAD, IV, 16)
    with op:
        assert list(op.update_chunks([b"ab", b"", b"cd"])) == [
            bytes([0x61 ^ FAKE_KEY_BYTE, 0x62 ^ FAKE_KEY_BYTE]),
            bytes([0x63 ^ FAKE_KEY_BYTE, 0x64 ^ FAKE_KEY_BYTE]),
        ]
        op.unclean_shutdown()  # the final call, its output thrown away
    assert not fake.operation_active(fake_key.session.handle, "encrypt")
    op = fake_key._SignMixin__sign_operation(SIG, None, 0)
    with op:
        assert op.ingest_chunks(iter([b"abc"])) is None
        op._cancel_operation(silent=False)
    assert not fake.operation_active(fake_key.session.handle, "sign")
    assert fake_key._verify(b"abc", fake_signature(b"abc", FAKE_KEY_BYTE), SIG) is None


def test_bare_key_operation(fake_session):
    op = native.KeyOperation(fake_session)
    with pytest.raises(NotImplementedError):
        op.unclean_shutdown()
    assert op.unclean_shutdown.__doc__ == (
        "\n        Shutdown implementation for 2.x PKCS#11 modules that don't support shutdown "
        "signalling\n        "
    )
    # Made without a mechanism, it cannot start: entering ends it again.
    with pytest.raises(TypeError, match="Expected MechanismWithParam, got NoneType"):
        op.__enter__()
    assert not lock_is_held(session_lock(fake_session))


def test_method_arguments(fake_session):
    op = native.DataVerifyOperation(fake_session)
    with pytest.raises(TypeError, match=r"_cancel_operation\(\) takes exactly 1 positional"):
        op._cancel_operation()
    with pytest.raises(TypeError, match=r"unclean_shutdown\(\) takes exactly 0 positional"):
        op.unclean_shutdown(1)
    with pytest.raises(TypeError, match="exactly 0 positional"):
        op._initiate(1)
    with pytest.raises(TypeError, match="at most 1 positional"):
        op._finalize(True, True)


@pytest.mark.parametrize(
    "name",
    [
        "KeyOperation",
        "DataCryptOperation",
        "SignOrVerifyOperation",
        "DataSignOperation",
        "DataVerifyOperation",
    ],
)
def test_pickling_is_refused(fake_session, name):
    op = getattr(native, name)(fake_session)
    with pytest.raises(TypeError):
        pickle.dumps(op)
