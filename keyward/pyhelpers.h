// Small helpers over the CPython C API used by every file of the extension: owned references,
// releasing the interpreter lock around provider calls, pinned byte views, conversions to the
// provider's unsigned types, interned names, argument parsing and module-level name lookup.
//
// Conventions every file follows: the caller is attached to the interpreter (holds the GIL, on
// builds that have one) unless a function says otherwise; that alone keeps no two threads
// apart (see "Threads without the interpreter lock" below). A function that can fail returns null
// (PyObject *), `int` 0 / -1 (the CPython slot and setup style, and what maps a CK_RV), or `bool`
// true / false (checks, conversions and argument parsing); on failure an exception is set. Results
// that report failure are
// [[nodiscard]].
#ifndef KEYWARD_PYHELPERS_H
#define KEYWARD_PYHELPERS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <utility>

#if defined(_WIN32)
// SecureZeroMemory for wipe(); without the min/max macros, which would break std::min/std::max.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include "keyward/_keyward.h"

namespace keyward {

// ---------------------------------------------------------------------------------------------
// Owned references
// ---------------------------------------------------------------------------------------------

// A strong reference that is released when it goes out of scope. `steal` adopts a new reference
// (possibly null, as returned by a failing API call); `borrow` takes a new reference to a
// borrowed one.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject *object) noexcept { return Ref(object); }
    static Ref borrow(PyObject *object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }
    Ref(const Ref &other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
    Ref(Ref &&other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Ref &operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    PyObject *get() const noexcept { return object_; }
    // Hands the reference to the caller.
    PyObject *release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit Ref(PyObject *object) noexcept : object_(object) {}
    PyObject *object_ = nullptr;
};

// Replaces an owned member field, releasing the old value only after the new one is in place.
inline void replace_field(PyObject *&field, PyObject *new_reference) noexcept {
    PyObject *old = field;
    field = new_reference;
    Py_XDECREF(old);
}

// ---------------------------------------------------------------------------------------------
// Threads without the interpreter lock
// ---------------------------------------------------------------------------------------------

// Without the GIL (a free-threaded build) another thread may replace or delete an entry of a
// dict or a type at any moment, so what is read from one is a strong reference, and state
// shared by all threads is either immutable once published, atomic, thread-local, or guarded.

// The value of `key` in the dict `dict` as a strong reference in `*value`: 1 found, 0 absent
// (`*value` empty), -1 with an exception.
inline int dict_entry(PyObject *dict, PyObject *key, Ref *value) noexcept {
    PyObject *found = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    const int present = PyDict_GetItemRef(dict, key, &found);
#else
    found = Py_XNewRef(PyDict_GetItemWithError(dict, key));
    const int present = found != nullptr ? 1 : (PyErr_Occurred() ? -1 : 0);
#endif
    *value = Ref::steal(found);
    return present;
}

// The same, absent and failed alike giving an empty Ref (the error cleared): for fast paths
// whose general way raises the error again.
inline Ref dict_entry_or_none(PyObject *dict, PyObject *key) noexcept {
    Ref value;
    if (dict_entry(dict, key, &value) < 0) PyErr_Clear();
    return value;
}

// What attribute lookup finds first for `name` along `type`'s MRO, as a strong reference;
// empty when nothing is found (never an exception).
inline Ref type_attribute(PyTypeObject *type, PyObject *name) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
    return Ref::steal(_PyType_LookupRef(type, name));
#else
    return Ref::borrow(_PyType_Lookup(type, name));
#endif
}

// An object made on first use and kept for the rest of the process. Two threads may make it at
// once: the first to publish wins and the other drops its own, so every caller sees one
// object. `make` returns a new reference or null with an exception. Borrowed result.
template <typename Make>
PyObject *made_once(std::atomic<PyObject *> &slot, Make make) noexcept {
    PyObject *current = slot.load(std::memory_order_acquire);
    if (current != nullptr) return current;
    PyObject *made = make();
    if (made == nullptr) return nullptr;
    if (!slot.compare_exchange_strong(current, made, std::memory_order_acq_rel)) {
        Py_DECREF(made);
        return current;
    }
    return made;
}

// Values read from a class object and kept while a module name holds that class (enumeration
// members cannot be rebound). Each set is made whole, then published through an atomic
// pointer, so a reader sees one complete set. With the GIL a replaced set is freed at once;
// without it another thread may still be reading it, so it stays until the process ends (one
// set per class object the name has held: a handful).
template <typename T>
class PublishedValues {
public:
    const T *get() const noexcept { return current_.load(std::memory_order_acquire); }
    void publish(T *fresh) noexcept {
        [[maybe_unused]] T *old = current_.exchange(fresh, std::memory_order_acq_rel);
#ifndef Py_GIL_DISABLED
        delete old;
#endif
    }

private:
    std::atomic<T *> current_{nullptr};
};

// Critical sections on one object (3.13+); before 3.13 there is always a GIL, which they
// amount to.
#if PY_VERSION_HEX < 0x030D0000
#define Py_BEGIN_CRITICAL_SECTION(op) {
#define Py_END_CRITICAL_SECTION() }
#endif

// Whether the interpreter is shutting down: public from 3.13, the underscored name before.
#if PY_VERSION_HEX < 0x030D0000
inline int Py_IsFinalizing() noexcept {
    return _Py_IsFinalizing();
}
#endif

// A fastcall method of `self` run inside a critical section on `self`. Without the GIL, the
// fields of an object that such methods replace (a `lib`'s tables and library owner) are then
// changed and read by one thread at a time; the section is suspended while the thread waits
// or calls the provider detached, and taken back after, as the GIL was, so the methods' checks
// for what another thread did meanwhile still hold. With the GIL it compiles to the call.
template <PyObject *(*Method)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *) noexcept>
PyObject *in_critical_section(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) noexcept {
    PyObject *result = nullptr;
    Py_BEGIN_CRITICAL_SECTION(self);
    result = Method(self, args, nargs, kwnames);
    Py_END_CRITICAL_SECTION();
    return result;
}

