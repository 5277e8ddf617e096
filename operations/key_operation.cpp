#include "operations/key_operation.h"

namespace keyward {
namespace {

PyMethodDef key_operation_methods[] = {
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject KeyOperation_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "keyward._keyward.KeyOperation",
    .tp_basicsize = sizeof(KeyOperation),
    .tp_dealloc = OperationWithBinaryOutput_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = OperationWithBinaryOutput_traverse,
    .tp_clear = OperationWithBinaryOutput_clear,
    .tp_methods = key_operation_methods,
    .tp_base = &OperationWithBinaryOutput_Type,
};

int setup_key_operation(PyObject *module) noexcept {
    if (PyType_Ready(&KeyOperation_Type) < 0) return -1;
    return PyModule_AddObjectRef(module, "KeyOperation", reinterpret_cast<PyObject *>(&KeyOperation_Type));
}

}  // namespace keyward
