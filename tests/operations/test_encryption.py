"""Encryption and decryption with key objects: results checked with `cryptography` on SoftHSM;
call sequences, buffer sizing and error paths on the fake provider."""

import gc
import threading

import pytest
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.asymmetric import padding as asymmetric_padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from fake_provider.fake import called_without_gil, xor
from memory import traced_growth

from keyward import Attribute
from keyward import _keyward as native
from keyward.exceptions import (
    ArgumentsBad,
    DataLenRange,
    EncryptedDataLenRange,
    PinIncorrect,
    PKCS11Error,
)
from keyward.mechanisms import GCMParams, KeyType, Mechanism

from .calls import assert_error_ends_operation, calls_of, operation_calls, operation_log
from .chunks import chunks_then, pieces
from .key_material import (
    AES_VALUE,
    FAKE_KEY_BYTE,
    rsa_private_key,
    rsa_templates,
    secret_key_template,
)
from .locks import lock_is_held, session_lock

CBC_PAD = Mechanism.AES_CBC_PAD
IV = bytes(range(100, 116))
CKA_VALUE = 0x11


def cbc_pad_reference(data: bytes, iv: bytes = IV) -> bytes:
    padder = padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    encryptor = Cipher(algorithms.AES(AES_VALUE), modes.CBC(iv)).encryptor()
    return encryptor.update(padded) + encryptor.finalize()


# --- SoftHSM, checked with `cryptography` ------------------------------------------------------
@pytest.mark.parametrize(
    "data", [b"", b"x", bytes(16), bytes(range(256)) * 40], ids=["empty", "one", "block", "10k"]
)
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
    assert (
        b"".join(aes_key._encrypt_generator(pieces(data, 33), Mechanism.AES_GCM, params))
        == ciphertext
    )
    assert aes_key._decrypt(ciphertext, Mechanism.AES_GCM, params) == data
    assert aes_key.decrypt(ciphertext, mechanism=Mechanism.AES_GCM, mechanism_param=params) == data


def test_oaep_ciphertext_from_cryptography_decrypts_on_the_token(rsa_keys):
    # SHA-1 with MGF1-SHA-1 and no label: the OAEP that SoftHSM supports.
    oaep = asymmetric_padding.OAEP(
        mgf=asymmetric_padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None
    )
    ciphertext = rsa_keys.material.public_key().encrypt(b"secret message", oaep)
    assert rsa_keys.private._decrypt(ciphertext, Mechanism.RSA_PKCS_OAEP) == b"secret message"
    assert rsa_keys.private.decrypt(ciphertext) == b"secret message"
    # And the other way round.
    token_ciphertext = rsa_keys.public._encrypt(b"to cryptography", Mechanism.RSA_PKCS_OAEP)
    assert rsa_keys.material.decrypt(token_ciphertext, oaep) == b"to cryptography"


@pytest.mark.parametrize(
    "key_type, value", [(KeyType.AES, AES_VALUE), (KeyType.DES3, bytes(range(24)))]
)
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
    assert (
        b"".join(
            aes_key._encrypt_generator([data[:5], data[5:]], CBC_PAD, IV, buffer_size=buffer_size)
        )
        == expected
    )
    assert (
        b"".join(aes_key._decrypt_generator([expected], CBC_PAD, IV, buffer_size=buffer_size))
        == data
    )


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


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(
            lambda key: key._encrypt_generator([b"a" * 32] * 3, CBC_PAD, IV), id="encrypt"
        ),
        pytest.param(
            lambda key: key._decrypt_generator([cbc_pad_reference(b"a" * 64)], CBC_PAD, IV),
            id="decrypt",
        ),
    ],
)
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
        user_pin=softhsm_tokens.user_pin
    )
    try:
        public, private = rsa_templates(rsa_private_key(), {Attribute.ALWAYS_AUTHENTICATE: True})
        public_key = session.create_object(public)
        private_key = session.create_object(private)
        ciphertext = public_key._encrypt(b"needs a login", Mechanism.RSA_PKCS_OAEP)
        spy.mark()
        assert (
            private_key._decrypt(ciphertext, Mechanism.RSA_PKCS_OAEP, pin=softhsm_tokens.user_pin)
            == b"needs a login"
        )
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


