#include "operations/operation_context.h"

#include "provider/return_values.h"
#include "provider/tracing.h"
#include "tokens/session_lock.h"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>  // PyMemberDef is declared here before 3.12
#endif

#include <algorithm>
#include <cstring>
#include <iterator>

namespace keyward {
namespace {

// The name of a type without its module ("DigestOperation").
const char *short_type_name(PyTypeObject *type) noexcept {
    const char *dot = std::strrchr(type->tp_name, '.');
    return dot == nullptr ? type->tp_name : dot + 1;
}

// `self.session.lock`, borrowed; null with AttributeError when there is no session.
PyObject *session_lock(PyObject *op) noexcept {
    Session *session = operation_session(op);
    return session == nullptr ? nullptr : session->lock;
}

// One method of the session's lock, kept for a lock type whose instances always find the same
// method descriptor.
struct LockMethod {
    PyObject *(*name)() noexcept;
    PyTypeObject *type = nullptr;  // the type `descriptor` was read from (held)
    PyObject *descriptor = nullptr;
};

// Caches (bench: every operation row, e.g. sha256_64): a type whose lookup is fixed
// (lookup_is_fixed) gives every instance the descriptor read from the type.
LockMethod lock_acquire{&interned<"acquire">};
LockMethod lock_release{&interned<"release">};

// Whether attribute lookup on every instance of `type` finds what lookup on the type finds:
// generic attribute access, no instance dictionary, and no type in its method resolution order
// that Python code may change.
bool lookup_is_fixed(PyTypeObject *type) noexcept {
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset != 0) return false;
    PyObject *mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        if (!(base->tp_flags & Py_TPFLAGS_IMMUTABLETYPE)) return false;
    }
    return true;
}

// `lock.acquire()` or `lock.release()` on a lock of a class that replaced SessionLock. For a
// lock whose type fixes its methods (the interpreter's own RLock) the method descriptor is read
// from the type once and called directly: the same call, without the lookup at each use. Any
// other lock has the method looked up on it.
PyObject *call_lock_method(PyObject *lock, LockMethod *method) noexcept {
    PyTypeObject *type = Py_TYPE(lock);
    if (method->type != type) {
        if (!lookup_is_fixed(type)) return PyObject_CallMethodNoArgs(lock, method->name());
        Ref descriptor =
            Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(type), method->name()));
        if (!descriptor) return nullptr;
        if (!PyObject_TypeCheck(descriptor.get(), &PyMethodDescr_Type)) {
            return PyObject_CallMethodNoArgs(lock, method->name());
        }
        Py_XDECREF(method->descriptor);
        Py_XDECREF(reinterpret_cast<PyObject *>(method->type));
        method->descriptor = descriptor.release();
        method->type = reinterpret_cast<PyTypeObject *>(Py_NewRef(type));
    }
    return PyObject_Vectorcall(method->descriptor, &lock, 1, nullptr);
}

// The name of the provider entry `called` in the table of the operation's session, for its
// error; null when there is none to name.
const char *called_name(PyObject *op, ProviderEntry called) noexcept {
    PyObject *session = as_operation(op)->session;
    if (called == nullptr || session == nullptr || !is_session(session)) return nullptr;
    return entry_name_of(as_has_func_list(reinterpret_cast<Session *>(session)), called);
}

// Clears `active` and gives the session's lock back, if this context holds it.
int release_hold(PyObject *op) noexcept {
    OperationContext *context = as_operation(op);
    if (!context->active) return 0;
    context->active = 0;
    PyObject *lock = session_lock(op);
    if (lock == nullptr) return -1;
    if (is_session_lock(lock)) return session_lock_release(lock);
    Ref released = Ref::steal(call_lock_method(lock, &lock_release));
    return released ? 0 : -1;
}

// An operation inherited across fork() ran in the parent's provider state, of which the child
// has nothing to end: ending it here calls no provider and raises nothing, and only gives the
// session's lock back (a failure to do so concerns a lock of the parent's threads). True when
// the operation was ended that way.
bool end_if_made_before_fork(PyObject *op) noexcept {
    PyObject *session = as_operation(op)->session;
    if (session == nullptr || !is_session(session) ||
        !made_before_fork(as_has_func_list(reinterpret_cast<Session *>(session)))) {
        return false;
    }
    if (release_hold(op) < 0) PyErr_Clear();
    return true;
}

