// The module frame of keyward._keyward: module creation and execution, the class tree, and the
// binding of the companion modules.
#include "keyward/conventions.h"
#include "keyward/native_generator.h"
#include "keyward/pyhelpers.h"
#include "marshal/attribute_list.h"
#include "marshal/default_mapper.h"
#include "marshal/mechanism.h"
#include "marshal/native_buffer.h"
#include "objects/classes.h"
#include "objects/object_handle.h"
#include "objects/templates.h"
#include "operations/binary_output.h"
#include "operations/crypt_operation.h"
#include "operations/digest.h"
#include "operations/key_operation.h"
#include "operations/operation_context.h"
#include "operations/search.h"
#include "operations/sign_verify_operation.h"
#include "provider/has_func_list.h"
#include "provider/lib.h"
#include "provider/tracing.h"
#include "tokens/session.h"
#include "tokens/session_lock.h"
#include "tokens/slot.h"
#include "tokens/token.h"

// Process-wide state. The module is made once per process and lives until it ends, so its
// state lives in plain globals, each kept in the file that owns its concept. This is the list of
// all of them; a new one is added here too, with what keeps it consistent when threads run
// without the GIL (the module declares that they may, see module_slots).
//
//   module frame (set by the import, under the import lock, before any other thread can
//   reach the module; read only afterwards)
//     owning_interpreter, module_executed   keyward/_keyward.cpp   one import per process
//     module_object, module_namespace       keyward/pyhelpers.cpp  where module_global looks
//     interned<"...">() names               keyward/pyhelpers.h    made by the execute step
//     Slot_Type, Token_Type, Session_Type   tokens/                types made from companions
//     session_methods                       tokens/session.cpp     Session's assembled table
//     token_open_default_cancel_strategy    tokens/token.cpp       Token.open's default
//     module_classes                        objects/classes.cpp    the ordinary Python classes
//     originals                             keyward/conventions.cpp     companion converters
//     known                                 marshal/default_mapper.cpp  AttributeMapper parts
//   providers (under the registry's own mutex)
//     registry, fork_generation,            provider/provider_registry.cpp  one record per
//     inherited_initialised,                loaded provider; rebuilt in a fork() child
//     inherited_count
//     tracing_flag (atomic), trace_emitter  provider/tracing.cpp   provider-call tracing
//   caches (each names its bench row where it is declared)
//     cached_globals, namespace_version,    keyward/pyhelpers.cpp  module_global's answers while
//     namespace_watcher                     the namespace is unchanged (GIL builds only)
//     pinned_globals (thread_local),        keyward/pyhelpers.cpp  module_global_kept's values,
//     pinned_values (TableLock),            kept for the process (free-threaded builds only)
//     pinned_version (atomic)
//     memo, table_changes                   marshal/default_mapper.cpp  (GIL builds only)
//     class_names (atomic, made_once)       provider/return_values.cpp  exception classes
//     call_names (TableLock)                provider/return_values.cpp  names of failed calls
//     cached_members (PublishedValues)      marshal/mechanism.cpp       Mechanism values
//     cached_types (PublishedValues)        objects/object_creation.cpp Attribute values
//     native_methods_of_types (rows under   operations/operation_context.cpp  step methods
//       a TableLock, count atomic)
//     lock_acquire, lock_release            operations/operation_context.cpp  a replaced lock
//       (PublishedValues)                   class's method descriptors
//     spares (thread_local without the GIL) marshal/native_buffer.cpp   reused byte arrays
//     function-local statics marked "Cache (bench: ...)" in operations/key_mixin.cpp,
//     operations/operation_context.cpp and keyward/pyhelpers.cpp (atomic, made_once)
//   threads
//     next_thread_number (atomic),          tokens/session_lock.cpp  who holds a session's
//     this_thread_number (thread_local)     operation lock
//     in_flight_slot's next_slot (atomic)   provider/loaded_library.cpp  a thread's slot of
//       and slot (thread_local)             the calls-in-flight counts (free-threaded builds)
namespace keyward {
namespace {

// The interpreter that first imported the module; -1 until then.
int64_t owning_interpreter = -1;
// Set once the execute step has completed for `module_object`.
bool module_executed = false;

const char module_doc[] =
    "\nHigh-level Python PKCS#11 Wrapper.\n\n"
    "Most class here inherit from keyward.types, which provides easier introspection\n"
    "for Sphinx/Jedi/etc, as this module is not importable without having the\n"
    "library loaded.\n";

// ---------------------------------------------------------------------------------------------
// Create step
// ---------------------------------------------------------------------------------------------

// Copies one attribute of the import spec into the module namespace; a missing attribute is
// skipped.
int copy_spec_attribute(PyObject *spec, const char *from, PyObject *namespace_, const char *to,
                        bool skip_none) noexcept {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    if (skip_none && value.get() == Py_None) return 0;
    return PyDict_SetItemString(namespace_, to, value.get());
}

PyObject *module_create(PyObject *spec, PyModuleDef *) noexcept {
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return nullptr;
    if (owning_interpreter == -1) {
        owning_interpreter = current;
    } else if (owning_interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (module_object != nullptr) return Py_NewRef(module_object);

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject *namespace_ = PyModule_GetDict(module.get());
    if (copy_spec_attribute(spec, "loader", namespace_, "__loader__", false) < 0 ||
        copy_spec_attribute(spec, "origin", namespace_, "__file__", false) < 0 ||
        copy_spec_attribute(spec, "parent", namespace_, "__package__", false) < 0 ||
        copy_spec_attribute(spec, "submodule_search_locations", namespace_, "__path__", true) < 0) {
        return nullptr;
    }
    return module.release();
}

// ---------------------------------------------------------------------------------------------
// Execute step helpers
// ---------------------------------------------------------------------------------------------

int set_global(const char *name, PyObject *value) noexcept {
    return PyDict_SetItemString(module_namespace, name, value);
}

// `from <module> import <name>`, with the import statement's error for a missing name.
PyObject *import_name(const char *module_name, const char *name) noexcept {
    Ref module = Ref::steal(PyImport_ImportModule(module_name));
    if (!module) return nullptr;
    PyObject *value = PyObject_GetAttrString(module.get(), name);
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module_name);
    }
    return value;
}

// `from <module> import *`: the names of `__all__`, or every name not starting with "_".
int star_import(const char *module_name) noexcept {
    Ref module = Ref::steal(PyImport_ImportModule(module_name));
    if (!module) return -1;
    Ref names = Ref::steal(PyObject_GetAttrString(module.get(), "__all__"));
    if (!names) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        PyObject *module_dict = PyModule_GetDict(module.get());
        names = Ref::steal(PyDict_Keys(module_dict));
        if (!names) return -1;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(names.get()));
    if (!iterator) return -1;
    const bool explicit_names = PyObject_HasAttrString(module.get(), "__all__");
    while (Ref name = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!PyUnicode_Check(name.get())) {
            PyErr_Format(PyExc_TypeError, "Item in %s.__all__ must be str, not %.100s", module_name,
                         Py_TYPE(name.get())->tp_name);
            return -1;
        }
        if (!explicit_names && PyUnicode_GET_LENGTH(name.get()) > 0 &&
            PyUnicode_READ_CHAR(name.get(), 0) == '_') {
            continue;
        }
        Ref value = Ref::steal(PyObject_GetAttr(module.get(), name.get()));
        if (!value || PyDict_SetItem(module_namespace, name.get(), value.get()) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

bool is_dunder(PyObject *name) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    return length > 4 && PyUnicode_READ_CHAR(name, 0) == '_' &&
           PyUnicode_READ_CHAR(name, 1) == '_' && PyUnicode_READ_CHAR(name, length - 1) == '_' &&
           PyUnicode_READ_CHAR(name, length - 2) == '_';
}

// A type built from a spec copies its slots from the first base that has them, so HasFuncList's
// inherited defaults (identity comparison and hashing, for instance) would hide the special
// methods that the companion class defines. Re-assigning each such name makes the type look
// them up again through its method resolution order.
int adopt_companion_special_methods(PyObject *type, PyObject *companion) noexcept {
    Ref mro = Ref::steal(PyObject_GetAttrString(companion, "__mro__"));
    if (!mro) return -1;
    static const char *const not_slots[] = {
        "__module__",        "__qualname__",      "__doc__",         "__slots__",
        "__dict__",          "__weakref__",       "__init__",        "__new__",
        "__init_subclass__", "__class_getitem__", "__firstlineno__", "__static_attributes__",
        "__annotations__",   "__orig_bases__",    "__parameters__"};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        PyObject *cls = PyTuple_GET_ITEM(mro.get(), i);
        if (cls == reinterpret_cast<PyObject *>(&PyBaseObject_Type)) continue;
        PyObject *dict = reinterpret_cast<PyTypeObject *>(cls)->tp_dict;
        Py_ssize_t position = 0;
        PyObject *name = nullptr, *value = nullptr;
        while (PyDict_Next(dict, &position, &name, &value)) {
            if (!PyUnicode_Check(name) || !is_dunder(name)) continue;
            bool skip = false;
            for (const char *excluded : not_slots) {
                if (PyUnicode_CompareWithASCIIString(name, excluded) == 0) skip = true;
            }
            if (skip) continue;
            Ref held = Ref::borrow(value);
            if (PyObject_SetAttr(type, name, held.get()) < 0 || PyObject_DelAttr(type, name) < 0) {
                return -1;
            }
        }
    }
    return 0;
}

