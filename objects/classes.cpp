/*
 * Builds the module's ordinary Python classes from a static table. Each entry names one or two
 * bases, looked up in the companion `types` module or in this module, plus a docstring and method
 * and getset tables handed to make_python_class. create_object_classes binds each class in the
 * module and records it in module_classes. new_object_class checks a requested class's bases
 * against that record and, on Python 3.12 and later, builds the class from a type spec instead of
 * calling `type()`. create_class_map reads the classes back from the module by name, so it must
 * run after create_object_classes.
 */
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

// One class to create. Only the first base_count entries of bases are read; a one-base entry
// leaves the second zero-initialised and unused.
struct ClassSpec {
    const char *name;
    BaseName bases[2];
    int base_count;
    const char *doc;
    PyMethodDef *methods;
    PyGetSetDef *getset;
};

// Order matters: LocalDomainParameters and StoredDomainParameters take GenerateWithParametersMixin
// from this module, so it must be created before them. Each entry's index is also its slot in
// module_classes.
const ClassSpec class_specs[] = {
    {"Object",
     {{true, "Object"}},
     1,
     "Expand Object with an implementation.",
     object_methods,
     object_getset},
    {"SecretKey", {{true, "SecretKey"}}, 1, nullptr, nullptr, nullptr},
    {"PublicKey", {{true, "PublicKey"}}, 1, nullptr, nullptr, nullptr},
    {"PrivateKey", {{true, "PrivateKey"}}, 1, nullptr, nullptr, nullptr},
    {"GenerateWithParametersMixin",
     {{true, "DomainParameters"}},
     1,
     nullptr,
     generate_with_parameters_methods,
     nullptr},
    {"LocalDomainParameters",
     {{false, "GenerateWithParametersMixin"}, {true, "LocalDomainParameters"}},
     2,
     nullptr,
     nullptr,
     nullptr},
    {"StoredDomainParameters",
     {{false, "GenerateWithParametersMixin"}},
     1,
     nullptr,
     nullptr,
     nullptr},
    {"Certificate", {{true, "Certificate"}}, 1, nullptr, nullptr, nullptr},
    {"EncryptMixin",
     {{true, "EncryptMixin"}},
     1,
     "Expand EncryptMixin with an implementation.",
     encrypt_mixin_methods,
     nullptr},
    {"DecryptMixin",
     {{true, "DecryptMixin"}},
     1,
     "Expand DecryptMixin with an implementation.",
     decrypt_mixin_methods,
     nullptr},
    {"SignMixin",
     {{true, "SignMixin"}},
     1,
     "Expand SignMixin with an implementation.",
     sign_mixin_methods,
     nullptr},
    {"VerifyMixin",
     {{true, "VerifyMixin"}},
     1,
     "Expand VerifyMixin with an implementation.",
     verify_mixin_methods,
     nullptr},
    {"WrapMixin",
     {{true, "WrapMixin"}},
     1,
     "Expand WrapMixin with an implementation.",
     wrap_mixin_methods,
     nullptr},
    {"UnwrapMixin",
     {{true, "UnwrapMixin"}},
     1,
     "Expand UnwrapMixin with an implementation.",
     unwrap_mixin_methods,
     nullptr},
    {"DeriveMixin",
     {{true, "DeriveMixin"}},
     1,
     "Expand DeriveMixin with an implementation.",
     derive_mixin_methods,
     nullptr},
    {"EncapsulateMixin",
     {{true, "EncapsulateMixin"}},
     1,
     "Expand EncapsulateMixin with an implementation (ML-KEM).",
     encapsulate_mixin_methods,
     nullptr},
    {"DecapsulateMixin",
     {{true, "DecapsulateMixin"}},
     1,
     "Expand DecapsulateMixin with an implementation (ML-KEM).",
     decapsulate_mixin_methods,
     nullptr},
};

// Returns a new reference, or null with an exception when the name is absent. The caller's
// PyTuple_SET_ITEM takes over that reference.
PyObject *lookup_base(const BaseName &base, PyObject *module, PyObject *companion_types) noexcept {
    if (base.companion) return PyObject_GetAttrString(companion_types, base.name);
    return PyObject_GetAttrString(module, base.name);
}

// Sizes module_classes so that each spec has exactly one slot, at the same index.
constexpr std::size_t class_count = sizeof(class_specs) / sizeof(class_specs[0]);

// The classes made above, kept so that a class built only from them can skip `type()`.
PyObject *module_classes[class_count] = {};

// Compares by identity over the 17 slots, so a subclass of a module class does not count. Slots
// not yet filled are null, and a tuple item is never null, so they never match.
bool is_module_class(PyObject *cls) noexcept {
    for (PyObject *known : module_classes) {
        if (known == cls) return true;
    }
    return false;
}

// Calls `super(cls, cls).__init_subclass__()` as `type()` does, when a class of the new class's
// MRO defines one; object's own does nothing, so it is skipped. 0 or -1.
int run_init_subclass(PyObject *cls) noexcept {
    // The search starts at index 1 because mro[0] is the new class itself, which has just been
    // made with an empty dict. It stops at the first base whose own dict holds the name. For bases
    // such as (EncryptMixin, SecretKey) with no such definition anywhere, the function returns 0
    // without building a super object.
    PyObject *mro = reinterpret_cast<PyTypeObject *>(cls)->tp_mro;
    const Py_ssize_t count = PyTuple_GET_SIZE(mro);
    bool defined = false;
    for (Py_ssize_t i = 1; i < count && !defined; ++i) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        if (base == &PyBaseObject_Type) continue;
        const int present = PyDict_Contains(base->tp_dict, interned<"__init_subclass__">());
        // PyDict_Contains gives -1 with an exception set, 0 if absent and 1 if present.
        if (present < 0) return -1;
        defined = present != 0;
    }
    if (!defined) return 0;
    // super(cls, cls) starts the lookup after cls in its MRO. Called with no arguments, this
    // matches `type()` making a class with no keywords.
    Ref super = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PySuper_Type),
                                                        cls, cls, nullptr));
    if (!super) return -1;
    Ref result =
        Ref::steal(PyObject_CallMethodNoArgs(super.get(), interned<"__init_subclass__">()));
    return result ? 0 : -1;
}

