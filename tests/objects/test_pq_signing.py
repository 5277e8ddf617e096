"""ML-DSA and SLH-DSA signing end to end: key-pair generation with a parameter set, the key's
`parameter_set`, signing and verifying with and without a signing context.

No provider here implements them, so these run against the fake provider's toy signature
(tests/fake_provider/README.md), which binds the context, the hash and the hedging into what it
signs: the signatures are computed independently with `pq_signature`, and a context that does
not match makes verification fail.
"""

import io

import pytest
from fake_provider.fake import pq_signature, ulong

import keyward._keyward as native
from keyward import (
    Attribute,
    HashSignContextParams,
    HedgeType,
    KeyType,
    Mechanism,
    MLDSAParameterSet,
    SignContextParams,
    SLHDSAParameterSet,
)
from keyward.exceptions import ArgumentsBad, KeyTypeInconsistent

PAIRS = {
    KeyType.ML_DSA: MLDSAParameterSet.ML_DSA_65,
    KeyType.SLH_DSA: SLHDSAParameterSet.SHAKE_192F,
}


@pytest.fixture(params=list(PAIRS), ids=lambda key_type: key_type.name)
def pair(request, fake, fake_session):
    """(key type, public key, private key, key byte of the fake's signature), log cleared."""
    key_type = request.param
    public, private = fake_session.generate_keypair(
        key_type, public_template={Attribute.PARAMETER_SET: PAIRS[key_type]}
    )
    key_byte = fake.attribute(private.handle, Attribute.VALUE)[0]
    fake.clear_log()
    return key_type, public, private, key_byte


def pure(key_type):
    return Mechanism.ML_DSA if key_type == KeyType.ML_DSA else Mechanism.SLH_DSA


def pre_hash(key_type):
    return Mechanism.HASH_ML_DSA if key_type == KeyType.ML_DSA else Mechanism.HASH_SLH_DSA


def test_generated_pair(fake, fake_session, pair):
    key_type, public, private, _ = pair
    assert isinstance(public, native.VerifyMixin) and isinstance(private, native.SignMixin)
    for key in (public, private):
        assert key.key_type == key_type
        assert key.parameter_set is PAIRS[key_type]
        assert key.key_length is None
        assert fake.attribute(key.handle, Attribute.PARAMETER_SET) == ulong(PAIRS[key_type])


def test_slh_dsa_needs_a_parameter_set(fake, fake_session):
    with pytest.raises(ArgumentsBad) as raised:
        fake_session.generate_keypair(
            KeyType.SLH_DSA,
            private_template={Attribute.PARAMETER_SET: SLHDSAParameterSet.SHA2_128S},
        )
    assert raised.value.args == (
        "SLH-DSA key generation requires `Attribute.PARAMETER_SET` in `public_template` "
        "(e.g. SLHDSAParameterSet.SHA2_128S).",
    )
    assert "C_GenerateKeyPair" not in fake.calls()


def test_default_mechanism_signs_without_a_parameter(fake, pair):
    key_type, public, private, key_byte = pair
    signature = private.sign(b"message")
    assert signature == pq_signature(b"message", key_byte)
    [init] = fake.entries("C_SignInit")
    assert init.num("mech") == pure(key_type) and init["mech_param"] == "null"
    assert public.verify(b"message", signature)


@pytest.mark.parametrize("hedge", [HedgeType.HEDGE_PREFERRED, HedgeType.DETERMINISTIC_REQUIRED])
def test_context_is_bound_into_the_signature(fake, pair, hedge):
    key_type, public, private, key_byte = pair
    params = SignContextParams(b"purpose", hedge)
    signature = private.sign(b"message", mechanism=pure(key_type), mechanism_param=params)
    assert signature == pq_signature(b"message", key_byte, context=b"purpose")
    [init] = fake.entries("C_SignInit")
    assert (init.num("ctx.hedge"), init.data("ctx.context")) == (hedge, b"purpose")
    verify = {"mechanism": pure(key_type)}
    assert public.verify(b"message", signature, mechanism_param=params, **verify)
    for other in (SignContextParams(b"other"), None):
        assert not public.verify(b"message", signature, mechanism_param=other, **verify)


