"""Fixtures of the companion tests: a session double and objects in it."""

from __future__ import annotations

from typing import Any

import pytest

from keyward.constants import Attribute, ObjectClass
from keyward.mechanisms import KeyType

from .doubles import FakeSession, make_object


@pytest.fixture
def session() -> FakeSession:
    return FakeSession()


@pytest.fixture
def make(session):
    """Factory: ``make(attrs)`` puts a new object in ``session``."""
    counter = iter(range(100, 1000))

    def factory(attrs: dict[Any, Any]) -> Any:
        return make_object(session, next(counter), attrs)

    return factory


@pytest.fixture
def aes_key(make):
    return make(
        {
            Attribute.CLASS: ObjectClass.SECRET_KEY,
            Attribute.KEY_TYPE: KeyType.AES,
            Attribute.LABEL: "aes",
            Attribute.VALUE: bytes(range(32)),
            Attribute.VALUE_LEN: 32,
            Attribute.ENCRYPT: True,
            Attribute.DECRYPT: True,
        }
    )
