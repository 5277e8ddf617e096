// Key encapsulation: `EncapsulateMixin.encapsulate_key` makes a shared secret key and its
// ciphertext under a public key, `DecapsulateMixin.decapsulate_key` recovers the key from the
// ciphertext with the private key. C_EncapsulateKey and C_DecapsulateKey exist only in the
// provider's 3.2 function table, so these are the only calls made through it.
#include <cstring>

#include "marshal/attribute_list.h"
#include "marshal/mechanism.h"
#include "marshal/native_buffer.h"
#include "objects/class_methods.h"
#include "objects/key_arguments.h"
#include "objects/key_templates.h"
#include "objects/object_creation.h"
#include "provider/provider_call.h"

namespace keyward {
namespace {

// Destroys a key the provider has just made for a result that is then refused. Its answer is
// ignored: the refusal is what the caller is told.
void destroy_new_key(Session *session, CK_OBJECT_HANDLE handle) noexcept {
    PendingError pending;
    CK_RV ignored = CKR_OK;
    if (!call_provider_rv(as_has_func_list(session), &ignored, &CK_FUNCTION_LIST::C_DestroyObject,
                          session->handle, handle)) {
        PyErr_Clear();
    }
}

// The arguments both operations share, after `self` (and, for decapsulation, `ciphertext`).
constexpr Py_ssize_t key_argument_count = 9;

struct KeyArguments {
    PyObject *key_type;
    PyObject *key_length;
    PyObject *id;
    PyObject *label;
    PyObject *store;
    PyObject *capabilities;
    PyObject *mechanism;
    PyObject *mechanism_param;
    PyObject *template_;
};

// Parsed arguments in parameter order, defaults filled in (borrowed references).
void fill_defaults(PyObject **parsed, KeyArguments *out) noexcept {
    PyObject *defaults[key_argument_count] = {nullptr, Py_None, Py_None, Py_None, Py_False,
                                              Py_None, Py_None, Py_None, Py_None};
    for (Py_ssize_t i = 0; i < key_argument_count; ++i) {
        if (parsed[i] == nullptr) parsed[i] = defaults[i];
    }
    *out = {parsed[0], parsed[1], parsed[2], parsed[3], parsed[4],
            parsed[5], parsed[6], parsed[7], parsed[8]};
}

// What both operations have ready before their provider call: the session, the mechanism, the
// new key's packed template and the handle of `self`.
struct PreparedKey {
    Ref session;
    Ref mechanism;
    Ref attributes;
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;

    Session *as_session() const noexcept { return reinterpret_cast<Session *>(session.get()); }
    CK_MECHANISM *mechanism_struct() const noexcept { return mechanism_data(mechanism.get()); }
    const AttributeList *template_list() const noexcept {
        return reinterpret_cast<const AttributeList *>(attributes.get());
    }
};

// The mapper's secret-key template with the operation's additions: VALUE_LEN (bits floor-divided
// by 8) only when a length is given, then KEY_TYPE.
PyObject *default_template(Session *session, const KeyArguments &arguments,
                           PyObject *capabilities) noexcept {
    Ref template_ =
        Ref::steal(mapper_template(session, interned<"secret_key_template">(), nullptr,
                                   {arguments.id, arguments.label, arguments.store, capabilities}));
    if (!template_) return nullptr;
    if (arguments.key_length != Py_None) {
        Ref value_length = Ref::steal(bits_to_bytes(arguments.key_length));
        if (!value_length ||
            !set_template_item(template_.get(), interned<"VALUE_LEN">(), value_length.get())) {
            return nullptr;
        }
    }
    if (!set_template_item(template_.get(), interned<"KEY_TYPE">(), arguments.key_type)) {
        return nullptr;
    }
    return template_.release();
}

// The argument checks, the 3.2 test and the template, in that order; false with an exception
// set on failure. `unsupported` is the message for a provider without the 3.2 table.
bool prepare(PyObject *self, const KeyArguments &arguments, const char *unsupported,
             PreparedKey *out) noexcept {
    if (!check_key_type(arguments.key_type) || !check_secret_key_type(arguments.key_type)) {
        return false;
    }
    Ref capabilities = Ref::steal(resolve_capabilities(arguments.key_type, arguments.capabilities));
    if (!capabilities) return false;

    // The default mechanism comes from the key pair's type, for both directions.
    Ref own_key_type = Ref::steal(PyObject_GetAttr(self, interned<"key_type">()));
    if (!own_key_type) return false;
    out->mechanism = Ref::steal(resolve_mechanism(own_key_type.get(),
                                                  interned<"DEFAULT_ENCAPSULATE_MECHANISMS">(),
                                                  arguments.mechanism, arguments.mechanism_param));
    if (!out->mechanism) return false;

    out->session = Ref::steal(session_of(self));
    if (!out->session) return false;
    Session *session = out->as_session();
    if (session->base.funclist_3_2 == nullptr) {
        raise_module_error(interned<"FunctionNotSupported">(), unsupported);
        return false;
    }

    Ref default_ = Ref::steal(default_template(session, arguments, capabilities.get()));
    if (!default_) return false;
    out->attributes =
        Ref::steal(pack_merged_template(session, default_.get(), arguments.template_));
    return out->attributes && handle_of(self, &out->handle);
}

const char *const encapsulate_names[key_argument_count] = {
    "key_type",  "key_length",      "id",      "label", "store", "capabilities",
    "mechanism", "mechanism_param", "template"};

PyObject *encapsulate_key(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) noexcept {
    PyObject *parsed[key_argument_count] = {};
    if (!parse_arguments({"encapsulate_key", encapsulate_names, key_argument_count, 1}, args, nargs,
                         kwnames, parsed)) {
        return nullptr;
    }
    KeyArguments arguments;
    fill_defaults(parsed, &arguments);
    PreparedKey key;
    if (!prepare(self, arguments, "C_EncapsulateKey requires a PKCS#11 v3.2+ library", &key)) {
        return nullptr;
    }
    Session *session = key.as_session();
    const AttributeList *attributes = key.template_list();

    const HasFuncList *tables = as_has_func_list(session);
    CK_ULONG length = 0;
    CK_OBJECT_HANDLE new_handle = CK_INVALID_HANDLE;
    if (call_provider(tables, &CK_FUNCTION_LIST_3_2::C_EncapsulateKey, session->handle,
                      key.mechanism_struct(), key.handle, attributes->data, attributes->count,
                      CK_BYTE_PTR{nullptr}, &length, &new_handle) < 0) {
        return nullptr;
    }

    if (length > static_cast<CK_ULONG>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_MemoryError, "unable to allocate array data.");
        return nullptr;
    }
    Ref buffer = Ref::steal(CK_BYTE_buffer(static_cast<Py_ssize_t>(length)));
    if (!buffer) return nullptr;
    const CK_ULONG capacity = length;
    // A provider that reports more than it wrote must not hand stale heap contents to Python.
    std::memset(byte_buffer_data(buffer.get()), 0, capacity);

