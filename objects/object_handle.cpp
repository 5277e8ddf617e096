#include "objects/object_handle.h"

namespace keyward {
namespace {

ObjectHandleWrapper *as_wrapper(PyObject *self) noexcept {
    return reinterpret_cast<ObjectHandleWrapper *>(self);
}

int object_handle_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(as_wrapper(self)->session);
    return 0;
}

int object_handle_clear(PyObject *self) noexcept {
    replace_field(as_wrapper(self)->session, Py_NewRef(Py_None));
    return 0;
}

void object_handle_dealloc(PyObject *self) noexcept {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_wrapper(self)->session);
    clear_tables(&as_wrapper(self)->base);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef object_handle_methods[] = {
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject ObjectHandleWrapper_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "keyward._keyward.ObjectHandleWrapper",
    .tp_basicsize = sizeof(ObjectHandleWrapper),
    .tp_dealloc = object_handle_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "\n    Class implementing generic operations on PKCS#11 objects.\n    ",
    .tp_traverse = object_handle_traverse,
    .tp_clear = object_handle_clear,
    .tp_methods = object_handle_methods,
    .tp_base = &HasFuncList_Type,
    .tp_init = refuse_init_without_arguments,
};

int setup_object_handle(PyObject *module) noexcept {
    if (PyType_Ready(&ObjectHandleWrapper_Type) < 0) return -1;
    return PyModule_AddObjectRef(module, "ObjectHandleWrapper",
                                 reinterpret_cast<PyObject *>(&ObjectHandleWrapper_Type));
}

}  // namespace keyward
