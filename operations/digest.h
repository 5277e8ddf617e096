// DigestOperation: a message digest computed by a session (C_DigestInit ... C_DigestFinal).
#ifndef KEYWARD_DIGEST_H
#define KEYWARD_DIGEST_H

#include "operations/binary_output.h"

// Entries of Session's method table (_Session__digest_operation, _digest, _digest_generator); empty until implemented.
#define KEYWARD_SESSION_DIGEST_METHODS

namespace keyward {

// Adds no fields: `mechanism` holds the digest mechanism.
using DigestOperation = OperationWithBinaryOutput;

extern PyTypeObject DigestOperation_Type;

int setup_digest(PyObject *module) noexcept;

}  // namespace keyward

#endif  // KEYWARD_DIGEST_H
