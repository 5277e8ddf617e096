// The methods of the module's class `Object`, the base of every token object. Each reads
// `self.wrapper` afresh and forwards to it.
#include "objects/object.h"

#include "marshal/attribute_list.h"
#include "objects/class_methods.h"
#include "objects/object_creation.h"
#include "tokens/session.h"

namespace keyward {
namespace {

PyObject *get_wrapper(PyObject *self) noexcept {
    return PyObject_GetAttr(self, interned<"wrapper">());
}

// Whether `in_class`, found under a property's name on an object's class, is Object's own
// property `property`. The class it was made for is its PyDescr_TYPE.
bool is_own_property(PyObject *in_class, const PyGetSetDef *property) noexcept {
    return in_class != nullptr && Py_IS_TYPE(in_class, &PyGetSetDescr_Type) &&
           reinterpret_cast<PyGetSetDescrObject *>(in_class)->d_getset == property;
}

// "module.qualname" of a type, or just the qualified name for built-in types.
PyObject *type_full_name(PyTypeObject *type) noexcept {
    Ref qualname = Ref::steal(PyType_GetQualName(type));
    if (!qualname) return nullptr;
    Ref module =
        Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(type), interned<"__module__">()));
    if (!module) {
        PyErr_Clear();
        return qualname.release();
    }
    if (!PyUnicode_Check(module.get()) ||
        PyUnicode_CompareWithASCIIString(module.get(), "builtins") == 0) {
        return qualname.release();
    }
    return PyUnicode_FromFormat("%U.%U", module.get(), qualname.get());
}

const char *const init_names[] = {"wrapper"};

PyObject *object_init(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) noexcept {
    PyObject *wrapper = nullptr;
    if (!parse_arguments({"__init__", init_names, 1, 1}, args, nargs, kwnames, &wrapper)) {
        return nullptr;
    }
    if (!is_object_handle_wrapper(wrapper)) {
        Ref expected = Ref::steal(type_full_name(&ObjectHandleWrapper_Type));
        Ref given = Ref::steal(type_full_name(Py_TYPE(wrapper)));
        if (!expected || !given) return nullptr;
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200U, got %.200U)",
                     "wrapper", expected.get(), given.get());
        return nullptr;
    }
    if (PyObject_SetAttr(self, interned<"wrapper">(), wrapper) < 0) return nullptr;
    Py_RETURN_NONE;
}

const char *const getitem_names[] = {"item"};

PyObject *object_getitem(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) noexcept {
    PyObject *item = nullptr;
    if (!parse_arguments({"__getitem__", getitem_names, 1, 1}, args, nargs, kwnames, &item)) {
        return nullptr;
    }
    Ref wrapper = Ref::steal(get_wrapper(self));
    if (!wrapper) return nullptr;
    return PyObject_GetItem(wrapper.get(), item);
}

const char *const setitem_names[] = {"key", "value"};

