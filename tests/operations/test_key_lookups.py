"""How the key hooks find what they use on the key: the operation factory, `key_type`,
`session`, `handle` and the `wrapper` behind them. Each is found as attribute lookup finds it,
so a class or an instance that replaces one is obeyed. Every case runs twice on one key: as
the hooks read it, and again with a `__getattribute__` that forwards to object's, which makes
every read the interpreter's own; the results and the provider calls must be the same."""

import types

import pytest
from fake_provider.fake import signature as fake_signature
from fake_provider.fake import xor

from keyward import Attribute, KeyType
from keyward import _keyward as native
from keyward.exceptions import ArgumentsBad
from keyward.mechanisms import Mechanism

from .calls import operation_log
from .key_material import FAKE_KEY_BYTE, secret_key_template

CBC_PAD = Mechanism.AES_CBC_PAD
SIG = Mechanism.SHA256_HMAC
IV = bytes(16)
ENCRYPT_FACTORY = "_EncryptMixin__encrypt_operation"
DECRYPT_FACTORY = "_DecryptMixin__decrypt_operation"
SIGN_FACTORY = "_SignMixin__sign_operation"
VERIFY_FACTORY = "_VerifyMixin__verify_operation"
OTHER_BYTE = 0x33


@pytest.fixture
def keys(fake_session):
    """Two fake keys of the same session, with different first value bytes (so results tell
    which key did the work), their key types already read."""
    made = [
        fake_session.create_object(
            secret_key_template(
                value=bytes([first]) * 16,
                enabled=(Attribute.ENCRYPT, Attribute.DECRYPT, Attribute.SIGN, Attribute.VERIFY),
            )
        )
        for first in (FAKE_KEY_BYTE, OTHER_BYTE)
    ]
    for key in made:
        assert key.key_type == KeyType.AES
    return types.SimpleNamespace(key=made[0], other=made[1], session=fake_session)


def forwarding_getattribute(self, name):
    return object.__getattribute__(self, name)


def hook_runs(key):
    """Each hook once, with the outcome: its result, or its error's type and message."""
    runs = {
        "encrypt": lambda: key._encrypt(b"abc", CBC_PAD, IV),
        "encrypt by default": lambda: key._encrypt(b"abc", None, IV),
        "decrypt": lambda: key._decrypt(b"abc", CBC_PAD, IV),
        "encrypt chunks": lambda: list(key._encrypt_generator([b"ab", b"c"], CBC_PAD, IV)),
        "sign": lambda: key._sign(b"abc", SIG),
        "sign chunks": lambda: key._sign_generator([b"a", b"bc"], SIG),
        "verify": lambda: key._verify(b"abc", fake_signature(b"abc", FAKE_KEY_BYTE), SIG),
        "session": lambda: key.session,
        "handle": lambda: key.handle,
        "label": lambda: key[Attribute.LABEL],
    }
    outcomes = {}
    for name, run in runs.items():
        try:
            outcomes[name] = ("result", run())
        except Exception as error:  # noqa: BLE001 - the error itself is compared
            outcomes[name] = ("error", type(error), str(error))
    return outcomes


def outcomes_and_calls(fake, key):
    """The outcomes, and the provider calls but the attribute reads (the first run may read
    `key_type` and cache it)."""
    fake.clear_log()
    outcomes = hook_runs(key)
    return outcomes, [entry.text for entry in operation_log(fake)]


def replaced_factory(keys, name):
    # A method of the key's class (made for this key alone) that gives the other key's
    # operation.
    native_factory = getattr(type(keys.key), name)
    setattr(type(keys.key), name, lambda self, *args: native_factory(keys.other, *args))


def factory_in_instance(keys, name):
    native_factory = getattr(keys.other, name)
    keys.key.__dict__[name] = native_factory


def wrapper_by_getattr(keys):
    other_wrapper = keys.other.wrapper
    del keys.key.wrapper

    def __getattr__(self, name):
        if name == "wrapper":
            return other_wrapper
        raise AttributeError(name)

    type(keys.key).__getattr__ = __getattr__


def key_type_property(keys):
    type(keys.key).key_type = property(lambda self: KeyType.GENERIC_SECRET)


def set_class_attribute(name, value):
    return lambda keys: setattr(type(keys.key), name, value(keys))


def set_instance_attribute(name, value):
    return lambda keys: keys.key.__dict__.__setitem__(name, value(keys))


