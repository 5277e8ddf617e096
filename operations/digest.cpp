#include "operations/digest.h"

namespace keyward {
namespace {

PyMethodDef digest_methods[] = {
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject DigestOperation_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "keyward._keyward.DigestOperation",
    .tp_basicsize = sizeof(DigestOperation),
    .tp_dealloc = OperationWithBinaryOutput_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = OperationWithBinaryOutput_traverse,
    .tp_clear = OperationWithBinaryOutput_clear,
    .tp_methods = digest_methods,
    .tp_base = &OperationWithBinaryOutput_Type,
};

int setup_digest(PyObject *module) noexcept {
    if (PyType_Ready(&DigestOperation_Type) < 0) return -1;
    return PyModule_AddObjectRef(module, "DigestOperation", reinterpret_cast<PyObject *>(&DigestOperation_Type));
}

}  // namespace keyward
