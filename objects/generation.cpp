// Generation of secret keys, key pairs and domain parameters, and of key pairs from domain
#include "provider/provider_call.h"
// parameters. Every template is the session mapper's default, the operation's additions, and
// the caller's template laid over them (merge_templates), packed with the session's mapper.
#include "objects/generation.h"

#include "marshal/attribute_list.h"
#include "marshal/mechanism.h"
#include "objects/class_methods.h"
#include "objects/key_arguments.h"
#include "objects/key_templates.h"
#include "objects/object_creation.h"
#include "tokens/session.h"

namespace keyward {
namespace {

// Casts without a type check: `self` must already be a Session. The Session methods here pass
// themselves, and generate_with_parameters passes only an object that session_of has accepted.
Session *as_session(PyObject *self) noexcept {
    return reinterpret_cast<Session *>(self);
}

// Also unchecked: every shown caller passes only objects that pack_merged_template has built.
AttributeList *as_attribute_list(PyObject *list) noexcept {
    return reinterpret_cast<AttributeList *>(list);
}

// A new reference to a member of a companion enumeration (`KeyType.RSA`, ...).
PyObject *enum_member(PyObject *enumeration, PyObject *name) noexcept {
    // The enumeration is fetched from the module's globals on every call. A failed lookup or a
    // missing member returns null with that exception left set.
    Ref cls = Ref::steal(module_global(enumeration));
    if (!cls) return nullptr;
    return PyObject_GetAttr(cls.get(), name);
}

// 1 when `key_type` is the KeyType member `name`, 0 when not, -1 on failure.
int is_key_type(PyObject *key_type, PyObject *name) noexcept {
    // Compares by identity, which is enough because an enumeration's members are singletons. Any
    // other object, even an equal one, counts as no match.
    Ref member = Ref::steal(enum_member(interned<"KeyType">(), name));
    if (!member) return -1;
    return key_type == member.get() ? 1 : 0;
}

// Shared by generate_key and the RSA branch of add_key_type_attributes, the two places where a
// length becomes mandatory.
void raise_missing_key_length() noexcept {
    raise_module_error(interned<"ArgumentsBad">(), "Must provide `key_length'");
}

// The arguments the key-making methods share, in their order after `key_type` and
// `key_length`: id, label, store, capabilities, mechanism, mechanism_param.
enum SharedArgument { arg_id, arg_label, arg_store, arg_capabilities, arg_mechanism, arg_param };

// ---------------------------------------------------------------------------------------------
// Session.generate_key
// ---------------------------------------------------------------------------------------------

const char *const generate_key_names[] = {"key_type",  "key_length",      "id",
                                          "label",     "store",           "capabilities",
                                          "mechanism", "mechanism_param", "template"};

// The four key types whose keys have one length: no key_length needed, no CKA_VALUE_LEN set.
// 1 when `key_type` is one of them, 0 when not, -1 on failure.
int is_fixed_length(PyObject *key_type) noexcept {
    // The interned names are held as function pointers, so each name is fetched only when the loop
    // reaches it.
    PyObject *(*const names[])() noexcept = {interned<"DES2">, interned<"DES3">,
                                             interned<"GOST28147">, interned<"SEED">};
    // Returns at the first non-zero result: 1 on a match, or -1 as soon as a lookup fails, without
    // trying the remaining names.
    for (auto name : names) {
        const int match = is_key_type(key_type, name());
        if (match != 0) return match;
    }
    return 0;
}

// The checks of generate_key and _generate_keypair in their order (key type, length,
// capabilities, mechanism), giving the capabilities and the mechanism to use.
bool check_generation_arguments(PyObject *key_type, PyObject *key_length, PyObject *const *shared,
                                Ref *capabilities, Ref *mechanism) noexcept {
    // key_length is checked with required false, so None passes here; a length is demanded later,
    // only where one is needed. A bool also passes, being an int.
    if (!check_key_type(key_type) || !check_bit_length(key_length, "key_length", false)) {
        return false;
    }
    *capabilities = Ref::steal(resolve_capabilities(key_type, or_none(shared[arg_capabilities])));
    // An explicit `capabilities` is kept as given; only None is resolved from the defaults table.
    if (!*capabilities) return false;
    *mechanism =
        Ref::steal(resolve_mechanism(key_type, interned<"DEFAULT_GENERATE_MECHANISMS">(),
                                     or_none(shared[arg_mechanism]), or_none(shared[arg_param])));
    // False leaves resolve_mechanism's exception set; on success both out-parameters hold new
    // references.
    return static_cast<bool>(*mechanism);
}

}  // namespace

// The template pointer and count are read from the AttributeList in place, so `attributes` must
// stay referenced until the call returns, as the callers' Refs ensure. A negative result from
// call_provider returns null before make_object is reached.
PyObject *generate_key_from_attrs(PyObject *session_object, PyObject *attributes,
                                  PyObject *mechanism) noexcept {
    Session *session = as_session(session_object);
    const AttributeList *list = as_attribute_list(attributes);
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    if (call_provider(as_has_func_list(session), &CK_FUNCTION_LIST::C_GenerateKey, session->handle,
                      mechanism_data(mechanism), list->data, list->count, &handle) < 0) {
        return nullptr;
    }
    return make_object(session_object, handle);
}

PyObject *generate_keypair_from_attrs(PyObject *session_object, PyObject *public_attributes,
                                      PyObject *private_attributes, PyObject *mechanism) noexcept {
    Session *session = as_session(session_object);
    const AttributeList *public_list = as_attribute_list(public_attributes);
    const AttributeList *private_list = as_attribute_list(private_attributes);
    CK_OBJECT_HANDLE public_handle = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE private_handle = CK_INVALID_HANDLE;
    // Both templates and both output handles go into a single provider call.
    if (call_provider(as_has_func_list(session), &CK_FUNCTION_LIST::C_GenerateKeyPair,
                      session->handle, mechanism_data(mechanism), public_list->data,
                      public_list->count, private_list->data, private_list->count, &public_handle,
                      &private_handle) < 0) {
        return nullptr;
    }
    // The public object is made first; if making the private one then fails, the public Ref drops
    // its reference and null is returned.
    Ref public_key = Ref::steal(make_object(session_object, public_handle));
    if (!public_key) return nullptr;
    Ref private_key = Ref::steal(make_object(session_object, private_handle));
    if (!private_key) return nullptr;
    // PyTuple_Pack takes its own references, so when the two Refs release theirs the tuple is left
    // as the owner.
    return PyTuple_Pack(2, public_key.get(), private_key.get());
}

// Parses, checks the key type, length, capabilities and mechanism, asks the mapper for the
// secret-key default, adds VALUE_LEN unless the type has a fixed length, lays the caller's
// template over it and generates. Because VALUE_LEN sits in the default, a VALUE_LEN in the
// caller's template wins.
PyObject *Session_generate_key(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) noexcept {
    // Zero-initialised, so a slot still null after parsing marks an argument the caller left out.
    // key_type is read directly, with no fallback.
    PyObject *arguments[9] = {};
    if (!parse_arguments({"generate_key", generate_key_names, 9, 1}, args, nargs, kwnames,
                         arguments)) {
        return nullptr;
    }
    PyObject *key_type = arguments[0];
    PyObject *key_length = or_none(arguments[1]);
    // The six shared arguments follow key_type and key_length, so the SharedArgument indexes count
    // from here; the caller's template is slot 8.
    PyObject *const *shared = arguments + 2;
    PyObject *caller_template = or_none(arguments[8]);
    // An omitted store becomes False rather than None.
    PyObject *store = shared[arg_store] ? shared[arg_store] : Py_False;

    Ref capabilities, mechanism;
    if (!check_generation_arguments(key_type, key_length, shared, &capabilities, &mechanism)) {
        return nullptr;
    }

    Session *session = as_session(self);
    // The mapper is asked before the length check, so a missing key_length for a variable-length
    // type is reported only after the mapper's template method has run.
    Ref default_template = Ref::steal(mapper_template(
        session, interned<"secret_key_template">(), nullptr,
        {or_none(shared[arg_id]), or_none(shared[arg_label]), store, capabilities.get()}));
    if (!default_template) return nullptr;
    // A fixed-length type never gets VALUE_LEN, and any key_length given for it is ignored.
    const int fixed_length = is_fixed_length(key_type);
    if (fixed_length < 0) return nullptr;
    if (!fixed_length) {
        if (key_length == Py_None) {
            raise_missing_key_length();
            return nullptr;
        }
        // Converts bits to bytes by floor division: key_length 256 gives VALUE_LEN 32, and 129
        // gives 16.
        Ref value_len = Ref::steal(bits_to_bytes(key_length));
        if (!value_len ||
            !set_template_item(default_template.get(), interned<"VALUE_LEN">(), value_len.get())) {
            return nullptr;
        }
    }
    Ref attributes =
        Ref::steal(pack_merged_template(session, default_template.get(), caller_template));
    if (!attributes) return nullptr;
    return generate_key_from_attrs(self, attributes.get(), mechanism.get());
}

// ---------------------------------------------------------------------------------------------
// Session._generate_keypair
// ---------------------------------------------------------------------------------------------

namespace {

// Same leading order as generate_key_names, so the SharedArgument offsets from slot 2 hold; the
// two templates are slots 8 and 9.
const char *const generate_keypair_names[] = {
    "key_type",        "key_length",      "id",        "label",
    "store",           "capabilities",    "mechanism", "mechanism_param",
    "public_template", "private_template"};

// Whether the caller's public template names the parameter set; ArgumentsBad `message` if not.
bool check_parameter_set(PyObject *public_template, const char *message) noexcept {
    // Stays 0 when no public template is given, so a None template always raises the rule's
    // message.
    int present = 0;
    if (public_template != Py_None) {
        Ref parameter_set = Ref::steal(attribute_member(interned<"PARAMETER_SET">()));
        if (!parameter_set) return false;
        // A membership test, which for a dict looks at its keys: the parameter set must appear as
        // a key.
        present = PySequence_Contains(public_template, parameter_set.get());
        if (present < 0) return false;
    }
    if (!present) raise_module_error(interned<"ArgumentsBad">(), message);
    // The error is set exactly when false is returned for a missing entry; a failed lookup returns
    // false earlier with its own error.
    return present != 0;
}

// The post-quantum key types, whose pairs need their parameter set named in the caller's
// public template, with the message for its absence.
struct ParameterSetRule {
    // Called in the loop to yield the interned name that is compared against.
    PyObject *(*key_type)() noexcept;
    const char *message;
    bool encapsulation;  // the pair gets CKA_ENCAPSULATE / CKA_DECAPSULATE true by default
};

// Tried in order after RSA. A key type matches at most one entry, and types matching none get no
// additions.
constexpr ParameterSetRule parameter_set_rules[] = {
    {&interned<"ML_DSA">,
     "ML-DSA key generation requires `Attribute.PARAMETER_SET` in `public_template` "
     "(e.g. MLDSAParameterSet.ML_DSA_65).",
     false},
    {&interned<"SLH_DSA">,
     "SLH-DSA key generation requires `Attribute.PARAMETER_SET` in `public_template` "
     "(e.g. SLHDSAParameterSet.SHA2_128S).",
     false},
    {&interned<"ML_KEM">,
     "ML-KEM key generation requires `Attribute.PARAMETER_SET` in `public_template` "
     "(e.g. MLKEMParameterSet.ML_KEM_768).",
     true},
};

// The additions of each key type to the default templates.
bool add_key_type_attributes(PyObject *key_type, PyObject *key_length, PyObject *public_default,
                             PyObject *private_default, PyObject *public_template) noexcept {
    // Every addition goes into the defaults, so the caller's templates, laid over them later, can
    // override each one.
    int match = is_key_type(key_type, interned<"RSA">());
    if (match < 0) return false;
    if (match) {
        // RSA is the one key-pair type here that needs key_length. MODULUS_BITS takes it in bits,
        // unconverted (2048 stays 2048).
        if (key_length == Py_None) {
            raise_missing_key_length();
            return false;
        }
        // The public exponent 65537, big-endian.
        Ref exponent = Ref::steal(PyBytes_FromStringAndSize("\x01\x00\x01", 3));
        // Short-circuits: a failed bytes allocation or item assignment returns false with its
        // exception set.
        return exponent &&
               set_template_item(public_default, interned<"PUBLIC_EXPONENT">(), exponent.get()) &&
               set_template_item(public_default, interned<"MODULUS_BITS">(), key_length);
    }
    for (const ParameterSetRule &rule : parameter_set_rules) {
        match = is_key_type(key_type, rule.key_type());
        if (match < 0) return false;
        if (!match) continue;
        // Only the ML_KEM entry sets the two encapsulation flags; for ML_DSA and SLH_DSA the
        // parameter-set check alone decides the result.
        return check_parameter_set(public_template, rule.message) &&
               (!rule.encapsulation ||
                (set_template_item(public_default, interned<"ENCAPSULATE">(), Py_True) &&
                 set_template_item(private_default, interned<"DECAPSULATE">(), Py_True)));
    }
    // Types that match no branch, such as EC or DSA, pass with both defaults unchanged.
    return true;
}

}  // namespace

// The parameter-set check reads the caller's public template, not the merged one, so a
// PARAMETER_SET that comes only from the mapper's default does not satisfy it.
PyObject *Session_generate_keypair(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) noexcept {
    PyObject *arguments[10] = {};
    if (!parse_arguments({"_generate_keypair", generate_keypair_names, 10, 1}, args, nargs, kwnames,
                         arguments)) {
        return nullptr;
    }
    PyObject *key_type = arguments[0];
    PyObject *key_length = or_none(arguments[1]);
    PyObject *const *shared = arguments + 2;
    PyObject *public_template = or_none(arguments[8]);
    PyObject *private_template = or_none(arguments[9]);
    PyObject *store = shared[arg_store] ? shared[arg_store] : Py_False;

    Ref capabilities, mechanism;
    if (!check_generation_arguments(key_type, key_length, shared, &capabilities, &mechanism)) {
        return nullptr;
    }

    Session *session = as_session(self);
    // One set of id, label, store and capabilities feeds both the public and the private default.
    const KeyTemplateArguments template_arguments = {
        or_none(shared[arg_id]), or_none(shared[arg_label]), store, capabilities.get()};
    Ref public_default = Ref::steal(
        mapper_template(session, interned<"public_key_template">(), nullptr, template_arguments));
    if (!public_default) return nullptr;
    Ref private_default = Ref::steal(
        mapper_template(session, interned<"private_key_template">(), nullptr, template_arguments));
    if (!private_default) return nullptr;
    // Runs before merging, so the parameter-set check sees the caller's public template as given.
    if (!add_key_type_attributes(key_type, key_length, public_default.get(), private_default.get(),
                                 public_template)) {
        return nullptr;
    }
    Ref public_attributes =
        Ref::steal(pack_merged_template(session, public_default.get(), public_template));
    if (!public_attributes) return nullptr;
    Ref private_attributes =
        Ref::steal(pack_merged_template(session, private_default.get(), private_template));
    if (!private_attributes) return nullptr;
    return generate_keypair_from_attrs(self, public_attributes.get(), private_attributes.get(),
                                       mechanism.get());
}

// ---------------------------------------------------------------------------------------------
// Domain parameters
// ---------------------------------------------------------------------------------------------

namespace {

const char *const create_domain_parameters_names[] = {"key_type", "attrs", "local", "store"};

const char *const generate_domain_parameters_names[] = {"key_type",  "param_length",    "store",
                                                        "mechanism", "mechanism_param", "template"};

// template[CLASS] = ObjectClass.DOMAIN_PARAMETERS.
bool set_domain_parameters_class(PyObject *template_) noexcept {
    // The member is fetched each time. False leaves the exception of the failed lookup or
    // assignment set.
    Ref domain_parameters =
        Ref::steal(enum_member(interned<"ObjectClass">(), interned<"DOMAIN_PARAMETERS">()));
    return domain_parameters &&
           set_template_item(template_, interned<"CLASS">(), domain_parameters.get());
}

}  // namespace

// Builds the domain-parameters template from `attrs`. It then either wraps that template in a
// LocalDomainParameters with this session, making no provider object, or passes it to this
// session's create_object.
PyObject *Session_create_domain_parameters(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                           PyObject *kwnames) noexcept {
    PyObject *arguments[4] = {};
    if (!parse_arguments({"create_domain_parameters", create_domain_parameters_names, 4, 2}, args,
                         nargs, kwnames, arguments)) {
        return nullptr;
    }
    PyObject *key_type = arguments[0];
    PyObject *local = or_none(arguments[2]);
    PyObject *store = arguments[3] ? arguments[3] : Py_False;
    // `local` is converted only when it was passed, and store's truth is consulted only when local
    // is true, so store=True on its own is allowed.
    const int is_local = arguments[2] ? PyObject_IsTrue(local) : 0;
    if (is_local < 0) return nullptr;
    if (is_local) {
        const int is_stored = PyObject_IsTrue(store);
        if (is_stored < 0) return nullptr;
        if (is_stored) {
            raise_module_error(interned<"ArgumentsBad">(), "Cannot set both `local` and `store`");
            return nullptr;
        }
    }
    // dict(attrs) copies the caller's mapping, so the three items set next never change it. They
    // also replace any CLASS, KEY_TYPE or TOKEN that attrs held.
    Ref attributes =
        Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), arguments[1]));
    // TOKEN is set from store even for local parameters, where the conflict check above has left
    // it falsy.
    if (!attributes || !set_domain_parameters_class(attributes.get()) ||
        !set_template_item(attributes.get(), interned<"KEY_TYPE">(), key_type) ||
        !set_template_item(attributes.get(), interned<"TOKEN">(), store)) {
        return nullptr;
    }
    if (is_local) {
        Ref local_class = Ref::steal(module_global(interned<"LocalDomainParameters">()));
        if (!local_class) return nullptr;
        // Called with (session, attributes); the template is still keyed by Attribute members and
        // not yet packed.
        return PyObject_CallFunctionObjArgs(local_class.get(), self, attributes.get(), nullptr);
    }
    return PyObject_CallMethodOneArg(self, interned<"create_object">(), attributes.get());
}

