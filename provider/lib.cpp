#include "provider/lib.h"
#include "provider/provider_call.h"

#include <cstring>
#include <iterator>

#include "keyward/conventions.h"
#include "provider/discovery.h"

namespace keyward {
namespace {

const char *const lib_names[] = {"so", "init_reserved", "after_fork"};

// `lib(so, init_reserved=None, after_fork="refuse")`: the path positional or keyword, the others
// by keyword.
bool parse_lib_arguments(const char *function, PyObject *args, PyObject *kwargs, PyObject **so,
                         PyObject **init_reserved, PyObject **after_fork) noexcept {
    if (PyTuple_GET_SIZE(args) > 1) {
        raise_argument_count(function, "exactly", 1, PyTuple_GET_SIZE(args));
        return false;
    }
    PyObject *values[3] = {};
    if (!parse_tuple_arguments({function, lib_names, 3, 1}, args, kwargs, values)) return false;
    *so = values[0];
    *init_reserved = values[1];
    *after_fork = values[2];
    return true;
}

const char *const after_fork_names[] = {"refuse", "finalize", "reuse"};

// The `after_fork` choice; "refuse" when not given.
bool parse_after_fork(PyObject *value, AfterFork *out) noexcept {
    *out = AfterFork::refuse;
    if (value == nullptr || value == Py_None) return true;
    if (PyUnicode_Check(value)) {
        for (std::size_t index = 0; index < std::size(after_fork_names); ++index) {
            if (PyUnicode_CompareWithASCIIString(value, after_fork_names[index]) == 0) {
                *out = static_cast<AfterFork>(index);
                return true;
            }
        }
    }
    PyErr_Format(PyExc_ValueError,
                 "after_fork must be 'refuse', 'finalize' or 'reuse' (what a fork() child does "
                 "with a provider that kept the parent's initialisation), got %R",
                 value);
    return false;
}

// The start-up string as bytes (str is UTF-8 encoded), or None when none is given. It reaches
// the provider as a C string, so it may not hold a NUL.
PyObject *startup_string(PyObject *value) noexcept {
    if (value == nullptr || value == Py_None) return Py_NewRef(Py_None);
    Ref bytes;
    if (PyUnicode_Check(value)) {
        bytes = Ref::steal(PyUnicode_AsUTF8String(value));
    } else if (PyBytes_Check(value)) {
        bytes = Ref::borrow(value);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "init_reserved must be str or bytes (the provider's start-up string, for "
                     "NSS softokn \"configdir='sql:/path' certPrefix='' keyPrefix='' "
                     "secmod='secmod.db' flags=\"), got %.200s",
                     Py_TYPE(value)->tp_name);
        return nullptr;
    }
    if (!bytes) return nullptr;
    const char *text = PyBytes_AS_STRING(bytes.get());
    if (std::strlen(text) != static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))) {
        PyErr_SetString(PyExc_ValueError,
                        "init_reserved holds a NUL character: the provider reads it as a C "
                        "string, so give the text without NUL");
        return nullptr;
    }
    return bytes.release();
}

Lib *as_lib(PyObject *self) noexcept {
    return reinterpret_cast<Lib *>(self);
}

// Loads the library (or shares the process's record of it, whatever path named it) and fetches
// its base function table (with the interpreter lock, released only to consult the registry).
// A shared record keeps the table it has: some providers hand out a new, uninitialised table
// (a module instance of its own) at each C_GetFunctionList, and the record's one initialisation
// belongs to the first.
int load_pkcs11_lib(Lib *self, PyObject *so) noexcept {
    LoadRecord *record = load_provider_library(so);
    if (record == nullptr) return -1;
    ProviderRecord *provider = acquire_provider(record);
    if (provider == nullptr) return -1;
    PyObject *owner = LoadedLibrary_new(provider, so);
    if (owner == nullptr) return -1;
    replace_field(self->base.library, owner);
    self->loaded_library = &provider->load;
    CK_FUNCTION_LIST *table = nullptr;
    if (assert_rv(provider->load.get_function_list(&table)) < 0) return -1;
    if (provider->funclist != nullptr) {
        self->base.funclist = provider->funclist;
        return 0;
    }
    if (table == nullptr) {
        raise_module_error(interned<"PKCS11Error">(),
                           "C_GetFunctionList succeeded but returned no function table");
        return -1;
    }
    provider->funclist = table;
    self->base.funclist = table;
    return 0;
}

