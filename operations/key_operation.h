// KeyOperation: an operation that uses a key (encryption, decryption, signing, verification),
// started with its Init function and cancelled by the session's cancel strategy.
#ifndef KEYWARD_KEY_OPERATION_H
#define KEYWARD_KEY_OPERATION_H

#include "operations/binary_output.h"

namespace keyward {

// Init functions of all key operations share one signature (session, mechanism, key).
using KeyInitFunction = CK_C_EncryptInit;
static_assert(std::is_same_v<KeyInitFunction, CK_C_DecryptInit> &&
              std::is_same_v<KeyInitFunction, CK_C_SignInit> &&
              std::is_same_v<KeyInitFunction, CK_C_VerifyInit>);

struct KeyOperation {
    OperationWithBinaryOutput base;
    CK_OBJECT_HANDLE key;
    KeyInitFunction init_fn;
};

extern PyTypeObject KeyOperation_Type;

inline KeyOperation *as_key_operation(PyObject *op) noexcept {
    return reinterpret_cast<KeyOperation *>(op);
}

// Makes an operation of `type` (a subtype of KeyOperation) for `session` through
// binary_output_setup and stores the key handle; the subclass's factory then stores its provider
// functions. Fails with PKCS11Error when the session's library has been unloaded. Returns a new,
// not yet entered, operation or null with an exception set.
PyObject *key_operation_setup(PyTypeObject *type, PyObject *session, PyObject *mechanism,
                              CK_OBJECT_HANDLE key, CK_ULONG buffer_size,
                              bool allocate_on_demand) noexcept;

// The operation's session when its library is still loaded; null with an exception otherwise.
// Every provider call of a key operation goes through it, so that a function pointer stored at
// setup is never called once the library is gone.
Session *key_operation_session(PyObject *op) noexcept;

// Checks a provider function stored at setup (or read from the table) before a step calls it:
// the library must still be loaded and the provider must have filled the entry
// (FunctionNotSupported otherwise).
template <typename Fn>
bool step_function_ready(PyObject *op, Fn fn) noexcept {
    if (key_operation_session(op) == nullptr) return false;
    if (fn != nullptr) return true;
    raise_rv(CKR_FUNCTION_NOT_SUPPORTED);
    return false;
}

// The entry `member` of the session's base table, which may be null (a provider that left it
// empty); -1 with an exception only when the library is gone.
template <typename Fn>
int session_table_entry(PyObject *op, Fn CK_FUNCTION_LIST::*member, Fn *out) noexcept {
    Session *session = key_operation_session(op);
    if (session == nullptr) return -1;
    *out = as_has_func_list(session)->funclist->*member;
    return 0;
}

// Takes one chunk of the chunk loops: 0 for a chunk whose truth value is false (skipped, before
// its type is looked at), 1 with the chunk pinned in `view`, or -1 with an exception (TypeError
// for a chunk that is neither bytes nor bytearray).
int pin_chunk(PyObject *chunk, ByteView *view) noexcept;

int setup_key_operation(PyObject *module) noexcept;

}  // namespace keyward

#endif  // KEYWARD_KEY_OPERATION_H
