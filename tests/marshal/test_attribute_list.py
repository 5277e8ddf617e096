"""Attribute lists: templates packed through the session's mapper, and their ownership."""

import pytest
from memory import traced_growth

import keyward
from keyward import Attribute, ObjectClass
from keyward._keyward import AttributeList

DATA_TEMPLATE = {
    Attribute.CLASS: ObjectClass.DATA,
    Attribute.TOKEN: False,
    Attribute.LABEL: "attribute-list",
    Attribute.VALUE: b"value",
}


class ScriptedMapper(keyward.attributes.AttributeMapper):
    """The real mapper, except that the n-th packed value is replaced by `result` (or raises)."""

    def __init__(self, fail_at=None, result=None):
        super().__init__()
        self.fail_at = fail_at
        self.result = result
        self.packed = 0

    def pack_attribute(self, key, value):
        self.packed += 1
        if self.packed == self.fail_at:
            if isinstance(self.result, type) and issubclass(self.result, BaseException):
                raise self.result("packing failed")
            return self.result
        return super().pack_attribute(key, value)


def open_with(fake_lib, fake, mapper):
    return fake_lib.get_token(token_label="fake-token").open(
        rw=True, user_pin=fake.USER_PIN, attribute_mapper=mapper
    )


def test_third_item_failing_to_pack_leaks_nothing(fake, fake_lib):
    """The two values already packed are freed with the half-built list; nothing is sent."""
    mapper = ScriptedMapper(fail_at=3, result=ValueError)
    session = open_with(fake_lib, fake, mapper)
    try:
        fake.clear_log()

        def attempt():
            mapper.packed = 0
            try:
                session.create_object(DATA_TEMPLATE)
            except ValueError:
                return
            raise AssertionError("the third value should have failed to pack")

        assert traced_growth(attempt, warmup=50, count=2000) < 16 * 1024
        assert "C_CreateObject" not in fake.calls()
    finally:
        session.close()


@pytest.mark.parametrize(
    ("result", "message"),
    [
        (bytearray(b"x"), "Expected bytes, got bytearray"),
        (None, "object of type 'NoneType' has no len()"),
        ("text", "Expected bytes, got str"),
    ],
    ids=["bytearray", "None", "str"],
)
def test_packed_value_must_be_exactly_bytes(fake, fake_lib, result, message):
    session = open_with(fake_lib, fake, ScriptedMapper(fail_at=2, result=result))
    try:
        with pytest.raises(TypeError) as caught:
            session.create_object(DATA_TEMPLATE)
        assert str(caught.value) == message
    finally:
        session.close()


def test_template_reaches_the_provider_in_order(fake, fake_lib):
    session = open_with(fake_lib, fake, ScriptedMapper(fail_at=3, result=b""))
    try:
        fake.clear_log()
        session.create_object(DATA_TEMPLATE)
        (entry,) = fake.entries("C_CreateObject")
        types = [type_ for type_, _ in entry.template()]
        assert types == [int(key) for key in DATA_TEMPLATE]
        # The empty value is sent as an entry of length 0.
        assert entry.template()[2][1] in (b"", "buf/0")
    finally:
        session.close()


@pytest.mark.parametrize(
    ("key", "error", "message"),
    [(-1, OverflowError, "can't convert negative value to CK_ULONG"), ("label", TypeError, None)],
)
def test_template_keys_convert_to_attribute_types(session, key, error, message):
    with pytest.raises(error, match=message):
        session.create_object({key: b"x"})


def test_construction_from_python_is_refused():
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(0 given\)"):
        AttributeList()
    with pytest.raises(TypeError) as caught:
        AttributeList(None)
    assert caught.value.args == ()


def test_empty_list_reads():
    empty = AttributeList.__new__(AttributeList, None)
    mapper = keyward.attributes.AttributeMapper()
    assert empty.as_dict(mapper) == {}
    item = Attribute.LABEL
    with pytest.raises(KeyError) as caught:
        empty.get(item, attribute_mapper=mapper)
    assert caught.value.args[0] is item
    with pytest.raises(OverflowError, match="CK_ULONG"):
        empty.get(-1, mapper)