// param_length is mandatory here and goes into PRIME_BITS in bits, unconverted (1024 stays 1024).
// The template has no mapper default: only CLASS, TOKEN and PRIME_BITS, each of which the caller's
// template can override. Generation goes through generate_key_from_attrs.
PyObject *Session_generate_domain_parameters(PyObject *self, PyObject *const *args,
                                             Py_ssize_t nargs, PyObject *kwnames) noexcept {
    PyObject *arguments[6] = {};
    if (!parse_arguments({"generate_domain_parameters", generate_domain_parameters_names, 6, 2},
                         args, nargs, kwnames, arguments)) {
        return nullptr;
    }
    PyObject *key_type = arguments[0];
    PyObject *param_length = arguments[1];
    PyObject *store = arguments[2] ? arguments[2] : Py_False;
    if (!check_key_type(key_type) || !check_bit_length(param_length, "param_length", true)) {
        return nullptr;
    }
    Ref mechanism =
        Ref::steal(resolve_mechanism(key_type, interned<"DEFAULT_PARAM_GENERATE_MECHANISMS">(),
                                     or_none(arguments[3]), or_none(arguments[4])));
    if (!mechanism) return nullptr;
    // A plain new dict, not a mapper template.
    Ref default_template = Ref::steal(PyDict_New());
    if (!default_template || !set_domain_parameters_class(default_template.get()) ||
        !set_template_item(default_template.get(), interned<"TOKEN">(), store) ||
        !set_template_item(default_template.get(), interned<"PRIME_BITS">(), param_length)) {
        return nullptr;
    }
    Session *session = as_session(self);
    Ref attributes =
        Ref::steal(pack_merged_template(session, default_template.get(), or_none(arguments[5])));
    if (!attributes) return nullptr;
    return generate_key_from_attrs(self, attributes.get(), mechanism.get());
}

