#include "tokens/session.h"

#include "objects/generation.h"
#include "objects/object_creation.h"
#include "operations/digest.h"
#include "operations/search.h"

namespace keyward {

PyTypeObject *Session_Type = nullptr;

namespace {

Session *as_session(PyObject *self) noexcept { return reinterpret_cast<Session *>(self); }

int session_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_session(self)->token);
    Py_VISIT(as_session(self)->lock);
    Py_VISIT(as_session(self)->attribute_mapper);
    return 0;
}

int session_clear(PyObject *self) noexcept {
    replace_field(as_session(self)->token, Py_NewRef(Py_None));
    replace_field(as_session(self)->lock, Py_NewRef(Py_None));
    replace_field(as_session(self)->attribute_mapper, Py_NewRef(Py_None));
    return 0;
}

void session_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Session *session = as_session(self);
    Py_CLEAR(session->token);
    Py_CLEAR(session->lock);
    Py_CLEAR(session->attribute_mapper);
    clear_tables(&session->base);
    type->tp_free(self);
    Py_DECREF(type);
}

// Each feature adds its entries (with their trailing commas) through its header's macro.
PyMethodDef session_methods[] = {
    KEYWARD_SESSION_OBJECT_METHODS
    KEYWARD_SESSION_SEARCH_METHODS
    KEYWARD_SESSION_DIGEST_METHODS
    KEYWARD_SESSION_GENERATION_METHODS
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot session_slots[] = {
    {Py_tp_doc, const_cast<char *>("Extend Session with implementation.")},
    {Py_tp_dealloc, reinterpret_cast<void *>(session_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(session_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(session_clear)},
    {Py_tp_init, reinterpret_cast<void *>(refuse_init_without_arguments)},
    {Py_tp_methods, session_methods},
    {0, nullptr},
};

}  // namespace

PyType_Spec session_spec = {
    .name = "keyward._keyward.Session",
    .basicsize = sizeof(Session),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = session_slots,
};

}  // namespace keyward
