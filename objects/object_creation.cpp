#include "objects/object_creation.h"

#include <initializer_list>

#include "marshal/attribute_list.h"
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
PyObject *read_one_by_one(PyObject *wrapper, PyObject *const *members,
                          const CK_ATTRIBUTE_TYPE *types) noexcept {
    Ref values = Ref::steal(PyDict_New());
    if (!values) return nullptr;
    for (int i = 0; i < attribute_count; ++i) {
        Ref value = Ref::steal(PyObject_GetItem(wrapper, members[i]));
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

// The class to instantiate for the values read, or null with an exception (KeyError when the
// object class is absent or has no `_CLASS_MAP` entry).
PyObject *assemble_class(const ReadValues &values, const CK_ATTRIBUTE_TYPE *types) noexcept {
    Ref object_class = Ref::steal(values.find(types[0]));
    if (!object_class) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyError);
        return nullptr;
    }
    Ref class_map = Ref::steal(module_global(interned<"_CLASS_MAP">()));
    if (!class_map) return nullptr;
    Ref first = Ref::steal(PyObject_GetItem(class_map.get(), object_class.get()));
    if (!first) return nullptr;

    Ref bases = Ref::steal(PyList_New(0));
    if (!bases || PyList_Append(bases.get(), first.get()) < 0) return nullptr;
    for (int i = 1; i < attribute_count; ++i) {
        Ref enabled = Ref::steal(values.find(types[i]));
        if (!enabled) {
            if (!PyErr_Occurred()) continue;
            // A KeyError while looking up one capability only drops that capability.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
            PyErr_Clear();
            continue;
        }
        const int truth = PyObject_IsTrue(enabled.get());
        if (truth < 0) return nullptr;
        if (!truth) continue;
        Ref mixin = Ref::steal(module_global(classifying_attributes[i].mixin()));
        if (!mixin || PyList_Append(bases.get(), mixin.get()) < 0) return nullptr;
    }
    Ref object = Ref::steal(module_global(interned<"Object">()));
    if (!object || PyList_Append(bases.get(), object.get()) < 0) return nullptr;

    Ref name = Ref::steal(PyObject_GetAttr(first.get(), interned<"__name__">()));
    Ref base_tuple = Ref::steal(PyList_AsTuple(bases.get()));
    Ref namespace_ = Ref::steal(PyDict_New());
    if (!name || !base_tuple || !namespace_) return nullptr;
    return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PyType_Type), name.get(),
                                        base_tuple.get(), namespace_.get(), nullptr);
}

// Everything after the wrapper is made; a KeyError from here means "plain Object".
PyObject *build_object(PyObject *session, PyObject *wrapper) noexcept {
    Ref attribute = Ref::steal(module_global(interned<"Attribute">()));
    if (!attribute) return nullptr;
    Ref members[attribute_count];
    PyObject *member_objects[attribute_count];
    CK_ATTRIBUTE_TYPE types[attribute_count];
    for (int i = 0; i < attribute_count; ++i) {
        members[i] =
            Ref::steal(PyObject_GetAttr(attribute.get(), classifying_attributes[i].name()));
        if (!members[i] || !to_ulong(members[i].get(), &types[i])) return nullptr;
        member_objects[i] = members[i].get();
    }

    Ref mapper = Ref::borrow(reinterpret_cast<Session *>(session)->attribute_mapper);
    ReadValues values;
    values.mapper = mapper.get();
    Ref list = Ref::steal(ObjectHandleWrapper_get_attribute_list(
        reinterpret_cast<ObjectHandleWrapper *>(wrapper), types, attribute_count));
    Ref fallback;
    if (list) {
        values.list = list.get();
    } else {
        if (pending_error_is({interned<"PKCS11Error">()}) != 1) return nullptr;
        PyErr_Clear();
        fallback = Ref::steal(read_one_by_one(wrapper, member_objects, types));
        if (!fallback) return nullptr;
        values.dict = fallback.get();
    }

    Ref cls = Ref::steal(assemble_class(values, types));
    if (!cls) return nullptr;
    return PyObject_CallOneArg(cls.get(), wrapper);
}

PyObject *make_object_with_gil(PyObject *session, CK_OBJECT_HANDLE handle) noexcept {
    Ref wrapper = Ref::steal(ObjectHandleWrapper_wrap(session, handle));
    if (!wrapper) return nullptr;
    PyObject *object = build_object(session, wrapper.get());
    if (object != nullptr || !PyErr_ExceptionMatches(PyExc_KeyError)) return object;
    PyErr_Clear();
    Ref plain = Ref::steal(module_global(interned<"Object">()));
    if (!plain) return nullptr;
    return PyObject_CallOneArg(plain.get(), wrapper.get());
}

const char *const create_object_names[] = {"attrs"};

}  // namespace

PyObject *make_object(PyObject *session, CK_OBJECT_HANDLE handle) noexcept {
    GilEnsure gil;
    return make_object_with_gil(session, handle);
}

PyObject *Session_create_object(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames) noexcept {
    PyObject *attrs = nullptr;
    if (!parse_arguments({"create_object", create_object_names, 1, 1}, args, nargs, kwnames,
                         &attrs)) {
        return nullptr;
    }
    Session *session = reinterpret_cast<Session *>(self);
    Ref template_ = Ref::steal(Session_make_attribute_list(session, attrs));
    if (!template_) return nullptr;
    auto create = provider_function(as_has_func_list(session), &CK_FUNCTION_LIST::C_CreateObject);
    if (create == nullptr) return nullptr;
    const AttributeList *list = reinterpret_cast<AttributeList *>(template_.get());
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    if (assert_rv(call_without_gil(create, session->handle, list->data, list->count, &handle)) <
        0) {
        return nullptr;
    }
    return make_object(self, handle);
}

}  // namespace keyward
