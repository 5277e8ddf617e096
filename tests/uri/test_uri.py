"""PKCS #11 URIs: parsing, formatting, errors, and matching against SoftHSM's tokens."""

from __future__ import annotations

import re

import pytest
from conftest import TOKEN_LABELS, USER_PIN

from keyward import Attribute, KeyType, NoSuchKey, NoSuchToken, ObjectClass
from keyward.exceptions import MultipleObjectsReturned, MultipleTokensReturned
from keyward.uri import PKCS11URI, URIError, find_object, open_session, read_pin_source

# The example URIs of RFC 7512 section 3, with what each must hold.
RFC_EXAMPLES = [
    ("pkcs11:", {}, {}),
    (
        "pkcs11:object=my-pubkey;type=public",
        {"object": "my-pubkey", "type": ObjectClass.PUBLIC_KEY},
        {},
    ),
    (
        "pkcs11:object=my-key;type=private?pin-source=file:/etc/token",
        {"object": "my-key", "type": ObjectClass.PRIVATE_KEY},
        {"pin-source": "file:/etc/token"},
    ),
    (
        "pkcs11:token=The%20Software%20PKCS%2311%20Softtoken;manufacturer=Snake%20Oil,%20Inc.;"
        "model=1.0;object=my-certificate;type=cert;id=%69%95%3E%5C%F4%BD%EC%91;serial="
        "?pin-source=file:/etc/token_pin",
        {
            "token": "The Software PKCS#11 Softtoken",
            "manufacturer": "Snake Oil, Inc.",
            "model": "1.0",
            "object": "my-certificate",
            "type": ObjectClass.CERTIFICATE,
            "id": bytes.fromhex("69953e5cf4bdec91"),
            "serial": "",
        },
        {"pin-source": "file:/etc/token_pin"},
    ),
    (
        "pkcs11:object=my-sign-key;type=private?module-name=mypkcs11",
        {"object": "my-sign-key", "type": ObjectClass.PRIVATE_KEY},
        {"module-name": "mypkcs11"},
    ),
    (
        "pkcs11:object=my-sign-key;type=private?module-path=/mnt/libmypkcs11.so.1",
        {"object": "my-sign-key", "type": ObjectClass.PRIVATE_KEY},
        {"module-path": "/mnt/libmypkcs11.so.1"},
    ),
    (
        "pkcs11:token=Software%20PKCS%2311%20softtoken;manufacturer=Snake%20Oil,%20Inc."
        "?pin-value=the-pin",
        {"token": "Software PKCS#11 softtoken", "manufacturer": "Snake Oil, Inc."},
        {"pin-value": "the-pin"},
    ),
    ("pkcs11:slot-description=Sun%20Metaslot", {"slot-description": "Sun Metaslot"}, {}),
    (
        "pkcs11:library-manufacturer=Snake%20Oil,%20Inc.;library-description=Soft%20Token%20Library;"
        "library-version=1.23",
        {
            "library-manufacturer": "Snake Oil, Inc.",
            "library-description": "Soft Token Library",
            "library-version": (1, 23),
        },
        {},
    ),
    (
        "pkcs11:token=My%20token%25%20created%20by%20Joe;library-version=3;"
        "id=%01%02%03%Ba%dd%Ca%fe%04%05%06",
        {
            "token": "My token% created by Joe",
            "library-version": (3, 0),
            "id": bytes.fromhex("010203baddcafe040506"),
        },
        {},
    ),
    (
        "pkcs11:token=A%20name%20with%20a%20substring%20%25%3B;object=my-certificate;type=cert",
        {
            "token": "A name with a substring %;",
            "object": "my-certificate",
            "type": ObjectClass.CERTIFICATE,
        },
        {},
    ),
    (
        "pkcs11:token=Name%20with%20a%20small%20A%20with%20acute:%20%C3%A1;object=my-certificate;"
        "type=cert",
        {
            "token": "Name with a small A with acute: \u00e1",
            "object": "my-certificate",
            "type": ObjectClass.CERTIFICATE,
        },
        {},
    ),
    (
        "pkcs11:token=my-token;object=my-certificate;type=cert;vendor-aaa=value-a"
        "?pin-source=file:/etc/token_pin&vendor-bbb=value-b",
        {
            "token": "my-token",
            "object": "my-certificate",
            "type": ObjectClass.CERTIFICATE,
            "vendor-aaa": "value-a",
        },
        {"pin-source": "file:/etc/token_pin", "vendor-bbb": "value-b"},
    ),
]


