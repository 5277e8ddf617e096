"""Threads hammering keyward at once on SoftHSM, every result checked with hashlib and
`cryptography`: half the threads with a session each, half sharing one session.

Run in a child process by test_threads.py (a fault here may crash the interpreter), and for
longer by ``make soak``. Prints one JSON line: iterations per thread, the wrong results seen,
and whether the GIL was on.
"""

from __future__ import annotations

import hashlib
import json
import random
import sys
import threading
import time

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import keyward
from keyward import Attribute, KeyType, Mechanism, ObjectClass

AES_VALUE = bytes(range(32))
IV = bytes(16)
# Sizes below, at and above the 8 KiB output buffer an operation keeps, so that both the pooled
# arrays and the output written straight into the result are shared out between threads.
SIZES = (0, 1, 15, 100, 1000, 5000, 8191, 8192, 9000, 20000)


def cbc_pad(data: bytes) -> bytes:
    padder = padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    encryptor = Cipher(algorithms.AES(AES_VALUE), modes.CBC(IV)).encryptor()
    return encryptor.update(padded) + encryptor.finalize()


def aes_key(session):
    return session.create_object(
        {
            Attribute.CLASS: ObjectClass.SECRET_KEY,
            Attribute.KEY_TYPE: KeyType.AES,
            Attribute.TOKEN: False,
            Attribute.VALUE: AES_VALUE,
            Attribute.ENCRYPT: True,
            Attribute.DECRYPT: True,
        }
    )


def work(session, key, seed, deadline, counts, wrong):
    generator = random.Random(seed)
    inputs = [generator.randbytes(size) for size in SIZES]
    expected = [(hashlib.sha256(data).digest(), cbc_pad(data)) for data in inputs]
    count = 0
    try:
        while time.monotonic() < deadline:
            index = generator.randrange(len(inputs))
            data, (digest, ciphertext) = inputs[index], expected[index]
            if session.digest(data, mechanism=Mechanism.SHA256) != digest:
                wrong.append(f"thread {seed}: wrong digest of {len(data)} bytes")
            encrypted = key.encrypt(data, mechanism=Mechanism.AES_CBC_PAD, mechanism_param=IV)
            if encrypted != ciphertext:
                wrong.append(f"thread {seed}: wrong ciphertext of {len(data)} bytes")
            decrypted = key.decrypt(encrypted, mechanism=Mechanism.AES_CBC_PAD, mechanism_param=IV)
            if decrypted != data:
                wrong.append(f"thread {seed}: wrong plaintext of {len(data)} bytes")
            count += 1
    except Exception as error:  # reported with the results: the test shows it
        wrong.append(f"thread {seed}: {type(error).__name__}: {error}")
    counts[seed] = count


def main(module: str, token_label: str, pin: str, threads: int, seconds: float) -> None:
    lib = keyward.lib(module)
    token = lib.get_token(token_label=token_label)
    own = [token.open(user_pin=pin) for _ in range(threads // 2)]
    shared = token.open(user_pin=pin)
    shared_key = aes_key(shared)
    pairs = [(session, aes_key(session)) for session in own]
    pairs += [(shared, shared_key)] * (threads - len(own))
    counts: dict[int, int] = {}
    wrong: list[str] = []
    deadline = time.monotonic() + seconds
    workers = [
        threading.Thread(target=work, args=(session, key, seed, deadline, counts, wrong))
        for seed, (session, key) in enumerate(pairs)
    ]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    for session in [*own, shared]:
        session.close()
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    print(json.dumps({"counts": counts, "wrong": wrong[:20], "gil": gil}))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
