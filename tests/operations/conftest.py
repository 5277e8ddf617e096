import pytest


@pytest.fixture
def fake_session(fake, fake_lib):
    """A user session on the fake provider's token, closed afterwards."""
    session = fake_lib.get_token(token_label="fake-token").open(user_pin=fake.USER_PIN)
    yield session
    session.close()


@pytest.fixture
def unraisable(monkeypatch):
    """The unraisable exceptions reported during the test, in order."""
    reported = []
    monkeypatch.setattr("sys.unraisablehook", reported.append)
    return reported
