"""encrypt/decrypt (IV handling), sign/verify, as they call the native hooks.

The hook doubles run the real ciphers of ``cryptography``, and
results are also checked against ``cryptography`` directly.
"""

from __future__ import annotations

import hashlib
import os

import pytest
from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from keyward import defaults
from keyward.constants import Attribute, ObjectClass
from keyward.exceptions import (
    ArgumentsBad,
    EncryptedDataLenRange,
    KeyHandleInvalid,
    SignatureInvalid,
    SignatureLenRange,
)
from keyward.mechanisms import MGF, CTRParams, GCMParams, KeyType, Mechanism

from . import doubles

PLAIN = b"The quick brown fox jumps over the lazy dog, twice over."


def cbc_pad_decrypt(algorithm, key, iv, ciphertext, block_bits):
    """Independent decryption of a CBC-PAD ciphertext."""
    dec = Cipher(algorithm(key), modes.CBC(iv)).decryptor()
    unpadder = padding.PKCS7(block_bits).unpadder()
    return unpadder.update(dec.update(ciphertext) + dec.finalize()) + unpadder.finalize()


KEYS = {
    # key type with a default IV mode: (value, cryptography algorithm, block bits)
    KeyType.AES: (bytes(range(32)), algorithms.AES, 128),
    KeyType.DES3: (bytes(range(1, 25)), TripleDES, 64),
}


@pytest.fixture(params=list(KEYS), ids=str)
def cipher_key(request, make):
    key_type = request.param
    value = KEYS[key_type][0]
    return make(
        {
            Attribute.CLASS: ObjectClass.SECRET_KEY,
            Attribute.KEY_TYPE: key_type,
            Attribute.VALUE: value,
            Attribute.ENCRYPT: True,
            Attribute.DECRYPT: True,
        }
    )


def test_every_default_encryption_key_type_is_covered():
    # RSA encrypts with OAEP (no IV); every IV default is exercised below.
    iv_defaults = {
        kt
        for kt, mech in defaults.DEFAULT_ENCRYPT_MECHANISMS.items()
        if mech in (Mechanism.AES_CBC_PAD, Mechanism.DES3_CBC_PAD)
    }
    assert iv_defaults == set(KEYS)


def test_encrypt_prepends_a_random_iv_from_the_token(cipher_key, session):
    value, algorithm, block_bits = KEYS[cipher_key.key_type]
    iv_length = block_bits // 8
    ciphertext = cipher_key.encrypt(PLAIN)
    assert ("generate_random", block_bits) in session.calls
    iv, body = ciphertext[:iv_length], ciphertext[iv_length:]
    assert cbc_pad_decrypt(algorithm, value, iv, body, block_bits) == PLAIN
    assert cipher_key.encrypt(PLAIN)[:iv_length] != iv  # a fresh IV each time
    assert cipher_key.decrypt(ciphertext) == PLAIN


@pytest.mark.parametrize("data", [PLAIN, bytearray(PLAIN), memoryview(PLAIN), b""])
def test_round_trip_for_bytes_like_inputs(cipher_key, data):
    ciphertext = cipher_key.encrypt(data)
    assert type(ciphertext) is bytes
    assert cipher_key.decrypt(ciphertext) == bytes(data)
    assert cipher_key.decrypt(bytearray(ciphertext)) == bytes(data)
    assert cipher_key.decrypt(memoryview(ciphertext)) == bytes(data)


def split(data: bytes, sizes: list[int]) -> list[bytes]:
    chunks, start = [], 0
    for size in sizes:
        chunks.append(data[start : start + size])
        start += size
    chunks.append(data[start:])
    return chunks