// A mutual exclusion for keyward's own process-wide tables. With the GIL it compiles to
// nothing: the GIL already keeps their readers and writers apart.
class TableLock {
public:
#ifdef Py_GIL_DISABLED
    void lock() noexcept {
        PyMutex_Lock(&mutex_);
    }
    void unlock() noexcept {
        PyMutex_Unlock(&mutex_);
    }

private:
    PyMutex mutex_ = {};
#else
    void lock() noexcept {}
    void unlock() noexcept {}
#endif
};

// ---------------------------------------------------------------------------------------------
// The interpreter lock
// ---------------------------------------------------------------------------------------------

// Takes the interpreter lock back after it was released. While the interpreter is shutting
// down, a thread that asks for the lock is ended by the interpreter with pthread_exit, whose
// forced unwinding would pass through keyward's noexcept frames and abort the process; such a
// thread is parked here for good instead (the process is exiting), as newer interpreters do.
void restore_thread(PyThreadState *state) noexcept;

// Releases the interpreter lock for the lifetime of the guard. No Python object may be touched
// while it is alive.
class GilRelease {
public:
    GilRelease() noexcept : state_(PyEval_SaveThread()) {}
    ~GilRelease() { restore_thread(state_); }
    GilRelease(const GilRelease &) = delete;
    GilRelease &operator=(const GilRelease &) = delete;

private:
    PyThreadState *state_;
};

// Takes the exception being raised (a new reference, or null when none is), and puts one back.
inline PyObject *take_error() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// Steals `error` (null clears the error indicator).
inline void restore_error(PyObject *error) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(error);
#else
    if (error == nullptr) {
        PyErr_Clear();
        return;
    }
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(error))), error,
                  PyException_GetTraceback(error));
#endif
}

// Sets aside the exception being raised, if any, and puts it back when the guard ends (used
// while an object is being destroyed).
class PendingError {
public:
    PendingError() noexcept : saved_(take_error()) {}
    ~PendingError() { restore_error(saved_); }
    PendingError(const PendingError &) = delete;
    PendingError &operator=(const PendingError &) = delete;

private:
    PyObject *saved_;
};

