#include "operations/sign_verify_operation.h"

namespace keyward {
namespace {

PyMethodDef sign_or_verify_methods[] = {
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef sign_methods[] = {
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef verify_methods[] = {
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject SignOrVerifyOperation_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "keyward._keyward.SignOrVerifyOperation",
    .tp_basicsize = sizeof(SignOrVerifyOperation),
    .tp_dealloc = OperationWithBinaryOutput_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = OperationWithBinaryOutput_traverse,
    .tp_clear = OperationWithBinaryOutput_clear,
    .tp_methods = sign_or_verify_methods,
    .tp_base = &KeyOperation_Type,
};

PyTypeObject DataSignOperation_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "keyward._keyward.DataSignOperation",
    .tp_basicsize = sizeof(DataSignOperation),
    .tp_dealloc = OperationWithBinaryOutput_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = OperationWithBinaryOutput_traverse,
    .tp_clear = OperationWithBinaryOutput_clear,
    .tp_methods = sign_methods,
    .tp_base = &SignOrVerifyOperation_Type,
};

PyTypeObject DataVerifyOperation_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "keyward._keyward.DataVerifyOperation",
    .tp_basicsize = sizeof(DataVerifyOperation),
    .tp_dealloc = OperationWithBinaryOutput_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = OperationWithBinaryOutput_traverse,
    .tp_clear = OperationWithBinaryOutput_clear,
    .tp_methods = verify_methods,
    .tp_base = &SignOrVerifyOperation_Type,
};

// Readies the three types in class-tree order (SignOrVerify, Sign, Verify).
int setup_sign_verify_operation(PyObject *module) noexcept {
    PyTypeObject *types[] = {&SignOrVerifyOperation_Type, &DataSignOperation_Type,
                             &DataVerifyOperation_Type};
    const char *names[] = {"SignOrVerifyOperation", "DataSignOperation", "DataVerifyOperation"};
    for (int i = 0; i < 3; ++i) {
        if (PyType_Ready(types[i]) < 0) return -1;
        if (PyModule_AddObjectRef(module, names[i], reinterpret_cast<PyObject *>(types[i])) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace keyward