OVERRIDES = {
    "none": lambda keys: None,
    "encrypt factory in the class": lambda keys: replaced_factory(keys, ENCRYPT_FACTORY),
    "decrypt factory in the class": lambda keys: replaced_factory(keys, DECRYPT_FACTORY),
    "sign factory in the class": lambda keys: replaced_factory(keys, SIGN_FACTORY),
    "verify factory in the class": lambda keys: replaced_factory(keys, VERIFY_FACTORY),
    "encrypt factory in the instance": lambda keys: factory_in_instance(keys, ENCRYPT_FACTORY),
    "sign factory in the instance": lambda keys: factory_in_instance(keys, SIGN_FACTORY),
    # The native decryption factory under the encryption factory's name: it decrypts.
    "another native method as the factory": set_class_attribute(
        ENCRYPT_FACTORY, lambda keys: native.DecryptMixin.__dict__[DECRYPT_FACTORY]
    ),
    "the factory as a static method": set_class_attribute(
        SIGN_FACTORY, lambda keys: staticmethod(getattr(keys.other, SIGN_FACTORY))
    ),
    "the factory as a plain function": set_class_attribute(
        VERIFY_FACTORY, lambda keys: lambda mechanism, param: None
    ),
    "session property": set_class_attribute(
        "session", lambda keys: property(lambda self: keys.other.session)
    ),
    "session not a Session": set_class_attribute("session", lambda keys: "session"),
    "handle property": set_class_attribute(
        "handle", lambda keys: property(lambda self: keys.other.handle)
    ),
    "handle as a class attribute": set_class_attribute("handle", lambda keys: keys.other.handle),
    "handle not an int": set_class_attribute("handle", lambda keys: property(lambda self: "1")),
    # The properties are data descriptors: an instance entry does not hide them.
    "handle in the instance": set_instance_attribute("handle", lambda keys: keys.other.handle),
    "session in the instance": set_instance_attribute("session", lambda keys: None),
    "another object's session property": set_class_attribute(
        "session", lambda keys: native.Object.__dict__["handle"]
    ),
    "key_type in the instance": set_instance_attribute(
        "key_type", lambda keys: KeyType.GENERIC_SECRET
    ),
    "key_type removed from the instance": lambda keys: keys.key.__dict__.pop("key_type"),
    "key_type property": key_type_property,
    "key_type as a class attribute": set_class_attribute(
        "key_type", lambda keys: KeyType.GENERIC_SECRET
    ),
    "wrapper of the other key": set_instance_attribute("wrapper", lambda keys: keys.other.wrapper),
    "wrapper not a wrapper": set_instance_attribute(
        "wrapper",
        lambda keys: types.SimpleNamespace(session=keys.session, handle=keys.other.handle),
    ),
    "wrapper property": set_class_attribute(
        "wrapper", lambda keys: property(lambda self: keys.other.wrapper)
    ),
    "wrapper as a class attribute": lambda keys: (
        set_class_attribute("wrapper", lambda keys: keys.other.wrapper)(keys),
        keys.key.__dict__.pop("wrapper"),
    ),
    "wrapper missing": lambda keys: keys.key.__dict__.pop("wrapper"),
    "wrapper through __getattr__": wrapper_by_getattr,
}


@pytest.mark.parametrize("override", OVERRIDES.values(), ids=OVERRIDES.keys())
def test_hooks_read_the_key_as_attribute_lookup_does(fake, keys, override):
    override(keys)
    as_read = outcomes_and_calls(fake, keys.key)
    type(keys.key).__getattribute__ = forwarding_getattribute
    assert outcomes_and_calls(fake, keys.key) == as_read


OWN, OTHER = xor(b"abc", FAKE_KEY_BYTE), xor(b"abc", OTHER_BYTE)


@pytest.mark.parametrize(
    "override, result",
    [
        ("none", OWN),
        ("encrypt factory in the class", OTHER),
        ("encrypt factory in the instance", OTHER),
        ("handle property", OTHER),
        ("handle as a class attribute", OTHER),
        ("handle in the instance", OWN),
        ("session in the instance", OWN),
        ("wrapper of the other key", OTHER),
        ("wrapper not a wrapper", OTHER),
        ("wrapper property", OTHER),
        ("wrapper through __getattr__", OTHER),
    ],
)
def test_replacements_take_effect(keys, override, result):
    """The table above compares two ways of reading; here each replacement visibly applies."""
    OVERRIDES[override](keys)
    assert keys.key._encrypt(b"abc", CBC_PAD, IV) == result


def test_replaced_factory_and_key_type_take_effect(fake, keys):
    keys.key.__dict__["key_type"] = KeyType.GENERIC_SECRET
    with pytest.raises(ArgumentsBad, match="No default mechanism for this key type"):
        keys.key._encrypt(b"abc")
    OVERRIDES["another native method as the factory"](keys)
    fake.clear_log()
    keys.key._encrypt(b"abc", CBC_PAD, IV)
    assert operation_log(fake)[0].function == "C_DecryptInit"
