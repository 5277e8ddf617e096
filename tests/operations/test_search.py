"""Object search: batches and provider calls (pkcs11-spy over SoftHSM), the session lock across
threads, and the failure paths only the fake provider can produce."""

import gc
import threading

import pytest
from conftest import TOKEN_LABELS, USER_PIN
from fake_provider.fake import called_without_gil
from memory import traced_growth

import keyward
import keyward._keyward as native
from keyward import Attribute, KeyType, Mechanism, ObjectClass
from keyward.exceptions import DeviceError, GeneralError, OperationActive, OperationNotInitialized

from .locks import lock_is_held, session_lock

WAIT = 10  # seconds; only ever reached when something is broken


def data_objects(session, label, count):
    return [
        session.create_object(
            {
                Attribute.CLASS: ObjectClass.DATA,
                Attribute.TOKEN: False,
                Attribute.LABEL: label,
                Attribute.VALUE: bytes([i]),
            }
        )
        for i in range(count)
    ]


def find_calls(calls):
    return [call for call in calls if call.startswith("C_FindObjects")]


# --- SoftHSM through pkcs11-spy ---------------------------------------------------------------
@pytest.fixture
def spy_session(spy):
    session = spy.lib.get_token(token_label=TOKEN_LABELS[0]).open(rw=True, user_pin=USER_PIN)
    yield session
    session.close()


@pytest.mark.parametrize("matches, find_objects_calls", [(0, 1), (10, 2), (25, 4)])
def test_batches(spy, spy_session, matches, find_objects_calls):
    """A short batch does not end the search; only an empty one does."""
    made = data_objects(spy_session, f"batch-{matches}", matches)
    spy.mark()
    found = list(spy_session.get_objects({Attribute.LABEL: f"batch-{matches}"}))
    assert [obj.handle for obj in found] == [obj.handle for obj in made]
    assert [obj[Attribute.VALUE] for obj in found] == [bytes([i]) for i in range(matches)]
    assert find_calls(spy.calls()) == (
        ["C_FindObjectsInit"] + ["C_FindObjects"] * find_objects_calls + ["C_FindObjectsFinal"]
    )


def test_objects_are_made_lazily_and_closing_ends_the_search(spy, spy_session):
    data_objects(spy_session, "lazy", 3)
    spy.mark()
    objects = spy_session.get_objects({Attribute.LABEL: "lazy"}, batch_size=2)
    assert spy.calls() == []  # nothing runs before the first request
    first = next(objects)
    assert first[Attribute.VALUE] == b"\x00"
    calls = spy.calls()
    assert find_calls(calls) == ["C_FindObjectsInit", "C_FindObjects"]
    # Only the first object of the batch was made (its two combined reads, then the value).
    assert calls.count("C_GetAttributeValue") == 4
    spy.mark()
    objects.close()
    assert spy.calls() == ["C_FindObjectsFinal"]
    objects.close()
    assert spy.calls() == ["C_FindObjectsFinal"]
    # The search is over: the session can search again.
    assert len(list(spy_session.get_objects({Attribute.LABEL: "lazy"}))) == 3


def test_search_by_class_and_get_key(session):
    key = session.create_object(
        {
            Attribute.CLASS: ObjectClass.SECRET_KEY,
            Attribute.KEY_TYPE: KeyType.AES,
            Attribute.TOKEN: False,
            Attribute.LABEL: "find-me",
            Attribute.VALUE: bytes(16),
            Attribute.ENCRYPT: True,
        }
    )
    data_objects(session, "find-me", 1)
    found = list(
        session.get_objects({Attribute.CLASS: ObjectClass.SECRET_KEY, Attribute.LABEL: "find-me"})
    )
    assert found == [key]
    # Each call of make_object builds a class of its own, alike in name and bases.
    assert type(found[0]) is not type(key)
    assert type(found[0]).__name__ == "SecretKey"
    assert type(found[0]).__bases__ == type(key).__bases__
    assert session.get_key(label="find-me") == key
    assert session.get_key(ObjectClass.SECRET_KEY, KeyType.AES, "find-me") == key
    with pytest.raises(keyward.NoSuchKey):
        session.get_key(label="missing")
    session.create_object(
        {
            Attribute.CLASS: ObjectClass.SECRET_KEY,
            Attribute.TOKEN: False,
            Attribute.KEY_TYPE: KeyType.AES,
            Attribute.LABEL: "find-me",
            Attribute.VALUE: bytes(32),
        }
    )
    with pytest.raises(keyward.MultipleObjectsReturned):
        session.get_key(label="find-me")
    # get_key closed its searches: another thread can still search.
    assert run_in_thread(lambda: len(list(session.get_objects({Attribute.LABEL: "find-me"})))) == 3


