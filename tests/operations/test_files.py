"""Binary files given as data: read in chunks of a fixed size (never by lines), with the same
results as the whole message; results checked on SoftHSM, chunk sizes on the fake provider."""

import hashlib
import io

import pytest
from fake_provider.fake import xor

from keyward.mechanisms import Mechanism
from keyward.types import DEFAULT_CHUNK_SIZE

from .key_material import FAKE_KEY_BYTE

CBC_PAD = Mechanism.AES_CBC_PAD
IV = bytes(range(100, 116))
# Lines of very different lengths, and long stretches without a newline.
DATA = b"short\n" + b"x" * 5000 + b"\n\n" + bytes(range(256)) * 20


class ReadIntoOnly:
    """A raw stream: readinto and nothing else."""

    def __init__(self, data):
        self._file = io.BytesIO(data)

    def readinto(self, buffer):
        return self._file.readinto(buffer)


class RecordedReads(io.BytesIO):
    """A binary file that records the sizes asked of it and must not be iterated by lines."""

    def __init__(self, data):
        super().__init__(data)
        self.sizes = []

    def read(self, size=-1):
        self.sizes.append(size)
        return super().read(size)

    def __iter__(self):
        raise AssertionError("a binary file was read by lines")


def real_file(tmp_path, data):
    path = tmp_path / "data.bin"
    path.write_bytes(data)
    return open(path, "rb")


FILES = {
    "BytesIO": lambda tmp_path, data: io.BytesIO(data),
    "readinto-only": lambda tmp_path, data: ReadIntoOnly(data),
    "open-rb": real_file,
}


@pytest.mark.parametrize("make_file", FILES.values(), ids=FILES.keys())
def test_files_give_the_results_of_the_whole_message(session, aes_key, tmp_path, make_file):
    def file(data=DATA):
        return make_file(tmp_path, data)

    ciphertext = b"".join(aes_key.encrypt(file(), chunk_size=1000))
    assert aes_key.decrypt(ciphertext) == DATA
    assert b"".join(aes_key.decrypt(file(ciphertext), chunk_size=777)) == DATA
    signature = aes_key.sign(file(), chunk_size=4096)
    assert signature == aes_key.sign(DATA)
    assert aes_key.verify(file(), signature, chunk_size=3)
    assert not aes_key.verify(file(DATA + b"!"), signature)
    assert (
        session.digest(file(), mechanism=Mechanism.SHA256, chunk_size=100)
        == hashlib.sha256(DATA).digest()
    )


def test_default_chunk_is_one_mebibyte_and_never_a_line(session):
    data = b"\n".join([b"line"] * 1000) * 600  # 2.9 MB of short lines
    file = RecordedReads(data)
    assert session.digest(file, mechanism=Mechanism.SHA256) == hashlib.sha256(data).digest()
    assert DEFAULT_CHUNK_SIZE == 1 << 20
    assert set(file.sizes) == {DEFAULT_CHUNK_SIZE}
    assert len(file.sizes) == len(data) // DEFAULT_CHUNK_SIZE + 2  # the last read finds nothing


def test_provider_gets_fixed_size_chunks(fake, fake_key):
    fake.clear_log()
    pieces = list(
        fake_key.encrypt(io.BytesIO(DATA), mechanism=CBC_PAD, mechanism_param=IV, chunk_size=1000)
    )
    assert b"".join(pieces) == xor(DATA, FAKE_KEY_BYTE)
    sent = [
        entry.data("data") for entry in fake.entries("C_EncryptUpdate") if entry["out"] == "set"
    ]
    assert [len(chunk) for chunk in sent] == [1000] * (len(DATA) // 1000) + [len(DATA) % 1000]


class NotReady:
    """A non-blocking file with no data yet."""

    def read(self, size=-1):
        return None


@pytest.mark.parametrize(
    "data, kwargs, error, message",
    [
        (io.StringIO("text"), {}, TypeError, r"binary mode.*open\(path, 'rb'\)"),
        (io.BytesIO(b"x"), {"chunk_size": 0}, ValueError, "`chunk_size` must be positive, got 0"),
        (io.BytesIO(b"x"), {"chunk_size": 1.5}, TypeError, "`chunk_size` must be an int"),
        (io.BytesIO(b"x"), {"chunk_size": True}, TypeError, "`chunk_size` must be an int"),
    ],
    ids=["text-file", "zero", "float", "bool"],
)
def test_file_errors_come_at_the_call(fake_key, data, kwargs, error, message):
    # Even the generator form checks before it returns, so the mistake shows where it is made.
    with pytest.raises(error, match=message):
        fake_key.encrypt(data, mechanism=CBC_PAD, mechanism_param=IV, **kwargs)
    with pytest.raises(error, match=message):
        fake_key.sign(data, **kwargs)


def test_non_blocking_file_without_data_is_an_error(fake_key):
    with pytest.raises(BlockingIOError, match="no data ready"):
        fake_key.sign(NotReady())
