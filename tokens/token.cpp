#include "tokens/token.h"

namespace keyward {

PyTypeObject *Token_Type = nullptr;
PyObject *token_open_default_cancel_strategy = nullptr;

namespace {

Token *as_token(PyObject *self) noexcept { return reinterpret_cast<Token *>(self); }

int token_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_token(self)->slot);
    return 0;
}

int token_clear(PyObject *self) noexcept {
    replace_field(as_token(self)->slot, Py_NewRef(Py_None));
    return 0;
}

void token_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Token *token = as_token(self);
    Py_CLEAR(token->slot);
    Py_CLEAR(token->label);
    Py_CLEAR(token->serial);
    Py_CLEAR(token->manufacturer_id);
    Py_CLEAR(token->model);
    clear_tables(&token->base);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef token_methods[] = {
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot token_slots[] = {
    {Py_tp_doc, const_cast<char *>("Extend Token with implementation.")},
    {Py_tp_dealloc, reinterpret_cast<void *>(token_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(token_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(token_clear)},
    {Py_tp_init, reinterpret_cast<void *>(refuse_init_without_arguments)},
    {Py_tp_methods, token_methods},
    {0, nullptr},
};

}  // namespace

PyType_Spec token_spec = {
    .name = "keyward._keyward.Token",
    .basicsize = sizeof(Token),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = token_slots,
};

}  // namespace keyward