// ---------------------------------------------------------------------------------------------
// Wiping secrets
// ---------------------------------------------------------------------------------------------

// Zeroes `size` bytes of memory keyward owns (key material, plaintext, signatures) before it is
// freed or kept for reuse, in a way the compiler may not drop as a dead store. The storage of a
// Python object only while keyward alone can reach it: a new bytes object that the provider
// wrote into and that is dropped or cut short before anyone else sees it (output_into_bytes).
inline void wipe(void *data, std::size_t size) noexcept {
    if (data == nullptr || size == 0) return;
#if defined(_WIN32)
    SecureZeroMemory(data, size);
#elif defined(__GLIBC__) || defined(__OpenBSD__) || defined(__FreeBSD__)
    explicit_bzero(data, size);
#else
    std::memset(data, 0, size);
    // The memory's contents are made visible to code the compiler cannot see, so the stores
    // above stay.
    __asm__ __volatile__("" : : "r"(data) : "memory");
#endif
}

// ---------------------------------------------------------------------------------------------
// Arrays of keyward's own
// ---------------------------------------------------------------------------------------------

// `count` items from PyMem_Malloc (null when that size cannot be allocated), freed when the
// guard ends unless released.
template <typename T>
class PyMemArray {
public:
    explicit PyMemArray(CK_ULONG count) noexcept
        : data_(count > static_cast<CK_ULONG>(PY_SSIZE_T_MAX) / sizeof(T)
                    ? nullptr
                    : static_cast<T *>(PyMem_Malloc((count == 0 ? 1 : count) * sizeof(T)))) {}
    ~PyMemArray() { PyMem_Free(data_); }
    PyMemArray(const PyMemArray &) = delete;
    PyMemArray &operator=(const PyMemArray &) = delete;
    T *get() const noexcept { return data_; }
    [[nodiscard]] T *release() noexcept { return std::exchange(data_, nullptr); }
    T &operator[](std::size_t index) const noexcept { return data_[index]; }

private:
    T *data_;
};

// ---------------------------------------------------------------------------------------------
// Pinned byte views
// ---------------------------------------------------------------------------------------------

// Holds the buffer of a bytes or bytearray object (subclasses included) for as long as the view
// lives. While it is held a bytearray cannot be resized (BufferError), so the provider may read
// it with the interpreter lock released.
class ByteView {
public:
    ByteView() noexcept = default;
    ByteView(const ByteView &) = delete;
    ByteView &operator=(const ByteView &) = delete;
    ByteView(ByteView &&other) noexcept : view_(other.view_), held_(other.held_) {
        other.held_ = false;
    }
    ~ByteView() { reset(); }

    // Pins `object`; TypeError naming `what` unless it is bytes or bytearray.
    bool acquire(PyObject *object, const char *what) noexcept {
        reset();
        if (!PyBytes_Check(object) && !PyByteArray_Check(object)) {
            PyErr_Format(PyExc_TypeError, "%s must be bytes or bytearray, not %.200s", what,
                         Py_TYPE(object)->tp_name);
            return false;
        }
        if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) < 0) return false;
        held_ = true;
        return true;
    }
    void reset() noexcept {
        if (held_) {
            PyBuffer_Release(&view_);
            held_ = false;
        }
    }
    bool held() const noexcept { return held_; }
    CK_BYTE_PTR data() const noexcept { return static_cast<CK_BYTE_PTR>(view_.buf); }
    Py_ssize_t size() const noexcept { return view_.len; }
    CK_ULONG length() const noexcept { return static_cast<CK_ULONG>(view_.len); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// ---------------------------------------------------------------------------------------------
// Conversions to the provider's unsigned types
// ---------------------------------------------------------------------------------------------

// Converts an int or int-like object (through __index__) to an unsigned value no larger than
// `max`. Raises OverflowError "can't convert negative value to <type>" or "value too large to
// convert to <type>", and TypeError for objects that are not integers.
[[nodiscard]] bool to_unsigned(PyObject *object, unsigned long long max, const char *type_name,
                               unsigned long long *out) noexcept;

// Fast path (bench: every call with a handle or length): an exact int converts inline; an int
// subclass converts by its int value, as the general conversion does.
[[nodiscard]] inline bool to_ulong(PyObject *object, CK_ULONG *out,
                                   const char *type_name = "CK_ULONG") noexcept {
    if (PyLong_Check(object)) {
        // Fast path for the common small non-negative int, enumeration members included (an
        // int subclass converts by its int value, as __index__ conversion would give it).
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow == 0 && value >= 0 && static_cast<unsigned long long>(value) <= ULONG_MAX) {
            *out = static_cast<CK_ULONG>(value);
            return true;
        }
        if (value == -1 && PyErr_Occurred()) return false;
    }
    unsigned long long value = 0;
    if (!to_unsigned(object, ULONG_MAX, type_name, &value)) return false;
    *out = static_cast<CK_ULONG>(value);
    return true;
}

