// The native methods of SignMixin and VerifyMixin: signing and verification with a key object,
// of a whole message or of an iterable of chunks.
#include "objects/class_methods.h"
#include "operations/key_mixin.h"
#include "operations/sign_verify_operation.h"

namespace keyward {
namespace {

// ---------------------------------------------------------------------------------------------
// SignMixin
// ---------------------------------------------------------------------------------------------

// __sign_operation(mechanism, mechanism_param, buffer_size), once its arguments are parsed.
PyObject *sign_operation_body(PyObject *key, PyObject *mechanism, PyObject *mechanism_param,
                              PyObject *buffer_size) noexcept {
    // gather_key_operation_parts takes the default mechanism from DEFAULT_SIGN_MECHANISMS and
    // fills parts with owned references, the key handle and the buffer size.
    KeyOperationParts parts;
    if (!gather_key_operation_parts(key, interned<"DEFAULT_SIGN_MECHANISMS">(), mechanism,
                                    mechanism_param, buffer_size, &parts)) {
        return nullptr;
    }
    return sign_setup(parts.session.get(), parts.mechanism.get(), parts.handle, parts.buffer_size);
}

// All three arguments are required: the last two numbers of the spec are the maximum and minimum
// counts.
PyObject *sign_operation(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) noexcept {
    static const char *const names[] = {"mechanism", "mechanism_param", "buffer_size"};
    PyObject *arguments[3];
    if (!parse_arguments({"__sign_operation", names, 3, 3}, args, nargs, kwnames, arguments)) {
        return nullptr;
    }
    return sign_operation_body(self, arguments[0], arguments[1], arguments[2]);
}

// The order fixes the indexes read through parsed[0..4] below.
const char *const sign_names[] = {"data", "mechanism", "mechanism_param", "pin", "buffer_size"};

// Parses the arguments of `_sign` and `_sign_generator`, reads the key's session when a PIN is
// given (the login between the Init call and the step needs it) and makes the signing
// operation (not yet entered). `data` (single-part form) is pinned into `data_view` before the
// operation is made. Null with an exception set on failure.
PyObject *prepare_signing(PyObject *self, const char *name, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames, ByteView *data_view, PyObject **data, Ref *session,
                          Ref *pin) noexcept {
    PyObject *parsed[5];
    // Only `data` is required; an absent optional slot stays null, which or_none turns into None.
    if (!parse_arguments({name, sign_names, 5, 1}, args, nargs, kwnames, parsed)) return nullptr;
    *pin = Ref::borrow(or_none(parsed[3]));
    // The session is fetched only when a PIN is given; without one, session stays empty and
    // reaffirm_for_operation receives a null session with None.
    if (pin->get() != Py_None) {
        *session = Ref::steal(key_session(self));
        if (!*session) return nullptr;
    }
    *data = parsed[0];
    // _sign_generator passes a null data_view, so its chunk iterable is never pinned as bytes.
    if (data_view != nullptr && !data_view->acquire(parsed[0], "data")) return nullptr;
    // An absent buffer_size takes default_buffer_size(); a given one is passed on unchecked.
    Ref buffer_size =
        parsed[4] != nullptr ? Ref::borrow(parsed[4]) : Ref::steal(default_buffer_size());
    if (!buffer_size) return nullptr;
    // The factory carries the Python-level name, its entry at index 0 of the table and the native
    // body; call_operation_factory is also given the type expected of the result.
    const FactoryMethod factory = {interned<"_SignMixin__sign_operation">(), &sign_mixin_methods[0],
                                   sign_operation_body};
    return call_operation_factory(self, factory, or_none(parsed[1]), or_none(parsed[2]),
                                  buffer_size.get(), &DataSignOperation_Type);
}

PyObject *sign(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
               PyObject *kwnames) noexcept {
    ByteView data;
    PyObject *data_object = nullptr;
    Ref session, pin;
    Ref op = Ref::steal(
        prepare_signing(self, "_sign", args, nargs, kwnames, &data, &data_object, &session, &pin));
    if (!op) return nullptr;
    // Without a PIN nothing runs between the Init call and the step: both may share a stretch.
    if (pin.get() == Py_None) defer_entry_to_first_step(op.get());
    // reaffirm_for_operation runs inside run_operation, after the Init call and before the single
    // step.
    return run_operation(op.get(), [&]() -> PyObject * {
        // A key that demands a login for each use gets it after the Init call.
        if (reaffirm_for_operation(session.get(), pin.get()) < 0) return nullptr;
        return sign_process_fully(op.get(), data.data(), data.length());
    });
}

// Unlike _sign, this never defers the entry, with or without a PIN.
PyObject *sign_generator(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) noexcept {
    PyObject *chunks = nullptr;
    Ref session, pin;
    Ref op = Ref::steal(prepare_signing(self, "_sign_generator", args, nargs, kwnames, nullptr,
                                        &chunks, &session, &pin));
    if (!op) return nullptr;
    return run_operation(op.get(), [&]() -> PyObject * {
        if (reaffirm_for_operation(session.get(), pin.get()) < 0) return nullptr;
        // The chunks go through the operation's ingest_chunks method; its result is only checked
        // for failure and then dropped.
        Ref ingested =
            Ref::steal(call_operation_method(op.get(), OperationMethod::ingest_chunks, &chunks, 1));
        if (!ingested) return nullptr;
        // sign_finish returns the signature, which becomes the lambda's result.
        return sign_finish(op.get());
    });
}

// ---------------------------------------------------------------------------------------------
// VerifyMixin
// ---------------------------------------------------------------------------------------------

// __verify_operation(mechanism, mechanism_param), once its arguments are parsed (no buffer
// size).
PyObject *verify_operation_body(PyObject *key, PyObject *mechanism, PyObject *mechanism_param,
                                PyObject *) noexcept {
    // Verification takes its default mechanism from the signing table.
    KeyOperationParts parts;
    // Passing null for the buffer size tells the gather step that verification has no output
    // buffer.
    if (!gather_key_operation_parts(key, interned<"DEFAULT_SIGN_MECHANISMS">(), mechanism,
                                    mechanism_param, nullptr, &parts)) {
        return nullptr;
    }
    return verify_setup(parts.session.get(), parts.mechanism.get(), parts.handle);
}

// Both arguments are required, as the 2, 2 spec shows.
PyObject *verify_operation(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) noexcept {
    static const char *const names[] = {"mechanism", "mechanism_param"};
    PyObject *arguments[2];
    if (!parse_arguments({"__verify_operation", names, 2, 2}, args, nargs, kwnames, arguments)) {
        return nullptr;
    }
    return verify_operation_body(self, arguments[0], arguments[1], nullptr);
}

const char *const verify_names[] = {"data", "signature", "mechanism", "mechanism_param"};

// Shared by _verify and _verify_generator, so both build the operation through the same
// overridable factory at index 0 of verify_mixin_methods.
PyObject *make_verify_operation(PyObject *self, PyObject *mechanism,
                                PyObject *mechanism_param) noexcept {
    const FactoryMethod factory = {interned<"_VerifyMixin__verify_operation">(),
                                   &verify_mixin_methods[0], verify_operation_body};
    return call_operation_factory(self, factory, or_none(mechanism), or_none(mechanism_param),
                                  nullptr, &DataVerifyOperation_Type);
}

PyObject *verify(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                 PyObject *kwnames) noexcept {
    PyObject *parsed[4];
    // `data` and `signature` are required; absent mechanism arguments stay null until or_none maps
    // them.
    if (!parse_arguments({"_verify", verify_names, 4, 2}, args, nargs, kwnames, parsed)) {
        return nullptr;
    }
    ByteView data, signature;
    // Both arguments are pinned before the operation exists, so a non-bytes argument raises before
    // any provider call.
    if (!data.acquire(parsed[0], "data") || !signature.acquire(parsed[1], "signature")) {
        return nullptr;
    }
    Ref op = Ref::steal(make_verify_operation(self, parsed[2], parsed[3]));
    if (!op) return nullptr;
    // verify_setup has already deferred the entry, so Init and C_Verify can run together.
    return run_operation(op.get(), [&]() -> PyObject * {
        if (verify_process_fully(op.get(), data.data(), data.length(), signature.data(),
                                 signature.length()) < 0) {
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

PyObject *verify_generator(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) noexcept {
    PyObject *parsed[4];
    if (!parse_arguments({"_verify_generator", verify_names, 4, 2}, args, nargs, kwnames, parsed)) {
        return nullptr;
    }
    ByteView signature;
    // Only the signature is pinned; `data` stays the chunk iterable.
    if (!signature.acquire(parsed[1], "signature")) return nullptr;
    Ref op = Ref::steal(make_verify_operation(self, parsed[2], parsed[3]));
    if (!op) return nullptr;
    return run_operation(op.get(), [&]() -> PyObject * {
        Ref ingested =
            Ref::steal(call_operation_method(op.get(), OperationMethod::ingest_chunks, parsed, 1));
        if (!ingested) return nullptr;
        // verify_finish enters any still-deferred operation before C_VerifyFinal, which also
        // covers an empty iterable.
        if (verify_finish(op.get(), signature.data(), signature.length()) < 0) return nullptr;
        Py_RETURN_NONE;
    });
}

}  // namespace

// Each factory comes first: the hooks recognise it by its place.
PyMethodDef sign_mixin_methods[] = {
    {"_SignMixin__sign_operation", method_cast(sign_operation), METH_FASTCALL | METH_KEYWORDS,
     "_SignMixin__sign_operation($self, mechanism, mechanism_param, buffer_size)\n--\n\n"},
    {"_sign", method_cast(sign), METH_FASTCALL | METH_KEYWORDS,
     "_sign($self, data, mechanism=None, mechanism_param=None, pin=None, "
     "buffer_size=8192)\n--\n\n"},
    {"_sign_generator", method_cast(sign_generator), METH_FASTCALL | METH_KEYWORDS,
     "_sign_generator($self, data, mechanism=None, mechanism_param=None, pin=None, "
     "buffer_size=8192)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// make_verify_operation points at entry 0 of this table, the _VerifyMixin__verify_operation
// factory.
PyMethodDef verify_mixin_methods[] = {
    {"_VerifyMixin__verify_operation", method_cast(verify_operation), METH_FASTCALL | METH_KEYWORDS,
     "_VerifyMixin__verify_operation($self, mechanism, mechanism_param)\n--\n\n"},
    {"_verify", method_cast(verify), METH_FASTCALL | METH_KEYWORDS,
     "_verify($self, data, signature, mechanism=None, mechanism_param=None)\n--\n\n"},
    {"_verify_generator", method_cast(verify_generator), METH_FASTCALL | METH_KEYWORDS,
     "_verify_generator($self, data, signature, mechanism=None, mechanism_param=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace keyward
