// AttributeList: a CK_ATTRIBUTE array that owns every value buffer it points to, built from a
// Python template through an attribute mapper and decoded back through it.
#ifndef KEYWARD_ATTRIBUTE_LIST_H
#define KEYWARD_ATTRIBUTE_LIST_H

#include "keyward/pyhelpers.h"

namespace keyward {

struct AttributeList {
    PyObject_HEAD CK_ATTRIBUTE
        *data;  // null, or `count` entries; array and values from PyMem_Malloc
    CK_ULONG count;
};

extern PyTypeObject AttributeList_Type;

// One entry per item of the dict `template`, values packed with `mapper.pack_attribute`.
PyObject *AttributeList_from_template(PyObject *template_dict, PyObject *mapper) noexcept;

// An AttributeList of `dict(template)` packed with `mapper` (a session's attribute mapper).
// `template` is anything dict() accepts (a mapping or an iterable of key/value pairs).
PyObject *AttributeList_from_mapping(PyObject *template_, PyObject *mapper) noexcept;

// Adopts `array` (and its value buffers), which it frees when disposed of. On failure the array
// is freed as well.
PyObject *AttributeList_from_owned_pointer(CK_ATTRIBUTE *array, CK_ULONG count) noexcept;

// `mapper.unpack_attributes(type, value)` of entry `index`; IndexError past the end.
PyObject *AttributeList_at_index(AttributeList *self, CK_ULONG index, PyObject *mapper) noexcept;

// Frees the value buffers of the first `count` entries and then the array.
void free_attribute_array(CK_ATTRIBUTE *array, CK_ULONG count) noexcept;

int setup_attribute_list(PyObject *module) noexcept;

}  // namespace keyward

#endif  // KEYWARD_ATTRIBUTE_LIST_H