[[nodiscard]] inline bool to_byte(PyObject *object, CK_BYTE *out,
                                  const char *type_name = "CK_BYTE") noexcept {
    unsigned long long value = 0;
    if (!to_unsigned(object, 0xFF, type_name, &value)) return false;
    *out = static_cast<CK_BYTE>(value);
    return true;
}

[[nodiscard]] inline bool to_uint(PyObject *object, unsigned int *out,
                                  const char *type_name = "unsigned int") noexcept {
    unsigned long long value = 0;
    if (!to_unsigned(object, UINT_MAX, type_name, &value)) return false;
    *out = static_cast<unsigned int>(value);
    return true;
}

inline PyObject *from_ulong(CK_ULONG value) noexcept {
    return PyLong_FromUnsignedLong(value);
}

// ---------------------------------------------------------------------------------------------
// Attribute reads answered by the instance
// ---------------------------------------------------------------------------------------------

// `name`'s entry in `object`'s instance dict, as generic attribute lookup reads it: 1 with
// `*value` a new reference, 0 when the object has no instance dict or no such entry, -1 with an
// exception. For fast paths that have checked the class's part of the lookup themselves.
int instance_dict_entry(PyObject *object, PyObject *name, PyObject **value) noexcept;

// ---------------------------------------------------------------------------------------------
// Checks and messages shared by several types
// ---------------------------------------------------------------------------------------------

// TypeError "Expected <expected>, got <type of object>".
void raise_expected(const char *expected, PyObject *object) noexcept;

// An optional argument that was not given (null from the argument parser) is None.
inline PyObject *or_none(PyObject *argument) noexcept {
    return argument != nullptr ? argument : Py_None;
}

// `format % values`, as Python's % operator does it (a pair fills "%s.%s").
PyObject *percent_format(const char *format, PyObject *values) noexcept;
// `format % (value,)`: one value, never unpacked even when it is itself a tuple.
PyObject *percent_format_one(const char *format, PyObject *value) noexcept;

// Raises TypeError (no message) from an initialiser that refuses construction from Python.
int refuse_init(PyObject *self, PyObject *args, PyObject *kwargs) noexcept;
// The same after the usual argument-count and unexpected-keyword errors for an initialiser
// that takes no arguments.
int refuse_init_without_arguments(PyObject *self, PyObject *args, PyObject *kwargs) noexcept;

// __reduce__ / __reduce_ex__ / __setstate__ replacement: pickling is refused.
PyObject *refuse_pickle(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) noexcept;

#define KEYWARD_NO_PICKLE_METHODS                                                               \
    {"__reduce__",                                                                              \
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(::keyward::refuse_pickle)), \
     METH_FASTCALL | METH_KEYWORDS, "__reduce__($self, /)\n--\n\n"},                            \
    {                                                                                           \
        "__setstate__",                                                                         \
            reinterpret_cast<PyCFunction>(                                                      \
                reinterpret_cast<void (*)(void)>(::keyward::refuse_pickle)),                    \
            METH_FASTCALL | METH_KEYWORDS, "__setstate__($self, state, /)\n--\n\n"              \
    }

