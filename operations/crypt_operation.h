// DataCryptOperation: encryption or decryption, single-part or in chunks.
#ifndef KEYWARD_CRYPT_OPERATION_H
#define KEYWARD_CRYPT_OPERATION_H

#include "operations/key_operation.h"

namespace keyward {

// The provider functions of one kind of operation (encryption or decryption), as entries of the
// base table.
struct CryptFunctions {
    KeyInitFunction CK_FUNCTION_LIST::*init;
    InputOutputFunction CK_FUNCTION_LIST::*update;
    OutputOnlyFunction CK_FUNCTION_LIST::*final_call;
    InputOutputFunction CK_FUNCTION_LIST::*single;
};

struct DataCryptOperation {
    KeyOperation base;
    const CryptFunctions *functions;  // the entries of its kind
    InputOutputFunction update_fn;    // C_EncryptUpdate or C_DecryptUpdate
    OutputOnlyFunction final_fn;      // C_EncryptFinal or C_DecryptFinal
    InputOutputFunction single_fn;    // C_Encrypt or C_Decrypt
};

extern PyTypeObject DataCryptOperation_Type;

inline bool is_crypt_operation(PyObject *object) noexcept {
    return PyObject_TypeCheck(object, &DataCryptOperation_Type);
}

inline DataCryptOperation *as_crypt_operation(PyObject *op) noexcept {
    return reinterpret_cast<DataCryptOperation *>(op);
}

// New encryption or decryption operations for `key` on `session` (not yet entered), with the
// four provider functions of their kind taken from the session's table. A `buffer_size` of 0
// makes the output buffer when the first step needs it. Null with an exception on failure.
PyObject *crypt_setup_encrypt(PyObject *session, PyObject *mechanism, CK_OBJECT_HANDLE key,
                              CK_ULONG buffer_size) noexcept;
PyObject *crypt_setup_decrypt(PyObject *session, PyObject *mechanism, CK_OBJECT_HANDLE key,
                              CK_ULONG buffer_size) noexcept;

// The single-part call (C_Encrypt or C_Decrypt) over the whole input; the operation ends.
// Returns the output bytes, or null with an exception set.
PyObject *crypt_process_fully(PyObject *op, CK_BYTE_PTR data, CK_ULONG length) noexcept;

// The final call (C_EncryptFinal or C_DecryptFinal); the operation ends. The last output bytes,
// or null with an exception set.
PyObject *crypt_finish(PyObject *op) noexcept;

int setup_crypt_operation(PyObject *module) noexcept;

}  // namespace keyward

#endif  // KEYWARD_CRYPT_OPERATION_H
