#include "objects/classes.h"

#include "keyward/python_class.h"
#include "objects/class_methods.h"

namespace keyward {
namespace {

// A base is either a class of the companion module `types` or one of this module's classes.
struct BaseName {
    bool companion;
    const char *name;
};

struct ClassSpec {
    const char *name;
    BaseName bases[2];
    int base_count;
    const char *doc;
    PyMethodDef *methods;
    PyGetSetDef *getset;
};

const ClassSpec class_specs[] = {
    {"Object", {{true, "Object"}}, 1, "Expand Object with an implementation.", object_methods,
     object_getset},
    {"SecretKey", {{true, "SecretKey"}}, 1, nullptr, nullptr, nullptr},
    {"PublicKey", {{true, "PublicKey"}}, 1, nullptr, nullptr, nullptr},
    {"PrivateKey", {{true, "PrivateKey"}}, 1, nullptr, nullptr, nullptr},
    {"GenerateWithParametersMixin", {{true, "DomainParameters"}}, 1, nullptr,
     generate_with_parameters_methods, nullptr},
    {"LocalDomainParameters",
     {{false, "GenerateWithParametersMixin"}, {true, "LocalDomainParameters"}}, 2, nullptr,
     nullptr, nullptr},
    {"StoredDomainParameters", {{false, "GenerateWithParametersMixin"}}, 1, nullptr, nullptr,
     nullptr},
    {"Certificate", {{true, "Certificate"}}, 1, nullptr, nullptr, nullptr},
    {"EncryptMixin", {{true, "EncryptMixin"}}, 1, "Expand EncryptMixin with an implementation.",
     encrypt_mixin_methods, nullptr},
    {"DecryptMixin", {{true, "DecryptMixin"}}, 1, "Expand DecryptMixin with an implementation.",
     decrypt_mixin_methods, nullptr},
    {"SignMixin", {{true, "SignMixin"}}, 1, "Expand SignMixin with an implementation.",
     sign_mixin_methods, nullptr},
    {"VerifyMixin", {{true, "VerifyMixin"}}, 1, "Expand VerifyMixin with an implementation.",
     verify_mixin_methods, nullptr},
    {"WrapMixin", {{true, "WrapMixin"}}, 1, "Expand WrapMixin with an implementation.",
     wrap_mixin_methods, nullptr},
    {"UnwrapMixin", {{true, "UnwrapMixin"}}, 1, "Expand UnwrapMixin with an implementation.",
     unwrap_mixin_methods, nullptr},
    {"DeriveMixin", {{true, "DeriveMixin"}}, 1, "Expand DeriveMixin with an implementation.",
     derive_mixin_methods, nullptr},
    {"EncapsulateMixin", {{true, "EncapsulateMixin"}}, 1,
     "Expand EncapsulateMixin with an implementation (ML-KEM).", encapsulate_mixin_methods,
     nullptr},
    {"DecapsulateMixin", {{true, "DecapsulateMixin"}}, 1,
     "Expand DecapsulateMixin with an implementation (ML-KEM).", decapsulate_mixin_methods,
     nullptr},
};

PyObject *lookup_base(const BaseName &base, PyObject *module, PyObject *companion_types) noexcept {
    if (base.companion) return PyObject_GetAttrString(companion_types, base.name);
    return PyObject_GetAttrString(module, base.name);
}

}  // namespace

int create_object_classes(PyObject *module, PyObject *companion_types) noexcept {
    for (const ClassSpec &spec : class_specs) {
        Ref bases = Ref::steal(PyTuple_New(spec.base_count));
        if (!bases) return -1;
        for (int i = 0; i < spec.base_count; ++i) {
            PyObject *base = lookup_base(spec.bases[i], module, companion_types);
            if (base == nullptr) return -1;
            PyTuple_SET_ITEM(bases.get(), i, base);
        }
        Ref cls = Ref::steal(
            make_python_class(spec.name, bases.get(), spec.doc, spec.methods, spec.getset));
        if (!cls || PyModule_AddObjectRef(module, spec.name, cls.get()) < 0) return -1;
    }
    return 0;
}

int create_class_map(PyObject *module) noexcept {
    static const struct {
        const char *object_class;
        const char *cls;
    } entries[] = {
        {"SECRET_KEY", "SecretKey"},
        {"PUBLIC_KEY", "PublicKey"},
        {"PRIVATE_KEY", "PrivateKey"},
        {"DOMAIN_PARAMETERS", "StoredDomainParameters"},
        {"CERTIFICATE", "Certificate"},
    };
    Ref object_class = Ref::steal(module_global(interned<"ObjectClass">()));
    if (!object_class) return -1;
    Ref class_map = Ref::steal(PyDict_New());
    if (!class_map) return -1;
    for (const auto &entry : entries) {
        Ref key = Ref::steal(PyObject_GetAttrString(object_class.get(), entry.object_class));
        if (!key) return -1;
        Ref value = Ref::steal(PyObject_GetAttrString(module, entry.cls));
        if (!value || PyDict_SetItem(class_map.get(), key.get(), value.get()) < 0) return -1;
    }
    return PyModule_AddObjectRef(module, "_CLASS_MAP", class_map.get());
}

}  // namespace keyward