# --- the session lock ---------------------------------------------------------------------------
def run_in_thread(function):
    result = {}

    def target():
        try:
            result["value"] = function()
        except BaseException as error:  # noqa: BLE001 - handed back to the test
            result["error"] = error

    thread = threading.Thread(target=target)
    thread.start()
    thread.join(WAIT)
    assert not thread.is_alive(), "the thread is still blocked"
    if "error" in result:
        raise result["error"]
    return result["value"]


class Waiter(threading.Thread):
    """Runs `function` in a thread, recording when it has started and when it is done."""

    def __init__(self, function):
        super().__init__(daemon=True)
        self.function = function
        self.started = threading.Event()
        self.done = threading.Event()
        self.result = None

    def run(self):
        self.started.set()
        self.result = self.function()
        self.done.set()


def test_a_suspended_search_holds_the_session(session):
    data_objects(session, "held", 2)
    holder = session.get_objects({Attribute.LABEL: "held"})
    next(holder)
    other = Waiter(lambda: [obj.handle for obj in session.get_objects({Attribute.LABEL: "held"})])
    other.start()
    assert other.started.wait(WAIT)
    # The other thread cannot start its search while this one is suspended.
    assert not other.done.wait(0.3)
    holder.close()
    assert other.done.wait(WAIT)
    assert len(other.result) == 2


def test_one_thread_may_nest_operations(session):
    data_objects(session, "nest", 2)
    seen = []
    for obj in session.get_objects({Attribute.LABEL: "nest"}, batch_size=1):
        # Entering a second operation on the session does not wait for the first; SoftHSM
        # runs one search at a time and says so. The refused search makes no final call, which
        # would end the search being iterated.
        with pytest.raises(OperationActive):
            next(session.get_objects({Attribute.LABEL: "nest"}))
        seen.append(obj)
    assert len(seen) == 2
    assert run_in_thread(lambda: len(list(session.get_objects({Attribute.LABEL: "nest"})))) == 2


# --- the fake provider (fixtures fake_session and unraisable from conftest.py) -----------------
def fake_objects(fake, count):
    return [
        fake.add_object({Attribute.CLASS: b"\x00" * 8, Attribute.LABEL: b"f%d" % i})
        for i in range(count)
    ]


@pytest.mark.parametrize("attrs", [None, {}, [], ()])
def test_false_templates_match_everything(fake, fake_session, attrs):
    handles = fake_objects(fake, 3)
    fake.clear_log()
    assert [obj.handle for obj in fake_session.get_objects(attrs)] == handles
    (init,) = fake.entries("C_FindObjectsInit")
    assert init.num("template_count") == 0
    assert called_without_gil(entry for entry in fake.entries() if "Find" in entry.function)


def test_batch_size_zero_still_ends_the_search(fake, fake_session):
    fake.clear_log()
    objects = fake_session.get_objects(batch_size=0)
    with pytest.raises(ValueError) as raised:
        next(objects)
    assert str(raised.value) == "Invalid shape in axis 0: 0."
    assert find_calls(fake.calls()) == ["C_FindObjectsInit", "C_FindObjectsFinal"]
    assert run_in_thread(lambda: list(fake_session.get_objects())) == []


@pytest.mark.parametrize(
    "batch_size, error", [(-1, OverflowError), (2**64, OverflowError), ("10", TypeError)]
)
def test_bad_batch_size(fake, fake_session, batch_size, error):
    fake.clear_log()
    with pytest.raises(error):
        next(fake_session.get_objects(batch_size=batch_size))
    assert fake.calls() == []


def test_unpackable_template_fails_before_any_call(fake, fake_session):
    fake.clear_log()
    with pytest.raises(TypeError):
        next(fake_session.get_objects({Attribute.LABEL: 5}))
    with pytest.raises(TypeError):
        native.SearchIter(fake_session, {Attribute.LABEL: 5}, 10)
    assert fake.calls() == []


