#include "objects/object_creation.h"
#include "provider/provider_call.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>

#include "marshal/attribute_list.h"
#include "marshal/default_mapper.h"
#include "objects/classes.h"
#include "objects/object_handle.h"
#include "tokens/session.h"

namespace keyward {
namespace {

constexpr int attribute_count = 10;

// The attributes make_object reads: the object class, then one per capability with the mixin
// it enables.
struct ClassifyingAttribute {
    PyObject *(*name)() noexcept;   // member of the companion `Attribute`
    PyObject *(*mixin)() noexcept;  // module class, null for the object class
};

const ClassifyingAttribute classifying_attributes[attribute_count] = {
    {interned<"CLASS">, nullptr},
    {interned<"ENCRYPT">, interned<"EncryptMixin">},
    {interned<"DECRYPT">, interned<"DecryptMixin">},
    {interned<"SIGN">, interned<"SignMixin">},
    {interned<"VERIFY">, interned<"VerifyMixin">},
    {interned<"WRAP">, interned<"WrapMixin">},
    {interned<"UNWRAP">, interned<"UnwrapMixin">},
    {interned<"DERIVE">, interned<"DeriveMixin">},
    {interned<"ENCAPSULATE">, interned<"EncapsulateMixin">},
    {interned<"DECAPSULATE">, interned<"DecapsulateMixin">},
};

// The values read for one object, looked up by attribute type: either the AttributeList of the
// combined read, or a dict from the per-attribute fallback.
struct ReadValues {
    PyObject *list = nullptr;  // AttributeList, borrowed
    PyObject *dict = nullptr;  // dict keyed by int, borrowed
    PyObject *mapper = nullptr;
    // Which of these attributes the mapper decodes as its defaults do (see the raw readings
    // below); null for the values of the fallback.
    const DefaultDecoding *decoding = nullptr;

    // The entry of `type` in the combined read; null when it was not returned or the values
    // come from the fallback.
    const CK_ATTRIBUTE *raw(CK_ATTRIBUTE_TYPE type) const noexcept {
        if (list == nullptr) return nullptr;
        const auto *attributes = reinterpret_cast<const AttributeList *>(list);
        for (CK_ULONG i = 0; i < attributes->count; ++i) {
            if (attributes->data[i].type == type) return &attributes->data[i];
        }
        return nullptr;
    }