def test_streamed_encryption_yields_the_iv_first(cipher_key, session):
    value, algorithm, block_bits = KEYS[cipher_key.key_type]
    stream = cipher_key.encrypt(iter(split(PLAIN, [5, 0, 17])))
    assert not session.calls  # nothing happens until the stream is read
    pieces = list(stream)
    iv = pieces[0]
    assert len(iv) == block_bits // 8
    assert session.calls[0] == ("generate_random", block_bits)
    assert session.calls[1][2] == iv  # the same IV went to the operation
    body = b"".join(pieces[1:])
    assert cbc_pad_decrypt(algorithm, value, iv, body, block_bits) == PLAIN


@pytest.mark.parametrize(
    "sizes",
    [[1] * 30, [3, 0, 5], [7, 9], [8], [16], [15, 1], [16, 0, 0, 4], [40]],
    ids=str,
)
def test_streamed_decryption_finds_an_iv_split_across_chunks(cipher_key, sizes):
    ciphertext = cipher_key.encrypt(PLAIN)
    chunks = split(ciphertext, sizes)
    assert b"".join(cipher_key.decrypt(iter(chunks))) == PLAIN
    mixed = [memoryview(c) if i % 2 else bytearray(c) for i, c in enumerate(chunks)]
    assert b"".join(cipher_key.decrypt(mixed)) == PLAIN


def test_stream_round_trip(cipher_key):
    chunks = split(PLAIN, [10, 20])
    assert b"".join(cipher_key.decrypt(cipher_key.encrypt(chunks))) == PLAIN


@pytest.mark.parametrize("short", [b"", b"\x01" * 7])
def test_ciphertext_shorter_than_the_iv(cipher_key, short):
    with pytest.raises(EncryptedDataLenRange, match="shorter than the"):
        cipher_key.decrypt(short)
    with pytest.raises(EncryptedDataLenRange):
        list(cipher_key.decrypt([short[:3], short[3:]]))


def test_a_given_iv_is_used_and_not_prepended(make, session):
    key = make(
        {
            Attribute.CLASS: ObjectClass.SECRET_KEY,
            Attribute.KEY_TYPE: KeyType.AES,
            Attribute.VALUE: bytes(16),
            Attribute.ENCRYPT: True,
            Attribute.DECRYPT: True,
        }
    )
    iv = bytearray(os.urandom(16))  # bytearray and memoryview IVs become bytes
    ciphertext = key.encrypt(PLAIN, mechanism_param=iv)
    assert cbc_pad_decrypt(algorithms.AES, bytes(16), bytes(iv), ciphertext, 128) == PLAIN
    assert key.decrypt(ciphertext, mechanism_param=memoryview(iv)) == PLAIN
    assert b"".join(key.encrypt([PLAIN], mechanism_param=iv)) == ciphertext
    assert not any(call[0] == "generate_random" for call in session.calls)


@pytest.mark.parametrize("mechanism", [Mechanism.AES_OFB, Mechanism.AES_CFB128, Mechanism.AES_CBC])
def test_other_iv_modes_get_an_iv_too(make, mechanism):
    key = make(
        {
            Attribute.CLASS: ObjectClass.SECRET_KEY,
            Attribute.KEY_TYPE: KeyType.AES,
            Attribute.VALUE: bytes(16),
            Attribute.ENCRYPT: True,
            Attribute.DECRYPT: True,
        }
    )
    data = PLAIN[:48]  # whole blocks, for plain CBC
    ciphertext = key.encrypt(data, mechanism=mechanism)
    assert len(ciphertext) == 16 + len(data)
    assert key.decrypt(ciphertext, mechanism=mechanism) == data
    assert b"".join(key.decrypt(split(ciphertext, [4, 20]), mechanism=mechanism)) == data


def test_pin_reaches_the_decryption_hook(aes_key, session):
    aes_key.decrypt(aes_key.encrypt(b"x"), pin="1234")
    assert session.calls[-1][-1] == "1234"
    list(aes_key.decrypt([aes_key.encrypt(b"x")], pin="4321"))
    name, mechanism, _iv, pin = session.calls[-1]
    assert (name, mechanism, pin) == ("_decrypt_generator", Mechanism.AES_CBC_PAD, "4321")


