// DataCryptOperation: encryption or decryption, single-part or in chunks.
#ifndef KEYWARD_CRYPT_OPERATION_H
#define KEYWARD_CRYPT_OPERATION_H

#include "operations/key_operation.h"

namespace keyward {

struct DataCryptOperation {
    KeyOperation base;
    CK_C_EncryptUpdate update_fn;  // C_EncryptUpdate or C_DecryptUpdate (same shape)
    CK_C_EncryptFinal final_fn;    // C_EncryptFinal or C_DecryptFinal
    CK_C_Encrypt single_fn;        // C_Encrypt or C_Decrypt
};

extern PyTypeObject DataCryptOperation_Type;

int setup_crypt_operation(PyObject *module) noexcept;

}  // namespace keyward

#endif  // KEYWARD_CRYPT_OPERATION_H