#if PY_VERSION_HEX >= 0x030C0000
// The class `type(name, bases, {})` makes, built from a type spec. `type()` finds the slot
// functions of a new class by searching its MRO once per special method name (about 20 µs for
// a key class with four capabilities); the module's classes already hold those functions, so
// the new class inherits them, as it does whenever a base changes later. `name` holds no dot.
// Null with an exception.
PyObject *new_class_from_spec(PyObject *name, PyObject *bases) noexcept {
    // The spec's name gives the class its module; `type()` takes the module from the calling
    // code's globals instead, and sets none without them.
    Ref qualified = Ref::steal(PyUnicode_FromFormat("keyward._keyward.%U", name));
    if (!qualified) return nullptr;
    const char *utf8 = PyUnicode_AsUTF8(qualified.get());
    if (utf8 == nullptr) return nullptr;
    // There are no slots of its own, and basicsize and itemsize are 0. Layout and slot functions
    // therefore all come from the bases, and BASETYPE keeps the class subclassable.
    PyType_Slot slots[] = {{0, nullptr}};
    PyType_Spec spec = {utf8, 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    Ref cls = Ref::steal(PyType_FromSpecWithBases(&spec, bases));
    if (!cls) return nullptr;
    // Borrowed reference; null when no Python frame is running.
    PyObject *globals = PyEval_GetGlobals();
    Ref module_name;
    if (globals != nullptr && dict_entry(globals, interned<"__name__">(), &module_name) < 0) {
        return nullptr;
    }
    PyObject *dict = reinterpret_cast<PyTypeObject *>(cls.get())->tp_dict;
    // PyType_FromSpecWithBases sets `__module__` from the spec name's part before the last dot.
    // That value is overwritten with the caller's `__name__`, or removed when none was found, as
    // `type()` would leave it.
    const int stored = module_name
                           ? PyDict_SetItem(dict, interned<"__module__">(), module_name.get())
                           : PyDict_DelItem(dict, interned<"__module__">());
    if (stored < 0) return nullptr;
    // tp_dict was written directly, so the type's cached attribute lookups must be invalidated.
    PyType_Modified(reinterpret_cast<PyTypeObject *>(cls.get()));
    // Runs only once the class is complete, as `type()` runs it after creating the class.
    if (run_init_subclass(cls.get()) < 0) return nullptr;
    return cls.release();
}
#endif

}  // namespace

PyObject *new_object_class(PyObject *name, PyObject *bases) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    // A dotted name would be split by the spec into module and class name (e.g. "a.B" would become
    // class "B"), so such names take the `type()` path.
    bool known = PyUnicode_CheckExact(name) &&
                 PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), 1) == -1;
    for (Py_ssize_t i = 0; known && i < PyTuple_GET_SIZE(bases); ++i) {
        known = is_module_class(PyTuple_GET_ITEM(bases, i));
    }
    // Before 3.12, and whenever a base is not one of module_classes, the code falls back to an
    // ordinary `type()` call.
    if (known) return new_class_from_spec(name, bases);
#endif
    Ref namespace_ = Ref::steal(PyDict_New());
    if (!namespace_) return nullptr;
    return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PyType_Type), name, bases,
                                        namespace_.get(), nullptr);
}

int create_object_classes(PyObject *module, PyObject *companion_types) noexcept {
    for (std::size_t index = 0; index < class_count; ++index) {
        const ClassSpec &spec = class_specs[index];
        // On any failure -1 is returned, and classes made before it stay bound in the module.
        Ref bases = Ref::steal(PyTuple_New(spec.base_count));
        if (!bases) return -1;
        for (int i = 0; i < spec.base_count; ++i) {
            PyObject *base = lookup_base(spec.bases[i], module, companion_types);
            if (base == nullptr) return -1;
            PyTuple_SET_ITEM(bases.get(), i, base);
        }
        Ref cls = Ref::steal(
            make_python_class(spec.name, bases.get(), spec.doc, spec.methods, spec.getset));
        // PyModule_AddObjectRef takes its own reference, so cls still holds one to release into
        // module_classes.
        if (!cls || PyModule_AddObjectRef(module, spec.name, cls.get()) < 0) return -1;
        replace_field(module_classes[index], cls.release());
    }
    return 0;
}

// Maps each ObjectClass member to the class used for it. DOMAIN_PARAMETERS maps to
// StoredDomainParameters, not LocalDomainParameters.
int create_class_map(PyObject *module) noexcept {
    static const struct {
        const char *object_class;
        const char *cls;
    } entries[] = {
        {"SECRET_KEY", "SecretKey"},    {"PUBLIC_KEY", "PublicKey"},
        {"PRIVATE_KEY", "PrivateKey"},  {"DOMAIN_PARAMETERS", "StoredDomainParameters"},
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
    // The module gets its own reference; the Ref releases this function's reference on return.
    return PyModule_AddObjectRef(module, "_CLASS_MAP", class_map.get());
}

}  // namespace keyward