PyObject *object_setitem(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) noexcept {
    PyObject *parsed[2] = {nullptr, nullptr};
    if (!parse_arguments({"__setitem__", setitem_names, 2, 2}, args, nargs, kwnames, parsed)) {
        return nullptr;
    }
    Ref wrapper = Ref::steal(get_wrapper(self));
    if (!wrapper) return nullptr;
    if (PyObject_SetItem(wrapper.get(), parsed[0], parsed[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Fills `types` with the `count` keys that iterating `keys` yields. An iterable that yields
// more or fewer items than its length said is refused: the array holds exactly `count`.
bool collect_attribute_types(PyObject *keys, CK_ATTRIBUTE_TYPE *types, Py_ssize_t count) noexcept {
    Ref iterator = Ref::steal(PyObject_GetIter(keys));
    if (!iterator) return false;
    Py_ssize_t filled = 0;
    while (Ref key = Ref::steal(PyIter_Next(iterator.get()))) {
        if (filled == count) {
            PyErr_Format(PyExc_ValueError, "keys yielded more items than its length (%zd) reported",
                         count);
            return false;
        }
        if (!to_ulong(key.get(), &types[filled])) return false;
        ++filled;
    }
    if (PyErr_Occurred()) return false;
    if (filled != count) {
        PyErr_Format(PyExc_ValueError,
                     "keys yielded %zd items, fewer than its length (%zd) reported", filled, count);
        return false;
    }
    return true;
}

const char *const get_attributes_names[] = {"keys"};

PyObject *object_get_attributes(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames) noexcept {
    PyObject *keys = nullptr;
    if (!parse_arguments({"get_attributes", get_attributes_names, 1, 1}, args, nargs, kwnames,
                         &keys)) {
        return nullptr;
    }
    Ref wrapper = Ref::steal(get_wrapper(self));
    if (!wrapper) return nullptr;
    if (!is_object_handle_wrapper(wrapper.get())) {
        raise_expected("ObjectHandleWrapper", wrapper.get());
        return nullptr;
    }
    const Py_ssize_t count = PyObject_Size(keys);
    if (count < 0) return nullptr;
    if (count == 0) return PyDict_New();
    CK_ATTRIBUTE_TYPE *types = PyMem_New(CK_ATTRIBUTE_TYPE, count);
    if (types == nullptr) return PyErr_NoMemory();
    Ref result;
    if (collect_attribute_types(keys, types, count)) {
        auto *handle_wrapper = reinterpret_cast<ObjectHandleWrapper *>(wrapper.get());
        Ref list = Ref::steal(ObjectHandleWrapper_get_attribute_list(handle_wrapper, types,
                                                                     static_cast<CK_ULONG>(count)));
        if (list) {
            // get_attribute_list succeeded, so the wrapper is bound to a session.
            Ref mapper =
                Ref::borrow(reinterpret_cast<Session *>(handle_wrapper->session)->attribute_mapper);
            result = Ref::steal(
                PyObject_CallMethodOneArg(list.get(), interned<"as_dict">(), mapper.get()));
        }
    }
    PyMem_Free(types);
    return result.release();
}

// The wrapper's own fields are read when it is of the exact type, whose `session` and `handle`
// cannot be replaced.
PyObject *object_get_session(PyObject *self, void *) noexcept {
    Ref wrapper = Ref::steal(get_wrapper(self));
    if (!wrapper) return nullptr;
    if (Py_IS_TYPE(wrapper.get(), &ObjectHandleWrapper_Type)) {
        return Py_NewRef(
            wrapper_session_or_none(reinterpret_cast<ObjectHandleWrapper *>(wrapper.get())));
    }
    return PyObject_GetAttr(wrapper.get(), interned<"session">());
}

PyObject *object_get_handle(PyObject *self, void *) noexcept {
    Ref wrapper = Ref::steal(get_wrapper(self));
    if (!wrapper) return nullptr;
    if (Py_IS_TYPE(wrapper.get(), &ObjectHandleWrapper_Type)) {
        return from_ulong(reinterpret_cast<ObjectHandleWrapper *>(wrapper.get())->handle);
    }
    return PyObject_GetAttr(wrapper.get(), interned<"handle">());
}

const char *const copy_names[] = {"attrs"};

PyObject *object_copy(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) noexcept {
    PyObject *attrs = nullptr;
    if (!parse_arguments({"copy", copy_names, 1, 1}, args, nargs, kwnames, &attrs)) return nullptr;
    Ref wrapper = Ref::steal(get_wrapper(self));
    if (!wrapper) return nullptr;
    // The session is checked before copying, so that a copy is never made and then lost.
    Ref session = Ref::steal(PyObject_GetAttr(wrapper.get(), interned<"session">()));
    if (!session) return nullptr;
    if (!is_session(session.get())) {
        raise_expected("Session", session.get());
        return nullptr;
    }
    Ref new_handle =
        Ref::steal(PyObject_CallMethodOneArg(wrapper.get(), interned<"copy">(), attrs));
    if (!new_handle) return nullptr;
    CK_OBJECT_HANDLE handle = 0;
    if (!to_ulong(new_handle.get(), &handle, "CK_OBJECT_HANDLE")) return nullptr;
    return make_object(session.get(), handle);
}

PyObject *object_destroy(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                         PyObject *kwnames) noexcept {
    if (!parse_no_arguments("destroy", nargs, kwnames)) return nullptr;
    Ref wrapper = Ref::steal(get_wrapper(self));
    if (!wrapper) return nullptr;
    Ref result = Ref::steal(PyObject_CallMethodNoArgs(wrapper.get(), interned<"destroy">()));
    if (!result) return nullptr;
    Py_RETURN_NONE;
}

PyObject *object_identity(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                          PyObject *kwnames) noexcept {
    if (!parse_no_arguments("_identity", nargs, kwnames)) return nullptr;
    Ref wrapper = Ref::steal(get_wrapper(self));
    if (!wrapper) return nullptr;
    Ref identity = Ref::steal(PyObject_CallMethodNoArgs(wrapper.get(), interned<"identity">()));
    if (!identity) return nullptr;
    return Py_BuildValue("(sO)", "Object", identity.get());
}

}  // namespace

// Native methods carry no annotations (their descriptors have no __dict__); the signature in
// the docstring gives `wrapper` its name for inspect.signature.
PyMethodDef object_methods[] = {
    {"__init__", method_cast(object_init), METH_FASTCALL | METH_KEYWORDS,
     "__init__($self, /, wrapper)\n--\n\n"
     "Bind the object to its ObjectHandleWrapper (stored as `self.wrapper`)."},
    {"__getitem__", method_cast(object_getitem), METH_FASTCALL | METH_KEYWORDS,
     "__getitem__($self, item, /)\n--\n\nRead one attribute."},
    {"__setitem__", method_cast(object_setitem), METH_FASTCALL | METH_KEYWORDS,
     "__setitem__($self, key, value, /)\n--\n\nWrite one attribute."},
    {"get_attributes", method_cast(object_get_attributes), METH_FASTCALL | METH_KEYWORDS,
     "get_attributes($self, /, keys)\n--\n\n"
     "Read several attributes at once; returns a dict of those the token could return, keyed "
     "by attribute type as int.\n\n"
     ":raises ValueError: if iterating `keys` yields more or fewer items than len(keys)."},
    {"copy", method_cast(object_copy), METH_FASTCALL | METH_KEYWORDS,
     "copy($self, /, attrs)\n--\n\n"
     "Copy the object on the token with the attributes in `attrs` changed; returns the copy."},
    {"destroy", method_cast(object_destroy), METH_FASTCALL | METH_KEYWORDS,
     "destroy($self, /)\n--\n\nDestroy the object on the token."},
    {"_identity", method_cast(object_identity), METH_FASTCALL | METH_KEYWORDS,
     "_identity($self, /)\n--\n\n(\"Object\", wrapper identity)."},
    {nullptr, nullptr, 0, nullptr},
};

// Fast path (bench: every key operation row, e.g. aes_cbc_pad_16, rsa_sign_32): nothing kept;
// the checks at each call show that attribute lookup would find these very fields.
int object_fields_wrapper(PyObject *object, bool with_handle,
                          ObjectHandleWrapper **wrapper) noexcept {
    *wrapper = nullptr;
    PyTypeObject *type = Py_TYPE(object);
    if (type->tp_getattro != PyObject_GenericGetAttr) return 0;
    PyObject *session = _PyType_Lookup(type, interned<"session">());
    if (!is_own_property(session, &object_getset[0])) return 0;
    if (with_handle) {
        PyObject *handle = _PyType_Lookup(type, interned<"handle">());
        if (!is_own_property(handle, &object_getset[1]) ||
            PyDescr_TYPE(handle) != PyDescr_TYPE(session)) {
            return 0;
        }
    }
    // A copy of the descriptor put on an unrelated class refuses the object: the general way
    // raises that error.
    if (!PyObject_TypeCheck(object, PyDescr_TYPE(session)) ||
        _PyType_Lookup(type, interned<"wrapper">()) != nullptr) {
        return 0;
    }
    // Nothing in the class: `object.wrapper` is the instance's entry, or an AttributeError
    // that the general way raises.
    PyObject *found = nullptr;
    const int present = instance_dict_entry(object, interned<"wrapper">(), &found);
    if (present <= 0) return present;
    if (!Py_IS_TYPE(found, &ObjectHandleWrapper_Type)) {
        Py_DECREF(found);
        return 0;
    }
    *wrapper = reinterpret_cast<ObjectHandleWrapper *>(found);
    return 1;
}

// `object_fields_wrapper` knows the properties by their place: session, then handle.
PyGetSetDef object_getset[] = {
    {"session", object_get_session, nullptr, "The Session the object was found or made in.",
     nullptr},
    {"handle", object_get_handle, nullptr, "The object's handle in its session.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace keyward
