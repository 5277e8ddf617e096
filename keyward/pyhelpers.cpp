#include "keyward/pyhelpers.h"

#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace keyward {

PyObject *module_object = nullptr;
PyObject *module_namespace = nullptr;

namespace {

struct PendingName {
    PyObject **slot;
    const char *text;
};

// Filled while the shared library is loaded, before any Python code of the module runs.
std::vector<PendingName> &pending_names() {
    static std::vector<PendingName> names;
    return names;
}

[[noreturn]] void park_thread() noexcept {
    for (;;) {
#ifdef _WIN32
        Sleep(INFINITE);
#else
        pause();
#endif
    }
}

// Not noexcept on purpose: the interpreter ends a thread that wants the lock during shutdown
// with pthread_exit, and its forced unwinding must reach this handler rather than a noexcept
// frame (which would call std::terminate). The handler never returns, so the unwinding is
// neither resumed nor abandoned.
void restore_or_park(PyThreadState *state) {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        park_thread();
    }
}

}  // namespace

void restore_thread(PyThreadState *state) noexcept {
    restore_or_park(state);
}

bool register_interned_name(PyObject **slot, const char *text) noexcept {
    pending_names().push_back({slot, text});
    return true;
}

int intern_registered_names() noexcept {
    for (const PendingName &name : pending_names()) {
        if (*name.slot != nullptr) continue;
        *name.slot = PyUnicode_InternFromString(name.text);
        if (*name.slot == nullptr) return -1;
    }
    return 0;
}

bool to_unsigned(PyObject *object, unsigned long long max, const char *type_name,
                 unsigned long long *out) noexcept {
    // An int, or an int subclass such as an enumeration member, is read as it is: __index__
    // would only give its int value in a new object.
    Ref index;
    PyObject *integer = object;
    if (!PyLong_Check(object)) {
        index = Ref::steal(PyNumber_Index(object));
        if (!index) return false;
        integer = index.get();
    }
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(integer, &overflow);
    if (small == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || (overflow == 0 && small < 0)) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s", type_name);
        return false;
    }
    unsigned long long value = static_cast<unsigned long long>(small);
    if (overflow > 0) {
        value = PyLong_AsUnsignedLongLong(integer);
        if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
            PyErr_Clear();
            PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", type_name);
            return false;
        }
    }
    if (value > max) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", type_name);
        return false;
    }
    *out = value;
    return true;
}

int instance_dict_entry(PyObject *object, PyObject *name, PyObject **value) noexcept {
    *value = nullptr;
    if (Py_TYPE(object)->tp_dictoffset == 0) return 0;
    Ref dict = Ref::steal(PyObject_GenericGetDict(object, nullptr));
    if (!dict) return -1;
    Ref entry;
    const int present = dict_entry(dict.get(), name, &entry);
    *value = entry.release();
    return present;
}

void raise_expected(const char *expected, PyObject *object) noexcept {
    PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", expected, Py_TYPE(object)->tp_name);
}

PyObject *percent_format(const char *format, PyObject *values) noexcept {
    Ref text = Ref::steal(PyUnicode_FromString(format));
    if (!text) return nullptr;
    return PyUnicode_Format(text.get(), values);
}

PyObject *percent_format_one(const char *format, PyObject *value) noexcept {
    Ref values = Ref::steal(PyTuple_Pack(1, value));
    if (!values) return nullptr;
    return percent_format(format, values.get());
}

int refuse_init(PyObject *, PyObject *, PyObject *) noexcept {
    PyErr_SetNone(PyExc_TypeError);
    return -1;
}

int refuse_init_without_arguments(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    if (!parse_tuple_arguments({"__init__", nullptr, 0, 0}, args, kwargs, nullptr)) return -1;
    PyErr_SetNone(PyExc_TypeError);
    return -1;
}

PyObject *refuse_pickle(PyObject *self, PyObject *const *, Py_ssize_t, PyObject *) noexcept {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object: it stands for provider state",
                 Py_TYPE(self)->tp_name);
    return nullptr;
}

void raise_argument_count(const char *function, const char *qualifier, Py_ssize_t expected,
                          Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function, qualifier, expected, expected == 1 ? "" : "s", given);
}

