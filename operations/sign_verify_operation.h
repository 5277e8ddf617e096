// SignOrVerifyOperation and its two kinds: DataSignOperation and DataVerifyOperation.
#ifndef KEYWARD_SIGN_VERIFY_OPERATION_H
#define KEYWARD_SIGN_VERIFY_OPERATION_H

#include "operations/key_operation.h"

namespace keyward {

struct SignOrVerifyOperation {
    KeyOperation base;
    CK_C_SignUpdate update_fn;  // C_SignUpdate or C_VerifyUpdate (same shape)
};

using DataSignOperation = SignOrVerifyOperation;
using DataVerifyOperation = SignOrVerifyOperation;

extern PyTypeObject SignOrVerifyOperation_Type;
extern PyTypeObject DataSignOperation_Type;
extern PyTypeObject DataVerifyOperation_Type;

int setup_sign_verify_operation(PyObject *module) noexcept;

}  // namespace keyward

#endif  // KEYWARD_SIGN_VERIFY_OPERATION_H
