"""Encryption and decryption with key objects: results checked with `cryptography` on SoftHSM;
call sequences, buffer sizing and error paths on the fake provider."""

import gc
import threading
import tracemalloc

import pytest
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.asymmetric import padding as asymmetric_padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from fake_provider.fake import xor
from keyward import Attribute
from keyward import _keyward as native
from keyward.exceptions import (
    ArgumentsBad,
    DataLenRange,
    DeviceError,
    EncryptedDataLenRange,
    PinIncorrect,
    PKCS11Error,
)
from keyward.mechanisms import GCMParams, KeyType, Mechanism

from .key_material import AES_VALUE, rsa_private_key, rsa_templates, secret_key_template
from .locks import lock_is_held, session_lock

CBC_PAD = Mechanism.AES_CBC_PAD
IV = bytes(range(100, 116))
CKR_DEVICE_ERROR = 0x30
CKA_VALUE = 0x11


def cbc_pad_reference(data: bytes, iv: bytes = IV) -> bytes:
    padder = padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    encryptor = Cipher(algorithms.AES(AES_VALUE), modes.CBC(iv)).encryptor()
    return encryptor.update(padded) + encryptor.finalize()


def pieces(data: bytes, size: int) -> list[bytes]:
    return [data[i:i + size] for i in range(0, len(data), size)]


def operation_calls(spy):
    return [call for call in spy.calls() if call != "C_GetAttributeValue"]


def chunks_then(error, *chunks):
    yield from chunks
    raise error


# --- SoftHSM, checked with `cryptography` ------------------------------------------------------
@pytest.mark.parametrize("data", [b"", b"x", bytes(16), bytes(range(256)) * 40],
                         ids=["empty", "one", "block", "10k"])
def test_aes_cbc_pad_agrees_with_cryptography(aes_key, data):
    ciphertext = aes_key._encrypt(data, CBC_PAD, IV)
    assert ciphertext == cbc_pad_reference(data)
    # Chunked and single-part results agree, however the input is cut.
    for size in (1, 7, 16, 1000):
        assert b"".join(aes_key._encrypt_generator(pieces(data, size), CBC_PAD, IV)) == ciphertext
        assert b"".join(aes_key._decrypt_generator(pieces(ciphertext, size), CBC_PAD, IV)) == data
    assert aes_key._decrypt(bytearray(ciphertext), mechanism=CBC_PAD, mechanism_param=IV) == data


def test_aes_gcm_ciphertext_decrypts_with_cryptography(aes_key):
    nonce, aad, data = bytes(range(12)), b"header", bytes(range(200))
    params = GCMParams(nonce, aad)
    ciphertext = aes_key._encrypt(data, Mechanism.AES_GCM, params)
    assert AESGCM(AES_VALUE).decrypt(nonce, ciphertext, aad) == data
    assert b"".join(aes_key._encrypt_generator(pieces(data, 33), Mechanism.AES_GCM,
                                               params)) == ciphertext
    assert aes_key._decrypt(ciphertext, Mechanism.AES_GCM, params) == data
    assert aes_key.decrypt(ciphertext, mechanism=Mechanism.AES_GCM,
                           mechanism_param=params) == data


def test_oaep_ciphertext_from_cryptography_decrypts_on_the_token(rsa_keys):
    # SHA-1 with MGF1-SHA-1 and no label: the OAEP that SoftHSM supports.
    oaep = asymmetric_padding.OAEP(mgf=asymmetric_padding.MGF1(hashes.SHA1()),
                                   algorithm=hashes.SHA1(), label=None)
    ciphertext = rsa_keys.material.public_key().encrypt(b"secret message", oaep)
    assert rsa_keys.private._decrypt(ciphertext, Mechanism.RSA_PKCS_OAEP) == b"secret message"
    assert rsa_keys.private.decrypt(ciphertext) == b"secret message"
    # And the other way round.
    token_ciphertext = rsa_keys.public._encrypt(b"to cryptography", Mechanism.RSA_PKCS_OAEP)
    assert rsa_keys.material.decrypt(token_ciphertext, oaep) == b"to cryptography"


@pytest.mark.parametrize("key_type, value", [(KeyType.AES, AES_VALUE),
                                             (KeyType.DES3, bytes(range(24)))])
def test_companion_round_trip_with_defaults_for_secret_keys(session, key_type, value):
    key = session.create_object(secret_key_template(key_type, value))
    data = bytes(range(256)) * 3
    ciphertext = key.encrypt(data)
    assert key.decrypt(ciphertext) == data
    # The stream form draws an IV too, yields it first, and takes it back off however the
    # ciphertext is cut.
    stream = b"".join(key.encrypt(iter(pieces(data, 100))))
    assert stream != ciphertext
    assert b"".join(key.decrypt(pieces(stream, 5))) == data
    assert key.decrypt(stream) == data


def test_companion_round_trip_with_defaults_for_rsa(rsa_keys):
    ciphertext = rsa_keys.public.encrypt(b"rsa default")
    assert len(ciphertext) == 256
    assert rsa_keys.private.decrypt(ciphertext) == b"rsa default"