bool parse_no_arguments(const char *function, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    if (nargs != 0) {
        raise_argument_count(function, "exactly", 0, nargs);
        return false;
    }
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", function);
        return false;
    }
    return true;
}

namespace {

// Index of `keyword` among the parameter names, or -1.
Py_ssize_t find_parameter(const Parameters &parameters, PyObject *keyword) noexcept {
    for (Py_ssize_t i = 0; i < parameters.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(keyword, parameters.names[i]) == 0) return i;
    }
    return -1;
}

}  // namespace

bool parse_arguments(const Parameters &parameters, PyObject *const *args, Py_ssize_t nargs,
                     PyObject *kwnames, PyObject **out) noexcept {
    const Py_ssize_t max_positional = parameters.keyword_only ? 0 : parameters.count;
    if (nargs > max_positional) {
        const bool fixed = parameters.required == parameters.count;
        if (parameters.keyword_only) {
            raise_argument_count(parameters.function, "exactly", 0, nargs);
        } else {
            raise_argument_count(parameters.function, fixed ? "exactly" : "at most", max_positional,
                                 nargs);
        }
        return false;
    }
    std::fill_n(out, parameters.count, nullptr);
    std::copy_n(args, nargs, out);

    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t index = find_parameter(parameters, keyword);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'",
                         parameters.function, keyword);
            return false;
        }
        if (out[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%.200s() got multiple values for argument '%U'",
                         parameters.function, keyword);
            return false;
        }
        out[index] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < parameters.required; ++i) {
        if (out[i] == nullptr) {
            if (nkw == 0 || i < nargs) {
                const bool fixed = parameters.required == parameters.count;
                raise_argument_count(parameters.function, fixed ? "exactly" : "at least",
                                     parameters.required, nargs);
            } else {
                PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%s'",
                             parameters.function, parameters.names[i]);
            }
            return false;
        }
    }
    return true;
}

bool parse_tuple_arguments(const Parameters &parameters, PyObject *args, PyObject *kwargs,
                           PyObject **out) noexcept {
    // Lay the call out as a fastcall (positional values, then keyword values with their names).
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
    PyObject *small[16] = {};
    PyObject **values = small;
    if (nargs + nkw > 16) {
        values = static_cast<PyObject **>(PyMem_Malloc(sizeof(PyObject *) * (nargs + nkw)));
        if (values == nullptr) {
            PyErr_NoMemory();
            return false;
        }
    }
    struct FreeValues {
        PyObject **values, **small;
        ~FreeValues() {
            if (values != small) PyMem_Free(values);
        }
    } free_values{values, small};
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = PyTuple_GET_ITEM(args, i);
    Ref kwnames;
    if (nkw > 0) {
        kwnames = Ref::steal(PyTuple_New(nkw));
        if (!kwnames) return false;
        Py_ssize_t position = 0, k = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                             parameters.function);
                return false;
            }
            PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(key));
            values[nargs + k] = value;
            ++k;
        }
    }
    return parse_arguments(parameters, values, nargs, kwnames.get(), out);
}

int publish_type(PyObject *module, PyTypeObject *type, const char *name) noexcept {
    if (PyType_Ready(type) < 0) return -1;
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject *>(type));
}

int is_enumeration(PyObject *cls) noexcept {
    // Cache (bench: the first use of each enumeration class only): enum.EnumType is fixed.
    static std::atomic<PyObject *> enum_type_slot{nullptr};
    PyObject *enum_type = made_once(enum_type_slot, []() noexcept -> PyObject * {
        Ref enum_module = Ref::steal(PyImport_ImportModule("enum"));
        return enum_module ? PyObject_GetAttrString(enum_module.get(), "EnumType") : nullptr;
    });
    if (enum_type == nullptr) return -1;
    return PyObject_IsInstance(cls, enum_type);
}

