"""Signing and verification with key objects: signatures checked with `cryptography` (and the
standard library's hmac) on SoftHSM; call sequences and error paths on the fake provider."""

import hashlib
import hmac

import pytest
from cryptography.hazmat.primitives import cmac, hashes
from cryptography.hazmat.primitives.asymmetric import ec, rsa, utils
from cryptography.hazmat.primitives.asymmetric import padding as asymmetric_padding
from cryptography.hazmat.primitives.ciphers import algorithms
from fake_provider.fake import called_without_gil
from fake_provider.fake import signature as fake_signature
from memory import traced_growth

from keyward import Attribute
from keyward import _keyward as native
from keyward.exceptions import (
    ArgumentsBad,
    PinIncorrect,
    SignatureInvalid,
    SignatureLenRange,
)
from keyward.mechanisms import MGF, KeyType, Mechanism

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

MESSAGE = b"a message to sign" * 50
PSS_SHA256 = (Mechanism.SHA256, MGF.SHA256, 32)


def public_key_from_token(public):
    """The `cryptography` public key of an RSA key object, from its attributes on the token."""
    modulus = int.from_bytes(public[Attribute.MODULUS], "big")
    exponent = int.from_bytes(public[Attribute.PUBLIC_EXPONENT], "big")
    return rsa.RSAPublicNumbers(exponent, modulus).public_key()


def pss(salt_length=32):
    return asymmetric_padding.PSS(
        mgf=asymmetric_padding.MGF1(hashes.SHA256()), salt_length=salt_length
    )


# --- SoftHSM, checked with `cryptography` ------------------------------------------------------
@pytest.mark.parametrize(
    "mechanism, param, data, cryptography_padding, algorithm",
    [
        pytest.param(
            Mechanism.SHA256_RSA_PKCS,
            None,
            MESSAGE,
            asymmetric_padding.PKCS1v15(),
            hashes.SHA256(),
            id="pkcs1v15",
        ),
        pytest.param(
            Mechanism.SHA256_RSA_PKCS_PSS,
            None,
            MESSAGE,
            pss(),
            hashes.SHA256(),
            id="pss-default-params",
        ),
        pytest.param(
            Mechanism.RSA_PKCS_PSS,
            PSS_SHA256,
            hashlib.sha256(MESSAGE).digest(),
            pss(),
            utils.Prehashed(hashes.SHA256()),
            id="pss-prehashed",
        ),
    ],
)
def test_rsa_signature_verifies_with_cryptography(
    rsa_keys, mechanism, param, data, cryptography_padding, algorithm
):
    verifier = public_key_from_token(rsa_keys.public)
    signature = rsa_keys.private._sign(data, mechanism, param)
    assert len(signature) == 256
    verifier.verify(signature, data, cryptography_padding, algorithm)
    # And a signature made by `cryptography` verifies on the token.
    theirs = rsa_keys.material.sign(data, cryptography_padding, algorithm)
    assert rsa_keys.public._verify(data, theirs, mechanism, param) is None
    assert rsa_keys.public.verify(data, theirs, mechanism=mechanism, mechanism_param=param)


def test_chunked_rsa_signature_agrees_with_single_part(rsa_keys):
    whole = rsa_keys.private._sign(MESSAGE, Mechanism.SHA256_RSA_PKCS)
    # PKCS #1 v1.5 is deterministic: the same signature, however the data is cut.
    for size in (1, 7, 100, len(MESSAGE)):
        assert (
            rsa_keys.private._sign_generator(pieces(MESSAGE, size), Mechanism.SHA256_RSA_PKCS)
            == whole
        )
        assert (
            rsa_keys.public._verify_generator(
                pieces(MESSAGE, size), whole, Mechanism.SHA256_RSA_PKCS
            )
            is None
        )


def test_companion_sign_and_verify_with_defaults(rsa_keys):
    # The RSA default is PSS with SHA-256; PSS is randomised, so check with `cryptography`.
    signature = rsa_keys.private.sign(MESSAGE)
    public_key_from_token(rsa_keys.public).verify(signature, MESSAGE, pss(), hashes.SHA256())
    assert rsa_keys.public.verify(MESSAGE, signature) is True
    assert rsa_keys.public.verify(iter(pieces(MESSAGE, 10)), signature) is True
    streamed = rsa_keys.private.sign(iter(pieces(MESSAGE, 10)))
    assert rsa_keys.public.verify(MESSAGE, streamed) is True