@pytest.mark.parametrize("text, path, query", RFC_EXAMPLES, ids=range(1, 14))
def test_rfc_examples_parse_and_round_trip(text, path, query):
    uri = PKCS11URI.parse(text)
    assert (uri.path, uri.query) == (path, query)
    # Formatting and parsing again keeps every attribute and value.
    again = PKCS11URI.parse(str(uri))
    assert again == uri and (again.path, again.query) == (path, query)


def test_formatting_encodes_what_a_value_cannot_hold_literally():
    uri = PKCS11URI(
        token="a;b?c/d%e#f g\u00e1",
        object="x&y=z",
        id=b"AB\x00",
        module_path="/usr/lib/a b.so",
        pin_value="p&q",
    )
    assert str(uri) == (
        "pkcs11:token=a%3Bb%3Fc%2Fd%25e%23f%20g%C3%A1;id=%41%42%00;object=x%26y%3Dz"
        "?pin-value=p%26q&module-path=/usr/lib/a%20b.so"
    )


def test_parsing_is_lenient_where_the_rfc_and_p11_kit_are():
    # Scheme in any case, whitespace of a wrapped URI dropped, lower-case hex, empty segments.
    uri = PKCS11URI.parse("PKCS11:token=a%2fb;\n  object=k;;type=secret-key")
    assert uri == PKCS11URI(token="a/b", object="k", type=ObjectClass.SECRET_KEY)
    assert uri == PKCS11URI.parse("pkcs11:type=secret-key;object=k;token=a%2Fb")  # order aside
    assert uri != PKCS11URI(token="a/b", object="k")
    assert hash(uri) == hash(PKCS11URI.parse(str(uri)))


@pytest.mark.parametrize(
    "text, message",
    [
        ("file:/etc/x", "must start with 'pkcs11:'"),
        ("pkcs11:type=secret", "unknown type value 'secret'"),
        ("pkcs11:token=a;token=b", "'token' is repeated"),
        ("pkcs11:?module-name=a&module-name=b", "'module-name' is repeated"),
        ("pkcs11:token=a%2", "bad percent-encoding '%2'"),
        ("pkcs11:token=a%zz", "bad percent-encoding '%zz'"),
        ("pkcs11:library-version=1.2.3", "bad library-version '1.2.3'"),
        ("pkcs11:library-version=v1", "bad library-version 'v1'"),
        ("pkcs11:library-version=1.256", "each number must be 0 to 255"),
        ("pkcs11:slot-id=0x1", "bad slot-id '0x1'"),
        ("pkcs11:token", "has no value"),
        ("pkcs11:TOKEN=a", "write 'token'"),
        ("pkcs11:module-name=x", "'module-name' is not a path attribute: it is a query"),
        ("pkcs11:Module-Path=/x.so", "as 'pkcs11:?module-path=...'"),
        ("pkcs11:?token=a", "'token' is not a query attribute: it is a path attribute, write"),
        ("pkcs11:to%6Ben=a", "bad path attribute name"),
        ("pkcs11:token=%FF", "not UTF-8"),
        ("pkcs11:token=a#b", "'#' must be percent-encoded"),
        ("pkcs11:?pin-value=1&pin-source=/p", "not both"),
        ("pkcs11:?pin-value=12%3", "bad percent-encoding in the value of pin-value"),
        ("pkcs11:?module-path=lib.so", "absolute path"),
    ],
)
def test_malformed_uris_are_refused_with_the_reason(text, message):
    with pytest.raises(URIError, match=re.escape(message)) as info:
        PKCS11URI.parse(text)
    assert "12%3" not in str(info.value)  # a PIN never shows in the message