# --- call sequences on the fake provider -------------------------------------------------------
@pytest.mark.parametrize(
    "call, function",
    [
        (lambda key, data: key._encrypt(data, CBC_PAD, IV), "C_Encrypt"),
        (lambda key, data: key._decrypt(data, CBC_PAD, IV), "C_Decrypt"),
    ],
)
@pytest.mark.parametrize("data", [b"abc", b""], ids=["abc", "empty"])
def test_whole_message_calls(fake, fake_key, call, function, data):
    fake.clear_log()
    assert call(fake_key, data) == xor(data, FAKE_KEY_BYTE)
    init = function + "Init"
    assert calls_of(fake) == [init, function, function]
    (init_entry,) = fake.entries(init)
    assert init_entry.num("key") == fake_key.handle
    assert init_entry.num("mech") == CBC_PAD and init_entry.data("mech_param") == IV
    query, call_entry = fake.entries(function)
    assert (query["out"], call_entry["out"]) == ("null", "set")
    assert query.num("data_len") == call_entry.num("data_len") == len(data)
    assert called_without_gil(operation_log(fake))
    assert not lock_is_held(session_lock(fake_key.session))


@pytest.mark.parametrize(
    "make, kind",
    [
        (lambda key, chunks: key._encrypt_generator(chunks, CBC_PAD, IV), "Encrypt"),
        (lambda key, chunks: key._decrypt_generator(chunks, CBC_PAD, IV), "Decrypt"),
    ],
)
def test_stream_calls(fake, fake_key, make, kind):
    fake.clear_log()
    stream = make(fake_key, [b"ab", b"", bytearray(b"cd")])
    assert fake.log() == []  # nothing before the first request
    values = list(stream)
    # One value per non-empty chunk, then the final call's (empty) output.
    assert values == [xor(b"ab", FAKE_KEY_BYTE), xor(b"cd", FAKE_KEY_BYTE), b""]
    assert calls_of(fake) == [f"C_{kind}Init"] + [f"C_{kind}Update"] * 4 + [f"C_{kind}Final"] * 2
    assert [e.data("data") for e in fake.entries(f"C_{kind}Update")] == [b"ab", b"ab", b"cd", b"cd"]
    assert all(entry["gil"] == "0" for entry in operation_log(fake))
    # Closing it afterwards makes no call.
    fake.clear_log()
    stream.close()
    assert fake.log() == []
    assert not lock_is_held(session_lock(fake_key.session))


def test_stream_over_nothing_gives_only_the_final_output(fake, fake_key):
    fake.clear_log()
    assert list(fake_key._encrypt_generator([], CBC_PAD, IV)) == [b""]
    assert calls_of(fake) == ["C_EncryptInit", "C_EncryptFinal", "C_EncryptFinal"]


def test_generator_never_started_makes_no_call(fake, fake_key):
    fake.clear_log()
    stream = fake_key._decrypt_generator([b"abc"], CBC_PAD, IV, pin=fake.USER_PIN)
    stream.close()
    del stream
    gc.collect()
    assert fake.log() == []


@pytest.mark.parametrize(
    "run, calls",
    [
        pytest.param(
            lambda key, pin: key._decrypt(b"abc", CBC_PAD, IV, pin),
            ["C_DecryptInit", "C_Login", "C_Decrypt", "C_Decrypt"],
            id="whole",
        ),
        pytest.param(
            lambda key, pin: list(key._decrypt_generator([b"abc"], CBC_PAD, IV, pin=pin)),
            [
                "C_DecryptInit",
                "C_Login",
                "C_DecryptUpdate",
                "C_DecryptUpdate",
                "C_DecryptFinal",
                "C_DecryptFinal",
            ],
            id="stream",
        ),
    ],
)
def test_pin_logs_in_between_init_and_data(fake, fake_key, run, calls):
    fake.clear_log()
    run(fake_key, fake.USER_PIN)
    assert calls_of(fake) == calls
    (login,) = fake.entries("C_Login")
    assert login.num("user_type") == 2  # CKU_CONTEXT_SPECIFIC
    assert login.data("pin") == fake.USER_PIN.encode()


