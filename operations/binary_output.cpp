#include "operations/binary_output.h"

namespace keyward {
namespace {

OperationWithBinaryOutput *as_output(PyObject *self) noexcept {
    return reinterpret_cast<OperationWithBinaryOutput *>(self);
}

PyMethodDef binary_output_methods[] = {
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int OperationWithBinaryOutput_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(as_output(self)->mechanism);
    return OperationContext_traverse(self, visit, arg);
}

int OperationWithBinaryOutput_clear(PyObject *self) noexcept {
    replace_field(as_output(self)->mechanism, Py_NewRef(Py_None));
    return OperationContext_clear(self);
}

void OperationWithBinaryOutput_dealloc(PyObject *self) noexcept {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected by __del__
    PyObject_GC_UnTrack(self);
    Py_TYPE(self)->tp_clear(self);
    Py_CLEAR(as_output(self)->mechanism);
    Py_CLEAR(as_output(self)->buffer);
    Py_CLEAR(as_output(self)->base.session);
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject OperationWithBinaryOutput_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "keyward._keyward.OperationWithBinaryOutput",
    .tp_basicsize = sizeof(OperationWithBinaryOutput),
    .tp_dealloc = OperationWithBinaryOutput_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = OperationWithBinaryOutput_traverse,
    .tp_clear = OperationWithBinaryOutput_clear,
    .tp_methods = binary_output_methods,
    .tp_base = &OperationContext_Type,
};

int setup_binary_output(PyObject *module) noexcept {
    if (PyType_Ready(&OperationWithBinaryOutput_Type) < 0) return -1;
    return PyModule_AddObjectRef(module, "OperationWithBinaryOutput",
                                 reinterpret_cast<PyObject *>(&OperationWithBinaryOutput_Type));
}

}  // namespace keyward
