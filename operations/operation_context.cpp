#include "operations/operation_context.h"

namespace keyward {
namespace {

PyMethodDef operation_context_methods[] = {
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int OperationContext_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(reinterpret_cast<OperationContext *>(self)->session);
    return 0;
}

int OperationContext_clear(PyObject *self) noexcept {
    replace_field(reinterpret_cast<OperationContext *>(self)->session, Py_NewRef(Py_None));
    return 0;
}

void OperationContext_dealloc(PyObject *self) noexcept {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected by __del__
    PyObject_GC_UnTrack(self);
    Py_TYPE(self)->tp_clear(self);
    Py_CLEAR(reinterpret_cast<OperationContext *>(self)->session);
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject OperationContext_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "keyward._keyward.OperationContext",
    .tp_basicsize = sizeof(OperationContext),
    .tp_dealloc = OperationContext_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = OperationContext_traverse,
    .tp_clear = OperationContext_clear,
    .tp_methods = operation_context_methods,
};

int setup_operation_context(PyObject *module) noexcept {
    if (PyType_Ready(&OperationContext_Type) < 0) return -1;
    return PyModule_AddObjectRef(module, "OperationContext",
                                 reinterpret_cast<PyObject *>(&OperationContext_Type));
}

}  // namespace keyward
