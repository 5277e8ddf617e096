/*
 * Validates the arguments of key-making methods and resolves default capabilities. Each failure
 * leaves an exception set, and the caller returns null. KeyType and DEFAULT_KEY_CAPABILITIES are
 * read as module globals at call time, and the key-pair list compares raw CK_KEY_TYPE numbers.
 */
#include "objects/key_arguments.h"

#include <algorithm>
#include <iterator>

namespace keyward {

bool check_key_type(PyObject *key_type) noexcept {
    Ref key_type_class = Ref::steal(module_global(interned<"KeyType">()));
    if (!key_type_class) return false;
    // PyObject_IsInstance, so subclass instances count; its -1 is passed on with its own error.
    const int is_member = PyObject_IsInstance(key_type, key_type_class.get());
    if (is_member < 0) return false;
    if (!is_member) {
        raise_module_error(interned<"ArgumentsBad">(), "`key_type` must be KeyType.");
        return false;
    }
    return true;
}

bool check_secret_key_type(PyObject *key_type) noexcept {
    // Only values in this list are rejected; any other number, vendor-defined ones included, is
    // accepted as a secret-key type.
    static constexpr CK_KEY_TYPE key_pair_types[] = {
        CKK_RSA,        CKK_DSA,           CKK_DH,        CKK_EC,
        CKK_X9_42_DH,   CKK_KEA,           CKK_GOSTR3410, CKK_GOSTR3411,
        CKK_EC_EDWARDS, CKK_EC_MONTGOMERY, CKK_HSS,       CKK_XMSS,
        CKK_XMSSMT,     CKK_ML_KEM,        CKK_ML_DSA,    CKK_SLH_DSA,
    };
    CK_KEY_TYPE value = 0;
    // The member is converted to its number first; a conversion failure returns false with
    // to_ulong's error.
    if (!to_ulong(key_type, &value, "CK_KEY_TYPE")) return false;
    if (std::find(std::begin(key_pair_types), std::end(key_pair_types), value) ==
        std::end(key_pair_types)) {
        return true;
    }
    Ref message = Ref::steal(PyUnicode_FromFormat(
        "`key_type` is the type of the new secret key: %S is a key-pair type. Give a secret-key "
        "type (KeyType.AES, KeyType.GENERIC_SECRET, another symmetric type or a vendor-defined "
        "one).",
        key_type));
    if (!message) return false;
    raise_module_error(interned<"ArgumentsBad">(), message.get());
    return false;
}

bool check_bit_length(PyObject *value, const char *name, bool required) noexcept {
    // A bool passes as an int subclass; None passes only when the length is optional.
    if (PyLong_Check(value) || (value == Py_None && !required)) return true;
    Ref message = Ref::steal(PyUnicode_FromFormat("`%s` is the length in bits.", name));
    raise_module_error(interned<"ArgumentsBad">(), message.get());
    return false;
}

PyObject *resolve_capabilities(PyObject *key_type, PyObject *capabilities) noexcept {
    // Any value given, even an empty one, is returned as is; only None triggers the lookup.
    if (capabilities != Py_None) return Py_NewRef(capabilities);
    Ref defaults = Ref::steal(module_global(interned<"DEFAULT_KEY_CAPABILITIES">()));
    if (!defaults) return nullptr;
    PyObject *resolved = PyObject_GetItem(defaults.get(), key_type);
    // Only a KeyError is replaced with ArgumentsBad; any other lookup error is returned as it
    // stands.
    if (resolved != nullptr || !PyErr_ExceptionMatches(PyExc_KeyError)) return resolved;
    raise_module_error_in_context(interned<"ArgumentsBad">(),
                                  "No default capabilities for this key type. Please specify "
                                  "`capabilities`.");
    return nullptr;
}

}  // namespace keyward