LoadedLibrary *owner_of(Lib *self) noexcept {
    return reinterpret_cast<LoadedLibrary *>(self->base.library);
}

PyObject *lib_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept {
    PyObject *so = nullptr;
    if (PyTuple_GET_SIZE(args) == 0 && (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0)) {
        PyErr_SetString(PyExc_TypeError,
                        "lib() takes exactly 1 positional argument (0 given): the path of the "
                        "PKCS #11 provider library, for example "
                        "keyward.lib(\"/usr/lib/softhsm/libsofthsm2.so\")");
        return nullptr;
    }
    PyObject *init_reserved = nullptr;
    PyObject *after_fork = nullptr;
    if (!parse_lib_arguments("lib", args, kwargs, &so, &init_reserved, &after_fork)) {
        return nullptr;
    }
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Lib *lib = as_lib(self.get());
    lib->so = Py_NewRef(Py_None);
    lib->init_reserved = Py_NewRef(Py_None);
    lib->manufacturer_id = Py_NewRef(Py_None);
    lib->library_description = Py_NewRef(Py_None);
    lib->initialized = 0;
    lib->loaded_library = nullptr;
    if (load_pkcs11_lib(lib, so) < 0) return nullptr;  // dropping `self` unloads it again
    return self.release();
}

// Records in the lib's owner the keywords that load the provider again the same way (a pool
// made before fork() does so in the child).
int remember_load_arguments(Lib *self) noexcept {
    auto *owner = reinterpret_cast<LoadedLibrary *>(self->base.library);
    Ref arguments = Ref::steal(PyDict_New());
    if (!arguments) return -1;
    Ref after_fork =
        Ref::steal(PyUnicode_FromString(after_fork_names[static_cast<int>(self->after_fork)]));
    if (!after_fork || PyDict_SetItemString(arguments.get(), "after_fork", after_fork.get()) < 0) {
        return -1;
    }
    if (self->init_reserved != nullptr && self->init_reserved != Py_None &&
        PyDict_SetItemString(arguments.get(), "init_reserved", self->init_reserved) < 0) {
        return -1;
    }
    Py_XSETREF(owner->load_arguments, arguments.release());
    return 0;
}

