/*
 * Builds signing and verification operations on top of the key-operation base and drives their
 * steps through the session's provider function table. Setup copies the Init and update entries
 * into the operation, while the single-part, final and shutdown entries are read from the table
 * when they are called. When an operation's entry is deferred, the single-part paths first offer
 * the whole job to single_part_in_one_stretch and fall back to the table's C_Sign or C_Verify if
 * it declines. Verification always defers its entry; signing leaves that to its callers. The three
 * Python types form a small class tree, and each kind adds its own unclean_shutdown.
 */
#include "operations/sign_verify_operation.h"
#include "operations/cancel_fallback.h"
#include "provider/provider_call.h"

#include "marshal/mechanism.h"

namespace keyward {
namespace {

// Makes a signing or verification operation and stores its Init and update functions.
PyObject *sign_or_verify_setup(PyTypeObject *type, PyObject *session, PyObject *mechanism,
                               CK_OBJECT_HANDLE key, CK_ULONG buffer_size, bool allocate_on_demand,
                               KeyInitFunction CK_FUNCTION_LIST::*init,
                               InputOnlyFunction CK_FUNCTION_LIST::*update) noexcept {
    // key_operation_setup hands back a new reference; holding it in a Ref drops it on every early
    // return.
    Ref op = Ref::steal(
        key_operation_setup(type, session, mechanism, key, buffer_size, allocate_on_demand));
    if (!op) return nullptr;
    // key_operation_setup checked that the library is loaded. Entries left empty by the provider
    // are reported when a step needs them.
    const CK_FUNCTION_LIST *table = as_has_func_list(operation_session(op.get()))->funclist;
    // The cast holds because both callers pass a type whose instances are
    // sizeof(SignOrVerifyOperation) bytes, with the KeyOperation base first.
    SignOrVerifyOperation *self = reinterpret_cast<SignOrVerifyOperation *>(op.get());
    // The Init entry goes into the shared base; the update entry goes into this type's own field,
    // which ingest_chunks reads.
    self->base.init_fn = table->*init;
    self->update_fn = table->*update;
    return op.release();
}

// ingest_chunks(chunks): feeds each chunk to the stored update entry. The lambda returns -1 to
// stop on a chunk that is not bytes-like, an empty entry or a failed update.
PyObject *sign_or_verify_ingest_chunks(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                       PyObject *kwnames) noexcept {
    static const char *const names[] = {"chunks"};
    PyObject *chunks;
    if (!parse_arguments({"ingest_chunks", names, 1, 1}, args, nargs, kwnames, &chunks)) {
        return nullptr;
    }
    // The entry is read and checked inside the lambda, so an empty C_SignUpdate or C_VerifyUpdate
    // is reported only when a chunk reaches it.
    return ingest_true_chunks(chunks, [&](PyObject *chunk) {
        ByteView view;
        if (!view.acquire(chunk, "chunk")) return -1;
        const InputOnlyFunction update = reinterpret_cast<SignOrVerifyOperation *>(self)->update_fn;
        if (!step_function_ready(self, update)) return -1;
        return update_no_output(self, update, view.data(), view.length());
    });
}

// Ends a signing operation without keeping its signature. If discard_final_output fails,
// end_key_operation_by_other_cancels is tried, and only a failure of both raises. For example,
// discard returns -1 and the fallback returns 0: the result is None.
PyObject *sign_unclean_shutdown(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                                PyObject *kwnames) noexcept {
    if (!parse_no_arguments("unclean_shutdown", nargs, kwnames)) return nullptr;
    OutputOnlyFunction final_fn = nullptr;
    // A failed table read raises at once; an empty entry is not an error here and leaves final_fn
    // null.
    if (session_table_entry(self, &CK_FUNCTION_LIST::C_SignFinal, &final_fn) < 0) return nullptr;
    // The final call ends the operation; the signature and the answer are thrown away. An
    // empty entry is ignored like any failed answer.
    if (final_fn != nullptr && discard_final_output(self, final_fn) < 0 &&
        end_key_operation_by_other_cancels(self) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Unlike signing, any answer from the final call is ignored and no other cancel is tried.
PyObject *verify_unclean_shutdown(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                                  PyObject *kwnames) noexcept {
    if (!parse_no_arguments("unclean_shutdown", nargs, kwnames)) return nullptr;
    CK_C_VerifyFinal final_fn = nullptr;
    if (session_table_entry(self, &CK_FUNCTION_LIST::C_VerifyFinal, &final_fn) < 0) {
        return nullptr;
    }
    if (final_fn != nullptr) {
        // An empty signature ends the verification; the (failed) answer is thrown away.
        CK_BYTE no_signature = 0;
        Session *session = operation_session(self);
        (void)call_entry_rv(as_has_func_list(session), final_fn, session->handle, &no_signature,
                            CK_ULONG{0});
    }
    Py_RETURN_NONE;
}

// ingest_chunks sits in the shared base table; each kind's table adds only its own
// unclean_shutdown. Every table ends with an all-null entry.
PyMethodDef sign_or_verify_methods[] = {
    {"ingest_chunks", method_cast(sign_or_verify_ingest_chunks), METH_FASTCALL | METH_KEYWORDS,
     "ingest_chunks($self, chunks)\n--\n\n"},
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef sign_methods[] = {
    {"unclean_shutdown", method_cast(sign_unclean_shutdown), METH_FASTCALL | METH_KEYWORDS,
     "unclean_shutdown($self)\n--\n\n"},
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef verify_methods[] = {
    {"unclean_shutdown", method_cast(verify_unclean_shutdown), METH_FASTCALL | METH_KEYWORDS,
     "unclean_shutdown($self)\n--\n\n"},
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

// A signature or verification step's function from the session's table, checked before the call.
template <typename Fn>
Fn ready_table_entry(PyObject *op, Fn CK_FUNCTION_LIST::*member) noexcept {
    // Null when either the table read or the readiness check fails, so each caller needs a single
    // test.
    Fn fn = nullptr;
    if (session_table_entry(op, member, &fn) < 0 || !step_function_ready(op, fn)) return nullptr;
    return fn;
}

}  // namespace

// Signing passes allocate_on_demand as true; verification passes false with a size of 0.
PyObject *sign_setup(PyObject *session, PyObject *mechanism, CK_OBJECT_HANDLE key,
                     CK_ULONG buffer_size) noexcept {
    return sign_or_verify_setup(&DataSignOperation_Type, session, mechanism, key, buffer_size, true,
                                &CK_FUNCTION_LIST::C_SignInit, &CK_FUNCTION_LIST::C_SignUpdate);
}

PyObject *sign_process_fully(PyObject *op, CK_BYTE_PTR data, CK_ULONG length) noexcept {
    // With a deferred entry, C_SignInit, the key and C_Sign are offered to
    // single_part_in_one_stretch first; if it declines, the ordinary path below reads C_Sign from
    // the table and runs it through process_fully.
    if (entry_is_deferred(op)) {
        const KeyOperation *self = as_key_operation(op);
        PyObject *result;
        if (single_part_in_one_stretch(op,
                                       {.key_init = &CK_FUNCTION_LIST::C_SignInit,
                                        .key = self->key,
                                        .single = &CK_FUNCTION_LIST::C_Sign},
                                       data, length, &result)) {
            // The result is returned as it stands, which may be null with an exception set.
            return result;
        }
    }
    auto sign = ready_table_entry(op, &CK_FUNCTION_LIST::C_Sign);
    if (sign == nullptr) return nullptr;
    return process_fully(op, sign, data, length);
}

PyObject *sign_finish(PyObject *op) noexcept {
    // C_SignFinal is read at call time; finish_with_output makes the call and builds the signature
    // bytes.
    auto final_fn = ready_table_entry(op, &CK_FUNCTION_LIST::C_SignFinal);
    if (final_fn == nullptr) return nullptr;
    return finish_with_output(op, final_fn);
}

PyObject *verify_setup(PyObject *session, PyObject *mechanism, CK_OBJECT_HANDLE key) noexcept {
    PyObject *op =
        sign_or_verify_setup(&DataVerifyOperation_Type, session, mechanism, key, 0, false,
                             &CK_FUNCTION_LIST::C_VerifyInit, &CK_FUNCTION_LIST::C_VerifyUpdate);
    // Both bodies of a verification start with a step: the whole message, or the chunks.
    if (op != nullptr) defer_entry_to_first_step(op);
    return op;
}

// Verification takes the same two paths, but the stretched call's result only marks success: its
// reference is dropped and null becomes -1.
int verify_process_fully(PyObject *op, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
                         CK_ULONG signature_length) noexcept {
    if (entry_is_deferred(op)) {
        const KeyOperation *self = as_key_operation(op);
        PyObject *result;
        if (single_part_in_one_stretch(op,
                                       {.key_init = &CK_FUNCTION_LIST::C_VerifyInit,
                                        .key = self->key,
                                        .verify = &CK_FUNCTION_LIST::C_Verify,
                                        .signature = signature,
                                        .signature_length = signature_length},
                                       data, length, &result)) {
            // Py_XDECREF because the result is null when the call failed.
            Py_XDECREF(result);
            return result != nullptr ? 0 : -1;
        }
    }
    auto verify = ready_table_entry(op, &CK_FUNCTION_LIST::C_Verify);
    if (verify == nullptr) return -1;
    Session *session = operation_session(op);
    const CK_RV rv = call_entry_rv(as_has_func_list(session), verify, session->handle, data, length,
                                   signature, signature_length);
    // end_operation turns rv into 0 or -1 and ends the operation either way; the provider entry is
    // passed along with it.
    return end_operation(op, rv, provider_entry(verify));
}

int verify_finish(PyObject *op, CK_BYTE_PTR signature, CK_ULONG signature_length) noexcept {
    // verify_setup defers entry to the first step. With an empty chunk iterable no step has run,
    // so entering here lets the pending Init come before C_VerifyFinal.
    if (enter_deferred(op) < 0) return -1;
    auto final_fn = ready_table_entry(op, &CK_FUNCTION_LIST::C_VerifyFinal);
    if (final_fn == nullptr) return -1;
    Session *session = operation_session(op);
    return end_operation(op,
                         call_entry_rv(as_has_func_list(session), final_fn, session->handle,
                                       signature, signature_length),
                         provider_entry(final_fn));
}

// Each type derives from the one before: KeyOperation, then SignOrVerify, then the two kinds. This
// lets is_sign_operation and is_verify_operation use PyObject_TypeCheck.
constinit PyTypeObject SignOrVerifyOperation_Type =
    binary_output_type("keyward._keyward.SignOrVerifyOperation", sizeof(SignOrVerifyOperation),
                       sign_or_verify_methods, &KeyOperation_Type);

constinit PyTypeObject DataSignOperation_Type =
    binary_output_type("keyward._keyward.DataSignOperation", sizeof(DataSignOperation),
                       sign_methods, &SignOrVerifyOperation_Type);

constinit PyTypeObject DataVerifyOperation_Type =
    binary_output_type("keyward._keyward.DataVerifyOperation", sizeof(DataVerifyOperation),
                       verify_methods, &SignOrVerifyOperation_Type);

// Readies the three types in class-tree order (SignOrVerify, Sign, Verify).
int setup_sign_verify_operation(PyObject *module) noexcept {
    PyTypeObject *types[] = {&SignOrVerifyOperation_Type, &DataSignOperation_Type,
                             &DataVerifyOperation_Type};
    const char *names[] = {"SignOrVerifyOperation", "DataSignOperation", "DataVerifyOperation"};
    // Publishing stops at the first failure with -1; types published before it stay in the module.
    for (int i = 0; i < 3; ++i) {
        if (publish_type(module, types[i], names[i]) < 0) return -1;
    }
    return 0;
}

}  // namespace keyward
