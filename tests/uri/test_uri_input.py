"""Bad input to the URI parser: a URIError that says what is wrong, never another exception,
and never a PIN (or a piece of one) in a message, a repr or a log record, whatever separator
splits or joins it."""

from __future__ import annotations

import logging
import random
import traceback

import pytest

from keyward.uri import PKCS11URI, URIError

# The PIN of every case: pieces long enough not to occur in any message by chance.
PIN_PIECES = ("QZX", "J7KW", "V9YQ")
PIN = "".join(PIN_PIECES)
JOINED = "pin-value is in the path or joined to another attribute by the wrong separator"


def leaks(text: str) -> bool:
    return any(piece in text for piece in PIN_PIECES)


def error_texts(error: BaseException) -> list[str]:
    """Everything of an error that a log or a traceback shows, its chained errors included."""
    texts = ["".join(traceback.format_exception(error))]
    while error is not None:
        texts += [str(error), repr(error), repr(error.args)]
        error = error.__context__ or error.__cause__
    return texts


def assert_refused_without_pin(text: str) -> URIError:
    with pytest.raises(URIError) as raised:
        PKCS11URI.parse(text)
    assert not any(leaks(shown) for shown in error_texts(raised.value)), error_texts(raised.value)
    return raised.value


@pytest.mark.parametrize(
    "text, message",
    [
        # pin-value joined to a path attribute by '&', or put in the path.
        (f"pkcs11:token=t;slot-id=1&pin-value={PIN}", JOINED),
        (f"pkcs11:token=t&pin-value={PIN}", JOINED),
        (f"pkcs11:token=t&pin-value={PIN}?module-name=m", JOINED),
        (f"pkcs11:object=k&PIN-VALUE={PIN}", JOINED),
        (f"pkcs11:token=t%26pin-value%3D{PIN}", JOINED),
        (f"pkcs11:slot-id&pin-value={PIN}", JOINED),
        (f"pkcs11:token=t;pin-value={PIN}", JOINED),
        (f"pkcs11:pin-value={PIN}", JOINED),
        # ... or to a query attribute by ';'.
        (f"pkcs11:token=t?module-name=m;pin-value={PIN}", JOINED),
        (f"pkcs11:?module-path=/lib/p.so;pin-value={PIN}", JOINED),
        # A PIN with an unencoded '&' whose pieces read as attributes.
        ("pkcs11:?pin-value=QZX&J7KW", "has no value"),
        ("pkcs11:?pin-value=QZX&J7KW!=1", "bad query attribute name"),
        ("pkcs11:?pin-value=QZX&J7KW=%zz", "bad percent-encoding in the value of (not shown"),
        ("pkcs11:?pin-value=QZX&J7KW=1&J7KW=2", "is repeated"),
        ("pkcs11:?pin-value=QZX&module-path=J7KW", "module-path must be an absolute path"),
        ("pkcs11:?pin-value=QZX&slot-id=J7KW", "'slot-id' is not a query attribute"),
        ("pkcs11:?pin-value=QZX&type=J7KW", "'type' is not a query attribute"),
        # Values the PIN cannot be.
        ("pkcs11:?pin-value=QZX%FFJ7KW", "is not UTF-8 text"),
        ("pkcs11:?pin-value=QZX%ED%A0%80J7KW", "is not UTF-8 text"),
        ("pkcs11:?pin-value=QZX\ud800J7KW", "lone surrogate"),
        ("pkcs11:?pin-value=QZX%J7KW", "bad percent-encoding in the value of pin-value"),
        ("pkcs11:?pin-value=QZX#J7KW", "'#' must be percent-encoded"),
        # Path values that went wrong in a URI with a PIN.
        ("pkcs11:slot-id=QZX?pin-value=J7KW", "bad slot-id (not shown"),
        ("pkcs11:library-version=QZX?pin-value=J7KW", "bad library-version (not shown"),
        ("pkcs11:type=QZX?pin-value=J7KW", "unknown type value (not shown"),
        ("pkcs11:token=QZX%1?pin-value=J7KW", "bad percent-encoding in the value of token"),
        # Not a PKCS #11 URI at all.
        (f"pks11:token=t?pin-value={PIN}", "must start with 'pkcs11:'"),
    ],
)
def test_malformed_uri_with_a_pin_never_shows_it(text, message, caplog):
    caplog.set_level(logging.DEBUG)
    error = assert_refused_without_pin(text)
    assert message in str(error)
    assert not any(leaks(record.getMessage()) for record in caplog.records)


