// WrapMixin.wrap_key and UnwrapMixin.unwrap_key: exporting a key enciphered under this key, and
#include "provider/provider_call.h"
// importing such bytes as a new key.
#include <cstring>

#include "marshal/attribute_list.h"
#include "marshal/mechanism.h"
#include "marshal/native_buffer.h"
#include "objects/class_methods.h"
#include "objects/key_arguments.h"
#include "objects/key_templates.h"
#include "objects/object_creation.h"

namespace keyward {
namespace {

// 1 when `object` is an instance of `cls` (a new reference, null after a failed lookup), 0 when
// not, -1 on failure.
int is_instance(PyObject *object, Ref cls) noexcept {
    // Taking cls by value releases the class reference on return, whichever branch runs. A null
    // cls already carries the lookup's exception, so -1 passes it on.
    if (!cls) return -1;
    return PyObject_IsInstance(object, cls.get());
}

// The companion class `types.Key`, which every key object derives from.
Ref companion_key_class() noexcept {
    // A failed lookup of types returns its null Ref, so the caller sees the exception raised
    // there.
    Ref types = Ref::steal(module_global(interned<"types">()));
    if (!types) return types;
    return Ref::steal(PyObject_GetAttr(types.get(), interned<"Key">()));
}

// The mechanism for the key type of `self` (the wrapping or unwrapping key).
PyObject *wrap_mechanism(PyObject *self, PyObject *mechanism, PyObject *param) noexcept {
    // The key_type attribute of self selects the entry in DEFAULT_WRAP_MECHANISMS. An explicit
    // mechanism and parameter are handed to resolve_mechanism alongside it.
    Ref key_type = Ref::steal(PyObject_GetAttr(self, interned<"key_type">()));
    if (!key_type) return nullptr;
    return resolve_mechanism(key_type.get(), interned<"DEFAULT_WRAP_MECHANISMS">(), mechanism,
                             param);
}

const char *const wrap_key_names[] = {"key", "mechanism", "mechanism_param"};

PyObject *wrap_key(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                   PyObject *kwnames) noexcept {
    PyObject *arguments[3] = {};
    // There are three names, of which only key is required, matching the docstring's signature;
    // unset slots stay null.
    if (!parse_arguments({"wrap_key", wrap_key_names, 3, 1}, args, nargs, kwnames, arguments)) {
        return nullptr;
    }
    PyObject *key = arguments[0];
    // The class is looked up on each call and checked before any provider call, so a non-key
    // raises ArgumentsBad without touching the token.
    const int is_key = is_instance(key, companion_key_class());
    if (is_key < 0) return nullptr;
    if (!is_key) {
        raise_module_error(interned<"ArgumentsBad">(), "`key` must be a Key.");
        return nullptr;
    }
    Ref mechanism = Ref::steal(wrap_mechanism(self, or_none(arguments[1]), or_none(arguments[2])));
    if (!mechanism) return nullptr;
    Ref session_object = Ref::steal(session_of(self));
    if (!session_object) return nullptr;
    CK_OBJECT_HANDLE wrapping_handle = CK_INVALID_HANDLE, key_handle = CK_INVALID_HANDLE;
    // Both handles are read up front; the || stops at the first failure and leaves its exception
    // set.
    if (!handle_of(self, &wrapping_handle) || !handle_of(key, &key_handle)) return nullptr;

    auto *session = reinterpret_cast<Session *>(session_object.get());
    CK_MECHANISM *mechanism_struct = mechanism_data(mechanism.get());
    CK_ULONG length = 0;
    // This is the size query: a null output makes the provider store the wrapped length in length
    // without writing any bytes.
    if (call_provider(as_has_func_list(session), &CK_FUNCTION_LIST::C_WrapKey, session->handle,
                      mechanism_struct, wrapping_handle, key_handle, CK_BYTE_PTR{nullptr},
                      &length) < 0) {
        return nullptr;
    }
    // The length becomes a Py_ssize_t for the buffer, so a value beyond its maximum is turned away
    // as a MemoryError first.
    if (length > static_cast<CK_ULONG>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_MemoryError, "unable to allocate array data.");
        return nullptr;
    }
    Ref buffer = Ref::steal(CK_BYTE_buffer(static_cast<Py_ssize_t>(length)));
    if (!buffer) return nullptr;
    // A provider that reports more than it wrote must not hand stale heap contents to Python.
    std::memset(byte_buffer_data(buffer.get()), 0, length);
    // The provider lowers the length to what it wrote; a larger answer is a fault.
    const CK_ULONG offered = length;
    // The same mechanism structure and handles as the size query are used, now with the zeroed
    // buffer of the queried length.
    if (call_provider(as_has_func_list(session), &CK_FUNCTION_LIST::C_WrapKey, session->handle,
                      mechanism_struct, wrapping_handle, key_handle, byte_buffer_data(buffer.get()),
                      &length) < 0) {
        return nullptr;
    }
    if (length > offered) return refuse_output_length(length, offered), nullptr;
    // Only the reported length is copied out: with 48 bytes offered and 40 reported, the bytes
    // object holds 40.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(byte_buffer_data(buffer.get())),
                                     static_cast<Py_ssize_t>(length));
}

