import pytest


@pytest.fixture
def fake_session(fake, fake_lib):
    """A read-write user session on the fake provider's token (objects are made and destroyed
    on it), closed afterwards."""
    session = fake_lib.get_token(token_label="fake-token").open(rw=True, user_pin=fake.USER_PIN)
    yield session
    session.close()
