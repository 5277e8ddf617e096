"""Pooled keys: one token key that any thread uses through the sessions of a pool, found once
per session, found again after the token restarts."""

from __future__ import annotations

import threading
import time
import uuid

import pytest
from conftest import TOKEN_LABELS, USER_PIN, run_threads
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding
from fake_provider.fake import signature, ulong

import keyward
from keyward import Attribute, KeyType, Mechanism, ObjectClass
from keyward.crypto import ec_params, ecdsa_signature_to_der
from keyward.pool import PoolTimeout

FAKE_PIN = "1234"
TRUE = b"\x01"


@pytest.fixture
def stored(token):
    """``stored(kind)``: a key pair (or secret key) on the "keyward-1" token under a fresh
    label, destroyed after the test; returns the label."""
    labels = []

    def make(kind):
        label = f"pooled-{uuid.uuid4().hex}"
        labels.append(label)
        with token.open(rw=True, user_pin=USER_PIN) as setup:
            if kind == "ec":
                setup.generate_keypair(
                    KeyType.EC,
                    store=True,
                    label=label,
                    id=label.encode()[-8:],
                    public_template={Attribute.EC_PARAMS: ec_params(ec.SECP256R1())},
                    capabilities=keyward.MechanismFlag.SIGN
                    | keyward.MechanismFlag.VERIFY
                    | keyward.MechanismFlag.DERIVE,
                )
            elif kind == "rsa":
                setup.generate_keypair(KeyType.RSA, 2048, store=True, label=label)
            else:
                setup.generate_key(KeyType.AES, 256, store=True, label=label)
        return label

    yield make
    with token.open(rw=True, user_pin=USER_PIN) as cleanup:
        for label in labels:
            for obj in list(cleanup.get_objects({Attribute.LABEL: label})):
                obj.destroy()


def test_16_threads_share_one_key_through_4_sessions(token, stored):
    label = stored("ec")
    with token.pool(4, user_pin=USER_PIN, timeout=30) as pool:
        private = pool.get_key(ObjectClass.PRIVATE_KEY, KeyType.EC, label=label)
        public = pool.get_key(ObjectClass.PUBLIC_KEY, label=label)
        signer = private.to_cryptography()
        verifier = public.to_cryptography()
        assert (private.label, private.key_type, private.id) == (
            label,
            KeyType.EC,
            label.encode()[-8:],
        )
        digests = []

        def work(index):
            for round_ in range(4):
                data = b"request %d.%d" % (index, round_)
                digest = hashes.Hash(hashes.SHA256())
                digest.update(data)
                hashed = digest.finalize()
                raw = private.sign(hashed, mechanism=Mechanism.ECDSA)
                assert public.verify(hashed, raw, mechanism=Mechanism.ECDSA)
                verifier.verify(
                    signer.sign(data, ec.ECDSA(hashes.SHA256())), data, ec.ECDSA(hashes.SHA256())
                )
                verifier.verify(ecdsa_signature_to_der(raw), data, ec.ECDSA(hashes.SHA256()))
                digests.append(data)

        run_threads(16, work)
        assert len(digests) == 64


def test_rsa_cryptography_key_signs_and_decrypts_from_threads(token, stored):
    label = stored("rsa")
    with token.pool(2, user_pin=USER_PIN, timeout=30) as pool:
        private = pool.get_key(ObjectClass.PRIVATE_KEY, label=label).to_cryptography()
        public = private.public_key()

        def work(index):
            data = b"rsa %d" % index
            public.verify(
                private.sign(data, padding.PKCS1v15(), hashes.SHA256()),
                data,
                padding.PKCS1v15(),
                hashes.SHA256(),
            )
            oaep = padding.OAEP(padding.MGF1(hashes.SHA1()), hashes.SHA1(), None)
            assert private.decrypt(public.encrypt(data, oaep), oaep) == data

        run_threads(6, work)


