/*
 * Runs an object search on a session as an operation context. `_initiate` makes the
 * C_FindObjectsInit call with the template built by `__init__`. Each `__next__` fills a new handle
 * buffer of `batch_size` through C_FindObjects and hands back a `_batch_iter` generator that
 * builds the objects lazily. A count of zero calls `_finalize`, which makes C_FindObjectsFinal and
 * gives the session's lock back, and `initiated` tells it whether a provider search exists to be
 * ended. Session.get_objects wraps all of this in a generator that creates and enters a search,
 * yields from each batch and leaves the context however iteration stops.
 */
#include "operations/search.h"
#include "provider/provider_call.h"

#include "keyward/native_generator.h"
#include "marshal/attribute_list.h"
#include "marshal/native_buffer.h"
#include "objects/object_creation.h"

namespace keyward {
namespace {

SearchIter *as_search(PyObject *self) noexcept {
    return reinterpret_cast<SearchIter *>(self);
}

// ---------------------------------------------------------------------------------------------
// Batches
// ---------------------------------------------------------------------------------------------

// `_batch_iter(results, count)`: yields make_object(search.session, results[i]) for each i
// below count, building each object only when it is asked for.
class BatchBody final : public GeneratorBody {
public:
    BatchBody(PyObject *search, PyObject *results, CK_ULONG count) noexcept
        : search_(Ref::borrow(search)), results_(Ref::borrow(results)), count_(count) {}

