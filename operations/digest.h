// DigestOperation: a message digest computed by a session (C_DigestInit ... C_DigestFinal), and
// the Session methods that run one.
#ifndef KEYWARD_DIGEST_H
#define KEYWARD_DIGEST_H

#include "operations/binary_output.h"

namespace keyward {

// Adds no fields: `mechanism` holds the digest mechanism.
using DigestOperation = OperationWithBinaryOutput;

extern PyTypeObject DigestOperation_Type;

inline bool is_digest_operation(PyObject *object) noexcept {
    return PyObject_TypeCheck(object, &DigestOperation_Type);
}

// Internal steps of a digest (`op` a DigestOperation).
// A new digest operation for `session`, not yet entered.
PyObject *digest_setup(PyObject *session, PyObject *mechanism, CK_ULONG buffer_size) noexcept;
// C_Digest of the whole message; the operation ends. The digest, or null.
PyObject *digest_process_fully(PyObject *op, CK_BYTE_PTR data, CK_ULONG length) noexcept;
// C_DigestUpdate with one chunk. 0 or -1.
int update_digest(PyObject *op, CK_BYTE_PTR data, CK_ULONG length) noexcept;
// C_DigestKey: the token digests the key's value. 0 or -1.
int update_digest_with_key(PyObject *op, CK_OBJECT_HANDLE key) noexcept;
// C_DigestFinal; the operation ends. The digest, or null.
PyObject *digest_finish(PyObject *op) noexcept;

// Session methods: _Session__digest_operation(mechanism, mechanism_param),
// _digest(data, mechanism=None, mechanism_param=None),
// _digest_generator(data, mechanism=None, mechanism_param=None).
PyObject *session_digest_operation(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) noexcept;
PyObject *session_digest(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) noexcept;
PyObject *session_digest_generator(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) noexcept;

int setup_digest(PyObject *module) noexcept;

}  // namespace keyward

#endif  // KEYWARD_DIGEST_H