// --- The methods of the module's own operation types ------------------------------------------

using FastMethod = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

constexpr std::size_t operation_method_count =
    static_cast<std::size_t>(OperationMethod::update_chunks) + 1;

// Indexed by OperationMethod.
const struct {
    const char *text;
    PyObject *(*name)() noexcept;
} operation_method_names[operation_method_count] = {
    {"__enter__", &interned<"__enter__">},
    {"__exit__", &interned<"__exit__">},
    {"_initiate", &interned<"_initiate">},
    {"_finalize", &interned<"_finalize">},
    {"_cancel_operation", &interned<"_cancel_operation">},
    {"unclean_shutdown", &interned<"unclean_shutdown">},
    {"ingest_chunks", &interned<"ingest_chunks">},
    {"update_chunks", &interned<"update_chunks">},
};

// The C implementation that attribute lookup finds for `name` on instances of a static type:
// the first type of its method resolution order that defines the name. Null when that
// definition is not a plain fastcall method (the caller then looks the name up itself).
FastMethod find_native_method(PyTypeObject *type, const char *name) noexcept {
    PyObject *mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        if (base->tp_flags & Py_TPFLAGS_HEAPTYPE) return nullptr;
        for (const PyMemberDef *member = base->tp_members; member && member->name; ++member) {
            if (std::strcmp(member->name, name) == 0) return nullptr;
        }
        for (const PyGetSetDef *getset = base->tp_getset; getset && getset->name; ++getset) {
            if (std::strcmp(getset->name, name) == 0) return nullptr;
        }
        for (const PyMethodDef *method = base->tp_methods; method && method->ml_name; ++method) {
            if (std::strcmp(method->ml_name, name) != 0) continue;
            if (method->ml_flags != (METH_FASTCALL | METH_KEYWORDS)) return nullptr;
            return reinterpret_cast<FastMethod>(reinterpret_cast<void (*)(void)>(method->ml_meth));
        }
    }
    return nullptr;
}

// The methods of one static operation type, found once.
struct NativeMethods {
    PyTypeObject *type;
    FastMethod methods[operation_method_count];
};

// The module has a handful of operation types; a type beyond this room is served by lookups.
// Cache (bench: every operation row, e.g. aes_gcm_1k): a static type's methods never change.
NativeMethods native_methods_of_types[16];
std::size_t native_method_types = 0;

// The methods of `type` when it is static, or null for a type that Python code made.
const NativeMethods *native_methods(PyTypeObject *type) noexcept {
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) return nullptr;
    for (std::size_t i = 0; i < native_method_types; ++i) {
        if (native_methods_of_types[i].type == type) return &native_methods_of_types[i];
    }
    if (native_method_types == std::size(native_methods_of_types)) return nullptr;
    NativeMethods &found = native_methods_of_types[native_method_types];
    found.type = type;
    for (std::size_t i = 0; i < operation_method_count; ++i) {
        found.methods[i] = find_native_method(type, operation_method_names[i].text);
    }
    ++native_method_types;
    return &found;
}

// self._finalize(silent=<silent>); the module's own implementations take it by position.
PyObject *call_finalize(PyObject *op, bool silent) noexcept {
    if (end_if_made_before_fork(op)) Py_RETURN_NONE;
    PyObject *silent_value = silent ? Py_True : Py_False;
    const NativeMethods *native = native_methods(Py_TYPE(op));
    const auto index = static_cast<std::size_t>(OperationMethod::finalize);
    if (native != nullptr && native->methods[index] != nullptr) {
        return native->methods[index](op, &silent_value, 1, nullptr);
    }
    // Cache (no bench row: Python subclasses only): a tuple of one interned name never changes.
    static PyObject *kwnames = nullptr;
    if (kwnames == nullptr) {
        kwnames = PyTuple_Pack(1, interned<"silent">());
        if (kwnames == nullptr) return nullptr;
    }
    PyObject *arguments[] = {op, silent_value};
    return PyObject_VectorcallMethod(interned<"_finalize">(), arguments, 1, kwnames);
}

