"""The public methods answer common inputs (exact bytes, lists and tuples; a
given mechanism with a given parameter) before their general checks.

Each case below also runs with inputs of equal value that cannot take a
shortcut: bytes, lists and tuples of a subclass, and a mechanism that is a member of another
enumeration with the same value (as a program that replaced ``Mechanism``
would pass). Both must reach the hooks with the same arguments and give the
same result, or the same error with the same message.
"""

from __future__ import annotations

import enum
import functools
import io
from typing import Any

import pytest

from keyward import defaults, types
from keyward.constants import Attribute
from keyward.exceptions import SignatureInvalid
from keyward.mechanisms import MGF, CTRParams, GCMParams, KeyType, Mechanism

from . import doubles

OtherMechanism = enum.IntEnum("OtherMechanism", {m.name: m.value for m in Mechanism})


class Bytes(bytes):
    """Equal to its bytes, but not exactly ``bytes``."""


class List(list):
    """Equal to its list, but not exactly ``list``."""


class Tuple(tuple):
    """Equal to its tuple, but not exactly ``tuple``."""


def slow_twin(value: Any) -> Any:
    """An equal value that the shortcuts do not recognise."""
    if type(value) is bytes:
        return Bytes(value)
    if type(value) is list:
        return List(value)
    if type(value) is tuple:
        return Tuple(value)
    if type(value) is Mechanism:
        return OtherMechanism(value)
    return value


def shown(value: Any) -> Any:
    """What a hook received or a method gave, comparable across the twins:
    bytes-like values by their kind and contents, mechanisms by name,
    streams read out."""
    if isinstance(value, (Mechanism, OtherMechanism)):
        return value.name
    if isinstance(value, (bytes, bytearray, memoryview)):
        kind = "bytes" if isinstance(value, bytes) else type(value).__name__
        return kind, bytes(value)
    if isinstance(value, (list, tuple)) or hasattr(value, "__next__"):
        return [shown(item) for item in value]
    return value


class Recorder:
    """Hooks that record what they are given and answer from it."""

    calls: list[tuple[Any, ...]]

    def _record(self, name: str, *args: Any) -> bytes:
        self.calls.append((name, *(shown(arg) for arg in args)))
        return repr(self.calls[-1]).encode()

    def _draw_iv(self, length: int) -> bytes:
        self.calls.append(("_draw_iv", length))
        return bytes(range(length))

    def _encrypt(self, data, mechanism, param, buffer_size):
        return self._record("_encrypt", data, mechanism, param, buffer_size)

    def _decrypt(self, data, mechanism, param, pin, buffer_size):
        return self._record("_decrypt", data, mechanism, param, pin, buffer_size)

    def _encrypt_generator(self, chunks, mechanism, param, buffer_size):
        yield self._record("_encrypt_generator", list(chunks), mechanism, param, buffer_size)

    def _decrypt_generator(self, chunks, mechanism, param, pin, buffer_size):
        yield self._record("_decrypt_generator", list(chunks), mechanism, param, pin, buffer_size)

    def _sign(self, data, mechanism, param, pin, buffer_size):
        return self._record("_sign", data, mechanism, param, pin, buffer_size)

    def _sign_generator(self, chunks, mechanism, param, pin, buffer_size):
        return self._record("_sign_generator", list(chunks), mechanism, param, pin, buffer_size)

    def _verify(self, data, signature, mechanism, param):
        self._record("_verify", data, signature, mechanism, param)
        if bytes(signature) == b"bad":
            raise SignatureInvalid()

    def _verify_generator(self, chunks, signature, mechanism, param):
        self._record("_verify_generator", list(chunks), signature, mechanism, param)


class RecordingSession(doubles.FakeSession):
    def _digest(self, data, mechanism, param):
        self.calls.append(("_digest", shown(data), mechanism, param))
        return b"digest"

    def _digest_generator(self, chunks, mechanism, param):
        self.calls.append(("_digest_generator", shown(list(chunks)), mechanism, param))
        return b"digest"


def make_key(key_type: KeyType) -> Any:
    """A key of every capability whose hooks record their calls."""
    session = RecordingSession()
    cls = type(
        "SecretKey",
        (
            Recorder,
            doubles.SecretKey,
            types.EncryptMixin,
            types.DecryptMixin,
            types.SignMixin,
            types.VerifyMixin,
            doubles.Object,
        ),
        {},
    )
    obj = cls(doubles.FakeWrapper(session, 7, {Attribute.KEY_TYPE: key_type}))
    obj.calls = session.calls
    return obj


@pytest.fixture(params=[KeyType.AES, KeyType.RSA], ids=str)
def key(request):
    return make_key(request.param)


