"""The examples in the companion modules' docstrings run as shown."""

from __future__ import annotations

import doctest

import pytest

from keyward import (
    _der,
    attributes,
    constants,
    crypto,
    defaults,
    exceptions,
    mechanisms,
    modules,
    types,
    uri,
)


@pytest.mark.parametrize(
    "module",
    [attributes, constants, defaults, exceptions, mechanisms, types, crypto, _der, modules, uri],
    ids=lambda m: m.__name__,
)
def test_docstring_examples(module):
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
    assert result.attempted > 0
    assert result.failed == 0