// The base `initialize`: one initialisation of the shared provider record for this lib. The
// provider's C_Initialize runs only when no other lib in the process holds one (telling the
// provider that it may use the operating system's locking, since provider calls are made from
// several threads with the interpreter lock released).
int initialize_impl(Lib *self) noexcept {
    if (self->base.funclist == nullptr) return 0;
    if (owner_of(self)->generation != fork_generation) {
        raise_library_unusable(&self->base);  // a lib of the parent process
        return -1;
    }
    if (self->initialized) return 0;
    if (owner_state(self->base.library) == LibraryState::finalised) {
        // Objects made before lib.finalize() stay ended: the new initialisation gets a new
        // owner for the objects made from now on. The old owner keeps the record alive while
        // the registry is consulted without the interpreter lock.
        Ref previous = Ref::borrow(self->base.library);
        const auto *previous_owner = reinterpret_cast<LoadedLibrary *>(previous.get());
        PyObject *owner =
            LoadedLibrary_new(share_provider(previous_owner->provider), previous_owner->so);
        if (owner == nullptr) return -1;
        if (self->base.library != previous.get()) {
            Py_DECREF(owner);  // another thread unloaded the lib meanwhile
            raise_library_unusable(&self->base);
            return -1;
        }
        replace_field(self->base.library, owner);
    }
    if (checked_entry(&self->base, &CK_FUNCTION_LIST::C_Initialize) == nullptr) return -1;
    if (remember_load_arguments(self) < 0) return -1;
    // Keeps the library mapped while its code runs without the interpreter lock, even if
    // another thread unloads the lib meanwhile.
    Ref keep_loaded = Ref::borrow(self->base.library);
    LoadedLibrary *owner = owner_of(self);
    CK_FUNCTION_LIST *table = self->base.funclist;
    StartupArguments startup;
    if (self->init_reserved != nullptr && PyBytes_Check(self->init_reserved)) {
        try {
            startup.reserved.assign(PyBytes_AS_STRING(self->init_reserved),
                                    PyBytes_GET_SIZE(self->init_reserved));
        } catch (...) {
            PyErr_NoMemory();
            return -1;
        }
        startup.given = true;
    }
    CallTraceLog traces;
    InitialisationRefusal refusal = InitialisationRefusal::none;
    const CK_RV rv =
        start_initialisation(owner->provider, table, tracing_enabled() ? &traces : nullptr,
                             &startup, self->after_fork, &refusal);
    traces.emit(&self->base);
    if (refusal == InitialisationRefusal::inherited_from_fork) {
        raise_module_error(
            interned<"PKCS11Error">(),
            "this provider kept the parent's initialisation across fork() (C_Initialize "
            "answered CKR_CRYPTOKI_ALREADY_INITIALIZED in this child). keyward does not end "
            "that state by itself, since on some providers it ends what the parent still uses "
            "(tpm2-pkcs11 flushes the parent's TPM objects). Choose: "
            "keyward.lib(path, after_fork='finalize') ends it and starts afresh (harmless for "
            "providers whose state is the process's own, such as SoftHSM and NSS softokn), "
            "after_fork='reuse' uses it as it is, or start the child before the parent loads "
            "the provider (multiprocessing's 'spawn' or 'forkserver')");
        return -1;
    }
    if (refusal == InitialisationRefusal::other_arguments) {
        raise_module_error(
            interned<"ArgumentsBad">(),
            "this provider is already initialised in this process with other start-up "
            "arguments (init_reserved): a provider has one initialisation per process, shared "
            "by every lib of it. Give the same init_reserved, or finalize() the other libs of "
            "this provider first");
        return -1;
    }
    if (assert_rv(rv) < 0) return -1;
    if (owner->holds_initialisation) {
        // Another thread initialised this lib meanwhile: it holds one initialisation only.
        (void)end_initialisation(owner->provider, table);
    }
    owner->holds_initialisation = true;
    if (self->base.library != keep_loaded.get()) {
        // Another thread unloaded the lib meanwhile: nothing would ever end this
        // initialisation, so end it before the library goes.
        CK_RV ignored = CKR_OK;
        if (end_owner(keep_loaded.get(), LibraryState::unloaded, table, &ignored) == 0) {
            raise_library_unusable(&self->base);
        }
        return -1;
    }
    self->initialized = 1;
    return 0;
}

// Runs `initialize`, or a Python subclass's override of it.
int call_initialize(Lib *self) noexcept {
    if (Py_TYPE(self) == &Lib_Type) return initialize_impl(self);
    Ref result = Ref::steal(
        PyObject_CallMethodNoArgs(reinterpret_cast<PyObject *>(self), interned<"initialize">()));
    return result ? 0 : -1;
}

// Ends this lib's initialisation and the use of every object made under it, once the provider
// calls made through them have returned; C_Finalize reaches the provider when no other lib of
// the process still uses it. `*rv`: the provider's CK_RV, or CKR_OK when nothing was to be
// done. -1 with the exception of a signal handler that interrupted the wait (the lib counts as
// finalised; its initialisation ends with unload() or when its objects are gone).
int finalise_step(Lib *self, CK_RV *rv) noexcept {
    *rv = CKR_OK;
    if (self->base.funclist == nullptr || !self->initialized) return 0;
    self->initialized = 0;
    return end_owner(self->base.library, LibraryState::finalised, self->base.funclist, rv);
}

// Fetches an interface table of at least the requested version, or null.
CK_VOID_PTR query_interface(CK_C_GetInterface get_interface, CK_BYTE major,
                            CK_BYTE minor) noexcept {
    static CK_UTF8CHAR name[] = "PKCS 11";
    CK_VERSION version{major, minor};
    CK_INTERFACE_PTR interface = nullptr;
    const CK_RV rv = get_interface(name, &version, &interface, 0);
    if (rv != CKR_OK || interface == nullptr || interface->pFunctionList == nullptr) return nullptr;
    // A table older than asked for would be read past its end: ignore it.
    const auto *table_version = static_cast<const CK_VERSION *>(interface->pFunctionList);
    if (table_version->major < major ||
        (table_version->major == major && table_version->minor < minor)) {
        return nullptr;
    }
    return interface->pFunctionList;
}