// Casts a fastcall method to the PyCFunction slot type of a PyMethodDef.
template <typename F>
constexpr PyCFunction method_cast(F function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

// ---------------------------------------------------------------------------------------------
// Interned names
// ---------------------------------------------------------------------------------------------

template <std::size_t N>
struct NameLiteral {
    char text[N];
    constexpr NameLiteral(const char (&literal)[N]) { std::copy_n(literal, N, text); }
};

// Names used at run time are interned once, when the module is executed: each distinct
// `interned<"name">()` registers itself while the extension is loaded, and the execute step
// creates them all (failing the import if it cannot), so a use never sees a null name.
bool register_interned_name(PyObject **slot, const char *text) noexcept;
int intern_registered_names() noexcept;

template <NameLiteral Name>
struct InternedName {
    static inline PyObject *value = nullptr;
    static inline const bool registered = register_interned_name(&value, Name.text);
};

template <NameLiteral Name>
PyObject *interned() noexcept {
    (void)InternedName<Name>::registered;
    return InternedName<Name>::value;
}

// ---------------------------------------------------------------------------------------------
// Argument parsing (Python's own wording for argument errors)
// ---------------------------------------------------------------------------------------------

// Describes the parameters of a fastcall method: names in order, how many are required. All are
// positional-or-keyword unless `keyword_only` is set.
struct Parameters {
    const char *function;
    const char *const *names;
    Py_ssize_t count;
    Py_ssize_t required;
    bool keyword_only = false;
};

// Fills `out[i]` with a borrowed reference to parameter i, or null when it was not given.
[[nodiscard]] bool parse_arguments(const Parameters &parameters, PyObject *const *args,
                                   Py_ssize_t nargs, PyObject *kwnames, PyObject **out) noexcept;

// The same for a call given as a tuple and a dict (tp_new, tp_init).
[[nodiscard]] bool parse_tuple_arguments(const Parameters &parameters, PyObject *args,
                                         PyObject *kwargs, PyObject **out) noexcept;

// Raises "<function>() takes <qualifier> <n> positional argument(s) (<given> given)".
void raise_argument_count(const char *function, const char *qualifier, Py_ssize_t expected,
                          Py_ssize_t given) noexcept;

// Checks a call that takes no arguments.
[[nodiscard]] bool parse_no_arguments(const char *function, Py_ssize_t nargs,
                                      PyObject *kwnames) noexcept;

// ---------------------------------------------------------------------------------------------
// The module namespace (names are looked up at each use so replacements take effect)
// ---------------------------------------------------------------------------------------------

// Readies a static type and publishes it as the module attribute `name`. 0 or -1.
int publish_type(PyObject *module, PyTypeObject *type, const char *name) noexcept;

// The one module object of the process and its namespace (borrowed; set by the execute step).
extern PyObject *module_object;
extern PyObject *module_namespace;

// Whether `cls` is an enumeration class, whose members cannot be rebound (so values read
// from them may be kept for as long as the same class object is in use). 1, 0 or -1.
int is_enumeration(PyObject *cls) noexcept;

// A new reference to the module-level name, or null with NameError set.
PyObject *module_global(PyObject *name) noexcept;

// The module-level `name` for the hot paths, valid while `*keep` lives, or null with NameError
// set. With the GIL, `*keep` holds a reference to it. Without it, the value is kept for the
// rest of the process and `*keep` stays empty: a shared class is then used without a count of
// its own, which every thread would contend for. `name` must live for the whole process (an
// `interned<"...">()` name).
PyObject *module_global_kept(PyObject *name, Ref *keep) noexcept;

// Instantiates the module-level class `name` with one message argument and raises it.
void raise_module_error(PyObject *name, PyObject *message) noexcept;
void raise_module_error(PyObject *name, const char *message) noexcept;
// The same while handling the exception pending now, which becomes the new one's context, as
// `raise` inside an `except` block does.
void raise_module_error_in_context(PyObject *name, const char *message) noexcept;

}  // namespace keyward

#endif  // KEYWARD_PYHELPERS_H
