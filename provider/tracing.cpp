/*
 * Turns provider function pointers back into entry names, holds the Python emitter that receives
 * trace records, and gives keyward.tracing its _set_provider_tracing function. Setting the emitter
 * also sets tracing_flag, which the header's fast path reads before each provider call.
 * CallTrace::emit reads the emitter again once the interpreter lock is held. entry_names follows
 * the function tables' layout so that entry_name can index it by an entry's position.
 */
#include "provider/tracing.h"

#include <cstring>

namespace keyward {

std::atomic<bool> tracing_flag{false};

namespace {

// keyward.tracing's emitter while tracing is on, else null.
PyObject *trace_emitter = nullptr;

// Compares `function` with each entry the table type has, in table order, and returns the name of
// the first match. A null table or no match gives null. A CK_FUNCTION_LIST is searched only
// through its 2.40 entries, and only the 3.2 table is searched through the 3.2 additions.
template <typename Table>
const char *find_entry(const Table *table, void (*function)()) noexcept {
    if (table == nullptr) return nullptr;
#define KEYWARD_MATCH_ENTRY(name) \
    if (reinterpret_cast<void (*)()>(table->name) == function) return #name;
    CK_FUNCTIONS_2_40(KEYWARD_MATCH_ENTRY)
    if constexpr (!std::is_same_v<Table, CK_FUNCTION_LIST>) {
        CK_FUNCTIONS_3_0_ADDED(KEYWARD_MATCH_ENTRY)
    }
    if constexpr (std::is_same_v<Table, CK_FUNCTION_LIST_3_2>) {
        CK_FUNCTIONS_3_2_ADDED(KEYWARD_MATCH_ENTRY)
    }
#undef KEYWARD_MATCH_ENTRY
    return nullptr;
}

// _set_provider_tracing(emitter): an emitter(function, arguments, rv, nanoseconds) callable
// turns tracing on, None turns it off.
PyObject *set_provider_tracing(PyObject *, PyObject *emitter) noexcept {
    if (emitter != Py_None && !PyCallable_Check(emitter)) {
        PyErr_Format(PyExc_TypeError, "the tracing emitter must be callable or None, not %.200s",
                     Py_TYPE(emitter)->tp_name);
        return nullptr;
    }
    replace_field(trace_emitter, emitter == Py_None ? nullptr : Py_NewRef(emitter));
    // Relaxed ordering is enough here: the flag only decides whether a record is taken, and emit
    // checks trace_emitter itself before calling it.
    tracing_flag.store(trace_emitter != nullptr, std::memory_order_relaxed);
    Py_RETURN_NONE;
}

PyMethodDef set_provider_tracing_def = {
    "_set_provider_tracing", set_provider_tracing, METH_O,
    "_set_provider_tracing(emitter, /)\n--\n\n"
    "Turn provider-call tracing on with an emitter(function, arguments, rv, nanoseconds), or "
    "off with None. keyward.tracing calls it when the logging configuration changes."};

}  // namespace

#define KEYWARD_ENTRY_NAME(name) #name,
// Must follow the table layout: entry_name divides an entry's offset by the entry size and uses
// the result as an index into this array.
const char *const entry_names[] = {CK_FUNCTIONS_2_40(KEYWARD_ENTRY_NAME) CK_FUNCTIONS_3_0_ADDED(
    KEYWARD_ENTRY_NAME) CK_FUNCTIONS_3_2_ADDED(KEYWARD_ENTRY_NAME)};
#undef KEYWARD_ENTRY_NAME
const std::size_t entry_count = sizeof entry_names / sizeof entry_names[0];

const char *entry_name_of(const HasFuncList *tables, void (*function)()) noexcept {
    // The widest table first: it holds every entry.
    const char *name = find_entry(tables->funclist_3_2, function);
    if (name == nullptr) name = find_entry(tables->funclist_3_0, function);
    if (name == nullptr) name = find_entry(tables->funclist, function);
    // A pointer that no table holds, or three null tables, gives "C_?".
    return name != nullptr ? name : "C_?";
}

bool has_secret_arguments(const char *name) noexcept {
    // Exact, case-sensitive comparison; a name outside this list, such as "C_Sign", has no secret
    // arguments.
    for (const char *secret : {"C_Login", "C_LoginUser", "C_InitPIN", "C_SetPIN", "C_InitToken"}) {
        if (std::strcmp(name, secret) == 0) return true;
    }
    return false;
}

void CallTrace::emit(const HasFuncList *tables) noexcept {
    // Skips a record whose argument summary could not be built, and a record taken while tracing
    // was on but emitted after it was turned off.
    if (!recorded_ || trace_emitter == nullptr) return;
    const char *name = name_ != nullptr ? name_ : entry_name_of(tables, function_);
    PendingError pending;
    Ref emitter = Ref::borrow(trace_emitter);
    Ref result = Ref::steal(PyObject_CallFunction(emitter.get(), "ss#kL", name, arguments_.data(),
                                                  static_cast<Py_ssize_t>(arguments_.size()),
                                                  static_cast<unsigned long>(rv_), nanoseconds_));
    // A failure inside the emitter is cleared so that logging never becomes the provider call's
    // own error.
    if (!result) PyErr_Clear();
}

int setup_tracing(PyObject *module) noexcept {
    Ref function = Ref::steal(PyCFunction_NewEx(&set_provider_tracing_def, nullptr, nullptr));
    if (!function) return -1;
    // PyModule_AddObjectRef takes its own reference; the local one held by `function` is released
    // on return.
    return PyModule_AddObjectRef(module, "_set_provider_tracing", function.get());
}

}  // namespace keyward