int lib_init(PyObject *self_object, PyObject *args, PyObject *kwargs) noexcept {
    Lib *self = as_lib(self_object);
    PyObject *so = nullptr;
    PyObject *init_reserved = nullptr;
    PyObject *after_fork = nullptr;
    if (!parse_lib_arguments("__init__", args, kwargs, &so, &init_reserved, &after_fork)) {
        return -1;
    }
    if (so != Py_None && !PyUnicode_Check(so)) {
        raise_expected("str", so);
        return -1;
    }
    if (!parse_after_fork(after_fork, &self->after_fork)) return -1;
    PyObject *startup = startup_string(init_reserved);
    if (startup == nullptr) return -1;
    replace_field(self->init_reserved, startup);
    replace_field(self->so, Py_NewRef(so));
    if (call_initialize(self) < 0) return -1;

    CK_INFO info{};
    CK_RV rv = CKR_OK;
    if (!call_provider_rv(&self->base, &rv, &CK_FUNCTION_LIST::C_GetInfo, &info)) return -1;
    if (rv != CKR_OK && !library_usable(&self->base)) {
        // Another thread unloaded or finalised the lib meanwhile: say that, not what the
        // provider answered after it.
        raise_library_unusable(&self->base);
        return -1;
    }
    if (assert_rv(rv) < 0) return -1;
    PyObject *manufacturer = decode_text_field(info.manufacturerID, sizeof info.manufacturerID);
    if (manufacturer == nullptr) return -1;
    replace_field(self->manufacturer_id, manufacturer);
    PyObject *description =
        decode_text_field(info.libraryDescription, sizeof info.libraryDescription);
    if (description == nullptr) return -1;
    replace_field(self->library_description, description);
    self->cryptoki_version = info.cryptokiVersion;
    self->library_version = info.libraryVersion;

    if (self->loaded_library != nullptr && self->loaded_library->get_interface != nullptr) {
        CK_C_GetInterface get_interface = self->loaded_library->get_interface;
        self->base.funclist_3_0 =
            static_cast<CK_FUNCTION_LIST_3_0 *>(query_interface(get_interface, 3, 0));
        self->base.funclist_3_2 =
            static_cast<CK_FUNCTION_LIST_3_2 *>(query_interface(get_interface, 3, 2));
    }
    return 0;
}

