"""What type checkers see of keyward: checked with `mypy --strict` by `make typecheck`, never
run. Each `assert_type` pins a type a user relies on; each `type: ignore[...]` pins a mistake
that must stay an error (strict mode reports an ignore that is no longer needed)."""

import io
from collections.abc import Iterator
from typing import assert_type

import keyward
from keyward import Attribute, KeyType, Mechanism, ObjectClass
from keyward._keyward import Session, Token
from keyward.aio import AsyncPool, AsyncPooledKey, AsyncSession
from keyward.pool import SessionPool
from keyward.pooled_key import PooledKey
from keyward.types import (
    AnyKey,
    AnyPrivateKey,
    AnyPublicKey,
    AnySecretKey,
    EncryptMixin,
    Object,
    SignMixin,
)


def sessions(token: Token) -> None:
    with token.open(user_pin="1234") as session:
        assert_type(session, Session)
        assert_type(session.generate_random(128), bytes)
        assert_type(session.digest(b"abc", mechanism=Mechanism.SHA256), bytes)
        with open("/dev/null", "rb") as file:
            assert_type(session.digest(file, mechanism=Mechanism.SHA256), bytes)
        session.digest("text", mechanism=Mechanism.SHA256)  # type: ignore[arg-type]
    with token.pool(2, user_pin="1234") as pool:
        assert_type(pool, SessionPool)
        with pool.session() as lent:
            assert_type(lent, Session)
            assert_type(lent.get_key(label="k").sign(b"data"), bytes)
        pooled = pool.get_key(ObjectClass.PRIVATE_KEY, label="k")
        assert_type(pooled, PooledKey)
        assert_type(pooled.sign(b"data"), bytes)
        assert_type(pooled.verify(b"data", b"signature"), bool)
        assert_type(pooled.encrypt(b"data"), bytes)
        assert_type(pooled.encrypt([b"chunk"]), Iterator[bytes])
        assert_type(pooled.run(lambda key: key.label), str)
        assert_type(
            pooled.unwrap_key(ObjectClass.SECRET_KEY, KeyType.AES, b"", store=True), PooledKey
        )
        pooled.sign("text")  # type: ignore[arg-type]


async def in_asyncio(token: Token) -> None:
    async with AsyncPool(token.pool(4, user_pin="1234")) as pool:
        key = await pool.get_key(label="k")
        assert_type(key, AsyncPooledKey)
        assert_type(await key.sign(b"data"), bytes)
        assert_type(await key.encrypt([b"chunk"]), bytes)
        async with pool.session() as lent:
            assert_type(lent, AsyncSession)
            assert_type(await lent.run(lent.session.generate_random, 128), bytes)


def by_uri() -> None:
    with keyward.open_session("pkcs11:token=ca", pin="1234") as session:
        assert_type(session, Session)


def keys_by_class(session: Session) -> None:
    assert_type(session.get_key(ObjectClass.SECRET_KEY, label="k"), AnySecretKey)
    assert_type(session.get_key(ObjectClass.PUBLIC_KEY, KeyType.RSA), AnyPublicKey)
    assert_type(session.get_key(ObjectClass.PRIVATE_KEY, KeyType.EC), AnyPrivateKey)
    assert_type(session.get_key(label="k"), AnyKey)
    assert_type(session.get_key(ObjectClass.CERTIFICATE), Object)
    assert_type(session.generate_key(KeyType.AES, 256), AnySecretKey)
    public, private = session.generate_keypair(KeyType.RSA, 2048)
    assert_type(public, AnyPublicKey)
    assert_type(private, AnyPrivateKey)
    # A public key cannot sign, a private key cannot encrypt.
    public.sign(b"x")  # type: ignore[attr-defined]
    private.encrypt(b"x")  # type: ignore[attr-defined]


def whole_and_streamed(key: AnySecretKey, chunks: list[bytes]) -> None:
    assert_type(key.encrypt(b"data"), bytes)
    assert_type(key.encrypt(bytearray(b"data")), bytes)
    assert_type(key.encrypt(memoryview(b"data")), bytes)
    assert_type(key.encrypt(chunks), Iterator[bytes])
    assert_type(key.encrypt(io.BytesIO(b"data")), Iterator[bytes])
    assert_type(key.decrypt(b"ciphertext"), bytes)
    assert_type(key.decrypt(iter(chunks), chunk_size=4096), Iterator[bytes])
    assert_type(key.sign(chunks), bytes)
    assert_type(key.verify(b"data", b"signature"), bool)
    assert_type(key.wrap_key(key), bytes)
    key.encrypt("text")  # type: ignore[arg-type]


def objects_narrowed(session: Session) -> None:
    # get_objects yields plain objects: a capability is checked at run time.
    for obj in session.get_objects({Attribute.CLASS: ObjectClass.SECRET_KEY}):
        assert_type(obj, keyward._keyward.Object)
        if isinstance(obj, EncryptMixin):
            assert_type(obj.encrypt(b"data"), bytes)
        if isinstance(obj, SignMixin):
            assert_type(obj.sign(b"data"), bytes)
