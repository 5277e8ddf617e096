// KeyOperation: an operation that uses a key (encryption, decryption, signing, verification),
// started with its Init function and cancelled by the session's cancel strategy.
#ifndef KEYWARD_KEY_OPERATION_H
#define KEYWARD_KEY_OPERATION_H

#include "operations/binary_output.h"

namespace keyward {

// Init functions of all key operations share one signature (session, mechanism, key).
using KeyInitFunction = CK_C_EncryptInit;

struct KeyOperation {
    OperationWithBinaryOutput base;
    CK_OBJECT_HANDLE key;
    KeyInitFunction init_fn;
};

extern PyTypeObject KeyOperation_Type;

int setup_key_operation(PyObject *module) noexcept;

}  // namespace keyward

#endif  // KEYWARD_KEY_OPERATION_H
