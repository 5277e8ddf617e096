/*
 * Keeps a CK_ATTRIBUTE array in a Python object that owns both the array and each value buffer,
 * all from PyMem. A list is built from a template by packing each item through the mapper's
 * `pack_attribute`, or it adopts an array already filled by the provider. Entries are read back by
 * index, either decoded natively as text or unpacked through the mapper's `unpack_attributes`. On
 * disposal every value is wiped before it is freed. Python code cannot construct one: `tp_new`
 * takes a single ignored argument, then `refuse_init` raises.
 */
#include "marshal/attribute_list.h"

#include <cstring>

#include "marshal/default_mapper.h"

namespace keyward {
namespace {

AttributeList *as_list(PyObject *self) noexcept {
    return reinterpret_cast<AttributeList *>(self);
}

// Allocates through `tp_alloc` directly, skipping `attribute_list_new`'s argument check, and
// starts empty so an early disposal frees nothing.
PyObject *new_empty_list() noexcept {
    PyObject *self = AttributeList_Type.tp_alloc(&AttributeList_Type, 0);
    if (self != nullptr) {
        as_list(self)->data = nullptr;
        as_list(self)->count = 0;
    }
    return self;
}

// Packs one template item into `entry`.
int pack_entry(CK_ATTRIBUTE *entry, PyObject *key, PyObject *value, PyObject *mapper) noexcept {
    // The type is converted before anything is allocated. On any failure below, `pValue` stays
    // null and the length stays 0, so freeing the half-built list releases only what was really
    // allocated.
    if (!to_ulong(key, &entry->type)) return -1;
    Ref packed = Ref::steal(
        PyObject_CallMethodObjArgs(mapper, interned<"pack_attribute">(), key, value, nullptr));
    if (!packed) return -1;
    // None is refused with the same message `len()` would give it.
    if (packed.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return -1;
    }
    // Only exact bytes are accepted; a bytes subclass is refused too.
    if (!PyBytes_CheckExact(packed.get())) {
        raise_expected("bytes", packed.get());
        return -1;
    }
    const Py_ssize_t length = PyBytes_GET_SIZE(packed.get());
    void *buffer = PyMem_Malloc(static_cast<std::size_t>(length));
    if (buffer == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    // The list keeps its own copy, so the value outlives the packed bytes object and can be wiped
    // without touching it.
    std::memcpy(buffer, PyBytes_AS_STRING(packed.get()), static_cast<std::size_t>(length));
    entry->pValue = buffer;
    entry->ulValueLen = static_cast<CK_ULONG>(length);
    return 0;
}

void raise_size_changed() noexcept {
    PyErr_SetString(PyExc_RuntimeError, "the template changed size while it was being packed");
}

// Works for subclasses as well (the type is a base type), freeing through their own `tp_free`.
void attribute_list_dealloc(PyObject *self) noexcept {
    AttributeList *list = as_list(self);
    free_attribute_array(list->data, list->count);
    list->data = nullptr;
    list->count = 0;
    Py_TYPE(self)->tp_free(self);
}

const char *const allocation_names[] = {"args"};

// Construction from Python is refused; the allocation step takes (and ignores) one argument.
PyObject *attribute_list_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept {
    PyObject *ignored = nullptr;
    const Parameters parameters{"__cinit__", allocation_names, 1, 1};
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
        PyErr_SetString(PyExc_TypeError, "__cinit__() takes no keyword arguments");
        return nullptr;
    }
    if (!parse_tuple_arguments(parameters, args, nullptr, &ignored)) return nullptr;
    PyObject *self = type->tp_alloc(type, 0);
    if (self != nullptr) {
        as_list(self)->data = nullptr;
        as_list(self)->count = 0;
    }
    return self;
}

const char *const as_dict_names[] = {"attribute_mapper"};

PyObject *attribute_list_as_dict(PyObject *self_object, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames) noexcept {
    PyObject *mapper = nullptr;
    if (!parse_arguments({"as_dict", as_dict_names, 1, 1}, args, nargs, kwnames, &mapper)) {
        return nullptr;
    }
    AttributeList *self = as_list(self_object);
    Ref result = Ref::steal(PyDict_New());
    if (!result) return nullptr;
    // Keys are the attribute type numbers, so when two entries share a type, the later one
    // overwrites the earlier in the dict.
    for (CK_ULONG i = 0; i < self->count; ++i) {
        Ref key = Ref::steal(from_ulong(self->data[i].type));
        if (!key) return nullptr;
        Ref value = Ref::steal(AttributeList_at_index(self, i, mapper));
        if (!value || PyDict_SetItem(result.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return result.release();
}

const char *const get_names[] = {"item", "attribute_mapper"};

// Linear search in which the first entry of a matching type wins. `item` may be any int-like
// object, and a conversion error propagates.
PyObject *attribute_list_get(PyObject *self_object, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) noexcept {
    PyObject *parsed[2];
    if (!parse_arguments({"get", get_names, 2, 2}, args, nargs, kwnames, parsed)) return nullptr;
    PyObject *item = parsed[0];
    CK_ATTRIBUTE_TYPE type = 0;
    if (!to_ulong(item, &type)) return nullptr;
    AttributeList *self = as_list(self_object);
    for (CK_ULONG i = 0; i < self->count; ++i) {
        if (self->data[i].type == type) return AttributeList_at_index(self, i, parsed[1]);
    }
    // KeyError carries the very object passed in.
    Ref error = Ref::steal(PyObject_CallOneArg(PyExc_KeyError, item));
    if (error) PyErr_SetObject(PyExc_KeyError, error.get());
    return nullptr;
}

PyMethodDef attribute_list_methods[] = {
    {"as_dict", method_cast(attribute_list_as_dict), METH_FASTCALL | METH_KEYWORDS,
     "as_dict($self, attribute_mapper)\n--\n\n"},
    {"get", method_cast(attribute_list_get), METH_FASTCALL | METH_KEYWORDS,
     "get($self, item, attribute_mapper)\n--\n\n"},
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Because `tp_new` succeeds and `tp_init` is `refuse_init`, calling the class from Python makes an
// object and then raises TypeError.
PyTypeObject AttributeList_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "keyward._keyward.AttributeList",
    .tp_basicsize = sizeof(AttributeList),
    .tp_dealloc = attribute_list_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "\n    A list of CK_ATTRIBUTE objects.\n    ",
    .tp_methods = attribute_list_methods,
    .tp_init = refuse_init,
    .tp_new = attribute_list_new,
};

// A null array is a no-op, and a null value frees as nothing. A length of
// CK_UNAVAILABLE_INFORMATION says nothing about the buffer's size, so that value is freed without
// wiping.
void free_attribute_array(CK_ATTRIBUTE *array, CK_ULONG count) noexcept {
    if (array == nullptr) return;
    for (CK_ULONG i = 0; i < count; ++i) {
        // Values may be secrets (a key's CKA_VALUE, read or about to be stored). Their length
        // is what was allocated, or what the provider lowered it to after writing.
        if (array[i].ulValueLen != CK_UNAVAILABLE_INFORMATION) {
            wipe(array[i].pValue, array[i].ulValueLen);
        }
        PyMem_Free(array[i].pValue);
    }
    PyMem_Free(array);
}

PyObject *AttributeList_from_template(PyObject *template_dict, PyObject *mapper) noexcept {
    Ref self = Ref::steal(new_empty_list());
    if (!self) return nullptr;
    AttributeList *list = as_list(self.get());
    // Fails (for example, on an object without a length) before anything is allocated.
    const Py_ssize_t size = PyObject_Size(template_dict);
    if (size < 0) return nullptr;
    const CK_ULONG count = static_cast<CK_ULONG>(size);
    // Every entry starts empty (null value, length 0) so that disposing of a half-built list
    // frees exactly what was allocated.
    list->data =
        static_cast<CK_ATTRIBUTE *>(PyMem_Calloc(count == 0 ? 1 : count, sizeof(CK_ATTRIBUTE)));
    if (list->data == nullptr) return PyErr_NoMemory();
    // The count is set before packing, so if a step fails, dropping `self` frees every entry
    // packed so far, and the untouched ones are null.
    list->count = count;

    CK_ULONG index = 0;
    if (PyDict_Check(template_dict)) {
        Py_ssize_t position = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(template_dict, &position, &key, &value)) {
            // More items than were counted would write past the array. For example, a template of
            // size 2 that yields a third item stops here.
            if (index >= count) {
                raise_size_changed();
                return nullptr;
            }
            // The mapper may run Python code: hold the item while it is packed.
            Ref held_key = Ref::borrow(key), held_value = Ref::borrow(value);
            if (pack_entry(&list->data[index], held_key.get(), held_value.get(), mapper) < 0) {
                return nullptr;
            }
            ++index;
        }
    } else {
        Ref items = Ref::steal(PyObject_CallMethodNoArgs(template_dict, interned<"items">()));
        if (!items) return nullptr;
        Ref iterator = Ref::steal(PyObject_GetIter(items.get()));
        if (!iterator) return nullptr;
        while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
            if (index >= count) {
                raise_size_changed();
                return nullptr;
            }
            PyObject *key = nullptr, *value = nullptr;
            // Each item must be a tuple of exactly two, and errors are reported under the name
            // `items`.
            if (!PyArg_ParseTuple(item.get(), "OO:items", &key, &value)) return nullptr;
            if (pack_entry(&list->data[index], key, value, mapper) < 0) return nullptr;
            ++index;
        }
        // A null from PyIter_Next means either exhaustion or an error; only the second is
        // reported.
        if (PyErr_Occurred()) return nullptr;
    }
    // Fewer items than counted also fail. For example, size 3 with only 2 packed leaves index 2 ≠
    // 3, so the list is not published with an empty slot.
    if (index != count) {
        raise_size_changed();
        return nullptr;
    }
    return self.release();
}

PyObject *AttributeList_from_mapping(PyObject *template_, PyObject *mapper) noexcept {
    // Held first: dict() and packing run Python code that could replace the session field
    // `mapper` was read from.
    Ref held_mapper = Ref::borrow(mapper);
    // `dict()` accepts any mapping or iterable of pairs and gives a snapshot, so the packing above
    // takes its dict path.
    Ref as_dict =
        Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), template_));
    if (!as_dict) return nullptr;
    return AttributeList_from_template(as_dict.get(), held_mapper.get());
}