def outcome(calls: list[Any], call) -> tuple[Any, list[Any]]:
    """The result (or the error and its message) and the hook calls made."""
    before = len(calls)
    try:
        result = call()
        if hasattr(result, "__next__"):
            result = list(result)
    except Exception as exc:  # noqa: BLE001 - compared, not handled
        result = (type(exc), str(exc))
    return shown(result), calls[before:]


PLAIN = b"sixteen byte msg"
INPUTS = [
    PLAIN,
    b"",
    bytearray(PLAIN),
    memoryview(PLAIN),
    "text",
    12,
    [PLAIN, bytearray(b"x")],
    (memoryview(b"ab"), b"cd"),
    [b"ab", "text"],
    io.BytesIO(PLAIN),
]
CIPHER_ARGS = [
    {},
    {"mechanism": Mechanism.AES_CBC_PAD},
    {"mechanism": Mechanism.AES_CBC_PAD, "mechanism_param": bytes(16)},
    {"mechanism": Mechanism.AES_CBC_PAD, "mechanism_param": bytearray(16)},
    {"mechanism": Mechanism.AES_CBC_PAD, "mechanism_param": memoryview(bytes(16))},
    {"mechanism_param": bytes(16)},
    {"mechanism": Mechanism.AES_ECB},
    {"mechanism": Mechanism.AES_ECB, "mechanism_param": bytearray(4)},
    {"mechanism": Mechanism.AES_GCM},
    {"mechanism": Mechanism.AES_GCM, "mechanism_param": GCMParams(bytes(12))},
    {"mechanism": Mechanism.AES_CTR, "mechanism_param": CTRParams(bytes(16))},
    {"mechanism": Mechanism.RSA_PKCS_OAEP, "buffer_size": 64},
    {"mechanism": [1, 2]},  # unhashable: left for the native module to refuse
]
SIGN_ARGS = [
    {},
    {"mechanism": Mechanism.RSA_PKCS},
    {"mechanism": Mechanism.ECDSA, "mechanism_param": b"context"},
    {"mechanism": Mechanism.SHA256_RSA_PKCS_PSS},
    {"mechanism": Mechanism.SHA384_RSA_PKCS_PSS},
    {"mechanism": Mechanism.SHA512_RSA_PKCS_PSS, "mechanism_param": ("given",)},
    {"mechanism_param": ("given",)},
    {"mechanism": 0x1234},
    {"mechanism": [1, 2]},
]


def twins(owner: Any, method: str, args: tuple[Any, ...], kwargs: dict[str, Any]):
    """The outcome of a call, and of the same call with the slow twins of its
    arguments."""

    def run(convert) -> tuple[Any, list[Any]]:
        # A file is read once: each run gets its own.
        fresh = [io.BytesIO(a.getvalue()) if isinstance(a, io.BytesIO) else a for a in args]
        call_args = [convert(arg) for arg in fresh]
        call_kwargs = {name: convert(value) for name, value in kwargs.items()}
        return outcome(owner.calls, lambda: getattr(owner, method)(*call_args, **call_kwargs))

    return run(lambda value: value), run(slow_twin)


@pytest.mark.parametrize("kwargs", CIPHER_ARGS, ids=repr)
def test_encrypt_and_decrypt_match_the_general_path(key, kwargs):
    for data in INPUTS:
        for method in ("encrypt", "decrypt"):
            fast, slow = twins(key, method, (data,), kwargs)
            assert fast == slow, (method, data)


@pytest.mark.parametrize("kwargs", SIGN_ARGS, ids=repr)
def test_sign_and_verify_match_the_general_path(key, kwargs):
    for data in INPUTS:
        fast, slow = twins(key, "sign", (data,), kwargs)
        assert fast == slow, ("sign", data)
        for signature in (b"good", b"bad", bytearray(b"good"), memoryview(b"bad"), "text", None):
            fast, slow = twins(key, "verify", (data, signature), kwargs)
            assert fast == slow, ("verify", data, signature)


def test_digest_matches_the_general_path(key):
    for data in [*INPUTS, key]:
        for param in (None, b"param"):
            kwargs = {"mechanism": Mechanism.SHA256, "mechanism_param": param}
            fast, slow = twins(key.session, "digest", (data,), kwargs)
            assert fast == slow, data


def test_what_the_shortcuts_skip_would_change_nothing(key):
    # encrypt and decrypt skip _cipher_setup for a given mechanism with a
    # given parameter when the parameter is bytes or the mechanism a member
    # of Mechanism that takes no IV; sign and verify skip _sign_setup for a
    # given member of Mechanism that is not a hashing PSS one, with no
    # parameter. For every mechanism, the skipped call would have handed
    # back what it was given.
    params = [b"iv", bytearray(b"iv"), memoryview(b"iv"), GCMParams(bytes(12)), ("given",), 0]
    for mechanism in [*Mechanism, 0x1234, [1, 2]]:
        member = type(mechanism) is Mechanism
        for param in params:
            if type(param) is bytes or (member and mechanism not in types._IV_LENGTHS):
                for operation in ("encrypt", "decrypt"):
                    setup = types._cipher_setup(key, mechanism, param, operation)
                    assert setup == (mechanism, param, None)
        if member and mechanism not in types._PSS_PARAMS:
            assert types._sign_setup(key, mechanism, None) == (mechanism, None)


