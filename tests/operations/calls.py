"""The provider calls an operation made. The attribute reads are left out: a key's type is read
to pick its default mechanism, which is not part of the operation."""

ATTRIBUTE_READ = "C_GetAttributeValue"


def operation_log(fake):
    """The fake provider's log entries."""
    return [entry for entry in fake.entries() if entry.function != ATTRIBUTE_READ]


def calls_of(fake):
    """The functions in the fake provider's log."""
    return [entry.function for entry in operation_log(fake)]


def operation_calls(spy):
    """The functions pkcs11-spy logged."""
    return [call for call in spy.calls() if call != ATTRIBUTE_READ]
