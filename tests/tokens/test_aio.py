"""keyward.aio on a real event loop: many tasks through a small pool, a loop that keeps ticking
while the token works, and cancelled tasks that never leave a session half-used."""

from __future__ import annotations

import asyncio
import time
import uuid

import pytest
from conftest import USER_PIN
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from fake_provider.fake import signature, ulong

from keyward import Attribute, KeyType, Mechanism, ObjectClass
from keyward.aio import AsyncPool
from keyward.crypto import ec_params, ecdsa_signature_to_der

FAKE_PIN = "1234"
TRUE = b"\x01"


@pytest.fixture
def labelled(token):
    """A fresh label; every object with it is destroyed after the test."""
    label = f"aio-{uuid.uuid4().hex}"
    yield label
    with token.open(rw=True, user_pin=USER_PIN) as cleanup:
        for obj in list(cleanup.get_objects({Attribute.LABEL: label})):
            obj.destroy()


def test_1000_tasks_sign_and_verify_through_4_sessions(token, labelled):
    with token.open(rw=True, user_pin=USER_PIN) as setup:
        public, _ = setup.generate_keypair(
            KeyType.EC,
            store=True,
            label=labelled,
            public_template={Attribute.EC_PARAMS: ec_params(ec.SECP256R1())},
        )
        verifier = public.to_cryptography()

    async def main():
        async with AsyncPool(token.pool(4, user_pin=USER_PIN, timeout=60)) as pool:
            private = await pool.get_key(ObjectClass.PRIVATE_KEY, label=labelled)
            public = await pool.get_key(ObjectClass.PUBLIC_KEY, label=labelled)

            async def one(index):
                digest = hashes.Hash(hashes.SHA256())
                digest.update(b"task %d" % index)
                hashed = digest.finalize()
                raw = await private.sign(hashed, mechanism=Mechanism.ECDSA)
                assert await public.verify(hashed, raw, mechanism=Mechanism.ECDSA)
                return b"task %d" % index, raw

            results = await asyncio.gather(*(one(index) for index in range(1000)))
            assert pool.pool.size == 4 and "4 open" in repr(pool.pool)
            return results

    results = asyncio.run(main())
    for data, raw in results:
        verifier.verify(ecdsa_signature_to_der(raw), data, ec.ECDSA(hashes.SHA256()))


def test_the_loop_keeps_ticking_while_16_mib_encryptions_run(token, labelled, record_property):
    with token.open(rw=True, user_pin=USER_PIN) as setup:
        key = setup.generate_key(KeyType.AES, 256, store=True, label=labelled)
        data = bytes(16 << 20)
        started = time.perf_counter()
        key.encrypt(data, mechanism=Mechanism.AES_ECB)
        blocking = time.perf_counter() - started  # what one encryption would stall the loop

    async def main():
        async with AsyncPool(token.pool(2, user_pin=USER_PIN, timeout=60)) as pool:
            pooled = await pool.get_key(label=labelled)
            lateness = []
            done = asyncio.Event()

            async def ticker():
                while not done.is_set():
                    planned = time.perf_counter() + 0.001
                    await asyncio.sleep(0.001)
                    lateness.append(time.perf_counter() - planned)

            async def encryptions():
                try:
                    for _ in range(3):
                        outputs = await asyncio.gather(
                            *(pooled.encrypt(data, mechanism=Mechanism.AES_ECB) for _ in range(2))
                        )
                        assert all(len(output) == len(data) for output in outputs)
                finally:
                    done.set()

            await asyncio.gather(ticker(), encryptions())
            return lateness

    lateness = sorted(asyncio.run(main()))
    worst = lateness[-1]
    record_property("ticker_worst_lateness_ms", round(worst * 1000, 2))
    record_property("one_encryption_blocking_ms", round(blocking * 1000, 2))
    # The target is 5 ms; a loaded machine may delay any wake-up, so the test holds the loop to
    # a small part of what running the encryption on it would cost, and to 5 ms for nearly
    # every tick.
    assert worst < max(0.005, blocking / 2), (worst, blocking)
    assert lateness[int(len(lateness) * 0.95)] < 0.005, lateness[int(len(lateness) * 0.95)]


@pytest.fixture
def fake_signer(fake):
    fake.add_object(
        {
            Attribute.CLASS: ulong(ObjectClass.SECRET_KEY),
            Attribute.KEY_TYPE: ulong(KeyType.GENERIC_SECRET),
            Attribute.TOKEN: TRUE,
            Attribute.LABEL: b"signer",
            Attribute.VALUE: b"\x42" * 16,
            Attribute.SIGN: TRUE,
        }
    )
    return 0x42


def test_a_cancelled_call_keeps_its_session_until_the_call_ends(fake, fake_lib, fake_signer):
    token = fake_lib.get_token(token_label="fake-token")

    async def main():
        async with AsyncPool(token.pool(1, user_pin=FAKE_PIN, timeout=30)) as pool:
            key = await pool.get_key(label="signer")
            fake.hold("C_Sign")
            held = asyncio.create_task(key.sign(b"held", mechanism=Mechanism.SHA256_HMAC))
            assert await asyncio.to_thread(fake.wait_for_held, "C_Sign")
            held.cancel()
            with pytest.raises(asyncio.CancelledError):
                await held  # the caller is free at once
            waiting = asyncio.create_task(key.sign(b"next", mechanism=Mechanism.SHA256_HMAC))
            await asyncio.sleep(0.1)
            assert not waiting.done()  # the only session is still in the held call
            fake.release("C_Sign")
            assert await waiting == signature(b"next", fake_signer)

            # The same inside a lent session: the block ends only when its call has.
            fake.hold("C_GenerateRandom")

            async def block():
                async with pool.session() as lent:
                    await lent.run(lent.session.generate_random, 128)

            lent_task = asyncio.create_task(block())
            assert await asyncio.to_thread(fake.wait_for_held, "C_GenerateRandom")
            lent_task.cancel()
            after = asyncio.create_task(key.sign(b"after", mechanism=Mechanism.SHA256_HMAC))
            await asyncio.sleep(0.1)
            assert not lent_task.done() and not after.done()
            lent_task.cancel()  # cancelled again while the block waits for its call
            await asyncio.sleep(0.05)
            fake.release("C_GenerateRandom")
            with pytest.raises(asyncio.CancelledError):
                await lent_task
            assert await after == signature(b"after", fake_signer)

            # Many tasks cancelled at random points: every session comes back.
            tasks = [
                asyncio.create_task(key.sign(b"%d" % index, mechanism=Mechanism.SHA256_HMAC))
                for index in range(200)
            ]
            await asyncio.sleep(0)
            for task in tasks[::3]:
                task.cancel()
            outcomes = await asyncio.gather(*tasks, return_exceptions=True)
            for index, outcome in enumerate(outcomes):
                if not isinstance(outcome, asyncio.CancelledError):
                    assert outcome == signature(b"%d" % index, fake_signer)
            assert await key.sign(b"last", mechanism=Mechanism.SHA256_HMAC) == signature(
                b"last", fake_signer
            )
            assert fake.session_count() == 1

    asyncio.run(main())
    assert fake.session_count() == 0
