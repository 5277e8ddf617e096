"""Doubles of the native classes, for testing the companion modules alone.

The native module builds its classes on the companion base classes and
assembles each token object's class as ``type(name, (ObjectClassClass,
Mixin..., Object), {})``. The doubles below are built the same way, with
hooks written in Python: the cipher hooks run the real ciphers of the
``cryptography`` package, so what the public methods send to the hooks
(mechanism, IV, data) is checked by an independent implementation.
"""

from __future__ import annotations

import hashlib
import os
from typing import Any

from cryptography.hazmat.decrepit.ciphers import modes as decrepit_modes
from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from keyward import defaults, types
from keyward.constants import Attribute, ObjectClass
from keyward.exceptions import ArgumentsBad, AttributeTypeInvalid, SignatureInvalid
from keyward.mechanisms import Mechanism


class FakeSession(types.Session):
    """A session whose hooks record their calls."""

    def __init__(self, objects: list[Any] | None = None, handle: int = 1) -> None:
        self.handle = handle
        self.objects = objects or []
        self.calls: list[tuple[Any, ...]] = []
        self.searches_open = 0
        self.closed = 0

    def _identity(self) -> tuple[Any, ...]:
        return ("Session", "token", self.handle)

    def close(self) -> None:
        self.closed += 1

    def generate_random(self, nbits: int) -> bytes:
        self.calls.append(("generate_random", nbits))
        return os.urandom(nbits // 8)

    def get_objects(self, attrs: dict[Any, Any] | None = None):
        """Yields the objects whose attributes match, like a token search,
        and counts searches that were not ended."""
        self.calls.append(("get_objects", dict(attrs or {})))
        self.searches_open += 1
        try:
            for obj in self.objects:
                if all(obj.wrapper.attrs.get(k) == v for k, v in (attrs or {}).items()):
                    yield obj
        finally:
            self.searches_open -= 1

    def _digest(self, data, mechanism=None, mechanism_param=None):
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError("a bytes-like object is required")
        self.calls.append(("_digest", bytes(data), mechanism))
        return hashlib.sha256(data).digest()

    def _digest_generator(self, data, mechanism=None, mechanism_param=None):
        digest = hashlib.sha256()
        parts = []
        for chunk in data:
            if not chunk:
                continue
            if isinstance(chunk, types.Key):
                value = chunk[Attribute.VALUE]
                parts.append(("key", chunk.handle))
            elif isinstance(chunk, (bytes, bytearray)):
                value = chunk
                parts.append(bytes(chunk))
            else:
                raise TypeError("chunks must be bytes, bytearray or keys")
            digest.update(value)
        self.calls.append(("_digest_generator", parts, mechanism))
        return digest.digest()

    def _generate_keypair(self, key_type, key_length=None, **kwargs):
        self.calls.append(("_generate_keypair", key_type, key_length, kwargs))
        return ("public", "private")


class FakeWrapper:
    def __init__(self, session: FakeSession, handle: int, attrs: dict[Any, Any]) -> None:
        self.session = session
        self.handle = handle
        self.attrs = attrs
        self.reads: list[Any] = []


class Object(types.Object):
    """Double of the native ``Object``."""

    def __init__(self, wrapper: FakeWrapper) -> None:
        self.wrapper = wrapper

    def __getitem__(self, key):
        self.wrapper.reads.append(key)
        try:
            return self.wrapper.attrs[key]
        except KeyError:
            raise AttributeTypeInvalid() from None

    def __setitem__(self, key, value):
        self.wrapper.attrs[key] = value

    def get_attributes(self, keys):
        return {int(k): self.wrapper.attrs[k] for k in keys if k in self.wrapper.attrs}

    @property
    def session(self):
        return self.wrapper.session

    @property
    def handle(self):
        return self.wrapper.handle

    def copy(self, attrs):
        raise NotImplementedError

    def destroy(self):
        raise NotImplementedError

    def _identity(self):
        return ("Object", (self.wrapper.session, self.wrapper.handle))


class SecretKey(types.SecretKey):
    pass


class PublicKey(types.PublicKey):
    pass


class PrivateKey(types.PrivateKey):
    pass


class Certificate(types.Certificate):
    pass


def _cipher(key, mechanism, iv):
    """The cryptography cipher and padding of a mechanism."""
    value = key[Attribute.VALUE]
    table = {
        Mechanism.AES_CBC_PAD: (algorithms.AES, modes.CBC, 128),
        Mechanism.AES_CBC: (algorithms.AES, modes.CBC, None),
        Mechanism.AES_OFB: (algorithms.AES, decrepit_modes.OFB, None),
        Mechanism.AES_CFB128: (algorithms.AES, decrepit_modes.CFB, None),
        Mechanism.DES3_CBC_PAD: (TripleDES, modes.CBC, 64),
    }
    algorithm, mode, pad_bits = table[mechanism]
    if type(iv) is not bytes:
        # The native module passes only bytes through as a raw parameter.
        raise ArgumentsBad("Unexpected argument to mechanism_param")
    return Cipher(algorithm(value), mode(iv)), pad_bits


def _resolve(key, mechanism):
    if mechanism is None:
        try:
            mechanism = defaults.DEFAULT_ENCRYPT_MECHANISMS[key.key_type]
        except KeyError:
            raise ArgumentsBad(
                "No default mechanism for this key type. Please specify `mechanism`."
            ) from None
    return mechanism


def _check_data(data):
    if not isinstance(data, (bytes, bytearray)):
        raise TypeError(f"a bytes-like object is required, not {type(data).__name__!r}")


class EncryptMixin(types.EncryptMixin):
    """Double of the native mixin: the hooks only, with their signatures."""

    def _encrypt(self, data, mechanism=None, mechanism_param=None, buffer_size=8192):
        _check_data(data)
        mechanism = _resolve(self, mechanism)
        self.session.calls.append(("_encrypt", bytes(data), mechanism, mechanism_param))
        cipher, pad_bits = _cipher(self, mechanism, mechanism_param)
        if pad_bits:
            padder = padding.PKCS7(pad_bits).padder()
            data = padder.update(data) + padder.finalize()
        enc = cipher.encryptor()
        return enc.update(data) + enc.finalize()

    def _encrypt_generator(self, data, mechanism=None, mechanism_param=None, buffer_size=8192):
        mechanism = _resolve(self, mechanism)
        self.session.calls.append(("_encrypt_generator", mechanism, mechanism_param))
        cipher, pad_bits = _cipher(self, mechanism, mechanism_param)
        enc = cipher.encryptor()
        padder = padding.PKCS7(pad_bits).padder() if pad_bits else None
        for chunk in data:
            _check_data(chunk)
            if chunk:
                yield enc.update(padder.update(chunk) if padder else chunk)
        tail = padder.finalize() if padder else b""
        yield enc.update(tail) + enc.finalize()


class DecryptMixin(types.DecryptMixin):
    def _decrypt(self, data, mechanism=None, mechanism_param=None, pin=None, buffer_size=8192):
        _check_data(data)
        mechanism = _resolve(self, mechanism)
        self.session.calls.append(("_decrypt", bytes(data), mechanism, mechanism_param, pin))
        cipher, pad_bits = _cipher(self, mechanism, mechanism_param)
        dec = cipher.decryptor()
        plain = dec.update(data) + dec.finalize()
        if pad_bits:
            unpadder = padding.PKCS7(pad_bits).unpadder()
            plain = unpadder.update(plain) + unpadder.finalize()
        return plain

    def _decrypt_generator(
        self, data, mechanism=None, mechanism_param=None, pin=None, buffer_size=8192
    ):
        mechanism = _resolve(self, mechanism)
        self.session.calls.append(("_decrypt_generator", mechanism, mechanism_param, pin))
        cipher, pad_bits = _cipher(self, mechanism, mechanism_param)
        dec = cipher.decryptor()
        unpadder = padding.PKCS7(pad_bits).unpadder() if pad_bits else None
        for chunk in data:
            _check_data(chunk)
            if chunk:
                out = dec.update(chunk)
                yield unpadder.update(out) if unpadder else out
        out = dec.finalize()
        yield (unpadder.update(out) + unpadder.finalize()) if unpadder else out


class SignMixin(types.SignMixin):
    def _sign(self, data, mechanism=None, mechanism_param=None, pin=None, buffer_size=8192):
        _check_data(data)
        self.session.calls.append(("_sign", bytes(data), mechanism, mechanism_param, pin))
        return hashlib.sha256(self[Attribute.VALUE] + data).digest()

    def _sign_generator(
        self, data, mechanism=None, mechanism_param=None, pin=None, buffer_size=8192
    ):
        joined = b""
        for chunk in data:
            _check_data(chunk)
            joined += chunk
        self.session.calls.append(("_sign_generator", joined, mechanism, mechanism_param, pin))
        return hashlib.sha256(self[Attribute.VALUE] + joined).digest()


class VerifyMixin(types.VerifyMixin):
    """Verification double; raises what the test sets in ``verify_error``,
    else compares with the signing double's output."""

    verify_error: type[Exception] | None = None

    def _verify(self, data, signature, mechanism=None, mechanism_param=None):
        _check_data(data)
        _check_data(signature)
        self.session.calls.append(
            ("_verify", bytes(data), bytes(signature), mechanism, mechanism_param)
        )
        self._check(data, signature)

    def _verify_generator(self, data, signature, mechanism=None, mechanism_param=None):
        joined = b"".join(data)
        self.session.calls.append(
            ("_verify_generator", joined, bytes(signature), mechanism, mechanism_param)
        )
        self._check(joined, signature)

    def _check(self, data, signature):
        if self.verify_error is not None:
            raise self.verify_error()
        if hashlib.sha256(self[Attribute.VALUE] + data).digest() != signature:
            raise SignatureInvalid()


_CLASS_MAP = {
    ObjectClass.SECRET_KEY: SecretKey,
    ObjectClass.PUBLIC_KEY: PublicKey,
    ObjectClass.PRIVATE_KEY: PrivateKey,
    ObjectClass.CERTIFICATE: Certificate,
}
_CAPABILITIES = (
    (Attribute.ENCRYPT, EncryptMixin),
    (Attribute.DECRYPT, DecryptMixin),
    (Attribute.SIGN, SignMixin),
    (Attribute.VERIFY, VerifyMixin),
)


def make_object(session: FakeSession, handle: int, attrs: dict[Any, Any]) -> Any:
    """Assemble the object's class the way the native module does."""
    bases: list[type] = [_CLASS_MAP[attrs[Attribute.CLASS]]]
    bases += [mixin for attr, mixin in _CAPABILITIES if attrs.get(attr)]
    bases.append(Object)
    cls = type(bases[0].__name__, tuple(bases), {})
    obj = cls(FakeWrapper(session, handle, attrs))
    session.objects.append(obj)
    return obj