@pytest.mark.parametrize(
    "run",
    [
        pytest.param(lambda key: key._decrypt(b"abc", CBC_PAD, IV, "wrong"), id="whole"),
        pytest.param(
            lambda key: list(key._decrypt_generator([b"abc"], CBC_PAD, IV, "wrong")), id="stream"
        ),
    ],
)
def test_failed_login_cancels_the_operation(fake, fake_key, run):
    fake.clear_log()
    with pytest.raises(PinIncorrect):
        run(fake_key)
    assert calls_of(fake) == ["C_DecryptInit", "C_Login", "C_DecryptFinal", "C_DecryptFinal"]
    assert not fake.operation_active(fake_key.session.handle, "decrypt")
    assert not lock_is_held(session_lock(fake_key.session))


@pytest.mark.parametrize(
    "run",
    [
        pytest.param(lambda key: key._encrypt("text"), id="encrypt-str"),
        pytest.param(lambda key: key._encrypt(memoryview(b"abc")), id="encrypt-memoryview"),
        pytest.param(lambda key: key._decrypt(None, CBC_PAD, IV), id="decrypt-none"),
        pytest.param(lambda key: key._decrypt([b"abc"], CBC_PAD, IV), id="decrypt-list"),
    ],
)
def test_whole_message_must_be_bytes(fake, fake_key, run):
    fake.clear_log()
    with pytest.raises(TypeError, match="data must be bytes or bytearray"):
        run(fake_key)
    assert fake.log() == []


@pytest.mark.parametrize(
    "run, error, message",
    [
        (lambda key: key._encrypt(b"x", 0x1085), ArgumentsBad, "`mechanism` must be a Mechanism."),
        (
            lambda key: list(key._encrypt_generator([b"x"], CBC_PAD, bytearray(IV))),
            ArgumentsBad,
            "Unexpected argument to mechanism_param",
        ),
        (
            lambda key: key._decrypt(b"x", CBC_PAD, IV, None, -1),
            OverflowError,
            "can't convert negative value to CK_ULONG",
        ),
        (
            lambda key: key._EncryptMixin__encrypt_operation(CBC_PAD, IV, 1 << 64),
            OverflowError,
            "value too large to convert to CK_ULONG",
        ),
    ],
)
def test_mechanism_and_size_errors_come_before_any_operation(fake, fake_key, run, error, message):
    fake.clear_log()
    with pytest.raises(error, match=message):
        run(fake_key)
    assert calls_of(fake) == []


def test_key_type_without_a_default_mechanism(fake, fake_session):
    key = fake_session.create_object(secret_key_template(KeyType.GENERIC_SECRET, b"k" * 16))
    fake.clear_log()
    for run in (
        lambda: key._encrypt(b"x"),
        lambda: list(key._decrypt_generator([b"x"])),
        lambda: key.encrypt(b"x"),
    ):
        with pytest.raises(ArgumentsBad, match="No default mechanism for this key type"):
            run()
    assert calls_of(fake) == []


def test_operation_factory_result_must_be_a_crypt_operation(fake_key, monkeypatch):
    monkeypatch.setattr(
        native.EncryptMixin,
        "_EncryptMixin__encrypt_operation",
        lambda self, mechanism, param, buffer_size: object(),
    )
    with pytest.raises(TypeError, match="Expected DataCryptOperation, got object"):
        fake_key._encrypt(b"abc", CBC_PAD, IV)
    with pytest.raises(TypeError, match="Expected DataCryptOperation, got object"):
        next(fake_key._encrypt_generator([b"abc"], CBC_PAD, IV))


def test_operation_factory_is_called_as_a_method(fake, fake_key, monkeypatch):
    seen = []
    factory = native.DecryptMixin._DecryptMixin__decrypt_operation

    def recording(self, mechanism, param, buffer_size):
        seen.append((mechanism, param, buffer_size))
        return factory(self, mechanism, param, buffer_size)

    monkeypatch.setattr(native.DecryptMixin, "_DecryptMixin__decrypt_operation", recording)
    assert fake_key._decrypt(b"abc", CBC_PAD, IV) == xor(b"abc", FAKE_KEY_BYTE)
    assert list(
        fake_key._decrypt_generator([b"a"], buffer_size=7, mechanism=CBC_PAD, mechanism_param=IV)
    ) == [xor(b"a", FAKE_KEY_BYTE), b""]
    assert seen == [(CBC_PAD, IV, 8192), (CBC_PAD, IV, 7)]


