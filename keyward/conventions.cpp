#include "keyward/conventions.h"

namespace keyward {

PyObject *decode_text_field(const CK_UTF8CHAR *field, std::size_t width) noexcept {
    Ref raw = Ref::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char *>(field), static_cast<Py_ssize_t>(width)));
    if (!raw) return nullptr;
    return decode_text(raw.get());
}

PyObject *decode_text(PyObject *raw) noexcept {
    Ref convert = Ref::steal(module_global(interned<"_CK_UTF8CHAR_to_str">()));
    if (!convert) return nullptr;
    Ref text = Ref::steal(PyObject_CallOneArg(convert.get(), raw));
    if (!text) return nullptr;
    if (text.get() != Py_None && !PyUnicode_Check(text.get())) {
        raise_expected("str", text.get());
        return nullptr;
    }
    return text.release();
}

PyObject *version_to_python(CK_VERSION version) noexcept {
    Ref major = Ref::steal(PyLong_FromLong(version.major));
    Ref minor = Ref::steal(PyLong_FromLong(version.minor));
    if (!major || !minor) return nullptr;
    Ref fields = Ref::steal(PyDict_New());
    if (!fields || PyDict_SetItem(fields.get(), interned<"major">(), major.get()) < 0 ||
        PyDict_SetItem(fields.get(), interned<"minor">(), minor.get()) < 0) {
        return nullptr;
    }
    Ref convert = Ref::steal(module_global(interned<"_CK_VERSION_to_tuple">()));
    if (!convert) return nullptr;
    return PyObject_CallOneArg(convert.get(), fields.get());
}

PyObject *mechanism_to_python(CK_MECHANISM_TYPE mechanism) noexcept {
    Ref value = Ref::steal(from_ulong(mechanism));
    if (!value) return nullptr;
    Ref convert = Ref::steal(module_global(interned<"_CK_MECHANISM_TYPE_to_enum">()));
    if (!convert) return nullptr;
    return PyObject_CallOneArg(convert.get(), value.get());
}

}  // namespace keyward