// Ownership of `array` always passes here: if the wrapper cannot be made, the array is freed, so
// the caller never frees it.
PyObject *AttributeList_from_owned_pointer(CK_ATTRIBUTE *array, CK_ULONG count) noexcept {
    PyObject *self = new_empty_list();
    if (self == nullptr) {
        free_attribute_array(array, count);
        return nullptr;
    }
    as_list(self)->data = array;
    as_list(self)->count = count;
    return self;
}

// Fast path (bench: search_1000, search_keys, attribute reads): the default mapper's text is
// decoded natively while its handler is the original (default_mapper.cpp checks each use).
PyObject *AttributeList_at_index(AttributeList *self, CK_ULONG index, PyObject *mapper) noexcept {
    if (index >= self->count) {
        PyErr_SetNone(PyExc_IndexError);
        return nullptr;
    }
    const CK_ATTRIBUTE &entry = self->data[index];
    // A null value reads as empty whatever its recorded length.
    const Py_ssize_t length =
        entry.pValue == nullptr ? 0 : static_cast<Py_ssize_t>(entry.ulValueLen);
    // Text the mapper decodes its default way (labels above all) is decoded here, as it would:
    // UTF-8 with invalid bytes replaced.
    if (DefaultDecoding(mapper).text(entry.type)) {
        // `""` stands in for the pointer because a null value has no buffer to decode from.
        return PyUnicode_DecodeUTF8(length == 0 ? "" : static_cast<const char *>(entry.pValue),
                                    length, "replace");
    }
    Ref key = Ref::steal(from_ulong(entry.type));
    if (!key) return nullptr;
    Ref value =
        Ref::steal(PyBytes_FromStringAndSize(static_cast<const char *>(entry.pValue), length));
    if (!value) return nullptr;
    // Any other type's value is returned exactly as the mapper's `unpack_attributes(type, bytes)`
    // gives it.
    return PyObject_CallMethodObjArgs(mapper, interned<"unpack_attributes">(), key.get(),
                                      value.get(), nullptr);
}

int setup_attribute_list(PyObject *module) noexcept {
    return publish_type(module, &AttributeList_Type, "AttributeList");
}

}  // namespace keyward