// Makes a native type with the bases (HasFuncList, companion), after checking that HasFuncList
// is the base whose layout a class statement with these bases would use.
PyTypeObject *make_type_with_companion(PyType_Spec *spec, const char *public_name,
                                       PyObject *companion) noexcept {
    PyObject *has_func_list = reinterpret_cast<PyObject *>(&HasFuncList_Type);
    Ref bases = Ref::steal(PyTuple_Pack(2, has_func_list, companion));
    if (!bases) return nullptr;
    Ref probe_namespace = Ref::steal(PyDict_New());
    if (!probe_namespace) return nullptr;
    Ref probe = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "sOO",
                                                 public_name, bases.get(), probe_namespace.get()));
    if (!probe) return nullptr;
    PyTypeObject *best_base = reinterpret_cast<PyTypeObject *>(probe.get())->tp_base;
    if (reinterpret_cast<PyObject *>(best_base) != has_func_list) {
        PyErr_Format(PyExc_TypeError, "%.1sbest base '%.200s' must be equal to first base '%.200s'",
                     "", best_base->tp_name, HasFuncList_Type.tp_name);
        return nullptr;
    }
    Ref type = Ref::steal(PyType_FromSpecWithBases(spec, bases.get()));
    if (!type) return nullptr;
    if (adopt_companion_special_methods(type.get(), companion) < 0) return nullptr;
    if (PyModule_AddObjectRef(module_object, public_name, type.get()) < 0) return nullptr;
    return reinterpret_cast<PyTypeObject *>(type.release());
}