def test_ecdsa_both_ways(ec_keys):
    digest = hashlib.sha256(MESSAGE).digest()
    # The EC default, ECDSA, signs the data as given (here a digest) as r || s.
    signature = ec_keys.private.sign(digest)
    assert len(signature) == 64
    r, s = int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big")
    ec_keys.material.public_key().verify(
        utils.encode_dss_signature(r, s), digest, ec.ECDSA(utils.Prehashed(hashes.SHA256()))
    )
    theirs = ec_keys.material.sign(digest, ec.ECDSA(utils.Prehashed(hashes.SHA256())))
    r, s = utils.decode_dss_signature(theirs)
    assert ec_keys.public.verify(digest, r.to_bytes(32, "big") + s.to_bytes(32, "big"))


@pytest.mark.parametrize(
    "key_type, value, mechanism, expected",
    [
        pytest.param(
            KeyType.GENERIC_SECRET,
            b"k" * 32,
            Mechanism.SHA256_HMAC,
            lambda value: hmac.digest(value, MESSAGE, "sha256"),
            id="hmac-sha256",
        ),
        pytest.param(KeyType.AES, AES_VALUE, Mechanism.AES_CMAC, None, id="aes-cmac"),
    ],
)
def test_mac_matches_an_independent_implementation(session, key_type, value, mechanism, expected):
    if expected is None:
        mac = cmac.CMAC(algorithms.AES(value))
        mac.update(MESSAGE)
        reference = mac.finalize()
    else:
        reference = expected(value)
    key = session.create_object(
        secret_key_template(key_type, value, enabled=(Attribute.SIGN, Attribute.VERIFY))
    )
    assert key._sign(MESSAGE, mechanism) == reference
    assert key._sign_generator(pieces(MESSAGE, 13), mechanism) == reference
    # The key type's default mechanism is this one.
    assert key.sign(MESSAGE) == reference
    assert key.verify(pieces(MESSAGE, 100), reference) is True


def test_tampered_signature(rsa_keys):
    signature = bytearray(rsa_keys.private._sign(MESSAGE, Mechanism.SHA256_RSA_PKCS))
    signature[10] ^= 1
    public = rsa_keys.public
    lock = session_lock(public.session)
    assert public.verify(MESSAGE, signature, mechanism=Mechanism.SHA256_RSA_PKCS) is False
    with pytest.raises(SignatureInvalid):
        public._verify(MESSAGE, signature, Mechanism.SHA256_RSA_PKCS)
    assert not lock_is_held(lock)
    with pytest.raises(SignatureInvalid):
        public._verify_generator(pieces(MESSAGE, 50), signature, Mechanism.SHA256_RSA_PKCS)
    assert not lock_is_held(lock)
    # A second verification starts at once.
    signature[10] ^= 1
    assert public._verify(MESSAGE, bytes(signature), Mechanism.SHA256_RSA_PKCS) is None


def test_signature_of_the_wrong_length(rsa_keys):
    signature = rsa_keys.private._sign(MESSAGE, Mechanism.SHA256_RSA_PKCS)
    with pytest.raises(SignatureLenRange):
        rsa_keys.public._verify(MESSAGE, signature[:-1], Mechanism.SHA256_RSA_PKCS)
    assert (
        rsa_keys.public.verify(MESSAGE, signature + b"\0", mechanism=Mechanism.SHA256_RSA_PKCS)
        is False
    )


@pytest.mark.parametrize("buffer_size", [16, 0])
def test_signature_larger_than_the_buffer_comes_out_whole(rsa_keys, buffer_size):
    mechanism = Mechanism.SHA256_RSA_PKCS
    expected = rsa_keys.private._sign(MESSAGE, mechanism)
    assert rsa_keys.private._sign(MESSAGE, mechanism, buffer_size=buffer_size) == expected
    assert (
        rsa_keys.private._sign_generator([MESSAGE], mechanism, None, None, buffer_size) == expected
    )


