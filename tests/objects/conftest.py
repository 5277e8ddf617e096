import pytest


@pytest.fixture
def fake_session(fake, fake_lib):
    """A read-write user session on the fake provider's token, closed afterwards: in place of
    the suite's read-only one, since some of these tests store token objects."""
    session = fake_lib.get_token(token_label="fake-token").open(rw=True, user_pin=fake.USER_PIN)
    yield session
    session.close()
