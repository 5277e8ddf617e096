#include "marshal/mechanism.h"

namespace keyward {
namespace {

MechanismWithParam *as_mechanism(PyObject *self) noexcept {
    return reinterpret_cast<MechanismWithParam *>(self);
}

PyObject *mechanism_new(PyTypeObject *type, PyObject *, PyObject *kwargs) noexcept {
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t position = 0;
        PyDict_Next(kwargs, &position, &key, &value);
        PyErr_Format(PyExc_TypeError, "__cinit__() got an unexpected keyword argument '%S'", key);
        return nullptr;
    }
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    MechanismWithParam *mechanism = as_mechanism(self.get());
    mechanism->param_block = nullptr;
    mechanism->param_object = Py_NewRef(Py_None);
    mechanism->pinned = nullptr;
    mechanism->data = static_cast<CK_MECHANISM *>(PyMem_Calloc(1, sizeof(CK_MECHANISM)));
    if (mechanism->data == nullptr) return PyErr_NoMemory();
    return self.release();
}

int mechanism_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(as_mechanism(self)->param_object);
    Py_VISIT(as_mechanism(self)->pinned);
    return 0;
}

int mechanism_clear(PyObject *self) noexcept {
    replace_field(as_mechanism(self)->param_object, Py_NewRef(Py_None));
    Py_CLEAR(as_mechanism(self)->pinned);
    return 0;
}

void mechanism_dealloc(PyObject *self) noexcept {
    PyObject_GC_UnTrack(self);
    MechanismWithParam *mechanism = as_mechanism(self);
    PyMem_Free(mechanism->data);
    PyMem_Free(mechanism->param_block);
    mechanism->data = nullptr;
    mechanism->param_block = nullptr;
    Py_CLEAR(mechanism->pinned);
    Py_CLEAR(mechanism->param_object);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef mechanism_methods[] = {
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject MechanismWithParam_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "keyward._keyward.MechanismWithParam",
    .tp_basicsize = sizeof(MechanismWithParam),
    .tp_dealloc = mechanism_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "\n    Python wrapper for a Mechanism with its parameter\n    ",
    .tp_traverse = mechanism_traverse,
    .tp_clear = mechanism_clear,
    .tp_methods = mechanism_methods,
    .tp_new = mechanism_new,
};

int setup_mechanism(PyObject *module) noexcept {
    if (PyType_Ready(&MechanismWithParam_Type) < 0) return -1;
    return PyModule_AddObjectRef(module, "MechanismWithParam",
                                 reinterpret_cast<PyObject *>(&MechanismWithParam_Type));
}

}  // namespace keyward
