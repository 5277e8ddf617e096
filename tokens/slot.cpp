#include "tokens/slot.h"

namespace keyward {

PyTypeObject *Slot_Type = nullptr;

namespace {

Slot *as_slot(PyObject *self) noexcept { return reinterpret_cast<Slot *>(self); }

void slot_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    Py_CLEAR(as_slot(self)->slot_description);
    Py_CLEAR(as_slot(self)->manufacturer_id);
    clear_tables(&as_slot(self)->base);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef slot_methods[] = {
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slot_slots[] = {
    {Py_tp_doc, const_cast<char *>("Extend Slot with implementation.")},
    {Py_tp_dealloc, reinterpret_cast<void *>(slot_dealloc)},
    {Py_tp_init, reinterpret_cast<void *>(refuse_init_without_arguments)},
    {Py_tp_methods, slot_methods},
    {0, nullptr},
};

}  // namespace

PyType_Spec slot_spec = {
    .name = "keyward._keyward.Slot",
    .basicsize = sizeof(Slot),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .slots = slot_slots,
};

}  // namespace keyward
