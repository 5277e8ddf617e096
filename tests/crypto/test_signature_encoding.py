"""ECDSA signatures between the token's r || s and DER; DER input is read strictly."""

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, utils

from keyward import Attribute, KeyType, MechanismFlag
from keyward.crypto import (
    ec_params,
    ecdsa_signature_from_der,
    ecdsa_signature_to_der,
    verify_signature,
)

from .keys import generate


@pytest.mark.parametrize(
    "r, s, half",
    [
        (1, 1, 32),  # short integers, leading zeros in the raw halves
        (2**255, 2**256 - 1, 32),  # high bit set: DER adds a zero byte
        (2**520 + 5, 3, 66),  # P-521: the sequence needs a long-form length
    ],
    ids=["small", "high-bit", "p521"],
)
def test_round_trip_matches_cryptography(r, s, half):
    raw = r.to_bytes(half, "big") + s.to_bytes(half, "big")
    der = ecdsa_signature_to_der(raw)
    assert der == utils.encode_dss_signature(r, s)
    assert ecdsa_signature_from_der(der, half) == raw


def test_raw_signature_of_odd_length_is_refused():
    for raw in (b"", b"\x01\x02\x03"):
        with pytest.raises(ValueError, match="halves of equal length"):
            ecdsa_signature_to_der(raw)


# A well-formed signature for a one-byte order: SEQUENCE { INTEGER 1, INTEGER 2 }.
GOOD = "3006020101020102"
MALFORMED = {
    "empty": "",
    "not a sequence": "3106020101020102",
    "length beyond the end": "3007020101020102",
    "byte after the sequence": GOOD + "00",
    "indefinite length": "3080020101020102" + "0000",
    "long-form short length": "308106020101020102",
    "length with a zero byte": "30820006020101020102",
    "negative r": "3006020180020102",
    "r padded with zero": "300702020001020102",
    "r padded with ff": "30070202ff80020102",
    "zero r": "3006020100020102",
    "empty r": "30050200020102",
    "s missing": "3003020101",
    "third integer": "3009020101020102020103",
    "r not an integer": "3006040101020102",
    "r longer than the order": "300702020101020102",
    "integer overruns the sequence": "3006020101020202",
}


@pytest.mark.parametrize("der", list(MALFORMED.values()), ids=list(MALFORMED))
def test_malformed_der_is_refused(der):
    with pytest.raises(ValueError):
        ecdsa_signature_from_der(bytes.fromhex(der), 1)


def test_malformed_der_never_reaches_the_token(spy):
    """verify_signature refuses a malformed DER signature before any provider call; a good one
    is checked by the token."""
    token = spy.lib.get_token(token_label="keyward-1")
    with token.open(rw=True, user_pin="keyward-user-pin") as session:
        public, private = session.generate_keypair(
            KeyType.EC,
            capabilities=MechanismFlag.SIGN | MechanismFlag.VERIFY,
            public_template={Attribute.EC_PARAMS: ec_params(ec.SECP256R1())},
        )
        data = b"checked on the token"
        signature = private.to_cryptography(public_key=public).sign(data, ec.ECDSA(hashes.SHA256()))
        body = signature[2:]
        r_length = body[1]
        padded_r = b"\x02" + bytes([r_length + 1, 0]) + body[2 : 2 + r_length]
        padded_body = padded_r + body[2 + r_length :]
        malformed = [
            signature + b"\x00",
            signature[:-1],
            b"\x30\x81" + signature[1:],  # the same length in long form
            b"\x30" + bytes([len(padded_body)]) + padded_body,  # r with a zero byte in front
        ]
        spy.mark()
        for bad in malformed:
            with pytest.raises(InvalidSignature):
                verify_signature(public, bad, data, ec.ECDSA(hashes.SHA256()))
        assert spy.calls() == []
        verify_signature(public, signature, data, ec.ECDSA(hashes.SHA256()))
        assert "C_VerifyInit" in spy.calls()
        with pytest.raises(InvalidSignature):
            verify_signature(public, signature, b"other data", ec.ECDSA(hashes.SHA256()))


@pytest.mark.parametrize(
    "name, args",
    [
        (
            "rsa-2048",
            (padding.PSS(padding.MGF1(hashes.SHA256()), padding.PSS.MAX_LENGTH), hashes.SHA256()),
        ),
        ("rsa-2048", (padding.PKCS1v15(), hashes.SHA384())),
        ("ed25519", ()),
    ],
    ids=["rsa-pss", "rsa-pkcs1", "ed25519"],
)
def test_verify_signature_on_the_token(session, name, args):
    public, private = generate(session, name)
    data = b"checked on the token"
    signature = private.to_cryptography().sign(data, *args)
    verify_signature(public, signature, data, *args)
    with pytest.raises(InvalidSignature):
        verify_signature(public, signature, data + b"!", *args)
    with pytest.raises(TypeError, match="algorithm argument"):
        verify_signature(public, signature, data, *args, None)