@pytest.mark.parametrize(
    ("data", "match"), [("text", "encode"), (12, "iterable"), (None, "iterable")]
)
def test_encrypt_and_decrypt_reject_text_and_non_iterables(aes_key, data, match):
    with pytest.raises(TypeError, match=match):
        aes_key.encrypt(data)
    with pytest.raises(TypeError, match=match):
        aes_key.decrypt(data)
    with pytest.raises(TypeError, match="encode"):
        list(aes_key.encrypt([b"ok", "text"]))


@pytest.mark.parametrize(
    ("mechanism", "name"), [(Mechanism.AES_GCM, "GCMParams"), (Mechanism.AES_CTR, "CTRParams")]
)
def test_nonce_modes_need_their_parameters(aes_key, session, mechanism, name):
    for method in (aes_key.encrypt, aes_key.decrypt):
        with pytest.raises(TypeError, match=name):
            method(PLAIN, mechanism=mechanism)
    assert not session.calls


def test_nonce_mode_parameters_go_through_unchanged(session):

    cls = type("SecretKey", (doubles.SecretKey, doubles.EncryptMixin, doubles.Object), {})
    key = cls(doubles.FakeWrapper(session, 5, {Attribute.KEY_TYPE: KeyType.AES}))
    calls = []
    cls._encrypt = lambda self, *args: calls.append(args) or b"c"
    params = GCMParams(bytes(12))
    assert key.encrypt(b"data", mechanism=Mechanism.AES_GCM, mechanism_param=params) == b"c"
    assert calls[-1][2] is params
    ctr = CTRParams(bytes(8))
    key.encrypt(b"data", mechanism=Mechanism.AES_CTR, mechanism_param=ctr)
    assert calls[-1][2] is ctr


def test_rsa_default_draws_no_iv(session):

    cls = type("PublicKey", (doubles.PublicKey, doubles.EncryptMixin, doubles.Object), {})
    key = cls(doubles.FakeWrapper(session, 5, {Attribute.KEY_TYPE: KeyType.RSA}))
    calls = []
    cls._encrypt = lambda self, *args: calls.append(args) or b"c"
    assert key.encrypt(b"data") == b"c"
    assert calls == [(b"data", Mechanism.RSA_PKCS_OAEP, None, 8192)]
    assert not session.calls


def test_key_type_without_default_leaves_the_error_to_the_hook(make):
    key = make(
        {
            Attribute.CLASS: ObjectClass.SECRET_KEY,
            Attribute.KEY_TYPE: KeyType.GENERIC_SECRET,
            Attribute.ENCRYPT: True,
        }
    )
    with pytest.raises(ArgumentsBad, match="No default mechanism"):
        key.encrypt(b"data")


# --- sign and verify --------------------------------------------------------


@pytest.fixture
def hmac_key(make):
    return make(
        {
            Attribute.CLASS: ObjectClass.SECRET_KEY,
            Attribute.KEY_TYPE: KeyType.GENERIC_SECRET,
            Attribute.VALUE: b"secret",
            Attribute.SIGN: True,
            Attribute.VERIFY: True,
        }
    )


def expected_signature(data: bytes) -> bytes:
    return hashlib.sha256(b"secret" + data).digest()


def test_sign_dispatches_by_input(hmac_key, session):
    assert hmac_key.sign(memoryview(b"abc")) == expected_signature(b"abc")
    assert session.calls[-1] == ("_sign", b"abc", Mechanism.SHA256_HMAC, None, None)
    assert hmac_key.sign(iter([b"a", memoryview(b"b"), b"c"]), pin="1") == expected_signature(
        b"abc"
    )
    assert session.calls[-1] == ("_sign_generator", b"abc", Mechanism.SHA256_HMAC, None, "1")


