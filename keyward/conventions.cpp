/*
 * Turns provider values (fixed-width UTF-8 text, versions and mechanism types) into the Python
 * objects that the companion module's conversion functions would return. setup_conventions records
 * those functions and the Mechanism class. Each conversion first checks, through is_original, that
 * the module namespace still holds the recorded function. If it does, the result is built here:
 * trimmed text, an (major, minor) tuple, or the member taken from `_value2member_map_`. Otherwise
 * the conversion calls whatever the module global currently is. MechanismConverter does its check
 * once, when it is constructed, so repeated convert calls skip it.
 */
#include "keyward/conventions.h"

#include <algorithm>
#include <iterator>

namespace keyward {
namespace {

// The companion's conversion functions and the Mechanism class as imported. While the module
// namespace still holds a function, its result is computed here instead of calling it: these
// run for every field of every slot, token and mechanism listed.
struct Originals {
    PyObject *utf8_to_str = nullptr;
    PyObject *version_to_tuple = nullptr;
    PyObject *mechanism_to_enum = nullptr;
    PyObject *types_namespace = nullptr;  // the globals `_CK_MECHANISM_TYPE_to_enum` reads
    PyObject *mechanism_class = nullptr;
    PyObject *enum_call = nullptr;  // type(Mechanism).__call__
    PyObject *enum_new = nullptr;   // Mechanism.__new__
};

// Cache (bench: slot, token and mechanism listing): what was imported; checked on each use.
Originals originals;

// Whether the module-level `name` is still `original`; false also on a lookup error (cleared),
// which the general path then raises again.
bool is_original(PyObject *name, PyObject *original) noexcept {
    // The comparison is by object identity, so an equal but different function counts as replaced.
    Ref current = dict_entry_or_none(module_namespace, name);
    return current && current.get() == original;
}

// `raw.decode("utf-8", errors="replace").rstrip(" \x00")` of bytes.
PyObject *decode_padded(const char *data, Py_ssize_t length) noexcept {
    // With "replace", invalid byte sequences become U+FFFD instead of failing the decode.
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(data, length, "replace"));
    if (!text) return nullptr;
    Py_ssize_t end = PyUnicode_GET_LENGTH(text.get());
    // Strips trailing spaces and NULs only. For example, "AB  \0" (length 5) ends with end == 2
    // and becomes "AB".
    while (end > 0) {
        const Py_UCS4 last = PyUnicode_READ_CHAR(text.get(), end - 1);
        if (last != ' ' && last != 0) break;
        --end;
    }
    // When nothing was trimmed, the decoded object is returned as is rather than copied.
    if (end == PyUnicode_GET_LENGTH(text.get())) return text.release();
    return PyUnicode_Substring(text.get(), 0, end);
}

}  // namespace

int setup_conventions(PyObject *companion_types) noexcept {
    // Results are collected in `fresh`, so if any lookup fails, the previously recorded originals
    // stay in place.
    Originals fresh;
    fresh.utf8_to_str = PyObject_GetAttrString(companion_types, "_CK_UTF8CHAR_to_str");
    fresh.version_to_tuple = PyObject_GetAttrString(companion_types, "_CK_VERSION_to_tuple");
    fresh.mechanism_to_enum = PyObject_GetAttrString(companion_types, "_CK_MECHANISM_TYPE_to_enum");
    // PyModule_GetDict gives a borrowed reference; Py_XNewRef makes it owned like the other
    // fields.
    fresh.types_namespace = Py_XNewRef(PyModule_GetDict(companion_types));
    fresh.mechanism_class = PyObject_GetAttrString(companion_types, "Mechanism");
    if (fresh.mechanism_class != nullptr) {
        fresh.enum_call = PyObject_GetAttrString(
            reinterpret_cast<PyObject *>(Py_TYPE(fresh.mechanism_class)), "__call__");
        fresh.enum_new = PyObject_GetAttrString(fresh.mechanism_class, "__new__");
    }
    PyObject *const fields[] = {fresh.utf8_to_str,       fresh.version_to_tuple,
                                fresh.mechanism_to_enum, fresh.types_namespace,
                                fresh.mechanism_class,   fresh.enum_call,
                                fresh.enum_new};
    const bool complete = std::all_of(std::begin(fields), std::end(fields),
                                      [](PyObject *field) { return field != nullptr; });
    // After the swap, `fresh` holds the old references. On failure it holds the partial new ones.
    // Either way the loop below releases them.
    if (complete) std::swap(originals, fresh);
    for (PyObject *held :
         {fresh.utf8_to_str, fresh.version_to_tuple, fresh.mechanism_to_enum, fresh.types_namespace,
          fresh.mechanism_class, fresh.enum_call, fresh.enum_new}) {
        Py_XDECREF(held);
    }
    // On -1, the error from the failed PyObject_GetAttrString is still set.
    return complete ? 0 : -1;
}

