#include "operations/crypt_operation.h"

namespace keyward {
namespace {

PyMethodDef crypt_operation_methods[] = {
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject DataCryptOperation_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "keyward._keyward.DataCryptOperation",
    .tp_basicsize = sizeof(DataCryptOperation),
    .tp_dealloc = OperationWithBinaryOutput_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = OperationWithBinaryOutput_traverse,
    .tp_clear = OperationWithBinaryOutput_clear,
    .tp_methods = crypt_operation_methods,
    .tp_base = &KeyOperation_Type,
};

int setup_crypt_operation(PyObject *module) noexcept {
    if (PyType_Ready(&DataCryptOperation_Type) < 0) return -1;
    return PyModule_AddObjectRef(module, "DataCryptOperation", reinterpret_cast<PyObject *>(&DataCryptOperation_Type));
}

}  // namespace keyward
