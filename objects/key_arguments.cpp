#include "objects/key_arguments.h"

namespace keyward {

bool check_key_type(PyObject *key_type) noexcept {
    Ref key_type_class = Ref::steal(module_global(interned<"KeyType">()));
    if (!key_type_class) return false;
    const int is_member = PyObject_IsInstance(key_type, key_type_class.get());
    if (is_member < 0) return false;
    if (!is_member) {
        raise_module_error(interned<"ArgumentsBad">(), "`key_type` must be KeyType.");
        return false;
    }
    return true;
}

bool check_bit_length(PyObject *value, const char *name, bool required) noexcept {
    if (PyLong_Check(value) || (value == Py_None && !required)) return true;
    Ref message = Ref::steal(PyUnicode_FromFormat("`%s` is the length in bits.", name));
    raise_module_error(interned<"ArgumentsBad">(), message.get());
    return false;
}

PyObject *resolve_capabilities(PyObject *key_type, PyObject *capabilities) noexcept {
    if (capabilities != Py_None) return Py_NewRef(capabilities);
    Ref defaults = Ref::steal(module_global(interned<"DEFAULT_KEY_CAPABILITIES">()));
    if (!defaults) return nullptr;
    PyObject *resolved = PyObject_GetItem(defaults.get(), key_type);
    if (resolved != nullptr || !PyErr_ExceptionMatches(PyExc_KeyError)) return resolved;
    raise_module_error_in_context(interned<"ArgumentsBad">(),
                                  "No default capabilities for this key type. Please specify "
                                  "`capabilities`.");
    return nullptr;
}

}  // namespace keyward
