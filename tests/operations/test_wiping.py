"""What a provider writes into keyward's own buffers does not stay in the process's memory once
the operation is over."""

import os

import pytest

CHILD = r"""
import os, re
import keyward
from fake_provider.fake import FakeProvider
from operations.key_material import secret_key_template
from keyward import Attribute, Mechanism

MARKER = b"\xa5" * 256  # the fake's filler past its natural output (found once: here)


# One buffer, made before the first search and reused: reading whole regions into new bytes
# objects would leave copies of the marker in freed heap blocks, which later searches would
# count.
CHUNK = 1 << 20
window = bytearray(CHUNK + len(MARKER))
view = memoryview(window)


def found():
    # Every readable private mapping of this process, read through /proc in chunks that overlap
    # by the marker's length.
    hits = 0
    with open("/proc/self/maps") as maps, open("/proc/self/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            if not fields[1].startswith("rw") or (len(fields) > 5 and fields[5].startswith("[v")):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            for offset in range(start, end, CHUNK):
                size = min(CHUNK + len(MARKER) - 1, end - offset)
                try:
                    mem.seek(offset)
                    got = mem.readinto(view[:size])
                except (OSError, ValueError, OverflowError):
                    continue
                window[got:] = bytes(len(window) - got)
                hits += window.count(MARKER)
    window[:] = bytes(len(window))
    return hits


path = os.environ["KEYWARD_FAKE_PROVIDER"]
fake = FakeProvider(path)
fake.reset()
lib = keyward.lib(path)
session = lib.get_token(token_label="fake-token").open(user_pin=fake.USER_PIN)
key = session.create_object(secret_key_template(
    value=bytes([0x42]) * 16, enabled=(Attribute.ENCRYPT, Attribute.DECRYPT, Attribute.SIGN)))
fake.set_logging(False)
before = found()
for function, written, run in [
    ("C_Decrypt", 4096, lambda: key._decrypt(b"abc", Mechanism.AES_CBC_PAD, bytes(16))),
    ("C_Encrypt", 4096, lambda: key._encrypt(b"abc", Mechanism.AES_CBC_PAD, bytes(16))),
    ("C_DecryptFinal", 4096,
     lambda: list(key._decrypt_generator([b"abc"], Mechanism.AES_CBC_PAD, bytes(16)))[-1]),
    ("C_Sign", 4096, lambda: key._sign(b"abc", Mechanism.SHA256_HMAC, buffer_size=0)),
    # More than the operation's buffer holds: written into the result, then cut to 16.
    ("C_Decrypt", 20000, lambda: key._decrypt(b"abc", Mechanism.AES_CBC_PAD, bytes(16))),
]:
    # The provider writes that many bytes into keyward's buffer and reports 16: all but those
    # 16 exist only in the buffer.
    fake.set_lengths(function, written)
    fake.set_reported_length(function, 16)
    assert len(run()) == 16
    fake.clear_lengths()
print(before, found())
"""


@pytest.mark.skipif(
    os.environ.get("KEYWARD_SANITIZE") == "1",
    reason="the sanitizer's shadow memory is too large to search, and it keeps "
    "freed blocks in quarantine",
)
def test_operation_buffers_are_wiped(run_python):
    result = run_python(CHILD)
    assert result.returncode == 0, result.stderr
    before, after = result.stdout.split()
    assert after == before