def test_verification_stream_raising_part_way_frees_the_session(rsa_keys):
    signature = rsa_keys.private._sign(MESSAGE, Mechanism.SHA256_RSA_PKCS)
    with pytest.raises(ValueError, match="stop"):
        rsa_keys.public._verify_generator(
            chunks_then(ValueError("stop"), b"abc"), signature, Mechanism.SHA256_RSA_PKCS
        )
    assert not lock_is_held(session_lock(rsa_keys.public.session))
    # The empty final call ended the verification on the token.
    assert rsa_keys.public._verify(MESSAGE, signature, Mechanism.SHA256_RSA_PKCS) is None


def test_context_specific_login_between_init_and_sign(spy, softhsm_tokens):
    session = spy.lib.get_token(token_label=softhsm_tokens.labels[0]).open(
        user_pin=softhsm_tokens.user_pin
    )
    try:
        public, private = rsa_templates(rsa_private_key(), {Attribute.ALWAYS_AUTHENTICATE: True})
        public_key = session.create_object(public)
        private_key = session.create_object(private)
        spy.mark()
        signature = private_key._sign(
            MESSAGE, Mechanism.SHA256_RSA_PKCS, pin=softhsm_tokens.user_pin
        )
        assert operation_calls(spy) == ["C_SignInit", "C_Login", "C_Sign", "C_Sign"]
        assert "CKU_CONTEXT_SPECIFIC" in spy.log()
        assert public_key.verify(MESSAGE, signature, mechanism=Mechanism.SHA256_RSA_PKCS)
    finally:
        session.close()


# --- call sequences on the fake provider -------------------------------------------------------
SIG = Mechanism.SHA256_HMAC


def test_whole_message_calls(fake, fake_key):
    fake.clear_log()
    signature = fake_key._sign(b"abc", SIG)
    assert signature == fake_signature(b"abc", FAKE_KEY_BYTE)
    assert fake_key._verify(b"abc", signature, SIG) is None
    assert calls_of(fake) == ["C_SignInit", "C_Sign", "C_Sign", "C_VerifyInit", "C_Verify"]
    assert fake.entries("C_Verify")[0].data("signature") == signature
    assert [e.num("key") for e in fake.entries() if e.function.endswith("Init")] == [
        fake_key.handle
    ] * 2
    assert called_without_gil(operation_log(fake))


@pytest.mark.parametrize(
    "chunks",
    [[b"ab", b"", bytearray(b"cd")], [], [b"", b""]],
    ids=["chunks", "nothing", "only-empty"],
)
def test_stream_calls(fake, fake_key, chunks):
    data = b"".join(chunks)
    fake.clear_log()
    signature = fake_key._sign_generator(iter(chunks), SIG)
    assert signature == fake_signature(data, FAKE_KEY_BYTE)
    assert fake_key._verify_generator(chunks, signature, SIG) is None
    updates = sum(1 for chunk in chunks if chunk)
    assert calls_of(fake) == (
        ["C_SignInit"]
        + ["C_SignUpdate"] * updates
        + ["C_SignFinal"] * 2
        + ["C_VerifyInit"]
        + ["C_VerifyUpdate"] * updates
        + ["C_VerifyFinal"]
    )
    assert fake.entries("C_VerifyFinal")[0].data("signature") == signature
    assert called_without_gil(operation_log(fake))


@pytest.mark.parametrize(
    "run, calls",
    [
        pytest.param(
            lambda key, pin: key._sign(b"abc", SIG, None, pin),
            ["C_SignInit", "C_Login", "C_Sign", "C_Sign"],
            id="whole",
        ),
        pytest.param(
            lambda key, pin: key._sign_generator([b"abc"], SIG, pin=pin),
            ["C_SignInit", "C_Login", "C_SignUpdate", "C_SignFinal", "C_SignFinal"],
            id="stream",
        ),
    ],
)
def test_pin_logs_in_between_init_and_data(fake, fake_key, run, calls):
    fake.clear_log()
    assert run(fake_key, fake.USER_PIN) == fake_signature(b"abc", FAKE_KEY_BYTE)
    assert calls_of(fake) == calls
    assert fake.entries("C_Login")[0].num("user_type") == 2  # CKU_CONTEXT_SPECIFIC