def test_ecdh_exchange_makes_and_ends_its_session_key_in_one_borrow(token, stored):
    label = stored("ec")
    peer = ec.generate_private_key(ec.SECP256R1())
    with token.pool(1, user_pin=USER_PIN, timeout=30) as pool:
        private = pool.get_key(ObjectClass.PRIVATE_KEY, label=label).to_cryptography()
        assert private.exchange(ec.ECDH(), peer.public_key()) == peer.exchange(
            ec.ECDH(), private.public_key()
        )
        with pool.session() as session:  # the temporary secret is gone
            assert (
                list(
                    session.get_objects(
                        {Attribute.CLASS: ObjectClass.SECRET_KEY, Attribute.TOKEN: False}
                    )
                )
                == []
            )


def test_streams_hold_their_session_until_they_end(token, stored):
    label = stored("aes")
    with token.pool(1, user_pin=USER_PIN, timeout=0.2) as pool:
        key = pool.get_key(label=label)
        chunks = [b"a" * 1000, b"b" * 3000, b"c" * 17]
        ciphertext = key.encrypt(iter(chunks))
        first = next(ciphertext)  # the stream has its session now
        with pytest.raises(PoolTimeout):
            key.encrypt(b"other")
        whole = first + b"".join(ciphertext)
        assert b"".join(key.decrypt(iter([whole[:5], whole[5:]]))) == b"".join(chunks)
        assert key.decrypt(key.encrypt(b"whole")) == b"whole"
        abandoned = key.encrypt(iter(chunks))
        next(abandoned)
        abandoned.close()  # gives the session back
        assert key.decrypt(key.encrypt(b"again")) == b"again"


def test_wrap_and_unwrap_make_pooled_keys(token, stored):
    wrapping, wrapped = stored("aes"), stored("aes")
    with token.pool(2, user_pin=USER_PIN, rw=True, timeout=30) as pool:
        wrapper = pool.get_key(label=wrapping)
        # an extractable key to move
        with pool.session() as session:
            target = session.generate_key(
                KeyType.AES,
                256,
                store=True,
                label=wrapped + "-x",
                template={Attribute.EXTRACTABLE: True, Attribute.SENSITIVE: False},
            )
            value = target[Attribute.VALUE]
        moving = pool.get_key(label=wrapped + "-x")
        blob = wrapper.wrap_key(moving)
        copy = wrapper.unwrap_key(
            ObjectClass.SECRET_KEY,
            KeyType.AES,
            blob,
            label=wrapped + "-y",
            store=True,
            template={Attribute.SENSITIVE: False, Attribute.EXTRACTABLE: True},
        )
        assert copy.label == wrapped + "-y" and copy[Attribute.VALUE] == value
        with pytest.raises(ValueError, match="store=True"):
            wrapper.unwrap_key(ObjectClass.SECRET_KEY, KeyType.AES, blob)
        with pool.session() as session:
            for obj in list(session.get_objects({Attribute.LABEL: wrapped + "-x"})) + list(
                session.get_objects({Attribute.LABEL: wrapped + "-y"})
            ):
                obj.destroy()


def test_refusals(token, stored):
    label = stored("ec")
    with token.pool(1, user_pin=USER_PIN, rw=True, timeout=30) as pool:
        public = pool.get_key(ObjectClass.PUBLIC_KEY, label=label)
        with pytest.raises(TypeError, match=r"may not sign \(CKA_SIGN is false\)"):
            public.sign(b"x" * 32)
        with pytest.raises(TypeError, match="CKA_DECRYPT"):
            public.decrypt(b"x")
        with pytest.raises(keyward.NoSuchKey):
            pool.get_key(label="no such key " + label)
        with pool.session() as session:
            session_key = session.generate_key(KeyType.AES, 128, label=label + "-s")
            with pytest.raises(ValueError, match="session object"):
                keyward.pooled_key.PooledKey(pool, session_key)