    PyObject *resume(PyObject *, bool thrown) noexcept override {
        // A value thrown in, or reaching `count_`, ends the generator. Only the first `count`
        // items of `results` are read, so with a 10-slot buffer and count 4 the generator yields 4
        // objects and ignores slots 4 to 9.
        if (thrown || next_ >= count_) return nullptr;
        Ref item = Ref::steal(PySequence_GetItem(results_.get(), static_cast<Py_ssize_t>(next_)));
        if (!item) return nullptr;
        // The position advances before the handle is converted, so an item that fails conversion
        // is not read again on a later resume.
        ++next_;
        CK_OBJECT_HANDLE handle = 0;
        if (!to_ulong(item.get(), &handle, "CK_OBJECT_HANDLE")) return nullptr;
        // The session is read from the search at each item, not captured when the generator was
        // made.
        Ref session = Ref::borrow(as_operation(search_.get())->session);
        return make_object(session.get(), handle);
    }
    int traverse(visitproc visit, void *arg) noexcept override {
        Py_VISIT(search_.get());
        Py_VISIT(results_.get());
        return 0;
    }
    void clear() noexcept override {
        search_ = Ref();
        results_ = Ref();
    }

private:
    Ref search_;
    Ref results_;
    // The number of valid handles, which may be fewer than the length of `results`.
    CK_ULONG count_;
    CK_ULONG next_ = 0;
};

const char *const batch_iter_names[] = {"results", "count"};

PyObject *search_batch_iter(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) noexcept {
    PyObject *parsed[2];
    // Both `results` and `count` are required.
    if (!parse_arguments({"_batch_iter", batch_iter_names, 2, 2}, args, nargs, kwnames, parsed)) {
        return nullptr;
    }
    CK_ULONG count = 0;
    if (!to_ulong(parsed[1], &count)) return nullptr;
    return make_generator<BatchBody>("_batch_iter", self, parsed[0], count);
}

// ---------------------------------------------------------------------------------------------
// The search protocol
// ---------------------------------------------------------------------------------------------

PyObject *search_initiate(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                          PyObject *kwnames) noexcept {
    if (!parse_no_arguments("_initiate", nargs, kwnames)) return nullptr;
    Session *session = operation_session(self);
    if (session == nullptr) return nullptr;
    // Holds the session through the provider call, whatever happens to the search's own reference
    // meanwhile.
    Ref held_session = Ref::borrow(reinterpret_cast<PyObject *>(session));
    Ref search_template = Ref::borrow(as_search(self)->search_template);
    // The template is still the None set by search_new, or the None left by search_clear, when
    // `__init__` has not given it an AttributeList.
    if (!PyObject_TypeCheck(search_template.get(), &AttributeList_Type)) {
        PyErr_SetString(PyExc_TypeError,
                        "the search has no template: SearchIter.__init__ did not run");
        return nullptr;
    }
    const AttributeList *list = reinterpret_cast<AttributeList *>(search_template.get());
    // Cleared before the Init call, so that after a refused Init `_finalize` only releases the
    // lock and makes no C_FindObjectsFinal call for a search the provider never started.
    as_search(self)->initiated = 0;
    // A failure leaves the search active with the lock held, until it is finalised.
    if (call_provider(as_has_func_list(session), &CK_FUNCTION_LIST::C_FindObjectsInit,
                      session->handle, list->data, list->count) < 0) {
        return nullptr;
    }
    // Set only once the provider has accepted the Init call.
    as_search(self)->initiated = 1;
    Py_RETURN_NONE;
}

// The next batch generator; null without an exception when the provider has no more handles
// (the search has then been finalised).
PyObject *search_iternext(PyObject *self) noexcept {
    const CK_ULONG batch_size = as_search(self)->batch_size;
    // `batch_size` is unsigned, and a value that cannot size a Python buffer raises the same
    // MemoryError as an allocation that is too large.
    if (batch_size > static_cast<CK_ULONG>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_MemoryError, "unable to allocate array data.");
        return nullptr;
    }
    // A fresh buffer for each batch, so a batch generator handed out earlier keeps reading its own
    // handles while later batches are fetched.
    Ref handles = Ref::steal(CK_ULONG_buffer(static_cast<Py_ssize_t>(batch_size)));
    if (!handles) return nullptr;
    Session *session = operation_session(self);
    if (session == nullptr) return nullptr;
    Ref held_session = Ref::borrow(reinterpret_cast<PyObject *>(session));
    CK_ULONG count = 0;
    if (call_provider(as_has_func_list(session), &CK_FUNCTION_LIST::C_FindObjects, session->handle,
                      ulong_buffer_data(handles.get()), batch_size, &count) < 0) {
        return nullptr;
    }
    // The provider reported more handles than the buffer can hold.
    if (count > batch_size) {
        // More handles than the array holds: nothing past it may be read.
        raise_rv(CKR_FUNCTION_FAILED);
        return nullptr;
    }
    // With no more handles, `_finalize` is called through call_operation_method so that a
    // subclass's override runs. Its result is dropped, and returning null with no exception set
    // signals the end of iteration.
    if (count == 0) {
        // No more handles: end the search, then stop (with _finalize's error, if it raised).
        Ref finalized =
            Ref::steal(call_operation_method(self, OperationMethod::finalize, nullptr, 0));
        return nullptr;
    }
    // The view spans the whole buffer and `found` tells how many slots are valid. `_batch_iter` is
    // looked up by name, so a subclass may replace it.
    Ref view = Ref::steal(PyMemoryView_FromObject(handles.get()));
    Ref found = Ref::steal(from_ulong(count));
    if (!view || !found) return nullptr;
    return PyObject_CallMethodObjArgs(self, interned<"_batch_iter">(), view.get(), found.get(),
                                      nullptr);
}

PyObject *search_next_method(PyObject *self, PyObject *) noexcept {
    PyObject *batch = search_iternext(self);
    // tp_iternext signals exhaustion by returning null with no exception, and an explicit
    // `__next__` call must raise StopIteration instead.
    if (batch == nullptr && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return batch;
}

const char *const finalize_names[] = {"silent"};

PyObject *search_finalize(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) noexcept {
    PyObject *silent_argument = nullptr;
    if (!parse_arguments({"_finalize", finalize_names, 1, 0}, args, nargs, kwnames,
                         &silent_argument)) {
        return nullptr;
    }
    // `silent` defaults to false.
    const int silent = silent_argument == nullptr ? 0 : PyObject_IsTrue(silent_argument);
    if (silent < 0) return nullptr;
    // An inactive search has nothing left to end, so `_finalize` returns None at once, for example
    // when it is called again after the search has ended.
    if (!as_operation(self)->active) Py_RETURN_NONE;
    // There is no provider search to end, only the context's lock to give back.
    if (!as_search(self)->initiated) {
        if (operation_context_finalize(self) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    Session *session = operation_session(self);
    if (session == nullptr) return nullptr;
    Ref held_session = Ref::borrow(reinterpret_cast<PyObject *>(session));
    auto find_objects_final =
        checked_entry(as_has_func_list(session), &CK_FUNCTION_LIST::C_FindObjectsFinal);
    // With no usable entry the lock is still released. A silent call drops the exception kept by
    // end_without_provider and returns None.
    if (find_objects_final == nullptr) {
        // The final call cannot be made (library unloaded, entry missing): the lock is given
        // back all the same, so that the session is not blocked for good.
        if (end_without_provider(self) < 0 || !silent) return nullptr;
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    // A silent end ignores `rv` and only gives the lock back. Otherwise end_operation maps `rv` to
    // an exception that names C_FindObjectsFinal.
    const CK_RV rv = call_entry_rv(as_has_func_list(session), find_objects_final, session->handle);
    const int ended = silent ? operation_context_finalize(self)
                             : end_operation(self, rv, provider_entry(find_objects_final));
    if (ended < 0) return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// Construction and type slots
// ---------------------------------------------------------------------------------------------

PyObject *search_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept {
    // The base allocation checks that the first argument is a Session or None.
    PyObject *self = OperationContext_new(type, args, kwargs);
    if (self == nullptr) return nullptr;
    // Defaults let traverse, clear, dealloc and `_initiate` find valid fields before `__init__`
    // has run.
    as_search(self)->search_template = Py_NewRef(Py_None);
    as_search(self)->batch_size = 0;
    as_search(self)->initiated = 0;
    return self;
}

const char *const init_names[] = {"session", "attrs", "batch_size"};

int search_init(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    PyObject *parsed[3];
    // `session`, `attrs` and `batch_size` are all required.
    if (!parse_tuple_arguments({"__init__", init_names, 3, 3}, args, kwargs, parsed)) return -1;
    PyObject *session = parsed[0];
    if (!is_session(session)) {
        raise_expected("Session", session);
        return -1;
    }
    // The template is converted with the session's attribute mapper before the base initialiser
    // runs.
    PyObject *search_template = AttributeList_from_mapping(
        parsed[1], reinterpret_cast<Session *>(session)->attribute_mapper);
    if (search_template == nullptr) return -1;
    replace_field(as_search(self)->search_template, search_template);
    CK_ULONG batch_size = 0;
    if (!to_ulong(parsed[2], &batch_size)) return -1;
    as_search(self)->batch_size = batch_size;
    Ref base_arguments = Ref::steal(PyTuple_Pack(1, session));
    if (!base_arguments) return -1;
    // The base initialiser is given only the session.
    return OperationContext_Type.tp_init(self, base_arguments.get(), nullptr);
}

int search_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(as_search(self)->search_template);
    return OperationContext_traverse(self, visit, arg);
}

int search_clear(PyObject *self) noexcept {
    // Resets to None rather than null, so a later `_initiate` raises TypeError instead of reading
    // a missing template.
    replace_field(as_search(self)->search_template, Py_NewRef(Py_None));
    return OperationContext_clear(self);
}

void search_dealloc(PyObject *self) noexcept {
    // The finaliser runs first and may end the search. If it resurrected the object, nothing may
    // be freed.
    if (!operation_finalize_from_dealloc(self)) return;  // resurrected by __del__
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_search(self)->search_template);
    Py_CLEAR(as_search(self)->base.session);
    Py_TYPE(self)->tp_free(self);
}

// `__next__` is listed with METH_COEXIST so that it stays callable as a method next to the
// tp_iternext slot.
PyMethodDef search_methods[] = {
    {"__next__", search_next_method, METH_NOARGS | METH_COEXIST, "Get the next batch of objects."},
    {"_batch_iter", method_cast(search_batch_iter), METH_FASTCALL | METH_KEYWORDS,
     "_batch_iter($self, /, results, count)\n--\n\n"
     "Yield the objects of the first `count` handles of `results`."},
    {"_initiate", method_cast(search_initiate), METH_FASTCALL | METH_KEYWORDS,
     "_initiate($self)\n--\n\n"},
    {"_finalize", method_cast(search_finalize), METH_FASTCALL | METH_KEYWORDS,
     "_finalize($self, silent=False)\n--\n\n"
     "Finish the operation."},
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Session.get_objects
// ---------------------------------------------------------------------------------------------

// The body of get_objects: makes and enters a search at the first request, then delegates to
// each batch generator in turn (`yield from`), and leaves the search's context on the way out,
// however it is left.
class GetObjectsBody final : public GeneratorBody {
public:
    GetObjectsBody(PyObject *session, PyObject *attrs, PyObject *batch_size) noexcept
        : session_(Ref::borrow(session)),
          attrs_(Ref::borrow(attrs)),
          batch_size_(Ref::borrow(batch_size)) {}

    // The first resume makes and enters the search, and a value thrown in before that ends the
    // generator without starting one. The first value sent to a batch is always None.
    PyObject *resume(PyObject *sent, bool thrown) noexcept override {
        if (!search_) {
            if (thrown || start() < 0) return nullptr;
            sent = Py_None;
        }
        for (;;) {
            if (batch_) {
                bool finished = false;
                // Passes the sent or thrown value on to the current batch. A null return with
                // `finished` means the batch ran out, and without it the batch raised.
                PyObject *value = delegate_step(batch_.get(), sent, thrown, &finished);
                if (value != nullptr) return value;
                batch_ = Ref();
                if (!finished) return leave(nullptr);
            } else if (thrown) {
                return leave(nullptr);
            }
            // The next batch starts fresh: nothing sent or thrown is carried over to it.
            sent = Py_None;
            thrown = false;
            // `for batch in search: yield from batch`, whatever objects a subclass hands out.
            Ref batch = Ref::steal(PyIter_Next(batches_.get()));
            // When the search runs out, its context is left as after a normal body. An error
            // raised while fetching a batch is passed to the exit instead.
            if (!batch) return leave(PyErr_Occurred() ? nullptr : Py_NewRef(Py_None));
            batch_ = Ref::steal(PyObject_GetIter(batch.get()));
            if (!batch_) return leave(nullptr);
        }
    }
    int traverse(visitproc visit, void *arg) noexcept override {
        Py_VISIT(session_.get());
        Py_VISIT(attrs_.get());
        Py_VISIT(batch_size_.get());
        Py_VISIT(search_.get());
        Py_VISIT(batches_.get());
        Py_VISIT(batch_.get());
        return 0;
    }
    void clear() noexcept override {
        session_ = Ref();
        attrs_ = Ref();
        batch_size_ = Ref();
        search_ = Ref();
        batches_ = Ref();
        batch_ = Ref();
    }

private:
    // Makes the search from the template (an empty one for a false `attrs`) and enters it.
    int start() noexcept {
        // A false `attrs` (None or empty) becomes an empty dict template.
        const int truth = PyObject_IsTrue(attrs_.get());
        if (truth < 0) return -1;
        Ref search_template = truth ? attrs_ : Ref::steal(PyDict_New());
        if (!search_template) return -1;
        // SearchIter is looked up in the module's globals at each start, so whatever object is
        // bound there is the one called.
        Ref search_class = Ref::steal(module_global(interned<"SearchIter">()));
        if (!search_class) return -1;
        Ref search = Ref::steal(PyObject_CallFunctionObjArgs(
            search_class.get(), session_.get(), search_template.get(), batch_size_.get(), nullptr));
        if (!search) return -1;
        // A failed entry leaves the search to its finaliser, which runs once it is dropped.
        if (operation_enter(search.get()) < 0) return -1;
        // Kept only once entered, so that `leave` exits only a search that was entered.
        search_ = search;
        batches_ = Ref::steal(PyObject_GetIter(search.get()));
        if (!batches_) {
            // Leaves the entered search with the exception from `iter()` in flight.
            leave(nullptr);
            return -1;
        }
        return 0;
    }

    // Leaves the search's context with `result` (null when an exception is in flight) and
    // ends the generator: null, with the exception that leaves or none.
    PyObject *leave(PyObject *result) noexcept {
        batches_ = Ref();
        Ref search = std::move(search_);
        // The exit's value is dropped: the generator ends either with the exception that leaving
        // raised or with none.
        Ref returned = Ref::steal(operation_exit(search.get(), result));
        return nullptr;
    }

    Ref session_;
    Ref attrs_;
    Ref batch_size_;
    Ref search_;   // the entered search, until its context is left
    Ref batches_;  // iter(search_)
    Ref batch_;    // the iterator of the batch being delegated to
};

const char *const get_objects_names[] = {"attrs", "batch_size"};

}  // namespace

// A Python subclass may override the methods that the module calls by name, and the type is its
// own iterator, each `__next__` giving a batch.
PyTypeObject SearchIter_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "keyward._keyward.SearchIter",
    .tp_basicsize = sizeof(SearchIter),
    .tp_dealloc = search_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Iterate a search for objects on a session.",
    .tp_traverse = search_traverse,
    .tp_clear = search_clear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = search_iternext,
    .tp_methods = search_methods,
    .tp_base = &OperationContext_Type,
    .tp_init = search_init,
    .tp_new = search_new,
};

PyObject *Session_get_objects(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) noexcept {
    PyObject *parsed[2] = {nullptr, nullptr};
    if (!parse_arguments({"get_objects", get_objects_names, 2, 0}, args, nargs, kwnames, parsed)) {
        return nullptr;
    }
    Ref default_batch_size;
    if (parsed[1] == nullptr) {
        // When `batch_size` is not given, 10 handles are fetched per provider call.
        default_batch_size = Ref::steal(PyLong_FromLong(10));
        if (!default_batch_size) return nullptr;
    }
    // Nothing runs until the first `next()`: the search is made and entered on that request, not
    // here.
    return make_generator<GetObjectsBody>(
        "get_objects", self, parsed[0] != nullptr ? parsed[0] : Py_None,
        parsed[1] != nullptr ? parsed[1] : default_batch_size.get());
}

int setup_search(PyObject *module) noexcept {
    // Adds SearchIter to the module under that name.
    return publish_type(module, &SearchIter_Type, "SearchIter");
}

}  // namespace keyward