@pytest.mark.parametrize(
    "text",
    [
        "pks11:token=t?pin-value=S3CRET",  # misspelt scheme
        "token=t?pin-value=S3CRET",  # no scheme
        "pkcs11:token=t?pin-value=S3&CRET",  # '&' of the PIN not encoded: 'CRET' has no value
        "pkcs11:token=t?pin-value=S3&CRET!=1",  # ... or reads as a bad attribute name
    ],
)
def test_errors_about_a_uri_with_a_pin_never_show_the_pin(text):
    with pytest.raises(URIError) as info:
        PKCS11URI.parse(text)
    assert "CRET" not in str(info.value)


def test_repr_hides_the_pin_that_str_keeps():
    uri = PKCS11URI.parse("pkcs11:token=t?pin-value=S3CRET&module-name=m")
    assert "S3CRET" not in repr(uri) and "pkcs11:token=t?module-name=m" in repr(uri)
    assert "pin-value" in repr(uri)
    assert str(uri) == "pkcs11:token=t?pin-value=S3CRET&module-name=m"
    assert repr(PKCS11URI(token="t")) == "PKCS11URI('pkcs11:token=t')"


def test_without_secrets_drops_only_the_pin():
    uri = PKCS11URI.parse("pkcs11:token=t?pin-value=1234&module-name=m")
    assert str(uri.without_secrets) == "pkcs11:token=t?module-name=m"


@pytest.mark.parametrize(
    "source, expected",
    [
        ("{path}", "1234"),
        ("file:{path}", "1234"),
        ("file://{path}", "1234"),
        ("file://localhost{path}", "1234"),
    ],
)
def test_pin_source_reads_the_first_line_of_a_file(tmp_path, source, expected):
    pin_file = tmp_path / "pin"
    pin_file.write_text("1234\nsecond line\n")
    assert read_pin_source(source.format(path=pin_file)) == expected


def test_pin_source_other_than_a_local_file_is_refused():
    with pytest.raises(URIError, match="another host"):
        read_pin_source("file://server/etc/pin")
    with pytest.raises(URIError, match="unsupported pin-source"):
        read_pin_source("https://example.com/pin")


# --- against SoftHSM ----------------------------------------------------------------------------
def test_token_slot_and_library_uris_match_what_they_name(softhsm_lib, token):
    assert token.uri.matches(token) and token.slot.uri.matches(token.slot)
    assert softhsm_lib.uri.matches(softhsm_lib)
    assert token.uri.token == TOKEN_LABELS[0] and token.uri.model == "SoftHSM v2"
    other = softhsm_lib.get_token(token_label=TOKEN_LABELS[1])
    assert not token.uri.matches(other)
    # Trailing blanks are the field's padding; an empty value matches only an empty field.
    assert PKCS11URI(token=TOKEN_LABELS[0] + "  ").matches(token)
    assert not PKCS11URI(serial="").matches(token)
    # Attributes of another kind do not take part; a vendor path attribute matches nothing.
    assert PKCS11URI(object="x", slot_id=10**6).matches(token)
    assert not token.uri.replace(vendor={"x-mine": "1"}).matches(token)
    assert not PKCS11URI(library_version=(9, 9)).matches(softhsm_lib)


@pytest.fixture
def stored_pair(session):
    """A stored EC key pair with an awkward label and ID, destroyed afterwards."""
    pub, priv = session.generate_keypair(
        KeyType.EC,
        id=b"\x01\xa2\xff",
        label="my key/\u00e9;x",
        store=True,
        public_template={Attribute.EC_PARAMS: bytes.fromhex("06082a8648ce3d030107")},
    )
    yield pub, priv
    for key in (pub, priv):
        key.destroy()


