"""The provider calls an operation made. The attribute reads are left out: a key's type is read
to pick its default mechanism, which is not part of the operation."""

import pytest

from keyward.exceptions import DeviceError

from .locks import lock_is_held, session_lock

ATTRIBUTE_READ = "C_GetAttributeValue"
CKR_DEVICE_ERROR = 0x30


def operation_log(fake):
    """The fake provider's log entries."""
    return [entry for entry in fake.entries() if entry.function != ATTRIBUTE_READ]


def calls_of(fake):
    """The functions in the fake provider's log."""
    return [entry.function for entry in operation_log(fake)]


def operation_calls(spy):
    """The functions pkcs11-spy logged."""
    return [call for call in spy.calls() if call != ATTRIBUTE_READ]


def assert_error_ends_operation(fake, session, function, run, calls):
    """`function` answering CKR_DEVICE_ERROR the first time makes `run()` raise DeviceError
    after exactly `calls` (a failed size query makes no second call; the error ended the
    operation, so nothing else follows), and leaves the session's lock free."""
    fake.set_rv(function, CKR_DEVICE_ERROR, 1)
    fake.clear_log()
    with pytest.raises(DeviceError):
        run()
    assert calls_of(fake) == calls
    assert not lock_is_held(session_lock(session))