def test_failed_login_cancels_the_signature(fake, fake_key):
    fake.clear_log()
    with pytest.raises(PinIncorrect):
        fake_key._sign(b"abc", SIG, pin="wrong")
    assert calls_of(fake) == ["C_SignInit", "C_Login", "C_SignFinal", "C_SignFinal"]
    assert not lock_is_held(session_lock(fake_key.session))


@pytest.mark.parametrize(
    "run, calls",
    [
        pytest.param(
            lambda key: key._sign_generator(chunks_then(ValueError(), b"a"), SIG),
            ["C_SignInit", "C_SignUpdate", "C_SignFinal", "C_SignFinal"],
            id="sign",
        ),
        pytest.param(
            lambda key: key._verify_generator(chunks_then(ValueError(), b"a"), b"s", SIG),
            ["C_VerifyInit", "C_VerifyUpdate", "C_VerifyFinal"],
            id="verify",
        ),
    ],
)
def test_stream_raising_part_way_is_cancelled_once(fake, fake_key, run, calls):
    fake.clear_log()
    with pytest.raises(ValueError):
        run(fake_key)
    assert calls_of(fake) == calls
    if calls[-1] == "C_VerifyFinal":
        # The verification is ended with an empty signature.
        assert fake.entries("C_VerifyFinal")[0].num("signature_len") == 0
    assert not lock_is_held(session_lock(fake_key.session))


@pytest.mark.parametrize(
    "signature, error",
    [
        (fake_signature(b"abc", FAKE_KEY_BYTE ^ 1), SignatureInvalid),
        (b"short", SignatureLenRange),
    ],
)
def test_failed_verification_ends_the_operation(fake, fake_key, signature, error):
    fake.clear_log()
    with pytest.raises(error):
        fake_key._verify(b"abc", signature, SIG)
    with pytest.raises(error):
        fake_key._verify_generator([b"abc"], signature, SIG)
    assert calls_of(fake) == [
        "C_VerifyInit",
        "C_Verify",
        "C_VerifyInit",
        "C_VerifyUpdate",
        "C_VerifyFinal",
    ]
    assert not lock_is_held(session_lock(fake_key.session))
    assert fake_key.verify(b"abc", signature, mechanism=SIG) is False


@pytest.mark.parametrize(
    "function, run, calls",
    [
        (
            "C_SignUpdate",
            lambda key: key._sign_generator([b"a", b"b"], SIG),
            ["C_SignInit", "C_SignUpdate"],
        ),
        ("C_Sign", lambda key: key._sign(b"a", SIG), ["C_SignInit", "C_Sign"]),
        ("C_VerifyInit", lambda key: key._verify(b"a", b"s", SIG), ["C_VerifyInit"]),
        (
            "C_VerifyUpdate",
            lambda key: key._verify_generator([b"a", b"b"], b"s", SIG),
            ["C_VerifyInit", "C_VerifyUpdate"],
        ),
    ],
)
def test_provider_errors_end_the_operation(fake, fake_key, function, run, calls):
    assert_error_ends_operation(fake, fake_key.session, function, lambda: run(fake_key), calls)


@pytest.mark.parametrize(
    "run, message",
    [
        (lambda key: key._sign("text", SIG), "data must be bytes"),
        (
            lambda key: key._sign_generator([b"a"], SIG, None, None, -1),
            "can't convert negative value to CK_ULONG",
        ),
        (lambda key: key._verify(b"abc", "signature", SIG), "signature must be bytes"),
        (lambda key: key._verify(memoryview(b"abc"), b"s", SIG), "data must be bytes"),
        (lambda key: key._verify_generator([b"abc"], None, SIG), "signature must be bytes"),
    ],
)
def test_argument_types_are_checked_before_any_operation(fake, fake_key, run, message):
    fake.clear_log()
    with pytest.raises((TypeError, OverflowError), match=message):
        run(fake_key)
    assert calls_of(fake) == []


def test_wrong_chunk_type_cancels_the_signature(fake, fake_key):
    fake.clear_log()
    with pytest.raises(TypeError, match="chunk must be bytes or bytearray"):
        fake_key._sign_generator([b"a", 1], SIG)
    assert calls_of(fake) == ["C_SignInit", "C_SignUpdate", "C_SignFinal", "C_SignFinal"]


