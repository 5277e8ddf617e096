"""The ML-DSA / SLH-DSA signature parameters: what they accept and keep, what they refuse."""

from __future__ import annotations

import pytest

from keyward.mechanisms import HashSignContextParams, HedgeType, Mechanism, SignContextParams


def test_values_are_kept_as_given():
    context = bytearray(b"ctx")
    params = SignContextParams(context, 2)
    assert params.context is context
    assert params.hedge is HedgeType.DETERMINISTIC_REQUIRED
    assert (
        SignContextParams().context is None
        and SignContextParams().hedge is HedgeType.HEDGE_PREFERRED
    )
    hashed = HashSignContextParams(Mechanism.SHA3_256, bytes(255))
    assert hashed.hash is Mechanism.SHA3_256 and len(hashed.context) == 255
    assert repr(hashed) == (
        "HashSignContextParams(hash=Mechanism.SHA3_256, context=<255 bytes>, "
        "hedge=HedgeType.HEDGE_PREFERRED)"
    )


@pytest.mark.parametrize(
    ("make", "error", "message"),
    [
        (
            lambda: SignContextParams(bytes(256)),
            ValueError,
            "`context` must be at most 255 bytes, got 256",
        ),
        (
            lambda: SignContextParams("text"),
            TypeError,
            "`context` must be bytes, bytearray or None, got str",
        ),
        (
            lambda: SignContextParams(hedge=3),
            ValueError,
            r"`hedge` must be a HedgeType \(0, 1 or 2\), got 3",
        ),
        (lambda: SignContextParams(hedge=True), TypeError, "`hedge` must be a HedgeType, got bool"),
        (lambda: HashSignContextParams("SHA256"), TypeError, "`hash` must be a Mechanism, got str"),
        (lambda: HashSignContextParams(-1), ValueError, "`hash` must be a mechanism value, got -1"),
        (lambda: HashSignContextParams(Mechanism.SHA256, hedge=-1), ValueError, "got -1"),
    ],
)
def test_invalid_arguments(make, error, message):
    with pytest.raises(error, match=message):
        make()