namespace {

// The cache needs the GIL: its values are borrowed from the namespace, which another thread
// could change between the check of the version and the new reference. Without the GIL,
// every lookup reads the namespace (a dict read takes no lock there).
#if PY_VERSION_HEX >= 0x030C0000 && !defined(Py_GIL_DISABLED)
#define KEYWARD_CACHED_GLOBALS 1
#endif

#ifdef KEYWARD_CACHED_GLOBALS
// Caches (bench: every operation row, about five names per operation): module_global answers
// from a small table of the names it was asked for while the namespace is unchanged since the
// answer was read. A dictionary watcher counts every change of the namespace (any added,
// replaced or deleted name), so a replacement takes effect at the next lookup as before.
// Values are borrowed: the namespace holds them for as long as it is unchanged.
struct CachedGlobal {
    PyObject *name = nullptr;  // held: names may be made at run time
    PyObject *value = nullptr;
    std::uint64_t version = 0;
};
constexpr std::size_t cached_global_slots = 64;  // a power of two
CachedGlobal cached_globals[cached_global_slots];
std::uint64_t namespace_version = 1;
int namespace_watcher = -1;
PyObject *watched_namespace = nullptr;  // the dictionary the watcher follows, if any

int namespace_changed(PyDict_WatchEvent event, PyObject *, PyObject *, PyObject *) noexcept {
    ++namespace_version;
    if (event == PyDict_EVENT_DEALLOCATED) watched_namespace = nullptr;
    return 0;
}

// Starts following the current namespace; false when the interpreter has no watcher to spare
// (then every lookup reads the namespace).
bool follow_namespace() noexcept {
    if (watched_namespace == module_namespace) return true;
    if (namespace_watcher < 0) {
        namespace_watcher = PyDict_AddWatcher(namespace_changed);
        if (namespace_watcher < 0) {
            PyErr_Clear();
            return false;
        }
    }
    if (PyDict_Watch(namespace_watcher, module_namespace) < 0) {
        PyErr_Clear();
        return false;
    }
    watched_namespace = module_namespace;
    ++namespace_version;
    return true;
}

// The two slots a name may sit in, the more recently used first: two names asked for together
// whose addresses pick the same pair do not evict each other at every lookup. The address is
// mixed (Fibonacci hashing) because names of one size sit a fixed stride apart, which its low
// bits alone would map onto few pairs.
CachedGlobal *cache_pair(PyObject *name) noexcept {
    constexpr int pair_bits = 5;
    static_assert(cached_global_slots == std::size_t{2} << pair_bits);
    const std::uint64_t mixed =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(name)) * 0x9E3779B97F4A7C15u;
    return &cached_globals[static_cast<std::size_t>(mixed >> (64 - pair_bits)) * 2];
}
#endif

