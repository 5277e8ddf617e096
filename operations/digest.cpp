/*
 * Implements the DigestOperation type and the Session methods that run a digest on a provider
 * session. The session methods build the operation through the session's
 * _Session__digest_operation hook, which makes a mechanism with no key type and no defaults, and
 * setup defers the Init call to the first step. run_operation then drives either single-part
 * C_Digest over the whole message, or chunk ingestion followed by C_DigestFinal. Chunks that are
 * instances of the module's types.Key are digested by handle with C_DigestKey, and all others as
 * bytes with C_DigestUpdate. Provider entries are fetched from the operation's session at each
 * call.
 */
#include "operations/digest.h"
#include "provider/provider_call.h"

#include "marshal/mechanism.h"
#include "operations/cancel_fallback.h"

namespace keyward {
namespace {

// Output buffer of every digest: enough for the common digests, grown when a provider needs
// more.
constexpr CK_ULONG digest_buffer_size = 1024;

// The provider entry `member` of the operation's session, or null with an exception set.
template <typename Fn>
Fn digest_function(PyObject *op, Fn CK_FUNCTION_LIST::*member) noexcept {
    // The session is read from the operation on every call, so each entry comes from the function
    // list of the session that owns this operation.
    Session *session = operation_session(op);
    if (session == nullptr) return nullptr;
    return checked_entry(as_has_func_list(session), member);
}

PyObject *digest_initiate(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                          PyObject *kwnames) noexcept {
    // _initiate takes no arguments; any positional or keyword argument fails here before anything
    // is looked up.
    if (!parse_no_arguments("_initiate", nargs, kwnames)) return nullptr;
    auto init = digest_function(self, &CK_FUNCTION_LIST::C_DigestInit);
    // A missing C_DigestInit entry ends the operation without a provider call, and the lookup's
    // exception is returned.
    if (init == nullptr) {
        end_without_provider(self);
        return nullptr;
    }
    Ref mechanism = Ref::borrow(as_binary_output(self)->mechanism);
    // The stored mechanism is checked before C_DigestInit. Anything other than a mechanism object
    // is refused, and the operation is ended the same way as for a missing entry.
    if (!is_mechanism(mechanism.get())) {
        raise_expected("MechanismWithParam", mechanism.get());
        end_without_provider(self);
        return nullptr;
    }
    Session *session = operation_session(self);
    const CK_RV rv = call_entry_rv(as_has_func_list(session), init, session->handle,
                                   mechanism_data(mechanism.get()));
    // A failing CK_RV becomes an exception, with the entry passed along for the error. A negative
    // result means that exception is already set.
    if (operation_aware_assert(self, rv, provider_entry(init)) < 0) return nullptr;
    Py_RETURN_NONE;
}

// isinstance(chunk, key_class). For a class of the plain metaclass and an exact bytes or
// bytearray chunk (most chunks), whose __class__ is its own type, the type alone answers.
int is_key_chunk(PyObject *chunk, PyObject *key_class) noexcept {
    const bool plain_chunk = PyBytes_CheckExact(chunk) || PyByteArray_CheckExact(chunk);
    // The type check can stand in for isinstance only when the class is exactly of metaclass type
    // (so no __instancecheck__) and the chunk is exact bytes or bytearray. For example, b"abc"
    // against a plain Key class gives 0 without calling into Python.
    if (plain_chunk && PyType_CheckExact(key_class)) {
        return PyObject_TypeCheck(chunk, reinterpret_cast<PyTypeObject *>(key_class));
    }
    return PyObject_IsInstance(chunk, key_class);
}

// Digests one chunk: a key object through C_DigestKey, bytes or bytearray through
// C_DigestUpdate.
int ingest_chunk(PyObject *op, PyObject *chunk) noexcept {
    // Key is read from the module's types global for each chunk, so rebinding types.Key takes
    // effect from the next chunk on.
    Ref companion_types = Ref::steal(module_global(interned<"types">()));
    if (!companion_types) return -1;
    Ref key_class = Ref::steal(PyObject_GetAttr(companion_types.get(), interned<"Key">()));
    if (!key_class) return -1;
    const int is_key = is_key_chunk(chunk, key_class.get());
    if (is_key < 0) return -1;
    if (is_key) {
        Ref handle_object = Ref::steal(PyObject_GetAttr(chunk, interned<"handle">()));
        CK_OBJECT_HANDLE handle = 0;
        // A missing handle attribute, or a value that does not fit CK_OBJECT_HANDLE, fails the
        // chunk with the exception already set.
        if (!handle_object || !to_ulong(handle_object.get(), &handle, "CK_OBJECT_HANDLE")) {
            return -1;
        }
        return update_digest_with_key(op, handle);
    }
    ByteView data;
    // Any chunk that is neither a Key nor accepted by ByteView fails here, and the error names it
    // "chunk".
    if (!data.acquire(chunk, "chunk")) return -1;
    auto update = digest_function(op, &CK_FUNCTION_LIST::C_DigestUpdate);
    if (update == nullptr) return -1;
    return update_no_output(op, update, data.data(), data.length());
}

PyObject *digest_ingest_chunks(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) noexcept {
    static const char *const names[] = {"chunks"};
    PyObject *chunks;
    if (!parse_arguments({"ingest_chunks", names, 1, 1}, args, nargs, kwnames, &chunks)) {
        return nullptr;
    }
    // The -1 that ingest_chunk returns on a bad chunk or provider error is what makes
    // ingest_true_chunks stop with that chunk's exception.
    return ingest_true_chunks(chunks, [&](PyObject *chunk) { return ingest_chunk(self, chunk); });
}

PyObject *digest_finalize(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) noexcept {
    static const char *const names[] = {"silent"};
    PyObject *silent;
    if (!parse_arguments({"_finalize", names, 1, 0}, args, nargs, kwnames, &silent)) {
        return nullptr;
    }
    // An inactive operation skips the provider entirely; only the context is finalized.
    if (as_operation(self)->active) {
        // An unfinished digest is ended by its final call; digest and result are discarded.
        auto final_fn = digest_function(self, &CK_FUNCTION_LIST::C_DigestFinal);
        if (final_fn == nullptr) {
            end_without_provider(self);
            return nullptr;
        }
        // _finalize returns null only when both the final call and the fallback cancel fail. If
        // either succeeds, context finalization still runs.
        if (discard_final_output(self, final_fn) < 0 && end_digest_by_other_cancels(self) < 0) {
            return nullptr;
        }
    }
    if (operation_context_finalize(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef digest_methods[] = {
    {"_initiate", method_cast(digest_initiate), METH_FASTCALL | METH_KEYWORDS,
     "_initiate($self)\n--\n\n"},
    {"ingest_chunks", method_cast(digest_ingest_chunks), METH_FASTCALL | METH_KEYWORDS,
     "ingest_chunks($self, chunks)\n--\n\n"},
    {"_finalize", method_cast(digest_finalize), METH_FASTCALL | METH_KEYWORDS,
     "_finalize($self, silent=False)\n--\n\n"},
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

// self._Session__digest_operation(mechanism, mechanism_param), looked up on the session; the
// result must be a DigestOperation.
PyObject *make_digest_operation(PyObject *session, PyObject *mechanism,
                                PyObject *mechanism_param) noexcept {
    PyObject *arguments[] = {session, mechanism, mechanism_param};
    Ref op = Ref::steal(
        PyObject_VectorcallMethod(interned<"_Session__digest_operation">(), arguments, 3, nullptr));
    if (!op) return nullptr;
    // The hook may return anything, and the steps below treat the result as a DigestOperation, so
    // its type is checked here.
    if (!is_digest_operation(op.get())) {
        raise_expected("DigestOperation", op.get());
        return nullptr;
    }
    return op.release();
}

const char *const digest_parameter_names[] = {"data", "mechanism", "mechanism_param"};

}  // namespace

PyObject *digest_setup(PyObject *session, PyObject *mechanism, CK_ULONG buffer_size) noexcept {
    PyObject *op = binary_output_setup(&DigestOperation_Type, session, mechanism, buffer_size);
    // Both bodies of a digest start with a step: the whole message, or the chunks.
    if (op != nullptr) defer_entry_to_first_step(op);
    return op;
}

PyObject *digest_process_fully(PyObject *op, CK_BYTE_PTR data, CK_ULONG length) noexcept {
    PyObject *result;
    // While Init is still deferred, the single-part path may run C_DigestInit and C_Digest
    // together. If it returns false, the ordinary path below looks up C_Digest and runs it on the
    // operation.
    if (entry_is_deferred(op) &&
        single_part_in_one_stretch(
            op,
            {.digest_init = &CK_FUNCTION_LIST::C_DigestInit, .single = &CK_FUNCTION_LIST::C_Digest},
            data, length, &result)) {
        return result;
    }
    auto digest = digest_function(op, &CK_FUNCTION_LIST::C_Digest);
    if (digest == nullptr) return nullptr;
    return process_fully(op, digest, data, length);
}

int update_digest(PyObject *op, CK_BYTE_PTR data, CK_ULONG length) noexcept {
    auto update = digest_function(op, &CK_FUNCTION_LIST::C_DigestUpdate);
    if (update == nullptr) return -1;
    return update_no_output(op, update, data, length);
}

int update_digest_with_key(PyObject *op, CK_OBJECT_HANDLE key) noexcept {
    // The deferred Init has to run before C_DigestKey, since a key can be the first chunk of a
    // stream.
    if (enter_deferred(op) < 0) return -1;
    auto digest_key = digest_function(op, &CK_FUNCTION_LIST::C_DigestKey);
    if (digest_key == nullptr) return -1;
    Session *session = operation_session(op);
    return operation_aware_assert(
        op, call_entry_rv(as_has_func_list(session), digest_key, session->handle, key),
        provider_entry(digest_key));
}

PyObject *digest_finish(PyObject *op) noexcept {
    auto final_fn = digest_function(op, &CK_FUNCTION_LIST::C_DigestFinal);
    if (final_fn == nullptr) return nullptr;
    return finish_with_output(op, final_fn);
}

PyObject *session_digest_operation(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) noexcept {
    static const char *const names[] = {"mechanism", "mechanism_param"};
    PyObject *arguments[2];
    if (!parse_arguments({"__digest_operation", names, 2, 2}, args, nargs, kwnames, arguments)) {
        return nullptr;
    }
    // A digest has no key type and no default mechanism.
    Ref no_defaults = Ref::steal(PyDict_New());
    if (!no_defaults) return nullptr;
    Ref mechanism =
        Ref::steal(make_mechanism(Py_None, no_defaults.get(), arguments[0], arguments[1]));
    if (!mechanism) return nullptr;
    // The fixed 1024-byte buffer is passed to setup as the starting output size.
    return digest_setup(self, mechanism.get(), digest_buffer_size);
}

PyObject *session_digest(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) noexcept {
    PyObject *arguments[3];
    if (!parse_arguments({"_digest", digest_parameter_names, 3, 1}, args, nargs, kwnames,
                         arguments)) {
        return nullptr;
    }
    ByteView data;
    // The data is acquired before the operation is made, so a wrong data type creates no
    // operation.
    if (!data.acquire(arguments[0], "data")) return nullptr;
    // Optional arguments left out arrive as null from parse_arguments and are passed on as None.
    Ref op = Ref::steal(make_digest_operation(self, arguments[1] ? arguments[1] : Py_None,
                                              arguments[2] ? arguments[2] : Py_None));
    if (!op) return nullptr;
    return run_operation(
        op.get(), [&] { return digest_process_fully(op.get(), data.data(), data.length()); });
}

PyObject *session_digest_generator(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) noexcept {
    PyObject *arguments[3];
    if (!parse_arguments({"_digest_generator", digest_parameter_names, 3, 1}, args, nargs, kwnames,
                         arguments)) {
        return nullptr;
    }
    Ref op = Ref::steal(make_digest_operation(self, arguments[1] ? arguments[1] : Py_None,
                                              arguments[2] ? arguments[2] : Py_None));
    if (!op) return nullptr;
    return run_operation(op.get(), [&]() -> PyObject * {
        // Nothing is yielded. The operation's ingest_chunks is called with data (arguments[0]) as
        // its chunks, and then digest_finish returns the digest bytes as run_operation's result.
        Ref ingested = Ref::steal(
            call_operation_method(op.get(), OperationMethod::ingest_chunks, arguments, 1));
        if (!ingested) return nullptr;
        return digest_finish(op.get());
    });
}

// DigestOperation adds no fields, so it reuses OperationWithBinaryOutput's size and layout and has
// it as its base.
constinit PyTypeObject DigestOperation_Type =
    binary_output_type("keyward._keyward.DigestOperation", sizeof(DigestOperation), digest_methods,
                       &OperationWithBinaryOutput_Type);

int setup_digest(PyObject *module) noexcept {
    return publish_type(module, &DigestOperation_Type, "DigestOperation");
}

}  // namespace keyward