int operation_context_init(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *const names[] = {"session"};
    PyObject *session;
    return parse_tuple_arguments({"__init__", names, 1, 1}, args, kwargs, &session) ? 0 : -1;
}

PyObject *operation_context_enter(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                                  PyObject *kwnames) noexcept {
    if (!parse_no_arguments("__enter__", nargs, kwnames)) return nullptr;
    // An active context holds the lock exactly once: entering it again would take a second
    // hold that no end of the operation ever gives back.
    if (as_operation(self)->active) {
        PyErr_Format(PyExc_RuntimeError,
                     "this %.200s is already running: it cannot be entered "
                     "again before it has ended",
                     short_type_name(Py_TYPE(self)));
        return nullptr;
    }
    PyObject *lock = session_lock(self);
    if (lock == nullptr) return nullptr;
    // In a fork() child the lock may stay held for good by an operation that a parent's thread
    // stepped: an inherited session refuses here, as its provider calls would, before waiting.
    const HasFuncList *session = as_has_func_list(operation_session(self));
    if (made_before_fork(session)) {
        raise_library_unusable(session);
        return nullptr;
    }
    // Blocks as long as it takes; the lock lets other threads run while it waits.
    if (is_session_lock(lock)) {
        if (session_lock_acquire(lock) < 0) return nullptr;
    } else {
        Ref acquired = Ref::steal(call_lock_method(lock, &lock_acquire));
        if (!acquired) return nullptr;
    }
    as_operation(self)->active = 1;
    Ref initiated = Ref::steal(call_operation_method(self, OperationMethod::initiate, nullptr, 0));
    if (!initiated) return nullptr;
    return Py_NewRef(self);
}

PyObject *operation_context_exit(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames) noexcept {
    static const char *const names[] = {"exc_type", "exc_val", "exc_tb"};
    PyObject *arguments[3];
    if (!parse_arguments({"__exit__", names, 3, 3}, args, nargs, kwnames, arguments)) {
        return nullptr;
    }
    Ref finalized = Ref::steal(call_finalize(self, false));
    if (!finalized) return nullptr;
    Py_RETURN_NONE;
}