def test_search_iter_construction(fake_session):
    with pytest.raises(TypeError, match="takes exactly 3 positional arguments"):
        native.SearchIter(fake_session, {})
    with pytest.raises(TypeError):
        native.SearchIter(None, {}, 10)
    search = native.SearchIter(session=fake_session, attrs={}, batch_size=4)
    assert iter(search) is search
    with pytest.raises(TypeError):
        __import__("pickle").dumps(search)


@pytest.mark.parametrize("end", ["finalize", "del"])
def test_find_objects_init_fails(fake, fake_session, unraisable, end):
    fake.set_rv("C_FindObjectsInit", DeviceError.rv)
    search = native.SearchIter(fake_session, {}, 10)
    with pytest.raises(DeviceError):
        search.__enter__()
    other = Waiter(lambda: list(fake_session.get_objects()))
    fake.clear_rv()
    other.start()
    assert other.started.wait(WAIT)
    assert not other.done.wait(0.3)  # the failed search still holds the lock
    fake.clear_log()
    if end == "finalize":
        assert search._finalize() is None
    else:
        del search
        gc.collect()
    assert other.done.wait(WAIT)
    # No provider search was started, so none is ended: the other thread's calls come first.
    assert fake.calls()[0] == "C_FindObjectsInit"
    assert fake.calls().count("C_FindObjectsFinal") == 1
    assert unraisable == []


def test_find_objects_init_fails_in_get_objects(fake, fake_session):
    fake.set_rv("C_FindObjectsInit", DeviceError.rv, 1)
    with pytest.raises(DeviceError):
        next(fake_session.get_objects())
    # The search was dropped with the generator's frame: its finaliser gave the lock back.
    assert run_in_thread(lambda: list(fake_session.get_objects())) == []


def test_find_objects_final_fails(fake, fake_session, unraisable):
    fake_objects(fake, 2)
    fake.set_rv("C_FindObjectsFinal", GeneralError.rv)
    # At the end of the search.
    with pytest.raises(GeneralError):
        list(fake_session.get_objects())
    # Closing early.
    objects = fake_session.get_objects()
    next(objects)
    with pytest.raises(GeneralError):
        objects.close()
    # Silent: no exception, and the lock is given back either way.
    search = native.SearchIter(fake_session, {}, 10)
    search.__enter__()
    assert search._finalize(silent=True) is None
    assert not lock_is_held(session_lock(fake_session))
    assert search._finalize() is None  # already ended: no provider call
    fake.clear_rv()
    assert len(run_in_thread(lambda: list(fake_session.get_objects()))) == 2
    assert fake.calls().count("C_FindObjectsFinal") == 4
    assert unraisable == []


def test_find_objects_fails(fake, fake_session):
    fake_objects(fake, 2)
    fake.set_rv("C_FindObjects", DeviceError.rv)
    with pytest.raises(DeviceError):
        list(fake_session.get_objects())
    fake.set_rv("C_FindObjectsFinal", GeneralError.rv, 1)
    with pytest.raises(GeneralError) as raised:
        list(fake_session.get_objects())
    assert isinstance(raised.value.__context__, DeviceError)
    fake.clear_rv()
    assert find_calls(fake.calls()).count("C_FindObjectsFinal") == 2
    assert len(run_in_thread(lambda: list(fake_session.get_objects()))) == 2


def test_next_after_the_end(fake, fake_session):
    fake_objects(fake, 1)
    search = native.SearchIter(fake_session, {}, 10)
    with search:
        assert [len(list(batch)) for batch in search] == [1]
        fake.clear_log()
        with pytest.raises(OperationNotInitialized):
            search.__next__()
        assert fake.calls() == ["C_FindObjects"]


def test_batches_outlive_the_search(fake, fake_session):
    handles = fake_objects(fake, 5)
    search = native.SearchIter(fake_session, {}, 2)
    with search:
        batches = list(search)
    assert [obj.handle for batch in batches for obj in batch] == handles


def test_a_count_beyond_the_batch_is_refused(fake, fake_session):
    fake_objects(fake, 3)
    fake.set_reported_length("C_FindObjects", 11)
    with pytest.raises(keyward.FunctionFailed):
        next(fake_session.get_objects(batch_size=10))
    assert fake.calls().count("C_FindObjectsFinal") == 1