FORKED_KEY = """
import multiprocessing, uuid, keyward
from keyward import KeyType, Mechanism, ObjectClass
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding

PATH, LABEL, PIN = {path!r}, {label!r}, {pin!r}
KEY = "forked-key-" + uuid.uuid4().hex
# SoftHSM keeps its state across fork(): the children end their copy (the pool's lib says so).
token = keyward.lib(PATH, after_fork="finalize").get_token(token_label=LABEL)
with token.open(rw=True, user_pin=PIN) as setup:
    public, private = setup.generate_keypair(KeyType.RSA, 1024, store=True, label=KEY, id=b"fk")
    verifier = public.to_cryptography()
pool = token.pool(2, user_pin=PIN, timeout=30)
key = pool.get_key(ObjectClass.PRIVATE_KEY, label=KEY)  # found in a session of the parent's
# SoftHSM processes that read one token directory at the same moment may miss its locked
# files: the workers take turns at the token.
token_files = multiprocessing.get_context("fork").Lock()

def sign(index):
    data = b"message %d" % index
    with token_files:
        return data, key.sign(data, mechanism=Mechanism.SHA256_RSA_PKCS)

try:
    results = [sign(0)]
    with multiprocessing.get_context("fork").Pool(3) as workers:
        results += workers.map(sign, range(1, 7))
    results.append(sign(7))  # the parent's key is untouched by its children
    for data, signature in results:
        verifier.verify(signature, data, padding.PKCS1v15(), hashes.SHA256())
    print(len(results))
finally:
    pool.close()
    with token.open(rw=True, user_pin=PIN) as cleanup:
        for obj in list(cleanup.get_objects({{keyward.Attribute.LABEL: KEY}})):
            obj.destroy()
"""


def test_a_pooled_key_made_before_fork_signs_in_the_children(softhsm_tokens, run_python):
    result = run_python(
        FORKED_KEY.format(path=softhsm_tokens.module, label=TOKEN_LABELS[0], pin=USER_PIN)
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "8"


# --- the fake provider: calls counted, the token restarted ------------------------------------
@pytest.fixture
def fake_key(fake):
    """A token secret key that signs, on the fake token; returns its CKA_VALUE's first byte."""
    fake.add_object(
        {
            Attribute.CLASS: ulong(ObjectClass.SECRET_KEY),
            Attribute.KEY_TYPE: ulong(KeyType.GENERIC_SECRET),
            Attribute.TOKEN: TRUE,
            Attribute.LABEL: b"signer",
            Attribute.ID: b"\x07",
            Attribute.VALUE: b"\x42" * 16,
            Attribute.SIGN: TRUE,
            Attribute.VERIFY: TRUE,
            Attribute.ENCRYPT: TRUE,
            Attribute.DECRYPT: TRUE,
        }
    )
    return 0x42


def test_the_key_is_found_once_per_session(fake, fake_lib, fake_key):
    pool = fake_lib.get_token(token_label="fake-token").pool(3, user_pin=FAKE_PIN, timeout=30)
    key = pool.get_key(label="signer")

    def work(index):
        for round_ in range(20):
            data = b"%d.%d" % (index, round_)
            assert key.sign(data, mechanism=Mechanism.SHA256_HMAC) == signature(data, fake_key)

    run_threads(8, work)
    assert fake.calls().count("C_FindObjectsInit") <= 3
    pool.close()


@pytest.mark.parametrize("reopen", ["pool of 1", "pool of 3"])
def test_whole_operations_run_again_after_the_token_restarts(fake, fake_lib, fake_key, reopen):
    size = 1 if reopen == "pool of 1" else 3
    pool = fake_lib.get_token(token_label="fake-token").pool(size, user_pin=FAKE_PIN, timeout=30)
    key = pool.get_key(label="signer")
    sessions = [pool.session() for _ in range(size)]  # every session of the pool in use once
    for lent in sessions:
        lent.__enter__()
    for lent in sessions:
        lent.__exit__(None, None, None)
    assert key.sign(b"before", mechanism=Mechanism.SHA256_HMAC) == signature(b"before", fake_key)
    old_handles = set(fake.objects())
    fake.restart_token(1)
    assert not set(fake.objects()) & old_handles  # every handle changed
    assert key.sign(b"after", mechanism=Mechanism.SHA256_HMAC) == signature(b"after", fake_key)
    assert key.verify(b"after", signature(b"after", fake_key), mechanism=Mechanism.SHA256_HMAC)
    assert (
        key.decrypt(key.encrypt(b"plain", mechanism=Mechanism.AES_ECB), mechanism=Mechanism.AES_ECB)
        == b"plain"
    )
    assert key[Attribute.LABEL] == "signer"
    pool.close()
    assert fake.session_count() == 0


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(
            lambda key: key.sign(iter([b"a", b"b"]), mechanism=Mechanism.SHA256_HMAC),
            id="chunked sign",
        ),
        pytest.param(
            lambda key: b"".join(key.encrypt(iter([b"a"]), mechanism=Mechanism.AES_ECB)),
            id="stream",
        ),
        pytest.param(
            lambda key: key.run(lambda found: found.sign(b"x", mechanism=Mechanism.SHA256_HMAC)),
            id="run",
        ),
    ],
)
def test_calls_that_may_not_run_twice_report_the_restart(fake, fake_lib, fake_key, call):
    pool = fake_lib.get_token(token_label="fake-token").pool(1, user_pin=FAKE_PIN, timeout=30)
    key = pool.get_key(label="signer")
    fake.restart_token(1)
    with pytest.raises(keyward.SessionHandleInvalid):
        call(key)
    # The pool dropped the stale session; the next call works on a new one.
    assert key.sign(b"next", mechanism=Mechanism.SHA256_HMAC) == signature(b"next", fake_key)
    pool.close()