// A new reference to the module-level `name`, or null with NameError (or the lookup's error).
PyObject *read_module_global(PyObject *name) noexcept {
    if (module_namespace != nullptr) {
        Ref value;
        const int present = dict_entry(module_namespace, name, &value);
        if (present != 0) return value.release();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

#ifdef Py_GIL_DISABLED
// Cache (bench: THREADS.md, every row that builds a mechanism on many threads): without the GIL,
// a new reference to a class every thread uses is a contended write on its count. The hot lookups
// take module_global_kept instead: the values it hands out are kept for the rest of the process
// (each distinct object once: a handful per name, since rebinding a module-level name is for tests
// and plug-ins), so they can be used without counting. Each thread remembers its last answers per
// name while a dictionary watcher sees the namespace unchanged.
std::atomic<std::uint64_t> pinned_version{1};
std::atomic<int> pinned_watch{0};  // 0: not set up yet, 1: watching, -1: no watcher to spare
TableLock pinned_lock;
std::unordered_set<PyObject *> *pinned_values = nullptr;  // under pinned_lock; never released

struct PinnedGlobal {
    PyObject *name = nullptr;  // a name that lives for the process (interned<...>())
    PyObject *value = nullptr;
    std::uint64_t version = 0;
};
constexpr std::size_t pinned_slots = 16;
thread_local PinnedGlobal pinned_globals[pinned_slots];

int pinned_namespace_changed(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) noexcept {
    pinned_version.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

bool watch_pinned_namespace() noexcept {
    const int state = pinned_watch.load(std::memory_order_acquire);
    if (state != 0) return state > 0;
    std::lock_guard guard(pinned_lock);
    if (pinned_watch.load(std::memory_order_relaxed) == 0) {
        const int watcher = PyDict_AddWatcher(pinned_namespace_changed);
        const bool watching = watcher >= 0 && PyDict_Watch(watcher, module_namespace) == 0;
        if (!watching) PyErr_Clear();
        pinned_watch.store(watching ? 1 : -1, std::memory_order_release);
    }
    return pinned_watch.load(std::memory_order_relaxed) > 0;
}

// Keeps `value` (a new reference, taken over) for the rest of the process; false when memory
// ran out (then the caller keeps the reference).
bool pin(PyObject *value) noexcept {
    std::lock_guard guard(pinned_lock);
    try {
        if (pinned_values == nullptr) pinned_values = new std::unordered_set<PyObject *>;
        if (!pinned_values->insert(value).second) Py_DECREF(value);
        return true;
    } catch (...) {
        return false;
    }
}

// The current value of `name` and the namespace version it belongs to, read under the
// namespace's lock: a watcher runs under it just before the change it reports, so the pair is
// consistent. A new reference, or null with NameError.
PyObject *read_versioned(PyObject *name, std::uint64_t *version) noexcept {
    PyObject *value = nullptr;
    Py_BEGIN_CRITICAL_SECTION(module_namespace);
    *version = pinned_version.load(std::memory_order_acquire);
    value = read_module_global(name);
    Py_END_CRITICAL_SECTION();
    return value;
}
#endif

}  // namespace

PyObject *module_global_kept(PyObject *name, Ref *keep) noexcept {
#ifdef Py_GIL_DISABLED
    if (name != nullptr && module_namespace != nullptr && watch_pinned_namespace()) {
        const std::size_t index = (reinterpret_cast<std::uintptr_t>(name) >> 4) % pinned_slots;
        PinnedGlobal &slot = pinned_globals[index];
        if (slot.name == name && slot.version == pinned_version.load(std::memory_order_acquire)) {
            return slot.value;
        }
        std::uint64_t version = 0;
        PyObject *value = read_versioned(name, &version);
        if (value == nullptr) return nullptr;
        if (!pin(value)) {
            *keep = Ref::steal(value);
            return value;
        }
        slot = {name, value, version};
        return value;
    }
#endif
    *keep = Ref::steal(module_global(name));
    return keep->get();
}

PyObject *module_global(PyObject *name) noexcept {
    if (name == nullptr) return nullptr;
#ifdef KEYWARD_CACHED_GLOBALS
    if (module_namespace != nullptr && follow_namespace()) {
        CachedGlobal *pair = cache_pair(name);
        if (pair[0].name == name && pair[0].version == namespace_version) {
            return Py_NewRef(pair[0].value);
        }
        if (pair[1].name == name && pair[1].version == namespace_version) {
            std::swap(pair[0], pair[1]);
            return Py_NewRef(pair[0].value);
        }
        PyObject *value = read_module_global(name);
        if (value == nullptr) return nullptr;
        // The answer goes first; the pair's first moves second unless it held this name, and
        // what the second held is dropped.
        if (pair[0].name != name) std::swap(pair[0], pair[1]);
        if (pair[0].name != name) replace_field(pair[0].name, Py_NewRef(name));
        pair[0].value = value;
        pair[0].version = namespace_version;
        return value;
    }
#endif
    return read_module_global(name);
}

void raise_module_error(PyObject *name, PyObject *message) noexcept {
    if (message == nullptr) return;
    Ref cls = Ref::steal(module_global(name));
    if (!cls) return;
    Ref error = Ref::steal(PyObject_CallOneArg(cls.get(), message));
    if (!error) return;
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.get())), error.get());
}

void raise_module_error(PyObject *name, const char *message) noexcept {
    Ref text = Ref::steal(PyUnicode_FromString(message));
    raise_module_error(name, text.get());
}

void raise_module_error_in_context(PyObject *name, const char *message) noexcept {
    PyObject *handled = take_error();
    raise_module_error(name, message);
    PyObject *raised = take_error();
    if (raised != nullptr && handled != nullptr) {
        PyException_SetContext(raised, handled);
    } else {
        Py_XDECREF(handled);
    }
    restore_error(raised);
}

}  // namespace keyward