PyObject *operation_context_initiate(PyObject *, PyObject *const *, Py_ssize_t nargs,
                                     PyObject *kwnames) noexcept {
    if (!parse_no_arguments("_initiate", nargs, kwnames)) return nullptr;
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

PyObject *operation_context_finalize_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                            PyObject *kwnames) noexcept {
    static const char *const names[] = {"silent"};
    PyObject *silent;
    if (!parse_arguments({"_finalize", names, 1, 0}, args, nargs, kwnames, &silent)) {
        return nullptr;
    }
    if (operation_context_finalize(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

// `__del__`: ends an operation that is still active; nothing raised here propagates.
void operation_context_del(PyObject *self) noexcept {
    // Our own classes end nothing when inactive; a Python subclass may do more.
    if (!as_operation(self)->active && !(Py_TYPE(self)->tp_flags & Py_TPFLAGS_HEAPTYPE)) return;
    PendingError pending;
    if (end_if_made_before_fork(self)) return;
    Ref finalized = Ref::steal(call_operation_method(self, OperationMethod::finalize, nullptr, 0));
    if (finalized) return;
    PyErr_WriteUnraisable(interned<"keyward._keyward.OperationContext.__del__">());
    // Nothing can end this operation any more: its hold must not keep the session locked for
    // ever. The provider's operation may stay active; the provider answers the next operation
    // of its kind on this session with CKR_OPERATION_ACTIVE.
    if (release_hold(self) < 0) {
        PyErr_WriteUnraisable(interned<"keyward._keyward.OperationContext.__del__">());
    }
}

PyMethodDef operation_context_methods[] = {
    {"__enter__", method_cast(operation_context_enter), METH_FASTCALL | METH_KEYWORDS,
     "__enter__($self)\n--\n\n"},
    {"__exit__", method_cast(operation_context_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, exc_type, exc_val, exc_tb)\n--\n\n"},
    {"_initiate", method_cast(operation_context_initiate), METH_FASTCALL | METH_KEYWORDS,
     "_initiate($self)\n--\n\n"},
    {"_finalize", method_cast(operation_context_finalize_method), METH_FASTCALL | METH_KEYWORDS,
     "_finalize($self, silent=False)\n--\n\n"},
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

Session *operation_session(PyObject *op) noexcept {
    PyObject *session = as_operation(op)->session;
    if (session == nullptr || !is_session(session)) {
        PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute 'lock'",
                     session == nullptr ? "NoneType" : Py_TYPE(session)->tp_name);
        return nullptr;
    }
    return reinterpret_cast<Session *>(session);
}

int end_operation(PyObject *op, CK_RV rv, ProviderEntry called) noexcept {
    if (rv == CKR_BUFFER_TOO_SMALL) {
        raise_rv(rv, called_name(op, called));
        abandon_operation(op);
        return -1;
    }
    if (release_hold(op) < 0) return -1;
    return rv == CKR_OK ? 0 : raise_rv(rv, called_name(op, called));
}

void abandon_operation(PyObject *op) noexcept {
    if (!as_operation(op)->active) return;
    PyObject *error = take_error();
    Ref ended = Ref::steal(call_finalize(op, true));
    if (!ended) PyErr_Clear();
    if (release_hold(op) < 0) PyErr_Clear();
    restore_error(error);
}

int operation_aware_assert(PyObject *op, CK_RV rv, ProviderEntry called) noexcept {
    if (rv == CKR_OK) return 0;
    if (rv == CKR_BUFFER_TOO_SMALL) return raise_rv(rv, called_name(op, called));
    return end_operation(op, rv, called);
}

int operation_context_finalize(PyObject *op) noexcept {
    return release_hold(op);
}

int end_without_provider(PyObject *op) noexcept {
    PyObject *error = take_error();
    if (operation_context_finalize(op) < 0) {
        Py_XDECREF(error);
        return -1;
    }
    restore_error(error);
    return 0;
}

PyObject *call_operation_method(PyObject *op, OperationMethod method, PyObject *const *args,
                                Py_ssize_t nargs) noexcept {
    // A deferred entry is made before the operation is asked for anything else.
    if (method != OperationMethod::enter && entry_is_deferred(op) && enter_deferred(op) < 0) {
        return nullptr;
    }
    const auto index = static_cast<std::size_t>(method);
    const NativeMethods *native = native_methods(Py_TYPE(op));
    if (native != nullptr && native->methods[index] != nullptr) {
        return native->methods[index](op, args, nargs, nullptr);
    }
    PyObject *stack[4] = {op};
    if (nargs > 3) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    std::copy_n(args, nargs, stack + 1);
    return PyObject_VectorcallMethod(operation_method_names[index].name(), stack,
                                     static_cast<std::size_t>(nargs + 1), nullptr);
}

int operation_enter(PyObject *op) noexcept {
    Ref entered = Ref::steal(call_operation_method(op, OperationMethod::enter, nullptr, 0));
    return entered ? 0 : -1;
}

PyObject *operation_exit(PyObject *op, PyObject *result) noexcept {
    OperationContext *context = as_operation(op);
    if (context->entry != not_deferred) {
        const int entry = context->entry;
        context->entry = not_deferred;
        if (entry != entry_made || !context->active) return result;
    }
    Ref value = Ref::steal(result);
    if (value) {
        PyObject *arguments[] = {Py_None, Py_None, Py_None};
        Ref exited = Ref::steal(call_operation_method(op, OperationMethod::exit, arguments, 3));
        return exited ? value.release() : nullptr;
    }
    // The body raised: the exit sees that exception as the one being handled, so anything it
    // raises gets it as context, as in a `with` statement.
    Ref error = Ref::steal(take_error());
    if (!error) return nullptr;
    Ref traceback = Ref::steal(PyException_GetTraceback(error.get()));
    PyObject *arguments[] = {reinterpret_cast<PyObject *>(Py_TYPE(error.get())), error.get(),
                             traceback ? traceback.get() : Py_None};
    PyObject *previously_handled = PyErr_GetHandledException();
    PyErr_SetHandledException(error.get());
    Ref exited = Ref::steal(call_operation_method(op, OperationMethod::exit, arguments, 3));
    PyErr_SetHandledException(previously_handled);
    Py_XDECREF(previously_handled);
    if (exited) restore_error(error.release());
    return nullptr;
}

int enter_deferred(PyObject *op) noexcept {
    OperationContext *context = as_operation(op);
    if (context->entry != entry_deferred) return 0;
    context->entry = entry_made;
    if (operation_enter(op) == 0) return 0;
    context->entry = entry_failed;
    return -1;
}

PyObject *lock_for_one_stretch(PyObject *op) noexcept {
    OperationContext *context = as_operation(op);
    if (context->active || tracing_enabled()) return nullptr;
    PyObject *session = context->session;
    if (session == nullptr || !is_session(session)) return nullptr;
    const HasFuncList *tables = as_has_func_list(reinterpret_cast<Session *>(session));
    if (made_before_fork(tables) || !library_usable(tables)) return nullptr;
    PyObject *lock = reinterpret_cast<Session *>(session)->lock;
    return is_session_lock(lock) ? lock : nullptr;
}

int entered_in_stretch(PyObject *op, int taken, CK_RV init_rv, ProviderEntry init, bool ended,
                       bool given_back) noexcept {
    OperationContext *context = as_operation(op);
    if (taken <= 0) {
        if (taken < 0) raise_too_many_holds();
        context->entry = entry_failed;
        return -1;
    }
    context->active = 1;
    context->entry = entry_made;
    if (init_rv != CKR_OK) [[unlikely]] {
        operation_aware_assert(op, init_rv, init);
        context->entry = entry_failed;
        return -1;
    }
    if (!ended) return 0;
    context->active = 0;
    return given_back ? 0 : raise_unheld_release();
}

PyObject *OperationContext_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept {
    PyObject *session = nullptr;
    if (PyTuple_GET_SIZE(args) > 0) {
        session = PyTuple_GET_ITEM(args, 0);
    } else if (kwargs != nullptr) {
        session = PyDict_GetItemWithError(kwargs, interned<"session">());
        if (session == nullptr && PyErr_Occurred()) return nullptr;
    }
    if (session == nullptr) {
        PyErr_Format(PyExc_TypeError, "%.200s() missing required argument 'session'",
                     short_type_name(type));
        return nullptr;
    }
    if (session != Py_None && !is_session(session)) {
        PyErr_Format(PyExc_TypeError, "session must be a Session or None, not %.200s",
                     Py_TYPE(session)->tp_name);
        return nullptr;
    }
    return OperationContext_make(type, session);
}

PyObject *OperationContext_make(PyTypeObject *type, PyObject *session) noexcept {
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    as_operation(self)->session = Py_NewRef(session);
    as_operation(self)->active = 0;
    as_operation(self)->entry_deferrable = 0;
    as_operation(self)->entry = not_deferred;
    return self;
}

int OperationContext_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(as_operation(self)->session);
    return 0;
}

int OperationContext_clear(PyObject *self) noexcept {
    replace_field(as_operation(self)->session, Py_NewRef(Py_None));
    return 0;
}

bool operation_finalize_from_dealloc(PyObject *self) noexcept {
    return PyObject_CallFinalizerFromDealloc(self) == 0;
}

void OperationContext_dealloc(PyObject *self) noexcept {
    if (!operation_finalize_from_dealloc(self)) return;  // resurrected by __del__
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_operation(self)->session);
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject OperationContext_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "keyward._keyward.OperationContext",
    .tp_basicsize = sizeof(OperationContext),
    .tp_dealloc = OperationContext_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = OperationContext_traverse,
    .tp_clear = OperationContext_clear,
    .tp_methods = operation_context_methods,
    .tp_init = operation_context_init,
    .tp_new = OperationContext_new,
    .tp_finalize = operation_context_del,
};

int setup_operation_context(PyObject *module) noexcept {
    return publish_type(module, &OperationContext_Type, "OperationContext");
}

}  // namespace keyward
