"""What happens while the provider is in the middle of a call, made deterministic by holding
the call in the fake provider."""

import threading

import pytest
from fake_provider.fake import xor

from keyward.exceptions import HostMemory
from keyward.mechanisms import KeyType, Mechanism

from .key_material import FAKE_KEY_BYTE
from .locks import Worker, lock_is_held, session_lock

CBC_PAD = Mechanism.AES_CBC_PAD
IV = bytes(16)


@pytest.fixture
def worker():
    thread = Worker()
    yield thread
    thread.stop()


def start(function):
    """Runs ``function`` on a new thread; returns a callable that joins it and gives its
    result (or raises its exception)."""
    outcome = {}

    def run():
        try:
            outcome["value"] = function()
        except BaseException as error:  # handed to the joining thread
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()

    def join():
        thread.join(10)
        assert not thread.is_alive(), "the call never ended"
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"]

    return join


def test_input_stays_pinned_while_the_provider_reads_it(fake, fake_key):
    data = bytearray(b"secret message")
    fake.hold("C_Encrypt", 2)  # the call that reads the data and writes the output
    result = start(lambda: fake_key._encrypt(data, CBC_PAD, IV))
    assert fake.wait_for_held("C_Encrypt")
    with pytest.raises(BufferError):
        data.extend(b"grown under the provider")
    fake.release("C_Encrypt")
    assert result() == xor(b"secret message", FAKE_KEY_BYTE)
    data.extend(b"!")  # given back once the call is over


def test_an_operation_in_the_provider_keeps_other_threads_out(fake, fake_key):
    session = fake_key.session
    fake.hold("C_DigestFinal")
    digest = start(lambda: session._digest_generator([b"abc"], Mechanism.SHA256))
    assert fake.wait_for_held("C_DigestFinal")
    entered = threading.Event()
    second = start(lambda: (session._digest(b"x", Mechanism.SHA256), entered.set()))
    assert not entered.wait(0.2)  # waits while the first operation is in the provider
    fake.release("C_DigestFinal")
    assert len(digest()) == 16
    second()
    assert entered.is_set() and not lock_is_held(session_lock(session))


def test_a_stream_in_the_provider_can_be_finished_by_another_thread(fake, fake_key, worker):
    stream = fake_key._encrypt_generator([b"ab", b"cd"], CBC_PAD, IV)
    fake.hold("C_EncryptUpdate", 2)  # the first chunk's output call
    first = start(lambda: next(stream))
    assert fake.wait_for_held("C_EncryptUpdate")
    fake.release("C_EncryptUpdate")
    assert first() == xor(b"ab", FAKE_KEY_BYTE)
    assert worker.run(lambda: b"".join(stream)) == xor(b"cd", FAKE_KEY_BYTE)
    assert not lock_is_held(session_lock(fake_key.session))


def test_an_absurd_key_length_is_refused_by_the_provider(fake_session):
    with pytest.raises(HostMemory):
        fake_session.generate_key(KeyType.AES, key_length=2**62)