def test_errors_in_the_consumer_and_in_make_object_end_the_search(fake, fake_session):
    fake_objects(fake, 3)
    objects = fake_session.get_objects()
    next(objects)
    with pytest.raises(KeyError, match="thrown"):
        objects.throw(KeyError("thrown"))
    fake.set_rv("C_GetAttributeValue", DeviceError.rv)
    with pytest.raises(DeviceError):
        next(fake_session.get_objects())
    fake.clear_rv()
    assert fake.calls().count("C_FindObjectsFinal") == 2
    assert len(run_in_thread(lambda: list(fake_session.get_objects()))) == 3


def test_batches_that_are_plain_iterables(fake, fake_session, monkeypatch):
    """get_objects runs `for batch in search: yield from batch`: a subclass may hand out any
    iterable as a batch, and closing or throwing into the search reaches past it."""
    handles = fake_objects(fake, 5)

    class ListBatches(native.SearchIter):
        def _batch_iter(self, results, count):
            return list(super()._batch_iter(results, count))

    monkeypatch.setattr(native, "SearchIter", ListBatches)
    assert [obj.handle for obj in fake_session.get_objects(batch_size=2)] == handles
    objects = fake_session.get_objects()
    next(objects)
    objects.close()
    objects = fake_session.get_objects()
    next(objects)
    with pytest.raises(KeyError, match="thrown"):
        objects.throw(KeyError("thrown"))
    assert fake.calls().count("C_FindObjectsFinal") == 3
    assert len(run_in_thread(lambda: list(fake_session.get_objects()))) == 5


def test_a_failing_close_of_the_batch_is_raised_from_close(fake, fake_session, monkeypatch):
    """Closing get_objects closes the batch it delegates to, as `yield from` does: an error
    raised by that close comes out of close(), and the search is ended all the same."""
    fake_objects(fake, 3)

    class CleanupFails(native.SearchIter):
        def _batch_iter(self, results, count):
            try:
                yield from super()._batch_iter(results, count)
            finally:
                raise ValueError("cleanup failed")

    monkeypatch.setattr(native, "SearchIter", CleanupFails)
    objects = fake_session.get_objects()
    next(objects)
    fake.clear_log()
    with pytest.raises(ValueError, match="cleanup failed"):
        objects.close()
    assert fake.calls() == ["C_FindObjectsFinal"]
    monkeypatch.undo()
    assert len(run_in_thread(lambda: list(fake_session.get_objects()))) == 3


def test_del_of_an_active_search(fake, fake_session, unraisable):
    search = native.SearchIter(fake_session, {}, 10)
    search.__enter__()
    fake.clear_log()
    del search
    assert fake.calls() == ["C_FindObjectsFinal"]
    search = native.SearchIter(fake_session, {}, 10)
    search.__enter__()
    fake.set_rv("C_FindObjectsFinal", GeneralError.rv)
    del search
    (report,) = unraisable
    assert isinstance(report.exc_value, GeneralError)
    fake.clear_rv()
    assert run_in_thread(lambda: list(fake_session.get_objects())) == []


def test_a_digest_may_run_inside_a_search(fake, fake_session):
    """The fake provider, unlike SoftHSM, runs a digest while a search is active."""
    fake_objects(fake, 2)
    digests = [
        fake_session.digest(b"abc", mechanism=Mechanism.SHA256) for _ in fake_session.get_objects()
    ]
    assert len(digests) == 2


def test_search_after_the_library_is_unloaded(fake, fake_lib):
    fake_objects(fake, 2)
    session = fake_lib.get_token(token_label="fake-token").open(user_pin=fake.USER_PIN)
    objects = session.get_objects(batch_size=1)
    next(objects)
    fake_lib.finalize()
    fake_lib.unload()
    # The final call cannot be made, but the search ends and the error is raised.
    with pytest.raises(keyward.PKCS11Error, match="unloaded"):
        objects.close()
    with pytest.raises(keyward.PKCS11Error, match="unloaded"):
        next(session.get_objects())


def test_no_leaks(fake, fake_session):
    fake_objects(fake, 7)
    fake.set_logging(False)

    def cycle():
        assert len(list(fake_session.get_objects(batch_size=3))) == 7
        objects = fake_session.get_objects()
        next(objects)
        objects.close()
        search = native.SearchIter(fake_session, {Attribute.LABEL: "f1"}, 2)
        with search:
            assert [len(list(batch)) for batch in search] == [1]

    grown = traced_growth(cycle, warmup=20, count=300)
    assert grown < 16 * 1024, grown