PyTypeObject *make_type_from_companion(PyType_Spec *spec, const char *public_name,
                                       PyObject *companion_types) noexcept {
    Ref companion = Ref::steal(PyObject_GetAttrString(companion_types, public_name));
    if (!companion) return nullptr;
    return make_type_with_companion(spec, public_name, companion.get());
}

// ---------------------------------------------------------------------------------------------
// Execute step
// ---------------------------------------------------------------------------------------------

// Refuses a second execution in this process (a new module object); the one module again is
// fine. 1 when already executed, 0 to go on, -1 with an exception.
int check_single_execution(PyObject *module) noexcept {
    if (!module_executed) return 0;
    if (module == module_object) return 1;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module '_keyward' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
}

// Records the module and its namespace (the interned names are made first: they are the
// constant objects every later step uses). The module lives for the rest of the process: names
// are looked up in its namespace even after it has been removed from sys.modules and from the
// package.
int record_module(PyObject *module) noexcept {
    if (intern_registered_names() < 0) return -1;
    module_object = Py_NewRef(module);
    module_namespace = Py_NewRef(PyModule_GetDict(module));
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins || set_global("__builtins__", builtins.get()) < 0) return -1;
    PyObject *modules = PyImport_GetModuleDict();
    const int present = PyDict_Contains(modules, interned<"keyward._keyward">());
    if (present < 0) return -1;
    if (!present && PyDict_SetItem(modules, interned<"keyward._keyward">(), module) < 0) return -1;
    return 0;
}

// The native types that need no companion class, in class-tree order, and provider-call
// tracing's switch.
int add_native_types(PyObject *module) noexcept {
    if (setup_loaded_library() < 0 || setup_native_buffer() < 0 || setup_native_generator() < 0) {
        return -1;
    }
    if (setup_has_func_list(module) < 0 || setup_lib(module) < 0 ||
        setup_attribute_list(module) < 0 || setup_mechanism(module) < 0 ||
        setup_operation_context(module) < 0 || setup_binary_output(module) < 0 ||
        setup_search(module) < 0 || setup_digest(module) < 0 || setup_object_handle(module) < 0 ||
        setup_key_operation(module) < 0 || setup_crypt_operation(module) < 0 ||
        setup_sign_verify_operation(module) < 0 || setup_tracing(module) < 0) {
        return -1;
    }
    // The class that sessions make their operation lock from. keyward's own lock rather than
    // threading.RLock: an operation may end on another thread than the one that started it.
    if (setup_session_lock() < 0) return -1;
    return set_global("RLock", reinterpret_cast<PyObject *>(&SessionLock_Type));
}

