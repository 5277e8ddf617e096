#include "marshal/default_mapper.h"

namespace keyward {
namespace {

struct DefaultMapper {
    PyObject *attributes_namespace = nullptr;  // keyward.attributes' globals
    PyObject *mapper_class = nullptr;
    PyObject *init = nullptr;               // AttributeMapper.__init__
    PyObject *unpack_attributes = nullptr;  // AttributeMapper.unpack_attributes
    PyObject *unpack_ulong = nullptr;       // _unpack_ulong, which enumeration handlers call
    PyObject *class_handler = nullptr;      // the default handler of CKA_CLASS
    PyObject *bool_handler = nullptr;       // BOOL
};

// Cache (bench: search_1000 and every attribute read): the mapper's parts as imported; each use
// checks that the class and its methods are still these before taking the fast path.
DefaultMapper known;

void release(DefaultMapper &mapper) noexcept {
    for (PyObject *held :
         {mapper.attributes_namespace, mapper.mapper_class, mapper.init, mapper.unpack_attributes,
          mapper.unpack_ulong, mapper.class_handler, mapper.bool_handler}) {
        Py_XDECREF(held);
    }
}

PyObject *own_attribute(PyObject *cls, const char *name) noexcept {
    PyObject *value = PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(cls)->tp_dict, name);
    if (value == nullptr) PyErr_Format(PyExc_RuntimeError, "AttributeMapper has no %s", name);
    return Py_XNewRef(value);
}

// The value of `key` in `mapping` (a dict), borrowed; null when absent or on error (cleared).
PyObject *lookup(PyObject *mapping, PyObject *key) noexcept {
    PyObject *value = PyDict_GetItemWithError(mapping, key);
    if (value == nullptr && PyErr_Occurred()) PyErr_Clear();
    return value;
}

}  // namespace

int setup_default_mapper(PyObject *attributes_module) noexcept {
    DefaultMapper fresh;
    fresh.attributes_namespace = Py_NewRef(PyModule_GetDict(attributes_module));
    fresh.mapper_class = PyObject_GetAttrString(attributes_module, "AttributeMapper");
    fresh.unpack_ulong = PyObject_GetAttrString(attributes_module, "_unpack_ulong");
    fresh.bool_handler = PyObject_GetAttrString(attributes_module, "BOOL");
    Ref defaults = Ref::steal(PyObject_GetAttrString(attributes_module, "_DEFAULT_HANDLERS"));
    Ref attribute = Ref::steal(PyObject_GetAttrString(attributes_module, "Attribute"));
    Ref class_key =
        attribute ? Ref::steal(PyObject_GetAttrString(attribute.get(), "CLASS")) : Ref();
    if (fresh.mapper_class != nullptr && PyType_Check(fresh.mapper_class)) {
        fresh.init = own_attribute(fresh.mapper_class, "__init__");
        fresh.unpack_attributes = own_attribute(fresh.mapper_class, "unpack_attributes");
    }
    if (defaults && class_key)
        fresh.class_handler = PyObject_GetItem(defaults.get(), class_key.get());
    const bool complete = fresh.mapper_class != nullptr && fresh.unpack_ulong != nullptr &&
                          fresh.bool_handler != nullptr && fresh.init != nullptr &&
                          fresh.unpack_attributes != nullptr && fresh.class_handler != nullptr;
    if (complete) std::swap(known, fresh);
    release(fresh);
    return complete ? 0 : -1;
}

PyObject *new_attribute_mapper(PyObject *mapper_class) noexcept {
    auto *type = reinterpret_cast<PyTypeObject *>(mapper_class);
    if (mapper_class != known.mapper_class || Py_TYPE(mapper_class) != &PyType_Type ||
        type->tp_new != PyBaseObject_Type.tp_new ||
        lookup(type->tp_dict, interned<"__init__">()) != known.init) {
        return PyObject_CallNoArgs(mapper_class);
    }
    // AttributeMapper.__init__: self._table = _DEFAULT_HANDLERS
    PyObject *defaults =
        PyDict_GetItemWithError(known.attributes_namespace, interned<"_DEFAULT_HANDLERS">());
    if (defaults == nullptr) return PyObject_CallNoArgs(mapper_class);
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) return nullptr;
    Ref mapper = Ref::steal(type->tp_new(type, empty.get(), nullptr));
    if (!mapper || PyObject_SetAttr(mapper.get(), interned<"_table">(), defaults) < 0) {
        return nullptr;
    }
    return mapper.release();
}

DefaultDecoding::DefaultDecoding(PyObject *mapper) noexcept {
    if (Py_TYPE(mapper) != reinterpret_cast<PyTypeObject *>(known.mapper_class) ||
        lookup(known.attributes_namespace, interned<"_unpack_ulong">()) != known.unpack_ulong) {
        return;
    }
    // The method as a call on the mapper would find it, instance attributes included.
    Ref method = Ref::steal(PyObject_GetAttr(mapper, interned<"unpack_attributes">()));
    if (!method || !PyMethod_Check(method.get()) ||
        PyMethod_GET_FUNCTION(method.get()) != known.unpack_attributes ||
        PyMethod_GET_SELF(method.get()) != mapper) {
        PyErr_Clear();
        return;
    }
    Ref table = Ref::steal(PyObject_GetAttr(mapper, interned<"_table">()));
    if (!table || !PyDict_CheckExact(table.get())) {
        PyErr_Clear();
        return;
    }
    table_ = table.release();
}

DefaultDecoding::~DefaultDecoding() {
    Py_XDECREF(table_);
}

bool DefaultDecoding::has_handler(CK_ATTRIBUTE_TYPE type, PyObject *handler) const noexcept {
    if (table_ == nullptr) return false;
    Ref key = Ref::steal(from_ulong(type));
    if (!key) {
        PyErr_Clear();
        return false;
    }
    return lookup(table_, key.get()) == handler;
}

bool DefaultDecoding::object_class(CK_ATTRIBUTE_TYPE type) const noexcept {
    return has_handler(type, known.class_handler);
}

bool DefaultDecoding::flag(CK_ATTRIBUTE_TYPE type) const noexcept {
    return has_handler(type, known.bool_handler);
}

}  // namespace keyward
