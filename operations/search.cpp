#include "operations/search.h"

namespace keyward {
namespace {

SearchIter *as_search(PyObject *self) noexcept { return reinterpret_cast<SearchIter *>(self); }

int search_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(as_search(self)->search_template);
    return OperationContext_traverse(self, visit, arg);
}

int search_clear(PyObject *self) noexcept {
    replace_field(as_search(self)->search_template, Py_NewRef(Py_None));
    return OperationContext_clear(self);
}

void search_dealloc(PyObject *self) noexcept {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected by __del__
    PyObject_GC_UnTrack(self);
    Py_TYPE(self)->tp_clear(self);
    Py_CLEAR(as_search(self)->search_template);
    Py_CLEAR(as_search(self)->base.session);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef search_methods[] = {
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject SearchIter_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "keyward._keyward.SearchIter",
    .tp_basicsize = sizeof(SearchIter),
    .tp_dealloc = search_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Iterate a search for objects on a session.",
    .tp_traverse = search_traverse,
    .tp_clear = search_clear,
    .tp_methods = search_methods,
    .tp_base = &OperationContext_Type,
};

int setup_search(PyObject *module) noexcept {
    if (PyType_Ready(&SearchIter_Type) < 0) return -1;
    return PyModule_AddObjectRef(module, "SearchIter", reinterpret_cast<PyObject *>(&SearchIter_Type));
}

}  // namespace keyward