    if (call_provider(tables, &CK_FUNCTION_LIST_3_2::C_EncapsulateKey, session->handle,
                      key.mechanism_struct(), key.handle, attributes->data, attributes->count,
                      byte_buffer_data(buffer.get()), &length, &new_handle) < 0) {
        return nullptr;
    }
    if (length > capacity) {
        // No usable ciphertext: the key made with it must not stay behind on the token.
        refuse_output_length(length, capacity);
        destroy_new_key(session, new_handle);
        return nullptr;
    }
    Ref ciphertext = Ref::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char *>(byte_buffer_data(buffer.get())),
                                  static_cast<Py_ssize_t>(length)));
    if (!ciphertext) return nullptr;
    Ref secret_key = Ref::steal(make_object(key.session.get(), new_handle));
    if (!secret_key) return nullptr;
    return PyTuple_Pack(2, ciphertext.get(), secret_key.get());
}

const char *const decapsulate_names[key_argument_count + 1] = {
    "ciphertext",   "key_type",  "key_length",      "id",      "label", "store",
    "capabilities", "mechanism", "mechanism_param", "template"};

PyObject *decapsulate_key(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) noexcept {
    PyObject *parsed[key_argument_count + 1] = {};
    if (!parse_arguments({"decapsulate_key", decapsulate_names, key_argument_count + 1, 2}, args,
                         nargs, kwnames, parsed)) {
        return nullptr;
    }
    KeyArguments arguments;
    fill_defaults(parsed + 1, &arguments);
    PreparedKey key;
    if (!prepare(self, arguments, "C_DecapsulateKey requires a PKCS#11 v3.2+ library", &key)) {
        return nullptr;
    }
    ByteView ciphertext;
    if (!ciphertext.acquire(parsed[0], "ciphertext")) return nullptr;
    Session *session = key.as_session();
    const AttributeList *attributes = key.template_list();

    CK_OBJECT_HANDLE new_handle = CK_INVALID_HANDLE;
    if (call_provider(as_has_func_list(session), &CK_FUNCTION_LIST_3_2::C_DecapsulateKey,
                      session->handle, key.mechanism_struct(), key.handle, attributes->data,
                      attributes->count, ciphertext.data(), ciphertext.length(), &new_handle) < 0) {
        return nullptr;
    }
    return make_object(key.session.get(), new_handle);
}

}  // namespace

PyMethodDef encapsulate_mixin_methods[] = {
    {"encapsulate_key", method_cast(encapsulate_key), METH_FASTCALL | METH_KEYWORDS,
     "encapsulate_key($self, /, key_type, key_length=None, id=None, label=None, store=False, "
     "capabilities=None, mechanism=None, mechanism_param=None, template=None)\n--\n\n"
     "Make a new shared secret key of `key_type` under this public key.\n\n"
     "Returns (ciphertext, secret_key): the ciphertext (bytes) lets the holder of the private "
     "key recover the same key with decapsulate_key. `key_length` is in bits (None leaves the "
     "length to the mechanism). Needs a PKCS#11 v3.2 library.\n\n"
     ":raises ArgumentsBad: for a bad `key_type` (a key-pair type such as RSA or ML_KEM "
     "included), `capabilities` or `mechanism`.\n"
     ":raises FunctionNotSupported: if the library offers no v3.2 interface."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef decapsulate_mixin_methods[] = {
    {"decapsulate_key", method_cast(decapsulate_key), METH_FASTCALL | METH_KEYWORDS,
     "decapsulate_key($self, /, ciphertext, key_type, key_length=None, id=None, label=None, "
     "store=False, capabilities=None, mechanism=None, mechanism_param=None, template=None)\n"
     "--\n\n"
     "Recover the shared secret key of `ciphertext` (bytes or bytearray, from "
     "encapsulate_key) with this private key; returns the new secret key. Needs a PKCS#11 v3.2 "
     "library.\n\n"
     ":raises ArgumentsBad: for a bad `key_type` (a key-pair type such as RSA or ML_KEM "
     "included), `capabilities` or `mechanism`.\n"
     ":raises FunctionNotSupported: if the library offers no v3.2 interface.\n"
     ":raises TypeError: if `ciphertext` is not bytes or bytearray."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace keyward