PyObject *lib_initialize(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                         PyObject *kwnames) noexcept {
    if (!parse_no_arguments("initialize", nargs, kwnames)) return nullptr;
    if (initialize_impl(as_lib(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *lib_finalize(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                       PyObject *kwnames) noexcept {
    if (!parse_no_arguments("finalize", nargs, kwnames)) return nullptr;
    CK_RV rv = CKR_OK;
    if (finalise_step(as_lib(self), &rv) < 0 || assert_rv(rv) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *lib_reinitialize(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                           PyObject *kwnames) noexcept {
    if (!parse_no_arguments("reinitialize", nargs, kwnames)) return nullptr;
    Lib *lib = as_lib(self);
    if (lib->base.funclist == nullptr) Py_RETURN_NONE;
    Ref finalized = Ref::steal(PyObject_CallMethodNoArgs(self, interned<"finalize">()));
    if (!finalized || call_initialize(lib) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Finalises and lets go of the library. Objects made from it keep the library mapped until they
// are gone, but are marked unloaded so that none of them calls into it again. The lib is
// unloaded even when a signal handler interrupts the wait for the calls in flight (-1 with its
// exception): the owner's initialisation then ends when the last of those objects goes.
int unload_impl(Lib *self) noexcept {
    // What the objects' calls are refused with from now on, while the finalisation waits.
    if (self->base.library != nullptr) set_owner_state(self->base.library, LibraryState::unloaded);
    CK_RV ignored = CKR_OK;
    const int finalised = finalise_step(self, &ignored);
    CK_FUNCTION_LIST *table = self->base.funclist;
    self->base.funclist = nullptr;
    self->base.funclist_3_0 = nullptr;
    self->base.funclist_3_2 = nullptr;
    self->loaded_library = nullptr;
    int outcome = finalised;
    if (self->base.library != nullptr && finalised == 0) {
        outcome = end_owner(self->base.library, LibraryState::unloaded, table, &ignored);
    }
    Py_CLEAR(self->base.library);
    return outcome;
}

PyObject *lib_unload(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                     PyObject *kwnames) noexcept {
    if (!parse_no_arguments("unload", nargs, kwnames)) return nullptr;
    if (unload_impl(as_lib(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Destruction only lets go of the lib's share: the objects made from it keep the provider
// initialised, and the owner ends the initialisation and releases the library once the last of
// them is gone.
void lib_dealloc(PyObject *self) noexcept {
    Lib *lib = as_lib(self);
    Py_CLEAR(lib->so);
    Py_CLEAR(lib->manufacturer_id);
    Py_CLEAR(lib->library_description);
    Py_CLEAR(lib->init_reserved);
    clear_tables(&lib->base);
    Py_TYPE(self)->tp_free(self);
}

PyObject *lib_str(PyObject *self_object) noexcept {
    Lib *self = as_lib(self_object);
    Ref cryptoki = Ref::steal(PyObject_GetAttr(self_object, interned<"cryptoki_version">()));
    if (!cryptoki) return nullptr;
    Ref library = Ref::steal(PyObject_GetAttr(self_object, interned<"library_version">()));
    if (!library) return nullptr;
    // Formatting runs Python code (the values' __str__): each line is made only once the one
    // before it succeeded, never with an exception pending.
    Ref lines = Ref::steal(PyList_New(0));
    if (!lines) return nullptr;
    Ref line;
    if (!(line = Ref::steal(percent_format_one("Library: %s", self->so))) ||
        PyList_Append(lines.get(), line.get()) < 0 ||
        !(line = Ref::steal(percent_format_one("Manufacturer ID: %s", self->manufacturer_id))) ||
        PyList_Append(lines.get(), line.get()) < 0 ||
        !(line = Ref::steal(
              percent_format_one("Library Description: %s", self->library_description))) ||
        PyList_Append(lines.get(), line.get()) < 0 ||
        !(line = Ref::steal(percent_format("Cryptoki Version: %s.%s", cryptoki.get()))) ||
        PyList_Append(lines.get(), line.get()) < 0 ||
        !(line = Ref::steal(percent_format("Library Version: %s.%s", library.get()))) ||
        PyList_Append(lines.get(), line.get()) < 0) {
        return nullptr;
    }
    Ref separator = Ref::steal(PyUnicode_FromString("\n"));
    if (!separator) return nullptr;
    return PyUnicode_Join(separator.get(), lines.get());
}

PyObject *lib_repr(PyObject *self) noexcept {
    return PyUnicode_FromFormat("<keyward.lib (%S)>", as_lib(self)->so);
}

PyObject *get_so(PyObject *self, void *) noexcept {
    return Py_NewRef(as_lib(self)->so);
}
PyObject *get_init_reserved(PyObject *self, void *) noexcept {
    return Py_NewRef(as_lib(self)->init_reserved);
}
PyObject *get_after_fork(PyObject *self, void *) noexcept {
    return PyUnicode_FromString(after_fork_names[static_cast<int>(as_lib(self)->after_fork)]);
}
PyObject *get_manufacturer_id(PyObject *self, void *) noexcept {
    return Py_NewRef(as_lib(self)->manufacturer_id);
}
PyObject *get_library_description(PyObject *self, void *) noexcept {
    return Py_NewRef(as_lib(self)->library_description);
}
PyObject *get_initialized(PyObject *self, void *) noexcept {
    return PyBool_FromLong(as_lib(self)->initialized);
}
PyObject *get_cryptoki_version(PyObject *self, void *) noexcept {
    return version_to_python(as_lib(self)->cryptoki_version);
}
PyObject *get_library_version(PyObject *self, void *) noexcept {
    return version_to_python(as_lib(self)->library_version);
}

// The version of the newest function table keyward calls through: the 3.2 or 3.0 interface
// when the provider offers it, else its base table. None once unloaded. It may differ from
// cryptoki_version, which is what C_GetInfo claims.
PyObject *get_interface_version(PyObject *self, void *) noexcept {
    const HasFuncList &tables = as_lib(self)->base;
    if (tables.funclist == nullptr) Py_RETURN_NONE;
    if (tables.funclist_3_2 != nullptr) return version_to_python(tables.funclist_3_2->version);
    if (tables.funclist_3_0 != nullptr) return version_to_python(tables.funclist_3_0->version);
    return version_to_python(tables.funclist->version);
}

// Whether encapsulate_key and decapsulate_key can reach the provider: a 3.2 table with both
// entries set.
PyObject *get_supports_encapsulation(PyObject *self, void *) noexcept {
    const CK_FUNCTION_LIST_3_2 *table = as_lib(self)->base.funclist_3_2;
    return PyBool_FromLong(table != nullptr && table->C_EncapsulateKey != nullptr &&
                           table->C_DecapsulateKey != nullptr);
}

PyGetSetDef lib_getset[] = {
    {"so", get_so, nullptr, nullptr, nullptr},
    {"init_reserved", get_init_reserved, nullptr,
     "The start-up string given to C_Initialize in CK_C_INITIALIZE_ARGS.pReserved "
     "(:class:`bytes`), or None.",
     nullptr},
    {"after_fork", get_after_fork, nullptr,
     "What a fork() child does with a provider that kept the parent's initialisation: "
     "'refuse', 'finalize' or 'reuse' (:class:`str`).",
     nullptr},
    {"manufacturer_id", get_manufacturer_id, nullptr, nullptr, nullptr},
    {"library_description", get_library_description, nullptr, nullptr, nullptr},
    {"initialized", get_initialized, nullptr, nullptr, nullptr},
    {"cryptoki_version", get_cryptoki_version, nullptr,
     "PKCS#11 (cryptoki) API version (:class:`tuple`).", nullptr},
    {"library_version", get_library_version, nullptr, nullptr, nullptr},
    {"interface_version", get_interface_version, nullptr,
     "Version of the function table keyward calls (:class:`tuple`): (3, 2) or (3, 0) when the "
     "provider offers that interface, else its base table's, e.g. (2, 40); None once unloaded.",
     nullptr},
    {"supports_encapsulation", get_supports_encapsulation, nullptr,
     "Whether the provider offers key encapsulation (a PKCS #11 3.2 interface).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef lib_methods[] = {
    {"initialize", method_cast(lib_initialize), METH_FASTCALL | METH_KEYWORDS,
     "initialize($self)\n--\n\nInitialise the provider (C_Initialize); nothing if it is already."},
    {"finalize", method_cast(lib_finalize), METH_FASTCALL | METH_KEYWORDS,
     "finalize($self)\n--\n\nEnd the provider's initialisation (C_Finalize), once the calls "
     "other threads are making through the lib's objects have returned; the objects stop "
     "working at once, until initialize()."},
    {"reinitialize", method_cast(lib_reinitialize), METH_FASTCALL | METH_KEYWORDS,
     "reinitialize($self)\n--\n\nfinalize(), then initialize()."},
    {"unload", method_cast(lib_unload), METH_FASTCALL | METH_KEYWORDS,
     "unload($self)\n--\n\nFinalise (as finalize() does, waiting for the calls in flight) and "
     "unload the provider; every object made from this lib stops working."},
    KEYWARD_DISCOVERY_METHODS KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject Lib_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "keyward._keyward.lib",
    .tp_basicsize = sizeof(Lib),
    .tp_dealloc = lib_dealloc,
    .tp_repr = lib_repr,
    .tp_str = lib_str,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc =
        "lib(so, init_reserved=None, after_fork='refuse')\n--\n\n"
        "Main entry point.\n\n"
        "Loads a PKCS#11 provider library from its path, initialises it and gives access "
        "to its slots and tokens. ``init_reserved`` (str or bytes) is the start-up string some "
        "providers need in CK_C_INITIALIZE_ARGS.pReserved, such as NSS softokn's "
        "\"configdir='sql:/path' certPrefix='' keyPrefix='' secmod='secmod.db' flags=\". "
        "``after_fork`` says what a fork() child does when the provider kept the parent's "
        "initialisation: 'refuse' (raise), 'finalize' (end it and start afresh) or 'reuse'.",
    .tp_methods = lib_methods,
    .tp_getset = lib_getset,
    .tp_base = &HasFuncList_Type,
    .tp_init = lib_init,
    .tp_new = lib_new,
};

int setup_lib(PyObject *module) noexcept {
    return publish_type(module, &Lib_Type, "lib");
}

}  // namespace keyward