    // A new reference to the unpacked value of `type`; null without an exception when the
    // object did not return it; null with an exception on failure.
    PyObject *find(CK_ATTRIBUTE_TYPE type) const noexcept {
        if (dict != nullptr) {
            Ref key = Ref::steal(from_ulong(type));
            if (!key) return nullptr;
            return Py_XNewRef(PyDict_GetItemWithError(dict, key.get()));
        }
        auto *attributes = reinterpret_cast<AttributeList *>(list);
        for (CK_ULONG i = 0; i < attributes->count; ++i) {
            if (attributes->data[i].type == type) {
                return AttributeList_at_index(attributes, i, mapper);
            }
        }
        return nullptr;
    }
};

// 1 when the pending exception is an instance of one of the module-level classes `names`, 0
// when it is not (it stays pending either way), -1 when a class lookup failed (its error then
// replaces the pending one).
int pending_error_is(std::initializer_list<PyObject *> names) noexcept {
    PyObject *error = take_error();
    int result = 0;
    for (PyObject *name : names) {
        Ref cls = Ref::steal(module_global(name));
        if (!cls) {
            Py_XDECREF(error);
            return -1;
        }
        if (PyErr_GivenExceptionMatches(error, cls.get())) {
            result = 1;
            break;
        }
    }
    restore_error(error);
    return result;
}

// Reads the attributes one by one, as `wrapper[type]`, into a dict keyed by type. Attributes the
// token will not give (invalid, sensitive, or a failed read) are left out.
PyObject *read_one_by_one(PyObject *wrapper, PyObject *attribute,
                          const CK_ATTRIBUTE_TYPE *types) noexcept {
    Ref values = Ref::steal(PyDict_New());
    if (!values) return nullptr;
    for (int i = 0; i < attribute_count; ++i) {
        Ref member = Ref::steal(PyObject_GetAttr(attribute, classifying_attributes[i].name()));
        if (!member) return nullptr;
        Ref value = Ref::steal(PyObject_GetItem(wrapper, member.get()));
        if (!value) {
            if (pending_error_is({interned<"AttributeTypeInvalid">(),
                                  interned<"AttributeSensitive">(),
                                  interned<"FunctionFailed">()}) != 1) {
                return nullptr;
            }
            PyErr_Clear();
            continue;
        }
        Ref key = Ref::steal(from_ulong(types[i]));
        if (!key || PyDict_SetItem(values.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return values.release();
}

// The types of the classifying attributes, read from the members of the module's `Attribute`
// class once per class object when it is an enumeration (its members cannot be rebound). The
// class is held so that its identity cannot pass to another object.
struct ClassifyingTypes {
    PyObject *attribute_class = nullptr;
    CK_ATTRIBUTE_TYPE values[attribute_count] = {};
};

// Cache (bench: search_1000, and every key search): enumeration members cannot be rebound, so
// the types hold while `Attribute` names the same class.
ClassifyingTypes cached_types;

bool read_classifying_types(PyObject *attribute, CK_ATTRIBUTE_TYPE *types) noexcept {
    if (cached_types.attribute_class == attribute) {
        std::copy(std::begin(cached_types.values), std::end(cached_types.values), types);
        return true;
    }
    for (int i = 0; i < attribute_count; ++i) {
        Ref member = Ref::steal(PyObject_GetAttr(attribute, classifying_attributes[i].name()));
        if (!member || !to_ulong(member.get(), &types[i])) return false;
    }
    const int enumeration = is_enumeration(attribute);
    if (enumeration < 0) return false;
    if (enumeration) {
        Py_XSETREF(cached_types.attribute_class, Py_NewRef(attribute));
        std::copy(types, types + attribute_count, std::begin(cached_types.values));
    }
    return true;
}

// The default decoding of a CK_ULONG read in any of the usual widths: an int for the widths
// 1, 2, 4 and 8; null without an exception for other lengths (then the mapper decodes it).
PyObject *default_ulong(const CK_ATTRIBUTE &entry) noexcept {
    const CK_ULONG length = entry.pValue == nullptr ? 0 : entry.ulValueLen;
    if (length != 1 && length != 2 && length != 4 && length != 8) return nullptr;
    unsigned long long value = 0;
    std::memcpy(&value, entry.pValue, length);  // native byte order, as the mapper reads
    if (length < sizeof value && std::endian::native == std::endian::big) {
        value >>= 8 * (sizeof value - length);
    }
    return PyLong_FromUnsignedLongLong(value);
}

// The default decoding of a CK_BBOOL as a truth value: any non-zero byte.
bool default_truth(const CK_ATTRIBUTE &entry) noexcept {
    if (entry.pValue == nullptr) return false;
    const auto *bytes = static_cast<const unsigned char *>(entry.pValue);
    return std::any_of(bytes, bytes + entry.ulValueLen, [](unsigned char b) { return b != 0; });
}

// The object class value as the key of `_CLASS_MAP`. With the default decoding it is the raw
// int: the mapper would give the ObjectClass member of that value, which hashes and compares
// as the int. Null without an exception when the object did not return its class.
PyObject *object_class_key(const ReadValues &values, CK_ATTRIBUTE_TYPE type) noexcept {
    if (values.decoding != nullptr && values.decoding->object_class(type)) {
        const CK_ATTRIBUTE *entry = values.raw(type);
        if (entry == nullptr) return nullptr;
        if (PyObject *key = default_ulong(*entry)) return key;
        if (PyErr_Occurred()) return nullptr;
    }
    return values.find(type);
}

// Whether the object has capability `index`: 1, 0, or -1 with an exception.
int has_capability(const ReadValues &values, CK_ATTRIBUTE_TYPE type) noexcept {
    if (values.decoding != nullptr && values.decoding->flag(type)) {
        const CK_ATTRIBUTE *entry = values.raw(type);
        return entry != nullptr && default_truth(*entry);
    }
    Ref enabled = Ref::steal(values.find(type));
    if (!enabled) {
        if (!PyErr_Occurred()) return 0;
        // A KeyError while looking up one capability only drops that capability.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
        PyErr_Clear();
        return 0;
    }
    return PyObject_IsTrue(enabled.get());
}

// The class to instantiate for the values read. Null with an exception on failure, or null
// without one when the object is a plain `Object` (its class absent or without a `_CLASS_MAP`
// entry); a KeyError raised on the way also means a plain `Object`.
PyObject *assemble_class(const ReadValues &values, const CK_ATTRIBUTE_TYPE *types) noexcept {
    Ref object_class = Ref::steal(object_class_key(values, types[0]));
    if (!object_class) return nullptr;
    Ref class_map = Ref::steal(module_global(interned<"_CLASS_MAP">()));
    if (!class_map) return nullptr;
    Ref first;
    if (PyDict_CheckExact(class_map.get())) {
        first = Ref::borrow(PyDict_GetItemWithError(class_map.get(), object_class.get()));
    } else {
        first = Ref::steal(PyObject_GetItem(class_map.get(), object_class.get()));
    }
    if (!first) return nullptr;

    PyObject *bases[attribute_count + 1] = {first.get()};
    Ref mixins[attribute_count];
    Py_ssize_t base_count = 1;
    for (int i = 1; i < attribute_count; ++i) {
        const int enabled = has_capability(values, types[i]);
        if (enabled < 0) return nullptr;
        if (!enabled) continue;
        mixins[i] = Ref::steal(module_global(classifying_attributes[i].mixin()));
        if (!mixins[i]) return nullptr;
        bases[base_count++] = mixins[i].get();
    }
    Ref object = Ref::steal(module_global(interned<"Object">()));
    if (!object) return nullptr;
    bases[base_count++] = object.get();

    Ref name = Ref::steal(PyObject_GetAttr(first.get(), interned<"__name__">()));
    Ref base_tuple = Ref::steal(PyTuple_New(base_count));
    if (!name || !base_tuple) return nullptr;
    for (Py_ssize_t i = 0; i < base_count; ++i) {
        PyTuple_SET_ITEM(base_tuple.get(), i, Py_NewRef(bases[i]));
    }
    return new_object_class(name.get(), base_tuple.get());
}

// Everything after the wrapper is made. Null without an exception, or with a KeyError, means
// "plain Object".
PyObject *build_object(PyObject *session, PyObject *wrapper) noexcept {
    Ref attribute = Ref::steal(module_global(interned<"Attribute">()));
    if (!attribute) return nullptr;
    CK_ATTRIBUTE_TYPE types[attribute_count];
    if (!read_classifying_types(attribute.get(), types)) return nullptr;

    Ref mapper = Ref::borrow(reinterpret_cast<Session *>(session)->attribute_mapper);
    ReadValues values;
    values.mapper = mapper.get();
    Ref list = Ref::steal(ObjectHandleWrapper_get_attribute_list(
        reinterpret_cast<ObjectHandleWrapper *>(wrapper), types, attribute_count));
    Ref fallback;
    std::optional<DefaultDecoding> decoding;
    if (list) {
        values.list = list.get();
        values.decoding = &decoding.emplace(mapper.get());
    } else {
        if (pending_error_is({interned<"PKCS11Error">()}) != 1) return nullptr;
        PyErr_Clear();
        fallback = Ref::steal(read_one_by_one(wrapper, attribute.get(), types));
        if (!fallback) return nullptr;
        values.dict = fallback.get();
    }

    Ref cls = Ref::steal(assemble_class(values, types));
    if (!cls) return nullptr;
    return PyObject_CallOneArg(cls.get(), wrapper);
}

const char *const create_object_names[] = {"attrs"};

}  // namespace

PyObject *make_object(PyObject *session, CK_OBJECT_HANDLE handle) noexcept {
    Ref wrapper = Ref::steal(ObjectHandleWrapper_wrap(session, handle));
    if (!wrapper) return nullptr;
    PyObject *object = build_object(session, wrapper.get());
    if (object != nullptr) return object;
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
        PyErr_Clear();
    }
    Ref plain = Ref::steal(module_global(interned<"Object">()));
    if (!plain) return nullptr;
    return PyObject_CallOneArg(plain.get(), wrapper.get());
}

PyObject *Session_create_object(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames) noexcept {
    PyObject *attrs = nullptr;
    if (!parse_arguments({"create_object", create_object_names, 1, 1}, args, nargs, kwnames,
                         &attrs)) {
        return nullptr;
    }
    Session *session = reinterpret_cast<Session *>(self);
    Ref template_ = Ref::steal(AttributeList_from_mapping(attrs, session->attribute_mapper));
    if (!template_) return nullptr;
    const AttributeList *list = reinterpret_cast<AttributeList *>(template_.get());
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    if (call_provider(as_has_func_list(session), &CK_FUNCTION_LIST::C_CreateObject, session->handle,
                      list->data, list->count, &handle) < 0) {
        return nullptr;
    }
    return make_object(self, handle);
}

}  // namespace keyward