IV = bytes(range(16))


@pytest.mark.parametrize("mechanism", [None, Mechanism.AES_CBC_PAD], ids=str)
def test_what_reaches_the_cipher_hooks(mechanism):
    # What no slow twin can reach: no parameter, and IVs and data that are
    # not bytes (the native module takes only bytes as an IV).
    key = make_key(KeyType.AES)
    cbc = "AES_CBC_PAD"
    cases = [
        (key.encrypt, (PLAIN,), {}, [("_draw_iv", 16), ("_encrypt", ("bytes", PLAIN), cbc)]),
        (
            key.encrypt,
            (memoryview(PLAIN),),
            {"mechanism_param": bytearray(IV)},
            [("_encrypt", ("bytes", PLAIN), cbc, ("bytes", IV))],
        ),
        (
            key.encrypt,
            (bytearray(PLAIN),),
            {"mechanism_param": memoryview(IV)},
            [("_encrypt", ("bytearray", PLAIN), cbc, ("bytes", IV))],
        ),
        (key.decrypt, (IV + PLAIN,), {}, [("_decrypt", ("bytes", PLAIN), cbc, ("bytes", IV))]),
        (
            key.decrypt,
            (memoryview(IV + PLAIN),),
            {},
            [("_decrypt", ("bytes", PLAIN), cbc, ("bytes", IV))],
        ),
        (
            key.decrypt,
            (PLAIN,),
            {"mechanism_param": bytearray(IV)},
            [("_decrypt", ("bytes", PLAIN), cbc, ("bytes", IV))],
        ),
    ]
    for method, args, kwargs, expected in cases:
        _, calls = outcome(
            key.calls, functools.partial(method, *args, mechanism=mechanism, **kwargs)
        )
        assert [call[: len(want)] for call, want in zip(calls, expected)] == expected
        assert len(calls) == len(expected)


def test_drawn_and_split_ivs_are_bytes(monkeypatch):
    # The native module takes only bytes as an IV: the shortcuts that keep a
    # bytes IV as it is still convert anything else.
    key = make_key(KeyType.AES)
    for random in (bytes(IV), bytearray(IV)):
        monkeypatch.setattr(key.session, "generate_random", lambda nbits, random=random: random)
        iv = types.EncryptMixin._draw_iv(key, 16)
        assert type(iv) is bytes and iv == IV
    for ciphertext in (IV + PLAIN, Bytes(IV + PLAIN), bytearray(IV + PLAIN)):
        iv, rest = types._split_iv(ciphertext, 16)
        assert type(iv) is bytes and iv == IV and rest == PLAIN


def test_an_unhashable_mechanism_is_left_to_the_hooks(key):
    # The native module refuses it with a message naming the argument.
    for param in (None, b"p", bytearray(b"p"), ("given",)):
        for method in (key.encrypt, key.decrypt, key.sign):
            method(PLAIN, mechanism=[1, 2], mechanism_param=param)
            assert key.calls[-1][2] == [1, 2]
        key.verify(PLAIN, b"sig", mechanism=[1, 2], mechanism_param=param)
        assert key.calls[-1][3] == [1, 2]


def test_the_shortcuts_follow_replaced_default_tables(key, monkeypatch):
    monkeypatch.setattr(defaults, "DEFAULT_ENCRYPT_MECHANISMS", {key.key_type: Mechanism.AES_ECB})
    monkeypatch.setattr(
        defaults, "DEFAULT_SIGN_MECHANISMS", {key.key_type: Mechanism.SHA384_RSA_PKCS_PSS}
    )
    for method, data in (("encrypt", PLAIN), ("decrypt", PLAIN), ("sign", PLAIN)):
        fast, slow = twins(key, method, (data,), {})
        assert fast == slow
    assert key.calls[-1][2:4] == ("SHA384_RSA_PKCS_PSS", ["SHA384", MGF.SHA384, 48])
    # A table changed in place between two calls is read again.
    defaults.DEFAULT_ENCRYPT_MECHANISMS[key.key_type] = Mechanism.AES_CBC_PAD
    ciphertext = key.encrypt(PLAIN)
    assert key.calls[-2:] == [
        ("_draw_iv", 16),
        ("_encrypt", ("bytes", PLAIN), "AES_CBC_PAD", ("bytes", bytes(range(16))), 8192),
    ]
    assert ciphertext.startswith(bytes(range(16)))
