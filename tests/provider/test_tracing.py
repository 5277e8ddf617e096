"""Provider-call tracing to the "keyward" logger, checked against the fake provider's call log:
one record per call in the order the provider saw them, with the answer it gave, arguments that
never show a PIN or data, and nothing at all unless the logger is enabled for DEBUG."""

import logging
import threading

import pytest

import keyward
from keyward import Attribute, KeyType, Mechanism, ObjectClass
from keyward.exceptions import GeneralError, PKCS11Error

DATA = b"traced plaintext, never logged!!"  # 32 bytes: a whole number of AES blocks
KEY_VALUE = bytes([0x5A]) * 16


@pytest.fixture
def records(caplog):
    """The keyward logger's records while it is enabled for DEBUG."""
    caplog.set_level(logging.DEBUG, logger="keyward")
    yield lambda: [r for r in caplog.records if r.name == "keyward"]


def open_traced_flow(fake, fake_lib):
    """Opens a session with a PIN and uses a key the ways the hot paths do; returns the
    session (open) and the key."""
    session = fake_lib.get_token(token_label="fake-token").open(user_pin=fake.USER_PIN)
    key = session.create_object(
        {
            Attribute.CLASS: ObjectClass.SECRET_KEY,
            Attribute.KEY_TYPE: KeyType.AES,
            Attribute.TOKEN: False,
            Attribute.VALUE: KEY_VALUE,
            Attribute.ENCRYPT: True,
            Attribute.DECRYPT: True,
            Attribute.SIGN: True,
            Attribute.VERIFY: True,
        }
    )
    key.encrypt(DATA, mechanism=Mechanism.AES_ECB)
    key.sign(DATA, mechanism=Mechanism.SHA256_HMAC)
    list(session.get_objects({Attribute.CLASS: ObjectClass.SECRET_KEY}))
    session.generate_random(256)
    return session, key


def test_one_record_per_provider_call_as_the_provider_saw_it(fake, fake_lib, records):
    fake.clear_log()
    session, _ = open_traced_flow(fake, fake_lib)
    session.close()

    entries = fake.entries()
    traced = records()
    assert [r.pkcs11_function for r in traced] == [e.function for e in entries]
    assert [r.pkcs11_rv for r in traced] == [e.num("rv") for e in entries]
    assert all(r.levelno == logging.DEBUG and r.pkcs11_seconds >= 0 for r in traced)

    by_function = {r.pkcs11_function: r for r in traced}
    handle = session.handle
    # The summary: handles and lengths in decimal, the mechanism type, buffers by presence,
    # and what the provider wrote back (*N).
    assert by_function["C_GenerateRandom"].pkcs11_arguments == f"{handle}, buf, 32"
    assert by_function["C_EncryptInit"].pkcs11_arguments.startswith(f"{handle}, mech=0x1081, ")
    encrypt = fake.entries("C_Encrypt")[-1]
    assert by_function["C_Encrypt"].pkcs11_arguments == (
        f"{handle}, buf, 32, buf, *{encrypt.num('ret_len')}"
    )
    assert by_function["C_Login"].pkcs11_arguments == f"{handle}, 1, hidden, hidden"
    assert by_function["C_Encrypt"].getMessage().startswith(f"C_Encrypt({handle}, buf, 32")
    assert "-> CKR_OK in " in by_function["C_Encrypt"].getMessage()

    # Neither the PIN, nor its length, nor the data or the key is in any record.
    text = "\n".join(f"{r.getMessage()} {r.pkcs11_arguments}" for r in traced)
    for secret in (
        fake.USER_PIN,
        fake.USER_PIN.encode().hex(),
        DATA.decode(),
        DATA.hex(),
        KEY_VALUE.hex(),
    ):
        assert secret not in text
    assert f", {len(fake.USER_PIN)}" not in by_function["C_Login"].pkcs11_arguments


@pytest.mark.parametrize(
    "rv, name",
    [
        (0x05, "CKR_GENERAL_ERROR"),
        (0x80000123, "0x80000123"),  # a vendor code has no name
    ],
)
def test_a_failing_call_is_traced_with_its_answer(fake, fake_session, records, rv, name):
    fake.set_rv("C_GenerateRandom", rv)
    with pytest.raises(PKCS11Error):
        fake_session.generate_random(64)
    [record] = [r for r in records() if r.pkcs11_function == "C_GenerateRandom"]
    assert record.pkcs11_rv == rv
    assert f"-> {name} in " in record.getMessage()


def test_tracing_follows_the_logging_configuration(fake, fake_session, caplog):
    def traced_calls():
        caplog.clear()
        fake.clear_log()
        fake_session.generate_random(64)
        assert fake.calls() == ["C_GenerateRandom"]  # the provider was called every time
        return [r for r in caplog.records if r.name == "keyward"]

    logger = logging.getLogger("keyward")
    caplog.set_level(logging.DEBUG, logger="keyward")  # the capturing handler takes DEBUG
    logger.setLevel(logging.INFO)
    assert traced_calls() == []
    logger.setLevel(logging.DEBUG)
    assert len(traced_calls()) == 1
    logging.disable(logging.DEBUG)
    try:
        assert traced_calls() == []
    finally:
        logging.disable(logging.NOTSET)
    assert len(traced_calls()) == 1
    # Enabled through a parent: the root logger's level decides for an unset "keyward".
    logger.setLevel(logging.NOTSET)
    root_level = logging.getLogger().level
    try:
        logging.getLogger().setLevel(logging.DEBUG)
        assert len(traced_calls()) == 1
    finally:
        logging.getLogger().setLevel(root_level)
    assert traced_calls() == []


class Refuse(logging.Filter):
    def filter(self, record):
        raise RuntimeError("a broken filter")


def test_a_failing_log_call_changes_nothing_for_the_caller(fake, fake_session, records):
    logger = logging.getLogger("keyward")
    logger.addFilter(Refuse())
    try:
        assert len(fake_session.generate_random(64)) == 8
        # The provider's error is what the caller sees, not the logging one.
        fake.set_rv("C_GenerateRandom", 0x05)
        with pytest.raises(GeneralError):
            fake_session.generate_random(64)
    finally:
        logger.filters.clear()


def test_a_failing_initialisation_is_traced(fake, records):
    # The call a user most often needs to see: the provider refusing to start.
    fake.set_rv("C_Initialize", GeneralError.rv)
    with pytest.raises(GeneralError):
        keyward.lib(fake.path)
    [entry] = fake.entries("C_Initialize")
    [record] = records()
    assert (record.pkcs11_function, record.pkcs11_arguments, record.pkcs11_rv) == (
        "C_Initialize",
        "ptr",
        GeneralError.rv,
    )
    assert entry.num("rv") == GeneralError.rv


def test_calls_from_several_threads_are_each_traced_once(fake, fake_lib, records):
    sessions = [fake_lib.get_token(token_label="fake-token").open() for _ in range(4)]
    fake.clear_log()

    def work(session):
        for _ in range(50):
            session.generate_random(64)

    threads = [threading.Thread(target=work, args=(session,)) for session in sessions]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    traced = [r for r in records() if r.pkcs11_function == "C_GenerateRandom"]
    assert len(traced) == len(fake.entries("C_GenerateRandom")) == 200
    assert {r.pkcs11_arguments.split(",")[0] for r in traced} == {
        str(session.handle) for session in sessions
    }
    for session in sessions:
        session.close()
