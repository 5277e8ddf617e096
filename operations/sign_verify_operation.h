// SignOrVerifyOperation and its two kinds: DataSignOperation and DataVerifyOperation.
#ifndef KEYWARD_SIGN_VERIFY_OPERATION_H
#define KEYWARD_SIGN_VERIFY_OPERATION_H

#include "operations/key_operation.h"

namespace keyward {

struct SignOrVerifyOperation {
    KeyOperation base;
    InputOnlyFunction update_fn;  // C_SignUpdate or C_VerifyUpdate
};

// The two kinds add no fields: their single-part and final functions are read from the
// session's table when they are called.
using DataSignOperation = SignOrVerifyOperation;
using DataVerifyOperation = SignOrVerifyOperation;

extern PyTypeObject SignOrVerifyOperation_Type;
extern PyTypeObject DataSignOperation_Type;
extern PyTypeObject DataVerifyOperation_Type;

inline bool is_sign_operation(PyObject *object) noexcept {
    return PyObject_TypeCheck(object, &DataSignOperation_Type);
}

inline bool is_verify_operation(PyObject *object) noexcept {
    return PyObject_TypeCheck(object, &DataVerifyOperation_Type);
}

// Each function returns null (or -1) with an exception set on failure. Data and signature
// pointers must stay pinned for the call.

// A new signing operation (not yet entered); a `buffer_size` of 0 makes the signature buffer
// when the first step needs it.
PyObject *sign_setup(PyObject *session, PyObject *mechanism, CK_OBJECT_HANDLE key,
                     CK_ULONG buffer_size) noexcept;
// C_Sign over the whole message; the operation ends. The signature.
PyObject *sign_process_fully(PyObject *op, CK_BYTE_PTR data, CK_ULONG length) noexcept;
// C_SignFinal; the operation ends. The signature.
PyObject *sign_finish(PyObject *op) noexcept;

// A new verification operation (not yet entered); it has no output buffer.
PyObject *verify_setup(PyObject *session, PyObject *mechanism, CK_OBJECT_HANDLE key) noexcept;
// C_Verify of the whole message against `signature`; the operation ends. 0 for a valid
// signature, -1 with the mapped exception (SignatureInvalid, SignatureLenRange, ...).
int verify_process_fully(PyObject *op, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
                         CK_ULONG signature_length) noexcept;
// C_VerifyFinal against `signature`; the operation ends. 0 or -1 as verify_process_fully.
int verify_finish(PyObject *op, CK_BYTE_PTR signature, CK_ULONG signature_length) noexcept;

int setup_sign_verify_operation(PyObject *module) noexcept;

}  // namespace keyward

#endif  // KEYWARD_SIGN_VERIFY_OPERATION_H
