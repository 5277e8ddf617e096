// DeriveMixin.derive_key: a new secret key derived from this key (key agreement, encrypt-data
#include "provider/provider_call.h"
// derivation and the like).
#include "marshal/attribute_list.h"
#include "marshal/mechanism.h"
#include "objects/class_methods.h"
#include "objects/key_arguments.h"
#include "objects/key_templates.h"
#include "objects/object_creation.h"

namespace keyward {
namespace {

// Positional order of the parameters; parse_arguments fills arguments at the same index, so the
// indices used below (0 key_type through 8 template) follow this list.
const char *const derive_key_names[] = {"key_type",  "key_length",      "id",
                                        "label",     "store",           "capabilities",
                                        "mechanism", "mechanism_param", "template"};

PyObject *derive_key(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                     PyObject *kwnames) noexcept {
    // Parameters the caller leaves out stay null here, which is why store falls back to False and
    // the others go through or_none.
    PyObject *arguments[9] = {};
    if (!parse_arguments({"derive_key", derive_key_names, 9, 2}, args, nargs, kwnames, arguments)) {
        return nullptr;
    }
    PyObject *key_type = arguments[0];
    PyObject *key_length = arguments[1];
    PyObject *store = arguments[4] ? arguments[4] : Py_False;

    if (!check_key_type(key_type) || !check_bit_length(key_length, "key_length", true)) {
        return nullptr;
    }
    // The capabilities are resolved against the new key's type, not the base key's.
    Ref capabilities = Ref::steal(resolve_capabilities(key_type, or_none(arguments[5])));
    if (!capabilities) return nullptr;
    // The base key's type picks the default mechanism.
    Ref base_key_type = Ref::steal(PyObject_GetAttr(self, interned<"key_type">()));
    if (!base_key_type) return nullptr;
    Ref mechanism =
        Ref::steal(resolve_mechanism(base_key_type.get(), interned<"DEFAULT_DERIVE_MECHANISMS">(),
                                     or_none(arguments[6]), or_none(arguments[7])));
    if (!mechanism) return nullptr;
    Ref session_object = Ref::steal(session_of(self));
    if (!session_object) return nullptr;
    auto *session = reinterpret_cast<Session *>(session_object.get());

    // The session's mapper builds the secret-key template from id, label, store and the resolved
    // capabilities. KEY_TYPE and VALUE_LEN are then set on it, with VALUE_LEN taking bytes
    // converted from key_length in bits.
    Ref default_template = Ref::steal(
        mapper_template(session, interned<"secret_key_template">(), nullptr,
                        {or_none(arguments[2]), or_none(arguments[3]), store, capabilities.get()}));
    if (!default_template) return nullptr;
    Ref value_len = Ref::steal(bits_to_bytes(key_length));
    if (!value_len ||
        !set_template_item(default_template.get(), interned<"KEY_TYPE">(), key_type) ||
        !set_template_item(default_template.get(), interned<"VALUE_LEN">(), value_len.get())) {
        return nullptr;
    }
    // The caller's template is merged into the default one and packed into an attribute list for
    // the provider.
    Ref attributes =
        Ref::steal(pack_merged_template(session, default_template.get(), or_none(arguments[8])));
    if (!attributes) return nullptr;

    // The handle of self is the base key the provider derives from; the mechanism and template
    // travel with it in one C_DeriveKey call.
    CK_OBJECT_HANDLE base_handle = CK_INVALID_HANDLE;
    if (!handle_of(self, &base_handle)) return nullptr;
    const auto *list = reinterpret_cast<AttributeList *>(attributes.get());
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    // On success the provider writes the new key's handle into handle. On failure this function
    // returns null with the error raised and wraps nothing.
    if (call_provider(as_has_func_list(session), &CK_FUNCTION_LIST::C_DeriveKey, session->handle,
                      mechanism_data(mechanism.get()), base_handle, list->data, list->count,
                      &handle) < 0) {
        return nullptr;
    }
    // The new key is wrapped as an object of the same session that derived it.
    return make_object(session_object.get(), handle);
}

}  // namespace

PyMethodDef derive_mixin_methods[] = {
    {"derive_key", method_cast(derive_key), METH_FASTCALL | METH_KEYWORDS,
     "derive_key($self, /, key_type, key_length, id=None, label=None, store=False, "
     "capabilities=None, mechanism=None, mechanism_param=None, template=None)\n--\n\n"
     "Derive a new secret key of `key_type` and `key_length` bits from this key and return "
     "it. The mechanism defaults from DEFAULT_DERIVE_MECHANISMS for this key's type; for key "
     "agreement `mechanism_param` carries the peer's public value."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace keyward
