// OperationContext: the base of every multi-call provider operation. It holds the session's
// re-entrant lock from `__enter__` until the operation has ended.
#ifndef KEYWARD_OPERATION_CONTEXT_H
#define KEYWARD_OPERATION_CONTEXT_H

#include "keyward/pyhelpers.h"

namespace keyward {

struct OperationContext {
    PyObject_HEAD
    PyObject *session;  // Session or None
    int active;
};

extern PyTypeObject OperationContext_Type;

int OperationContext_traverse(PyObject *self, visitproc visit, void *arg) noexcept;
int OperationContext_clear(PyObject *self) noexcept;
// Runs the finaliser (`__del__`), untracks, clears with the type's tp_clear and frees.
void OperationContext_dealloc(PyObject *self) noexcept;

int setup_operation_context(PyObject *module) noexcept;

}  // namespace keyward

#endif  // KEYWARD_OPERATION_CONTEXT_H