def test_a_failure_on_a_fresh_session_reaches_the_caller(fake, fake_lib, fake_key):
    pool = fake_lib.get_token(token_label="fake-token").pool(2, user_pin=FAKE_PIN, timeout=30)
    key = pool.get_key(label="signer")
    fake.restart_token(1)
    fake.set_rv("C_Sign", 0xB3)  # every signature fails as if the session were gone
    with pytest.raises(keyward.SessionHandleInvalid):
        key.sign(b"x", mechanism=Mechanism.SHA256_HMAC)
    # stale session dropped, one new session tried, then the error: not a loop
    assert fake.calls().count("C_Sign") == 1
    pool.close()


def wait_until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.002)


def test_calls_share_sessions_lent_for_calls_and_never_a_blocks(fake, fake_lib, fake_key):
    token = fake_lib.get_token(token_label="fake-token")
    mechanism = Mechanism.SHA256_HMAC
    # A session lent to a `with` block is the block's alone: a call waits for another.
    with token.pool(1, user_pin=FAKE_PIN, timeout=0.2) as short:
        key = short.get_key(label="signer")
        with short.session(), pytest.raises(PoolTimeout):
            key.sign(b"x", mechanism=mechanism)

    pool = token.pool(1, user_pin=FAKE_PIN, timeout=30)
    key = pool.get_key(label="signer")
    signed = {}

    def sign(data):
        signed[data] = key.sign(data, mechanism=mechanism)

    def block():
        with pool.session() as session:
            signed[b"block"] = session.get_key(label="signer").sign(b"block", mechanism=mechanism)

    fake.hold("C_SignInit")
    threads = [threading.Thread(target=sign, args=(b"first",))]
    threads[0].start()
    assert fake.wait_for_held("C_SignInit")
    # A second call joins the first one's session (and waits for its lock, not on the pool);
    # a block waits on the pool, and a call made while it waits waits behind it.
    for target, args, waiting in ((sign, (b"second",), 0), (block, (), 1), (sign, (b"third",), 2)):
        threads.append(threading.Thread(target=target, args=args))
        threads[-1].start()
        time.sleep(0.05)
        wait_until(lambda waiting=waiting: pool._waiting == waiting)
    fake.release("C_SignInit")
    for thread in threads:
        thread.join(timeout=30)
    assert not any(thread.is_alive() for thread in threads)
    assert signed == {
        data: signature(data, fake_key) for data in (b"first", b"second", b"third", b"block")
    }
    pool.close()
    assert fake.session_count() == 0