def test_default_mechanisms_come_from_the_signing_table(fake, fake_session, monkeypatch):
    key = fake_session.create_object(
        secret_key_template(
            KeyType.GENERIC_SECRET,
            bytes([FAKE_KEY_BYTE]) * 16,
            enabled=(Attribute.SIGN, Attribute.VERIFY),
        )
    )
    fake.clear_log()
    signature = key._sign(b"abc")
    key._verify(b"abc", signature)
    assert [e.num("mech") for e in fake.entries() if e.function.endswith("Init")] == [
        Mechanism.SHA256_HMAC
    ] * 2
    # The table is looked up at each call.
    monkeypatch.delitem(native.DEFAULT_SIGN_MECHANISMS, KeyType.GENERIC_SECRET)
    for run in (lambda: key._sign(b"abc"), lambda: key._verify_generator([], signature)):
        with pytest.raises(ArgumentsBad, match="No default mechanism for this key type"):
            run()


@pytest.mark.parametrize(
    "mixin, factory, run, expected",
    [
        (
            native.SignMixin,
            "_SignMixin__sign_operation",
            lambda key: key._sign(b"a", SIG),
            "DataSignOperation",
        ),
        (
            native.SignMixin,
            "_SignMixin__sign_operation",
            lambda key: key._sign_generator([], SIG),
            "DataSignOperation",
        ),
        (
            native.VerifyMixin,
            "_VerifyMixin__verify_operation",
            lambda key: key._verify(b"a", b"s", SIG),
            "DataVerifyOperation",
        ),
        (
            native.VerifyMixin,
            "_VerifyMixin__verify_operation",
            lambda key: key._verify_generator([], b"s", SIG),
            "DataVerifyOperation",
        ),
    ],
)
def test_operation_factory_result_is_checked(fake_key, monkeypatch, mixin, factory, run, expected):
    monkeypatch.setattr(mixin, factory, lambda self, *args: object())
    with pytest.raises(TypeError, match=f"Expected {expected}, got object"):
        run(fake_key)


def test_argument_errors(fake_key):
    with pytest.raises(TypeError, match=r"_sign\(\) takes at most 5 positional arguments"):
        fake_key._sign(b"", SIG, None, None, 1, 2)
    with pytest.raises(TypeError, match=r"_verify\(\) takes at least 2 positional arguments"):
        fake_key._verify(b"")
    with pytest.raises(TypeError, match=r"exactly 2 positional arguments \(3 given\)"):
        fake_key._VerifyMixin__verify_operation(SIG, None, 0)
    op = fake_key._SignMixin__sign_operation(mechanism=SIG, mechanism_param=None, buffer_size=0)
    assert type(op) is native.DataSignOperation
    with pytest.raises(TypeError, match="exactly 1 positional argument"):
        op.ingest_chunks()


def test_signature_longer_than_the_buffer(fake, fake_key):
    fake.set_lengths("C_SignFinal", 10000)
    fake.clear_log()
    signature = fake_key._sign_generator([b"abc"], SIG, buffer_size=16)
    assert signature == fake_signature(b"abc", FAKE_KEY_BYTE) + b"\xa5" * (10000 - 16)
    assert fake.entries("C_SignFinal")[1].num("out_len") == 10000


@pytest.mark.parametrize(
    "run",
    [
        pytest.param(lambda key, sig: key._sign(b"abc" * 100, SIG), id="sign"),
        pytest.param(
            lambda key, sig: key._sign_generator([b"a", b"", b"b"], SIG, None, "1234", 0),
            id="sign-stream-pin",
        ),
        pytest.param(lambda key, sig: key._verify(b"abc", sig, SIG), id="verify"),
        pytest.param(lambda key, sig: key._verify(b"abd", sig, SIG), id="verify-invalid"),
        pytest.param(
            lambda key, sig: key._verify_generator(chunks_then(ValueError(), b"a"), sig, SIG),
            id="verify-stream-raising",
        ),
        pytest.param(lambda key, sig: key.verify(b"abc", key.sign(b"abc")), id="companion"),
    ],
)
def test_loops_do_not_grow_memory(fake, fake_key, run):
    signature = fake_signature(b"abc", FAKE_KEY_BYTE)
    fake.set_logging(False)

    def step():
        try:
            run(fake_key, signature)
        except (ValueError, SignatureInvalid):
            pass

    assert traced_growth(step) < 32 * 1024
