/*
 * Runs the part of a key operation's life that uses a key: starting it with the provider's Init
 * entry, cancelling it and ending it. key_operation_setup builds the object through
 * binary_output_setup and stores the key handle, and the subclass factory then stores init_fn.
 * `_initiate` runs after `__enter__` has taken the session lock. `_finalize` asks
 * `_cancel_operation` to stop an active operation and only then gives the lock back. Each provider
 * call first checks through key_operation_session that the library is still loaded.
 */
#include "operations/key_operation.h"
#include "provider/provider_call.h"

#include "marshal/mechanism.h"

namespace keyward {
namespace {

// Whether the session asks for cancellation by a second Init call with a null mechanism: its
// strategy compared with CancelStrategy.CANCEL_WITH_INIT, looked up at each use. 1, 0 or -1.
int cancels_with_init(Session *session) noexcept {
    Ref strategies = Ref::steal(module_global(interned<"CancelStrategy">()));
    if (!strategies) return -1;
    Ref with_init = Ref::steal(PyObject_GetAttr(strategies.get(), interned<"CANCEL_WITH_INIT">()));
    if (!with_init) return -1;
    // The stored strategy number is compared by Python equality, so the CANCEL_WITH_INIT member
    // must compare equal to a plain integer.
    Ref strategy = Ref::steal(PyLong_FromUnsignedLong(session->cancel_strategy));
    if (!strategy) return -1;
    return PyObject_RichCompareBool(strategy.get(), with_init.get(), Py_EQ);
}

PyObject *key_operation_initiate(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                                 PyObject *kwnames) noexcept {
    if (!parse_no_arguments("_initiate", nargs, kwnames)) return nullptr;
    Ref mechanism = Ref::borrow(as_binary_output(self)->mechanism);
    // A mechanism that is not a MechanismWithParam is refused before its data reaches the
    // provider; end_without_provider gives back the lock taken by `__enter__` and keeps the
    // TypeError.
    if (!is_mechanism(mechanism.get())) {
        raise_expected("MechanismWithParam", mechanism.get());
        end_without_provider(self);
        return nullptr;
    }
    KeyOperation *op = as_key_operation(self);
    // Fails with FunctionNotSupported when the provider left the Init entry empty, and the lock is
    // given back as above.
    if (!step_function_ready(self, op->init_fn)) {
        end_without_provider(self);
        return nullptr;
    }
    Session *session = operation_session(self);
    const CK_RV rv = call_entry_rv(as_has_func_list(session), op->init_fn, session->handle,
                                   mechanism_data(mechanism.get()), op->key);
    // CKR_OK returns None. CKR_BUFFER_TOO_SMALL raises but keeps the operation active. Any other
    // value ends the operation, giving back the lock, and then raises.
    if (operation_aware_assert(self, rv, provider_entry(op->init_fn)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *key_operation_cancel(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) noexcept {
    static const char *const names[] = {"silent"};
    PyObject *silent;
    if (!parse_arguments({"_cancel_operation", names, 1, 1}, args, nargs, kwnames, &silent)) {
        return nullptr;
    }
    Session *session = operation_session(self);
    if (session == nullptr) return nullptr;
    const int with_init = cancels_with_init(session);
    if (with_init < 0) return nullptr;
    // This goes through call_operation_method, so a subclass's unclean_shutdown runs. The base one
    // raises NotImplementedError, which propagates.
    if (!with_init) {
        // Providers without a way to signal cancellation: finish the operation instead.
        Ref finished =
            Ref::steal(call_operation_method(self, OperationMethod::unclean_shutdown, nullptr, 0));
        if (!finished) return nullptr;
        Py_RETURN_NONE;
    }
    // The library is checked again before a stored function pointer is called.
    if (key_operation_session(self) == nullptr) return nullptr;
    KeyOperation *op = as_key_operation(self);
    // An empty Init entry cannot cancel anything; like any other failed answer it is ignored.
    if (op->init_fn == nullptr) Py_RETURN_NONE;
    const CK_RV rv = call_entry_rv(as_has_func_list(session), op->init_fn, session->handle,
                                   CK_MECHANISM_PTR{nullptr}, op->key);
    // Only CKR_OPERATION_CANCEL_FAILED is reported, and only when `silent` is false. For example,
    // `_cancel_operation(True)` returns None even then.
    if (rv == CKR_OPERATION_CANCEL_FAILED) {
        const int quiet = PyObject_IsTrue(silent);
        if (quiet < 0) return nullptr;
        if (!quiet) {
            raise_module_error(interned<"PKCS11Error">(), "Failed to cancel operation");
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyObject *key_operation_finalize(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames) noexcept {
    static const char *const names[] = {"silent"};
    PyObject *silent = nullptr;
    if (!parse_arguments({"_finalize", names, 1, 0}, args, nargs, kwnames, &silent)) {
        return nullptr;
    }
    // An inactive operation skips cancellation, and finalizing it gives back nothing, because
    // release_hold returns 0 when `active` is clear.
    if (as_operation(self)->active) {
        if (key_operation_session(self) == nullptr) {
            // The library is gone, and with it the provider's operation.
            end_without_provider(self);
            return nullptr;
        }
        // `_cancel_operation` takes `silent` by position, and False is used when `_finalize` was
        // given none.
        PyObject *quiet = silent != nullptr ? silent : Py_False;
        Ref cancelled =
            Ref::steal(call_operation_method(self, OperationMethod::cancel_operation, &quiet, 1));
        // A failed cancellation keeps the operation active, and the lock, for the next attempt.
        if (!cancelled) return nullptr;
    }
    // The hold is given back only after a successful cancellation.
    if (operation_context_finalize(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *key_operation_unclean_shutdown(PyObject *, PyObject *const *, Py_ssize_t nargs,
                                         PyObject *kwnames) noexcept {
    if (!parse_no_arguments("unclean_shutdown", nargs, kwnames)) return nullptr;
    // Operations whose strategy is not CANCEL_WITH_INIT need a subclass that overrides this.
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

PyMethodDef key_operation_methods[] = {
    {"_initiate", method_cast(key_operation_initiate), METH_FASTCALL | METH_KEYWORDS,
     "_initiate($self)\n--\n\n"},
    {"_cancel_operation", method_cast(key_operation_cancel), METH_FASTCALL | METH_KEYWORDS,
     "_cancel_operation($self, silent)\n--\n\n"},
    {"_finalize", method_cast(key_operation_finalize), METH_FASTCALL | METH_KEYWORDS,
     "_finalize($self, silent=False)\n--\n\n"},
    {"unclean_shutdown", method_cast(key_operation_unclean_shutdown), METH_FASTCALL | METH_KEYWORDS,
     "unclean_shutdown($self)\n--\n\n"
     "\n        Shutdown implementation for 2.x PKCS#11 modules that don't support shutdown "
     "signalling\n        "},
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

Session *key_operation_session(PyObject *op) noexcept {
    Session *session = operation_session(op);
    if (session == nullptr || !library_loaded(as_has_func_list(session))) return nullptr;
    return session;
}

// A false chunk such as b"" or None gives 0 before its type is checked. Only a true chunk must be
// bytes or bytearray.
int pin_chunk(PyObject *chunk, ByteView *view) noexcept {
    const int truth = PyObject_IsTrue(chunk);
    if (truth <= 0) return truth;
    return view->acquire(chunk, "chunk") ? 1 : -1;
}

PyObject *key_operation_setup(PyTypeObject *type, PyObject *session, PyObject *mechanism,
                              CK_OBJECT_HANDLE key, CK_ULONG buffer_size,
                              bool allocate_on_demand) noexcept {
    Ref op =
        Ref::steal(binary_output_setup(type, session, mechanism, buffer_size, allocate_on_demand));
    if (!op) return nullptr;
    // The check makes the later cast to KeyOperation valid for any `type` handed in.
    if (!PyObject_TypeCheck(op.get(), &KeyOperation_Type)) {
        raise_expected("KeyOperation", op.get());
        return nullptr;
    }
    if (key_operation_session(op.get()) == nullptr) return nullptr;
    // init_fn stays unset here; the caller's factory stores it after this returns.
    as_key_operation(op.get())->key = key;
    return op.release();
}

// Builds on OperationWithBinaryOutput_Type, so the methods in key_operation_methods override that
// type's `_initiate` and `_finalize`.
constinit PyTypeObject KeyOperation_Type =
    binary_output_type("keyward._keyward.KeyOperation", sizeof(KeyOperation), key_operation_methods,
                       &OperationWithBinaryOutput_Type);

int setup_key_operation(PyObject *module) noexcept {
    return publish_type(module, &KeyOperation_Type, "KeyOperation");
}

}  // namespace keyward