def test_companion_decrypt_shorter_than_the_iv(aes_key):
    with pytest.raises(EncryptedDataLenRange):
        aes_key.decrypt(b"short")


@pytest.mark.parametrize("buffer_size", [1, 16, 0])
def test_output_far_larger_than_the_buffer_comes_out_whole(aes_key, buffer_size):
    data = bytes(range(256)) * 400  # 100 kB
    expected = cbc_pad_reference(data)
    assert aes_key._encrypt(data, CBC_PAD, IV, buffer_size) == expected
    assert aes_key._decrypt(expected, CBC_PAD, IV, None, buffer_size) == data
    assert b"".join(aes_key._encrypt_generator([data[:5], data[5:]], CBC_PAD, IV,
                                               buffer_size=buffer_size)) == expected
    assert b"".join(aes_key._decrypt_generator([expected], CBC_PAD, IV,
                                               buffer_size=buffer_size)) == data


def test_cancelled_stream_without_a_buffer_ends_its_operation(aes_key):
    # With no buffer to start with, the early end (the final call) gets one on demand.
    lock = session_lock(aes_key.session)
    stream = aes_key._encrypt_generator([b"a" * 40, b"b" * 40], CBC_PAD, IV, buffer_size=0)
    assert len(next(stream)) == 32
    stream.close()
    assert not lock_is_held(lock)
    assert aes_key._encrypt(b"a", CBC_PAD, IV, buffer_size=0) == cbc_pad_reference(b"a")


def test_provider_error_in_a_single_part_call_frees_the_session(aes_key):
    # Plain CBC refuses input that is not a whole number of blocks.
    with pytest.raises(DataLenRange):
        aes_key._encrypt(b"12345", Mechanism.AES_CBC, IV)
    result = []
    thread = threading.Thread(target=lambda: result.append(aes_key._encrypt(b"a", CBC_PAD, IV)))
    thread.start()
    thread.join(timeout=30)
    assert result == [cbc_pad_reference(b"a")]


@pytest.mark.parametrize("make", [
    pytest.param(lambda key: key._encrypt_generator([b"a" * 32] * 3, CBC_PAD, IV), id="encrypt"),
    pytest.param(lambda key: key._decrypt_generator([cbc_pad_reference(b"a" * 64)], CBC_PAD, IV),
                 id="decrypt"),
])
def test_abandoned_generator_ends_its_operation(aes_key, make):
    lock = session_lock(aes_key.session)
    stream = make(aes_key)
    assert not lock_is_held(lock)  # nothing happens before the first request
    next(stream)
    assert lock_is_held(lock)  # held while suspended
    del stream
    gc.collect()
    assert not lock_is_held(lock)
    # Nothing is left running on the session.
    assert aes_key._encrypt(b"a", CBC_PAD, IV) == cbc_pad_reference(b"a")
    assert aes_key._decrypt(cbc_pad_reference(b"a"), CBC_PAD, IV) == b"a"


def test_wrong_chunk_type_cancels_the_stream(aes_key):
    with pytest.raises(TypeError, match="chunk must be bytes or bytearray"):
        list(aes_key._encrypt_generator([b"abc", "text"], CBC_PAD, IV))
    assert not lock_is_held(session_lock(aes_key.session))
    assert aes_key._encrypt(b"a", CBC_PAD, IV) == cbc_pad_reference(b"a")


def test_context_specific_login_between_init_and_decrypt(spy, softhsm_tokens):
    # SoftHSM takes a context-specific login only for a key that always asks for one.
    session = spy.lib.get_token(token_label=softhsm_tokens.labels[0]).open(
        user_pin=softhsm_tokens.user_pin)
    try:
        public, private = rsa_templates(rsa_private_key(),
                                        {Attribute.ALWAYS_AUTHENTICATE: True})
        public_key = session.create_object(public)
        private_key = session.create_object(private)
        ciphertext = public_key._encrypt(b"needs a login", Mechanism.RSA_PKCS_OAEP)
        spy.mark()
        assert private_key._decrypt(ciphertext, Mechanism.RSA_PKCS_OAEP,
                                    pin=softhsm_tokens.user_pin) == b"needs a login"
        # (The key type is read first, to pick a default mechanism.)
        assert operation_calls(spy) == ["C_DecryptInit", "C_Login", "C_Decrypt", "C_Decrypt"]
        assert "CKU_CONTEXT_SPECIFIC" in spy.log()
        # A wrong PIN: the login's error, after the operation was cancelled by its final call
        # (which SoftHSM refuses for RSA with CKR_FUNCTION_NOT_SUPPORTED: no size query then).
        spy.mark()
        with pytest.raises(PinIncorrect):
            private_key._decrypt(ciphertext, Mechanism.RSA_PKCS_OAEP, pin="wrong")
        assert operation_calls(spy) == ["C_DecryptInit", "C_Login", "C_DecryptFinal"]
        assert not lock_is_held(session_lock(session))
    finally:
        session.close()