def test_argument_errors(fake_key):
    with pytest.raises(TypeError, match=r"_encrypt\(\) takes at least 1 positional argument"):
        fake_key._encrypt()
    with pytest.raises(TypeError, match=r"_decrypt\(\) takes at most 5 positional arguments"):
        fake_key._decrypt(b"", None, None, None, 1, 2)
    with pytest.raises(TypeError, match="unexpected keyword argument 'pin'"):
        fake_key._encrypt_generator([], pin="1234")
    with pytest.raises(TypeError, match=r"exactly 3 positional arguments \(2 given\)"):
        fake_key._EncryptMixin__encrypt_operation(CBC_PAD, IV)
    op = fake_key._DecryptMixin__decrypt_operation(
        mechanism=CBC_PAD, mechanism_param=IV, buffer_size=0
    )
    assert type(op) is native.DataCryptOperation
    with pytest.raises(TypeError, match="exactly 1 positional argument"):
        op.update_chunks()


def test_docstrings():
    assert native.EncryptMixin._encrypt.__doc__ == (
        "Non chunking encrypt. Needed for some mechanisms."
    )
    assert native.EncryptMixin._encrypt_generator.__doc__ == "Do chunked encryption."
    assert native.DecryptMixin._decrypt.__doc__ == "Non chunking decrypt."
    assert native.DecryptMixin._decrypt_generator.__doc__ == "Chunking decrypt."


@pytest.mark.parametrize(
    "chunks, error",
    [
        ([b"ab", "text"], TypeError),
        (chunks_then(ValueError("stop"), b"ab", b"cd"), ValueError),
    ],
)
def test_stream_failing_part_way_is_cancelled_once(fake, fake_key, chunks, error):
    fake.clear_log()
    with pytest.raises(error):
        list(fake_key._encrypt_generator(chunks, CBC_PAD, IV))
    assert calls_of(fake)[-2:] == ["C_EncryptFinal", "C_EncryptFinal"]
    assert calls_of(fake).count("C_EncryptFinal") == 2
    assert not fake.operation_active(fake_key.session.handle, "encrypt")
    assert not lock_is_held(session_lock(fake_key.session))


@pytest.mark.parametrize(
    "function, run, calls",
    [
        ("C_EncryptInit", lambda key: key._encrypt(b"abc", CBC_PAD, IV), ["C_EncryptInit"]),
        (
            "C_Encrypt",
            lambda key: key._encrypt(b"abc", CBC_PAD, IV),
            ["C_EncryptInit", "C_Encrypt"],
        ),
        (
            "C_DecryptUpdate",
            lambda key: list(key._decrypt_generator([b"a", b"b"], CBC_PAD, IV)),
            ["C_DecryptInit", "C_DecryptUpdate"],
        ),
        (
            "C_DecryptFinal",
            lambda key: list(key._decrypt_generator([b"a"], CBC_PAD, IV)),
            ["C_DecryptInit", "C_DecryptUpdate", "C_DecryptUpdate", "C_DecryptFinal"],
        ),
    ],
)
def test_provider_errors_end_the_operation(fake, fake_key, function, run, calls):
    assert_error_ends_operation(fake, fake_key.session, function, lambda: run(fake_key), calls)


# --- output sizing -----------------------------------------------------------------------------
def test_buffer_grows_to_the_reported_length_and_is_reused(fake, fake_key):
    fake.set_lengths("C_EncryptUpdate", 10000)
    stream = fake_key._encrypt_generator([b"abc", b"de"], CBC_PAD, IV)
    first = next(stream)
    assert len(first) == 10000 and first[:3] == xor(b"abc", FAKE_KEY_BYTE)
    fake.set_lengths("C_EncryptUpdate", 20)
    fake.clear_log()
    assert next(stream) == xor(b"de", FAKE_KEY_BYTE) + b"\xa5" * 18
    # The second call is offered the length the provider asked for, not the capacity.
    assert fake.entries("C_EncryptUpdate")[1].num("out_len") == 20
    stream.close()