// The names the module takes from its companions: keyward.types and AttributeMapper, the star
// imports of defaults, exceptions, constants and mechanisms, and four names of keyward.types.
int import_companions(PyObject *companion_types) noexcept {
    if (set_global("types", companion_types) < 0) return -1;
    if (setup_conventions(companion_types) < 0) return -1;
    Ref mapper = Ref::steal(import_name("keyward.attributes", "AttributeMapper"));
    if (!mapper || set_global("AttributeMapper", mapper.get()) < 0) return -1;
    Ref attributes = Ref::steal(PyImport_ImportModule("keyward.attributes"));
    if (!attributes || setup_default_mapper(attributes.get()) < 0) return -1;
    for (const char *name :
         {"keyward.defaults", "keyward.exceptions", "keyward.constants", "keyward.mechanisms"}) {
        if (star_import(name) < 0) return -1;
    }
    for (const char *name : {"_CK_UTF8CHAR_to_str", "_CK_VERSION_to_tuple",
                             "_CK_MECHANISM_TYPE_to_enum", "PROTECTED_AUTH"}) {
        Ref value = Ref::steal(import_name("keyward.types", name));
        if (!value || set_global(name, value.get()) < 0) return -1;
    }
    return 0;
}

// Slot, Token and Session, each a native type on its companion class, with merge_templates
// and the default cancel strategy of Token.open (evaluated once).
int add_companion_types(PyObject *companion_types) noexcept {
    Slot_Type = make_type_from_companion(&slot_spec, "Slot", companion_types);
    if (Slot_Type == nullptr) return -1;
    Token_Type = make_type_from_companion(&token_spec, "Token", companion_types);
    if (Token_Type == nullptr) return -1;
    Ref cancel_strategy = Ref::steal(module_global(interned<"CancelStrategy">()));
    if (!cancel_strategy) return -1;
    token_open_default_cancel_strategy = PyObject_GetAttrString(cancel_strategy.get(), "DEFAULT");
    if (token_open_default_cancel_strategy == nullptr) return -1;
    Ref merge = Ref::steal(PyCFunction_NewEx(&merge_templates_def, nullptr, nullptr));
    if (!merge || set_global("merge_templates", merge.get()) < 0) return -1;
    if (assemble_session_methods() < 0) return -1;
    Session_Type = make_type_from_companion(&session_spec, "Session", companion_types);
    return Session_Type == nullptr ? -1 : 0;
}

// The ordinary Python classes of objects and keys, _CLASS_MAP, and an empty __test__.
int add_object_classes(PyObject *module, PyObject *companion_types) noexcept {
    if (create_object_classes(module, companion_types) < 0) return -1;
    if (create_class_map(module) < 0) return -1;
    Ref test = Ref::steal(PyDict_New());
    if (!test) return -1;
    return set_global("__test__", test.get());
}

int execute_steps(PyObject *module) noexcept {
    const int executed = check_single_execution(module);
    if (executed != 0) return executed < 0 ? -1 : 0;
    if (record_module(module) < 0 || add_native_types(module) < 0) return -1;
    Ref companion_types = Ref::steal(PyImport_ImportModule("keyward.types"));
    if (!companion_types || import_companions(companion_types.get()) < 0 ||
        add_companion_types(companion_types.get()) < 0 ||
        add_object_classes(module, companion_types.get()) < 0) {
        return -1;
    }
    module_executed = true;
    return 0;
}

int module_exec(PyObject *module) noexcept {
    if (execute_steps(module) == 0) return 0;
    if (!module_executed && module_object == module) {
        // A failed execution can be retried by a later import.
        Py_CLEAR(module_object);
        Py_CLEAR(module_namespace);
    }
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init keyward._keyward");
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
#if PY_VERSION_HEX >= 0x030D0000
    // Safe without the GIL: every piece of process-wide state above says what keeps it
    // consistent, and each shared object names the lock that guards its fields
    // (ARCHITECTURE.md, "Threads").
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_keyward",
    .m_doc = module_doc,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
};

}  // namespace
}  // namespace keyward

PyMODINIT_FUNC PyInit__keyward(void) {
    return PyModuleDef_Init(&keyward::module_definition);
}