def test_hedged_signatures_differ_and_verify(pair):
    key_type, public, private, _ = pair
    params = SignContextParams(hedge=HedgeType.HEDGE_REQUIRED)
    first, second = (
        private.sign(b"m", mechanism=pure(key_type), mechanism_param=params) for _ in range(2)
    )
    assert first != second
    assert all(public.verify(b"m", s, mechanism=pure(key_type)) for s in (first, second))


def test_multi_part_signing_matches_single_part(pair):
    key_type, public, private, key_byte = pair
    params = SignContextParams(bytearray(b"ctx"))
    chunks = [b"part one, ", b"part two"]
    signature = private.sign(iter(chunks), mechanism=pure(key_type), mechanism_param=params)
    assert signature == pq_signature(b"".join(chunks), key_byte, context=b"ctx")
    assert public.verify(iter(chunks), signature, mechanism=pure(key_type), mechanism_param=params)


def test_pre_hash_signing_names_the_hash(fake, pair):
    key_type, public, private, key_byte = pair
    digest = bytes(range(32))
    params = HashSignContextParams(Mechanism.SHA256, b"ctx")
    signature = private.sign(digest, mechanism=pre_hash(key_type), mechanism_param=params)
    assert signature == pq_signature(digest, key_byte, context=b"ctx", hash=Mechanism.SHA256)
    [init] = fake.entries("C_SignInit")
    assert init.num("hashctx.hash") == Mechanism.SHA256
    wrong_hash = HashSignContextParams(Mechanism.SHA384, b"ctx")
    assert not public.verify(
        digest, signature, mechanism=pre_hash(key_type), mechanism_param=wrong_hash
    )


# Every road to the provider with a pre-hash mechanism and no parameter. Providers given none
# sign as the pure mechanism, which no pre-hash verifier accepts: refused before any call.
NO_HASH_PARAMETER = {
    "sign": lambda pub, priv, m: priv.sign(b"d" * 32, mechanism=m),
    "sign-chunks": lambda pub, priv, m: priv.sign(iter([b"d" * 16, b"d" * 16]), mechanism=m),
    "sign-file": lambda pub, priv, m: priv.sign(io.BytesIO(b"d" * 32), mechanism=m),
    "sign-hook": lambda pub, priv, m: priv._sign(b"d" * 32, m, None, None, 8192),
    "sign-generator-hook": lambda pub, priv, m: priv._sign_generator([b"d"], m, None, None, 64),
    "verify": lambda pub, priv, m: pub.verify(b"d" * 32, b"s" * 32, mechanism=m),
    "verify-chunks": lambda pub, priv, m: pub.verify(iter([b"d"]), b"s" * 32, mechanism=m),
    "verify-hook": lambda pub, priv, m: pub._verify(b"d" * 32, b"s" * 32, m, None),
    "verify-generator-hook": lambda pub, priv, m: pub._verify_generator([b"d"], b"s", m, None),
}


@pytest.mark.parametrize("road", list(NO_HASH_PARAMETER))
def test_pre_hash_mechanism_without_its_parameter_is_refused(fake, pair, road):
    key_type, public, private, _ = pair
    with pytest.raises(TypeError) as raised:
        NO_HASH_PARAMETER[road](public, private, pre_hash(key_type))
    assert "must be HashSignContextParams naming the hash of the data" in str(raised.value)
    # Reading the key's type for the default tables is all that reached the provider.
    assert set(fake.calls()) <= {"C_GetAttributeValue"}
    # The fixed-hash variants need none.
    fixed = (
        Mechanism.HASH_ML_DSA_SHA256
        if key_type == KeyType.ML_DSA
        else (Mechanism.HASH_SLH_DSA_SHA256)
    )
    assert public.verify(b"d", private.sign(b"d", mechanism=fixed), mechanism=fixed)


def test_mechanism_of_the_other_family_is_refused(pair):
    key_type, _, private, _ = pair
    other = Mechanism.SLH_DSA if key_type == KeyType.ML_DSA else Mechanism.ML_DSA
    with pytest.raises(KeyTypeInconsistent):
        private.sign(b"m", mechanism=other)