MechanismConverter::MechanismConverter() noexcept {
    // `Mechanism(value)` of an enumeration returns the member of that value from
    // `_value2member_map_` when the class's call and `__new__` are the enumeration's own.
    if (!is_original(interned<"_CK_MECHANISM_TYPE_to_enum">(), originals.mechanism_to_enum)) {
        return;
    }
    Ref held_class = dict_entry_or_none(originals.types_namespace, interned<"Mechanism">());
    PyObject *mechanism_class = held_class.get();
    // The Mechanism currently in the companion's namespace must be the very class that was
    // recorded.
    if (mechanism_class != originals.mechanism_class) return;
    Ref call = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(mechanism_class)),
                                           interned<"__call__">()));
    Ref new_ = Ref::steal(PyObject_GetAttr(mechanism_class, interned<"__new__">()));
    Ref members = Ref::steal(PyObject_GetAttr(mechanism_class, interned<"_value2member_map_">()));
    // The members map is trusted only if the metaclass `__call__` and `__new__` are unchanged and
    // the map is an exact dict.
    if (call.get() == originals.enum_call && new_.get() == originals.enum_new && members &&
        PyDict_CheckExact(members.get())) {
        members_ = members.release();
    }
    // Lookup errors are dropped: the constructor cannot fail, and it just falls back to the
    // general path.
    PyErr_Clear();
}

MechanismConverter::~MechanismConverter() {
    Py_XDECREF(members_);
}

PyObject *MechanismConverter::convert(CK_MECHANISM_TYPE mechanism) noexcept {
    Ref value = Ref::steal(from_ulong(mechanism));
    if (!value) return nullptr;
    if (members_ != nullptr) {
        Ref member;
        // A nonzero result, found or error, returns at once. A value absent from the map goes on
        // to the general call.
        const int present = dict_entry(members_, value.get(), &member);
        if (present != 0) return member.release();
    }
    // The fallback calls the current global with the int value, as the Python code would.
    Ref convert = Ref::steal(module_global(interned<"_CK_MECHANISM_TYPE_to_enum">()));
    if (!convert) return nullptr;
    return PyObject_CallOneArg(convert.get(), value.get());
}

PyObject *decode_text_field(const CK_UTF8CHAR *field, std::size_t width) noexcept {
    // The whole field is copied, padding included; trimming happens in the conversion.
    Ref raw = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(field),
                                                   static_cast<Py_ssize_t>(width)));
    if (!raw) return nullptr;
    return decode_text(raw.get());
}

PyObject *decode_text(PyObject *raw) noexcept {
    // The fast path needs exact bytes; bytes subclasses and other objects go to the Python
    // function.
    if (PyBytes_CheckExact(raw) &&
        is_original(interned<"_CK_UTF8CHAR_to_str">(), originals.utf8_to_str)) {
        return decode_padded(PyBytes_AS_STRING(raw), PyBytes_GET_SIZE(raw));
    }
    Ref convert = Ref::steal(module_global(interned<"_CK_UTF8CHAR_to_str">()));
    if (!convert) return nullptr;
    Ref text = Ref::steal(PyObject_CallOneArg(convert.get(), raw));
    if (!text) return nullptr;
    // Any result other than str or None is rejected here, so callers get only str or None.
    if (text.get() != Py_None && !PyUnicode_Check(text.get())) {
        raise_expected("str", text.get());
        return nullptr;
    }
    return text.release();
}

PyObject *version_to_python(CK_VERSION version) noexcept {
    if (is_original(interned<"_CK_VERSION_to_tuple">(), originals.version_to_tuple)) {
        // When the function is unchanged, the tuple is built directly instead of going through a
        // dict.
        return Py_BuildValue("(ii)", version.major, version.minor);
    }
    Ref major = Ref::steal(PyLong_FromLong(version.major));
    Ref minor = Ref::steal(PyLong_FromLong(version.minor));
    if (!major || !minor) return nullptr;
    // The replaced function receives a dict with "major" and "minor" keys.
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
    // A new converter per call repeats the whole check. Loops should keep one MechanismConverter
    // instead.
    return MechanismConverter().convert(mechanism);
}

}  // namespace keyward