def test_token_uri_keeps_the_providers_nul_padding(fake, fake_lib):
    """A provider that pads with NUL (tpm2-pkcs11's model): the URI keeps the NULs as %00, as
    p11tool writes it, trailing blanks only are dropped, and both that URI and the one a person
    writes without the NULs find the token."""
    fake.set_token(1, label=b"t", model=b"SW TPM\0\0\0\0\0\0\0\0  ", serial=b"42\0\0")
    token = fake_lib.get_slots()[0].get_token()
    assert token.model == "SW TPM"
    assert token.uri.model == "SW TPM" + "\0" * 8 and token.uri.serial == "42\0\0"
    assert "%00%00%00%00%00%00%00%00;" in str(token.uri)
    for text in (str(token.uri), "pkcs11:model=SW%20TPM;serial=42;token=t"):
        assert PKCS11URI.parse(text).matches(token)
    assert not PKCS11URI.parse("pkcs11:model=SW%20TPM%00").matches(token)


def test_object_uri_names_the_object(session, stored_pair):
    pub, priv = stored_pair
    assert str(priv.uri).endswith(";id=%01%A2%FF;object=my%20key%2F%C3%A9%3Bx;type=private")
    assert session.get_object_by_uri(priv.uri) == priv
    # Without the type both keys match; another token's URI matches none.
    assert set(session.get_objects_by_uri(priv.uri.replace(type=None))) == {pub, priv}
    with pytest.raises(MultipleObjectsReturned, match="2 objects match pkcs11:.*my%20key"):
        session.get_object_by_uri(priv.uri.replace(type=None))
    with pytest.raises(NoSuchKey, match="names another token"):
        session.get_object_by_uri(priv.uri.replace(token=TOKEN_LABELS[1]))
    with pytest.raises(NoSuchKey, match="No object matches pkcs11:object=nothing"):
        find_object(session, "pkcs11:object=nothing")


def test_open_session_by_uri(softhsm_tokens, softhsm_lib, stored_pair, tmp_path):
    pin_file = tmp_path / "pin"
    pin_file.write_text(USER_PIN + "\n")
    module = f"module-path={softhsm_tokens.module}"
    for query, pin in (
        (f"pin-source=file:{pin_file}&{module}", None),
        (f"pin-value={USER_PIN}&{module}", None),
        (module, USER_PIN),
    ):
        with open_session(
            f"pkcs11:token={TOKEN_LABELS[0]}?{query}", pin=pin, lib=softhsm_lib
        ) as session:
            assert session.get_object_by_uri(stored_pair[1].uri).label == "my key/\u00e9;x"
    with pytest.raises(NoSuchToken, match=r"No token matches pkcs11:token=nothing\?module-path"):
        open_session(f"pkcs11:token=nothing?{module}", lib=softhsm_lib)
    # Both tokens match: the message shows the URI but never the PIN.
    with pytest.raises(MultipleTokensReturned, match=r"pkcs11:model=SoftHSM%20v2\?module") as info:
        open_session(f"pkcs11:model=SoftHSM%20v2?pin-value=secret&{module}", lib=softhsm_lib)
    assert "secret" not in str(info.value)


def test_open_session_loads_the_provider_once(softhsm_tokens, run_python):
    # The URI alone names the provider; a second open, from another thread too, reuses the
    # provider the first loaded.
    result = run_python(
        f"""
from concurrent.futures import ThreadPoolExecutor
from keyward.uri import open_session
uri = "pkcs11:token={TOKEN_LABELS[0]}?module-path={softhsm_tokens.module}"
with ThreadPoolExecutor(4) as pool:
    sessions = list(pool.map(lambda _: open_session(uri, pin="{USER_PIN}"), range(4)))
print(len({{id(s.token.slot) for s in sessions}}), [len(s.generate_random(64)) for s in sessions])
for s in sessions:
    s.close()
""",
        timeout=60,
    )
    assert (result.returncode, result.stdout.strip()) == (0, "4 [8, 8, 8, 8]"), result.stderr
