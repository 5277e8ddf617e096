#include "operations/operation_context.h"

#include "provider/return_values.h"

#include <cstring>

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

// Clears `active` and gives the session's lock back, if this context holds it.
int release_hold(PyObject *op) noexcept {
    OperationContext *context = as_operation(op);
    if (!context->active) return 0;
    context->active = 0;
    PyObject *lock = session_lock(op);
    if (lock == nullptr) return -1;
    Ref released = Ref::steal(PyObject_CallMethodNoArgs(lock, interned<"release">()));
    return released ? 0 : -1;
}

// self._finalize(silent=<silent>), looked up on the object so that subclasses' versions run.
PyObject *call_finalize(PyObject *op, bool silent) noexcept {
    static PyObject *kwnames = nullptr;
    if (kwnames == nullptr) {
        kwnames = PyTuple_Pack(1, interned<"silent">());
        if (kwnames == nullptr) return nullptr;
    }
    PyObject *arguments[] = {op, silent ? Py_True : Py_False};
    return PyObject_VectorcallMethod(interned<"_finalize">(), arguments,
                                     1, kwnames);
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
        PyErr_Format(PyExc_RuntimeError, "this %.200s is already running: it cannot be entered "
                     "again before it has ended", short_type_name(Py_TYPE(self)));
        return nullptr;
    }
    PyObject *lock = session_lock(self);
    if (lock == nullptr) return nullptr;
    // Blocks as long as it takes; the lock lets other threads run while it waits.
    Ref acquired = Ref::steal(PyObject_CallMethodNoArgs(lock, interned<"acquire">()));
    if (!acquired) return nullptr;
    as_operation(self)->active = 1;
    Ref initiated = Ref::steal(PyObject_CallMethodNoArgs(self, interned<"_initiate">()));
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

PyObject *operation_context_finalize_method(PyObject *self, PyObject *const *args,
                                            Py_ssize_t nargs, PyObject *kwnames) noexcept {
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
    Ref finalized = Ref::steal(
        PyObject_CallMethodNoArgs(self, interned<"_finalize">()));
    if (!finalized) PyErr_WriteUnraisable(interned<"keyward._keyward.OperationContext.__del__">());
}

PyMethodDef operation_context_methods[] = {
    {"__enter__", method_cast(operation_context_enter), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__exit__", method_cast(operation_context_exit), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_initiate", method_cast(operation_context_initiate), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_finalize", method_cast(operation_context_finalize_method), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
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

int handle_final_retval(PyObject *op, CK_RV rv) noexcept {
    GilEnsure gil;
    if (release_hold(op) < 0) return -1;
    return assert_rv(rv);
}

int operation_aware_assert(PyObject *op, CK_RV rv) noexcept {
    if (rv == CKR_OK) return 0;
    GilEnsure gil;
    if (rv == CKR_BUFFER_TOO_SMALL) return raise_rv(rv);
    return handle_final_retval(op, rv);
}

int operation_context_finalize(PyObject *op) noexcept { return release_hold(op); }

int end_without_provider(PyObject *op) noexcept {
    PyObject *error = take_error();
    if (operation_context_finalize(op) < 0) {
        Py_XDECREF(error);
        return -1;
    }
    restore_error(error);
    return 0;
}

int operation_enter(PyObject *op) noexcept {
    Ref entered = Ref::steal(PyObject_CallMethodNoArgs(op, interned<"__enter__">()));
    return entered ? 0 : -1;
}

PyObject *operation_exit(PyObject *op, PyObject *result) noexcept {
    Ref value = Ref::steal(result);
    if (value) {
        PyObject *arguments[] = {op, Py_None, Py_None, Py_None};
        Ref exited = Ref::steal(PyObject_VectorcallMethod(
            interned<"__exit__">(), arguments, 4, nullptr));
        return exited ? value.release() : nullptr;
    }
    // The body raised: the exit sees that exception as the one being handled, so anything it
    // raises gets it as context, as in a `with` statement.
    Ref error = Ref::steal(take_error());
    if (!error) return nullptr;
    Ref traceback = Ref::steal(PyException_GetTraceback(error.get()));
    PyObject *arguments[] = {op, reinterpret_cast<PyObject *>(Py_TYPE(error.get())), error.get(),
                             traceback ? traceback.get() : Py_None};
    PyObject *previously_handled = PyErr_GetHandledException();
    PyErr_SetHandledException(error.get());
    Ref exited = Ref::steal(PyObject_VectorcallMethod(
        interned<"__exit__">(), arguments, 4, nullptr));
    PyErr_SetHandledException(previously_handled);
    Py_XDECREF(previously_handled);
    if (exited) restore_error(error.release());
    return nullptr;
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
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    as_operation(self)->session = Py_NewRef(session);
    as_operation(self)->active = 0;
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
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "keyward._keyward.OperationContext",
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