const char *const unwrap_key_names[] = {"object_class", "key_type",  "key_data",        "id",
                                        "label",        "mechanism", "mechanism_param", "store",
                                        "capabilities", "template"};

PyObject *unwrap_key(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                     PyObject *kwnames) noexcept {
    PyObject *arguments[10] = {};
    if (!parse_arguments({"unwrap_key", unwrap_key_names, 10, 3}, args, nargs, kwnames,
                         arguments)) {
        return nullptr;
    }
    PyObject *object_class = arguments[0];
    PyObject *key_type = arguments[1];
    PyObject *key_data = arguments[2];
    // store alone gets its default here; the other optional arguments reach the template builders
    // through or_none.
    PyObject *store = arguments[7] ? arguments[7] : Py_False;

    // A failed lookup of ObjectClass comes back as -1 through is_instance, with its exception set.
    const int is_object_class =
        is_instance(object_class, Ref::steal(module_global(interned<"ObjectClass">())));
    if (is_object_class < 0) return nullptr;
    if (!is_object_class) {
        raise_module_error(interned<"ArgumentsBad">(), "`object_class` must be ObjectClass.");
        return nullptr;
    }
    // The new key's type is checked before capabilities are resolved from it, so the default
    // capabilities follow the new key, not the unwrapping one.
    if (!check_key_type(key_type)) return nullptr;
    Ref capabilities = Ref::steal(resolve_capabilities(key_type, or_none(arguments[8])));
    if (!capabilities) return nullptr;
    // The unwrapping key's type picks the default, whatever type the new key has.
    Ref mechanism = Ref::steal(wrap_mechanism(self, or_none(arguments[5]), or_none(arguments[6])));
    if (!mechanism) return nullptr;
    Ref session_object = Ref::steal(session_of(self));
    if (!session_object) return nullptr;
    auto *session = reinterpret_cast<Session *>(session_object.get());

    // The base fixes CLASS and KEY_TYPE. generic_key_template adds id, label, store and
    // capabilities around it. pack_merged_template then lays the caller's template over that and
    // packs the result, which is later read as an AttributeList.
    Ref base = Ref::steal(PyDict_New());
    if (!base || !set_template_item(base.get(), interned<"CLASS">(), object_class) ||
        !set_template_item(base.get(), interned<"KEY_TYPE">(), key_type)) {
        return nullptr;
    }
    Ref default_template = Ref::steal(
        mapper_template(session, interned<"generic_key_template">(), base.get(),
                        {or_none(arguments[3]), or_none(arguments[4]), store, capabilities.get()}));
    if (!default_template) return nullptr;
    Ref attributes =
        Ref::steal(pack_merged_template(session, default_template.get(), or_none(arguments[9])));
    if (!attributes) return nullptr;

    CK_OBJECT_HANDLE unwrapping_handle = CK_INVALID_HANDLE;
    if (!handle_of(self, &unwrapping_handle)) return nullptr;
    // wrapped holds key_data's bytes until the function returns, which covers the provider call;
    // it is acquired only after the template is built.
    ByteView wrapped;
    if (!wrapped.acquire(key_data, "key_data")) return nullptr;
    const auto *list = reinterpret_cast<AttributeList *>(attributes.get());
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    // The provider reads the attribute array through list, which attributes keeps alive, and
    // reports the new key's handle through handle.
    if (call_provider(as_has_func_list(session), &CK_FUNCTION_LIST::C_UnwrapKey, session->handle,
                      mechanism_data(mechanism.get()), unwrapping_handle, wrapped.data(),
                      wrapped.length(), list->data, list->count, &handle) < 0) {
        return nullptr;
    }
    // The new handle is wrapped with the same session object that made the call.
    return make_object(session_object.get(), handle);
}

}  // namespace

// Each mixin table ends with the all-null entry at which Python stops reading.
PyMethodDef wrap_mixin_methods[] = {
    {"wrap_key", method_cast(wrap_key), METH_FASTCALL | METH_KEYWORDS,
     "wrap_key($self, /, key, mechanism=None, mechanism_param=None)\n--\n\n"
     "Return `key` (a Key) enciphered under this key, as bytes. The mechanism defaults from "
     "DEFAULT_WRAP_MECHANISMS for this key's type."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef unwrap_mixin_methods[] = {
    {"unwrap_key", method_cast(unwrap_key), METH_FASTCALL | METH_KEYWORDS,
     "unwrap_key($self, /, object_class, key_type, key_data, id=None, label=None, "
     "mechanism=None, mechanism_param=None, store=False, capabilities=None, template=None)\n"
     "--\n\n"
     "Import the wrapped key `key_data` (bytes) under this key as a new key of "
     "`object_class` and `key_type`, and return it. The mechanism defaults from "
     "DEFAULT_WRAP_MECHANISMS for this key's type."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace keyward