@pytest.mark.parametrize("container", [list, tuple])
def test_lists_and_tuples_of_chunks_are_converted_and_checked(hmac_key, session, container):
    chunks = container([b"a", memoryview(b"b"), bytearray(b"c")])
    assert hmac_key.sign(chunks) == expected_signature(b"abc")
    assert hmac_key.verify(chunks, expected_signature(b"abc")) is True
    assert session.digest(chunks, mechanism=Mechanism.SHA256) == hashlib.sha256(b"abc").digest()
    text = container([b"a", "b"])
    for call in (
        lambda: hmac_key.sign(text),
        lambda: hmac_key.verify(text, bytes(32)),
        lambda: session.digest(text, mechanism=Mechanism.SHA256),
    ):
        with pytest.raises(TypeError, match="chunks must be bytes, not str: encode text first"):
            call()


def test_verify_returns_a_boolean(hmac_key):
    good = expected_signature(PLAIN)
    assert hmac_key.verify(PLAIN, good) is True
    assert hmac_key.verify(PLAIN, bytearray(good)) is True
    assert hmac_key.verify([PLAIN[:5], PLAIN[5:]], memoryview(good)) is True
    assert hmac_key.verify(PLAIN, bytes(32)) is False
    assert hmac_key.verify([PLAIN], bytes(32)) is False


@pytest.mark.parametrize(
    ("error", "result"),
    [(SignatureInvalid, False), (SignatureLenRange, False), (KeyHandleInvalid, None)],
)
def test_only_invalid_signatures_give_false(hmac_key, error, result):
    type(hmac_key).verify_error = error
    for data in (PLAIN, [PLAIN]):
        if result is None:
            with pytest.raises(error):
                hmac_key.verify(data, b"sig")
        else:
            assert hmac_key.verify(data, b"sig") is result


@pytest.mark.parametrize(("signature", "match"), [("sig", "signature"), (None, "signature")])
def test_verify_checks_the_signature_type(hmac_key, signature, match):
    with pytest.raises(TypeError, match=match):
        hmac_key.verify(PLAIN, signature)
    with pytest.raises(TypeError, match="encode"):
        hmac_key.verify("text", b"sig")


@pytest.mark.parametrize(
    ("mechanism", "expected"),
    [
        (Mechanism.SHA256_RSA_PKCS_PSS, None),  # the default parameters fit
        (Mechanism.SHA384_RSA_PKCS_PSS, (Mechanism.SHA384, MGF.SHA384, 48)),
        (Mechanism.SHA512_RSA_PKCS_PSS, (Mechanism.SHA512, MGF.SHA512, 64)),
        (Mechanism.SHA1_RSA_PKCS_PSS, (Mechanism.SHA_1, MGF.SHA1, 20)),
        (Mechanism.RSA_PKCS_PSS, None),
        (Mechanism.SHA3_256_RSA_PKCS_PSS, None),
    ],
)
def test_hashing_pss_mechanisms_get_matching_parameters(hmac_key, session, mechanism, expected):
    hmac_key.sign(b"m", mechanism=mechanism)
    assert session.calls[-1][3] == expected
    hmac_key.verify(b"m", expected_signature(b"m"), mechanism=mechanism)
    assert session.calls[-1][4] == expected
    hmac_key.sign(b"m", mechanism=mechanism, mechanism_param=("given",))
    assert session.calls[-1][3] == ("given",)


def test_pss_follows_a_changed_default(hmac_key, session, monkeypatch):
    monkeypatch.setitem(
        defaults.DEFAULT_MECHANISM_PARAMS,
        Mechanism.RSA_PKCS_PSS,
        (Mechanism.SHA384, MGF.SHA384, 48),
    )
    hmac_key.sign(b"m", mechanism=Mechanism.SHA384_RSA_PKCS_PSS)
    assert session.calls[-1][3] is None
    hmac_key.sign(b"m", mechanism=Mechanism.SHA256_RSA_PKCS_PSS)
    assert session.calls[-1][3] == (Mechanism.SHA256, MGF.SHA256, 32)