// ---------------------------------------------------------------------------------------------
// GenerateWithParametersMixin.generate_keypair
// ---------------------------------------------------------------------------------------------

namespace {

// No key_type or key_length: both come from the parameters object. The SharedArgument indexes
// therefore apply from slot 0, and the templates are slots 6 and 7.
const char *const generate_with_parameters_names[] = {
    "id",        "label",           "store",           "capabilities",
    "mechanism", "mechanism_param", "public_template", "private_template"};

// Lays the parameters of `parameters` (BASE, PRIME, SUBPRIME, EC_PARAMS, whichever it has) over
// the public template. Parameters that cannot be read as a whole are left out.
bool copy_domain_parameters(PyObject *parameters, PyObject *public_default) noexcept {
    PyObject *(*const names[])() noexcept = {interned<"BASE">, interned<"PRIME">,
                                             interned<"SUBPRIME">, interned<"EC_PARAMS">};
    // PyList_SET_ITEM steals each member's reference into the new list's empty slots. If a lookup
    // fails partway, the Ref frees the partly filled list.
    Ref wanted = Ref::steal(PyList_New(4));
    if (!wanted) return false;
    for (Py_ssize_t i = 0; i < 4; ++i) {
        PyObject *member = attribute_member(names[i]());
        if (member == nullptr) return false;
        PyList_SET_ITEM(wanted.get(), i, member);
    }
    Ref values = Ref::steal(
        PyObject_CallMethodOneArg(parameters, interned<"get_attributes">(), wanted.get()));
    // Only AttributeTypeInvalid and FunctionFailed are absorbed: the exception is cleared and the
    // public template gets none of the four. Any other error, or a failed lookup of those two
    // classes, returns false.
    if (!values) {
        Ref type_invalid = Ref::steal(module_global(interned<"AttributeTypeInvalid">()));
        Ref failed = Ref::steal(module_global(interned<"FunctionFailed">()));
        if (!type_invalid || !failed) return false;
        if (!PyErr_ExceptionMatches(type_invalid.get()) && !PyErr_ExceptionMatches(failed.get())) {
            return false;
        }
        PyErr_Clear();
        return true;
    }
    // Merges the returned mapping into the public default, replacing any values the mapper had set
    // for these keys.
    Ref updated =
        Ref::steal(PyObject_CallMethodOneArg(public_default, interned<"update">(), values.get()));
    return static_cast<bool>(updated);
}

// `self` is a domain-parameters object. Its session and key_type attributes stand in for
// arguments, and the key pair is made in that session.
PyObject *generate_with_parameters(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) noexcept {
    PyObject *arguments[8] = {};
    if (!parse_arguments({"generate_keypair", generate_with_parameters_names, 8, 0}, args, nargs,
                         kwnames, arguments)) {
        return nullptr;
    }
    PyObject *const *shared = arguments;
    PyObject *store = shared[arg_store] ? shared[arg_store] : Py_False;
    // session_of rejects a non-Session, so the cast below gets a Session.
    Ref session_object = Ref::steal(session_of(self));
    if (!session_object) return nullptr;
    Ref key_type = Ref::steal(PyObject_GetAttr(self, interned<"key_type">()));
    if (!key_type) return nullptr;
    Ref capabilities =
        Ref::steal(resolve_capabilities(key_type.get(), or_none(shared[arg_capabilities])));
    if (!capabilities) return nullptr;
    Ref mechanism =
        Ref::steal(resolve_mechanism(key_type.get(), interned<"DEFAULT_GENERATE_MECHANISMS">(),
                                     or_none(shared[arg_mechanism]), or_none(shared[arg_param])));
    if (!mechanism) return nullptr;

    Session *session = as_session(session_object.get());
    const KeyTemplateArguments template_arguments = {
        or_none(shared[arg_id]), or_none(shared[arg_label]), store, capabilities.get()};
    Ref public_default = Ref::steal(
        mapper_template(session, interned<"public_key_template">(), nullptr, template_arguments));
    // The domain parameters go into the public default before the caller's template is laid on, so
    // the caller can still override BASE, PRIME, SUBPRIME or EC_PARAMS.
    if (!public_default || !copy_domain_parameters(self, public_default.get())) return nullptr;
    // The public list is packed before the private default is requested.
    Ref public_attributes =
        Ref::steal(pack_merged_template(session, public_default.get(), or_none(arguments[6])));
    if (!public_attributes) return nullptr;
    Ref private_default = Ref::steal(
        mapper_template(session, interned<"private_key_template">(), nullptr, template_arguments));
    if (!private_default) return nullptr;
    Ref private_attributes =
        Ref::steal(pack_merged_template(session, private_default.get(), or_none(arguments[7])));
    if (!private_attributes) return nullptr;
    // Made in the parameters' session, not on `self`.
    return generate_keypair_from_attrs(session_object.get(), public_attributes.get(),
                                       private_attributes.get(), mechanism.get());
}

}  // namespace

// Ends with the all-null sentinel entry. The text before "--" is the signature Python shows for
// the method.
PyMethodDef generate_with_parameters_methods[] = {
    {"generate_keypair", method_cast(generate_with_parameters), METH_FASTCALL | METH_KEYWORDS,
     "generate_keypair($self, /, id=None, label=None, store=False, capabilities=None, "
     "mechanism=None, mechanism_param=None, public_template=None, private_template=None)\n"
     "--\n\n"
     "Generate a key pair from these domain parameters and return (public key, private key). "
     "The parameters (BASE, PRIME, SUBPRIME or EC_PARAMS) go into the public template."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace keyward
