// OperationWithBinaryOutput: an operation that owns one reusable output buffer and runs the
// two-call sizing convention for every step that produces bytes.
#ifndef KEYWARD_BINARY_OUTPUT_H
#define KEYWARD_BINARY_OUTPUT_H

#include "operations/operation_context.h"

namespace keyward {

struct OperationWithBinaryOutput {
    OperationContext base;
    PyObject *mechanism;  // MechanismWithParam or None
    CK_ULONG buffer_size;
    CK_ULONG output_length;
    PyObject *buffer;  // CK_BYTE_buffer, or null when there is none
};

extern PyTypeObject OperationWithBinaryOutput_Type;

int OperationWithBinaryOutput_traverse(PyObject *self, visitproc visit, void *arg) noexcept;
int OperationWithBinaryOutput_clear(PyObject *self) noexcept;
void OperationWithBinaryOutput_dealloc(PyObject *self) noexcept;

int setup_binary_output(PyObject *module) noexcept;

}  // namespace keyward

#endif  // KEYWARD_BINARY_OUTPUT_H