def test_the_issue_case_names_the_fix():
    error = assert_refused_without_pin("pkcs11:token=t;slot-id=1&pin-value=1234")
    assert "1234" not in str(error)
    assert "pkcs11:token=...;slot-id=...?pin-value=..." in str(error)


def test_a_pin_split_into_a_vendor_attribute_stays_out_of_repr():
    # "QZX&J7KW=V9YQ" reads as pin-value "QZX" and a vendor query attribute: indistinguishable
    # from a real one, so with a pin-value the vendor query attributes are hidden too.
    uri = PKCS11URI.parse("pkcs11:token=t?pin-value=QZX&J7KW=V9YQ&module-name=m")
    assert uri.pin_value == "QZX" and uri.vendor_query == {"J7KW": "V9YQ"}
    for shown in (repr(uri), str(uri.without_secrets), repr(uri.without_secrets)):
        assert not leaks(shown), shown
    assert "module-name=m" in repr(uri)
    assert repr(uri).endswith("pin-value and vendor query attributes hidden)")
    # Without a PIN, vendor query attributes show as ever.
    assert "J7KW" in repr(PKCS11URI.parse("pkcs11:token=t?J7KW=1"))


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: PKCS11URI.parse("pkcs11:token=a\udc80b"), id="parsed-value"),
        pytest.param(lambda: PKCS11URI.parse("pkcs11:\ud800=1"), id="parsed-name"),
        pytest.param(lambda: PKCS11URI.parse("pkcs11:id=%01\ud800"), id="parsed-id"),
        pytest.param(lambda: PKCS11URI(token="a\udc80b"), id="keyword"),
        pytest.param(lambda: PKCS11URI(vendor={"x-a": "\ud800"}), id="vendor"),
        pytest.param(lambda: PKCS11URI(token="t").replace(object="\udfff"), id="replace"),
    ],
)
def test_a_lone_surrogate_is_a_uri_error(make):
    with pytest.raises(URIError, match="lone surrogate|bad path attribute name"):
        make()


# --- randomized input ---------------------------------------------------------------------------
NAMES = [
    "token", "object", "id", "type", "slot-id", "library-version", "serial", "model",
    "module-name", "module-path", "pin-source", "x-vendor", "TOKEN", "", "a b", "pin-value",
]  # fmt: skip
PIECES = [
    "t", "1", "2.40", "private", "/usr/lib/p.so", "%41", "%4", "%zz", "%FF", "%ED%A0%80",
    "\ud800", "\udc80", "é", "€", "", "=", ";", "&", "?", "#", "%", " ", "\t", "file:/p",
]  # fmt: skip
SEPARATORS = [";", "&", "?", "=", "%", "#", " ", "\n", "\ud800", "%26", "%3B"]


def random_attribute(rng: random.Random) -> str:
    value = "".join(rng.choice(PIECES) for _ in range(rng.randrange(3)))
    return rng.choice(NAMES) + rng.choice(["=", "=", "", "&", ";"]) + value


def random_pin(rng: random.Random) -> str:
    pieces = list(PIN_PIECES[: rng.randrange(1, 4)])
    return "".join(p + (rng.choice(SEPARATORS) if rng.random() < 0.6 else "") for p in pieces)


def random_uri(rng: random.Random, with_pin: bool) -> str:
    attributes = [random_attribute(rng) for _ in range(rng.randrange(4))]
    if with_pin:
        name = rng.choice(["pin-value", "pin-value", "PIN-VALUE", "pin%2Dvalue"])
        attributes.insert(rng.randrange(len(attributes) + 1), f"{name}={random_pin(rng)}")
    text = "pkcs11:"
    for attribute in attributes:
        text += attribute + rng.choice([";", ";", "&", "?", ""])
    return text if rng.random() < 0.95 else text.replace("pkcs11:", rng.choice(["", "PKCS11:"]))


def test_random_input_gives_a_uri_or_a_uri_error_never_showing_a_pin(caplog):
    caplog.set_level(logging.DEBUG)
    rng = random.Random(7512)
    parsed = refused = 0
    for case in range(4000):
        with_pin = case % 2 == 0
        text = random_uri(rng, with_pin)
        try:
            uri = PKCS11URI.parse(text)
        except URIError as error:
            refused += 1
            if with_pin:
                assert not any(leaks(shown) for shown in error_texts(error)), (text, str(error))
            continue
        parsed += 1
        if with_pin:
            for shown in (repr(uri), str(uri.without_secrets)):
                assert not leaks(shown), (text, shown)
        # What parses formats, and reads back the same.
        assert PKCS11URI.parse(str(uri)) == uri, text
    assert parsed > 100 and refused > 100  # both roads were taken
    assert not any(leaks(record.getMessage()) for record in caplog.records)
