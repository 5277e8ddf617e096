"""What Slot, Token and Session share: no construction or pickling from Python, and no provider
call once their library is gone."""

from __future__ import annotations

import copy
import pickle

import pytest
from memory import traced_growth

import keyward
from keyward import _keyward, types

FAKE_USER_PIN = "1234"


@pytest.fixture
def objects(fake, fake_lib):
    slot = fake_lib.get_slots()[0]
    token = slot.get_token()
    session = token.open(user_pin=FAKE_USER_PIN)
    return {"Slot": slot, "Token": token, "Session": session}


KINDS = ["Slot", "Token", "Session"]


@pytest.mark.parametrize("kind", KINDS)
def test_construction_is_refused(kind):
    cls = getattr(_keyward, kind)
    with pytest.raises(TypeError) as raised:
        cls()
    assert raised.value.args == ()
    with pytest.raises(
        TypeError,
        match=r"^__init__\(\) takes exactly 0 positional arguments "
        r"\(1 given\)$",
    ):
        cls(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'slot_id'"):
        cls(slot_id=1)


@pytest.mark.parametrize("kind", KINDS)
def test_pickling_is_refused(objects, kind):
    with pytest.raises(TypeError):
        pickle.dumps(objects[kind])
    with pytest.raises(TypeError):
        copy.copy(objects[kind])


@pytest.mark.parametrize("kind", KINDS)
def test_equality_and_hashing_go_through_the_companion_class(
    fake, fake_lib, objects, kind, monkeypatch
):
    """The native types take __eq__ and __hash__ from their companion class (which compares
    `_identity()`), not the identity comparison of object."""
    companion = getattr(types, kind)
    compared, hashed = [], []
    original_eq, original_hash = companion.__eq__, companion.__hash__

    def eq(self, other):
        compared.append(any(self is a and other is b for a, b in ((obj, twin), (twin, obj))))
        return original_eq(self, other)

    def hash_(self):
        hashed.append(self)
        return original_hash(self)

    monkeypatch.setattr(companion, "__eq__", eq)
    monkeypatch.setattr(companion, "__hash__", hash_)
    obj = objects[kind]
    twin = {
        "Slot": lambda: fake_lib.get_slots()[0],
        "Token": lambda: fake_lib.get_slots()[0].get_token(),
        "Session": lambda: copy_of_session(obj),
    }[kind]()
    assert obj is not twin and obj == twin and compared[0] is True
    assert hash(obj) == hash(twin) and hashed[0] is obj


def copy_of_session(session):
    """A second Session object for the same provider session (same token and handle)."""

    class Twin(_keyward.Session):
        def _identity(self):
            return session._identity()

    return Twin.__new__(Twin)


UNLOADED_CALLS = {
    "Slot": [
        lambda s: s.get_token(),
        lambda s: s.get_mechanisms(),
        lambda s: s.get_mechanism_info(0x1080),
    ],
    "Token": [lambda t: t.open(), lambda t: t.open(user_pin=FAKE_USER_PIN)],
    "Session": [
        lambda s: s.close(),
        lambda s: s.generate_random(8),
        lambda s: s.seed_random(b"x"),
        lambda s: s.set_pin("1", "2"),
        lambda s: s.init_pin("1"),
        lambda s: s.reaffirm_credentials("1"),
    ],
}
CASES = [(kind, index) for kind, calls in UNLOADED_CALLS.items() for index in range(len(calls))]


@pytest.mark.parametrize(("kind", "index"), CASES)
def test_calls_after_unload_raise(fake, fake_lib, objects, kind, index):
    fake_lib.unload()
    fake.clear_log()
    with pytest.raises(keyward.PKCS11Error, match="unloaded"):
        UNLOADED_CALLS[kind][index](objects[kind])
    assert fake.calls() == []


def test_snapshots_stay_readable_after_unload(fake_lib, objects):
    fake_lib.unload()
    slot, token, session = objects["Slot"], objects["Token"], objects["Session"]
    assert (slot.slot_id, token.label, session.handle) == (1, "fake-token", session.handle)
    assert "fake slot 1" in str(slot) and repr(token).startswith("<Token ")
    assert session.token is token and session.user_type == keyward.UserType.USER


@pytest.mark.parametrize(
    ("kind", "call"),
    [
        ("Slot", lambda s: s.get_mechanisms()),
        ("Token", lambda t: t.open()),
        ("Session", lambda s: s.close()),
    ],
)
def test_bare_allocation_gives_an_unbound_object(kind, call):
    """`Type.__new__(Type)` skips the refusing initialiser; the object it gives is harmless."""
    cls = getattr(_keyward, kind)
    obj = cls.__new__(cls)
    with pytest.raises((keyward.PKCS11Error, TypeError)):
        call(obj)
    repr(obj)
    obj._identity()


def test_repeated_use_does_not_grow_memory(fake, fake_lib):
    def exercise():
        slots = fake_lib.get_slots(token_present=False)
        slots[0].get_mechanisms()
        slots[0].get_mechanism_info(0x1080)
        token = fake_lib.get_token(token_label="fake-token")
        str(slots[0]), repr(slots[0]), repr(token), hash(token), hash(slots[0])
        with token.open(rw=True, user_pin=FAKE_USER_PIN) as session:
            session.generate_random(256)
            session.seed_random(b"seed")
            session.user_type, session._identity()
        for failing in (
            lambda: token.open(user_pin="wrong"),
            lambda: fake_lib.get_token(token_label="absent"),
            lambda: slots[1].get_token(),
        ):
            try:
                failing()
            except keyward.PKCS11Error:
                pass

    fake.set_logging(False)
    try:
        grown = traced_growth(exercise, warmup=50, count=1000)
    finally:
        fake.set_logging(True)
    assert grown < 32 * 1024, f"{grown} bytes more after 1000 rounds"