@pytest.mark.parametrize("buffer_size", [8192, 0])
def test_empty_output_makes_both_calls(fake, fake_key, buffer_size):
    fake.set_lengths("C_Encrypt", 0)
    fake.clear_log()
    assert fake_key._encrypt(b"abc", CBC_PAD, IV, buffer_size) == b""
    query, call = fake.entries("C_Encrypt")
    assert (query["out"], call["out"]) == ("null", "set")


@pytest.mark.parametrize("buffer_size", [8192, 0])
def test_bytes_the_provider_did_not_write_come_back_as_zeros(fake, fake_key, buffer_size):
    # A first operation leaves its buffer full of output behind on the heap; the next one's
    # provider writes 5 of the 20 bytes it asked for and then claims all 20.
    fake.set_lengths("C_Encrypt", 8192)
    fake_key._encrypt(b"abc", CBC_PAD, IV, buffer_size)
    fake.set_lengths("C_Encrypt", 20, written=5)
    fake.set_reported_length("C_Encrypt", 20)
    output = fake_key._encrypt(b"abcde", CBC_PAD, IV, buffer_size)
    assert output == xor(b"abcde", FAKE_KEY_BYTE) + bytes(15)


def test_without_a_buffer_the_provider_gets_one_of_the_size_it_asks(fake, fake_key):
    fake.clear_log()
    assert fake_key._encrypt(b"abcd", CBC_PAD, IV, 0) == xor(b"abcd", FAKE_KEY_BYTE)
    assert fake.entries("C_Encrypt")[1].num("out_len") == 4
    # A cancelled stream without a buffer still ends by its final call.
    stream = fake_key._encrypt_generator([b"ab", b"cd"], CBC_PAD, IV, buffer_size=0)
    next(stream)
    fake.clear_log()
    stream.close()
    assert calls_of(fake) == ["C_EncryptFinal", "C_EncryptFinal"]
    assert not lock_is_held(session_lock(fake_key.session))


def test_library_unloaded_under_a_suspended_stream(fake, fake_lib):
    session = fake_lib.get_token(token_label="fake-token").open()
    key = session.create_object(secret_key_template(value=b"\x5a" * 16))
    stream = key._encrypt_generator([b"ab", b"cd"], CBC_PAD, IV)
    next(stream)
    fake_lib.unload()
    fake.clear_log()
    # Nothing can reach the provider any more: closing reports why, and gives the lock back.
    with pytest.raises(PKCS11Error):
        stream.close()
    assert fake.log() == []
    assert not lock_is_held(session_lock(session))


@pytest.mark.parametrize(
    "run",
    [
        pytest.param(lambda key: key._encrypt(b"abc" * 100, CBC_PAD, IV), id="encrypt"),
        pytest.param(lambda key: key._decrypt(b"abc", CBC_PAD, IV, "1234", 0), id="decrypt-pin"),
        pytest.param(
            lambda key: list(key._encrypt_generator([b"a", b"", b"b"], CBC_PAD, IV)), id="stream"
        ),
        pytest.param(
            lambda key: next(key._decrypt_generator([b"a", b"b"], CBC_PAD, IV)),
            id="abandoned-stream",
        ),
        pytest.param(
            lambda key: list(key._encrypt_generator(chunks_then(ValueError(), b"a"), CBC_PAD, IV)),
            id="stream-raising",
        ),
        pytest.param(lambda key: key.decrypt(key.encrypt(b"companion")), id="companion"),
        pytest.param(lambda key: key._encrypt(b"x", 1), id="bad-mechanism"),
    ],
)
def test_loops_do_not_grow_memory(fake, fake_key, run):
    fake.set_logging(False)

    def step():
        try:
            run(fake_key)
        except (ValueError, ArgumentsBad):
            pass

    assert traced_growth(step) < 32 * 1024
