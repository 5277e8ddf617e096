// OperationContext: the base of every multi-call provider operation. It holds the session's
// re-entrant lock from `__enter__` until the operation has ended.
#ifndef KEYWARD_OPERATION_CONTEXT_H
#define KEYWARD_OPERATION_CONTEXT_H

#include "keyward/pyhelpers.h"
#include "provider/provider_call.h"
#include "tokens/session.h"
#include "tokens/session_lock.h"

namespace keyward {

struct OperationContext {
    PyObject_HEAD PyObject *session;  // Session or None
    int active;  // while true, this context holds the session's lock exactly once
    // Set at setup for kinds whose run_operation bodies touch the operation before anything
    // else: their entry may wait for the first step (defer_entry_to_first_step).
    int entry_deferrable;
    int entry;  // an OperationEntry: where run_operation stands with a deferred entry
};

// run_operation's deferred entry: the session's lock is taken and the Init call made by the
// operation's first step, so that a single-part step can make them in its own stretch without
// the interpreter lock. Memory of a new operation is zeroed: `not_deferred`.
enum OperationEntry : int {
    not_deferred = 0,  // entered (or not) as a `with` statement does
    entry_deferred,    // run_operation left the entry to the first step, which has not run yet
    entry_made,        // the first step entered
    entry_failed,      // entering failed at the first step: there is nothing to exit
};

extern PyTypeObject OperationContext_Type;

inline bool is_operation(PyObject *object) noexcept {
    return PyObject_TypeCheck(object, &OperationContext_Type);
}

inline OperationContext *as_operation(PyObject *object) noexcept {
    return reinterpret_cast<OperationContext *>(object);
}

// The operation's session, or null with AttributeError when it has none (a context made with
// None, or cleared by the garbage collector).
Session *operation_session(PyObject *op) noexcept;

// --- Ending an operation -----------------------------------------------------------------------

// A provider entry that an operation called (kept at setup or read from the session's table),
// as the errors name it: the name is found only when the call failed.
using ProviderEntry = void (*)();

template <typename Fn>
ProviderEntry provider_entry(Fn fn) noexcept {
    return reinterpret_cast<ProviderEntry>(fn);
}

// The one ending of an operation, after the provider call `called` that ends it (single-part
// or final call), whichever road led there: the context stops being active and gives the
// session's lock back if it still holds it, then `rv` is checked. Returns 0 for CKR_OK;
// otherwise -1 with the mapped exception raised, naming `called` (or the lock's own error, if
// releasing failed). CKR_BUFFER_TOO_SMALL leaves the provider's operation running: it is
// abandoned (abandon_operation) before raising.
int end_operation(PyObject *op, CK_RV rv, ProviderEntry called) noexcept;

// After a provider call that may leave the operation running (Init and update calls): 0 for
// CKR_OK. CKR_BUFFER_TOO_SMALL raises its mapped exception but leaves the operation active (the
// output is unusable, the provider still runs the operation, and the context's exit ends it).
// Any other value ends the operation through end_operation and raises.
int operation_aware_assert(PyObject *op, CK_RV rv, ProviderEntry called) noexcept;

// The loop of the `ingest_chunks` methods: `ingest(chunk)` (0, or -1 with an exception) for each
// chunk of the iterable `chunks` whose truth value is true; false ones (empty chunks) are
// skipped before their type is looked at. Returns None, or null with an exception.
template <typename Ingest>
PyObject *ingest_true_chunks(PyObject *chunks, Ingest &&ingest) noexcept {
    Ref iterator = Ref::steal(PyObject_GetIter(chunks));
    if (!iterator) return nullptr;
    while (Ref chunk = Ref::steal(PyIter_Next(iterator.get()))) {
        const int truth = PyObject_IsTrue(chunk.get());
        if (truth < 0) return nullptr;
        if (truth && ingest(chunk.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// What OperationContext._finalize does: if active, clear `active` and release the lock.
// Subclasses call it once their own early end has run. 0, or -1 with an exception set.
int operation_context_finalize(PyObject *op) noexcept;

// Ends the operation locally while an exception is being raised, keeping that exception: for
// when the provider cannot be called at all (library unloaded, entry missing, no usable
// mechanism), so that there is no provider operation left to end and the session's lock must
// not stay held. 0 with the exception kept, or -1 when releasing the lock failed (its error
// then replaces the one kept).
int end_without_provider(PyObject *op) noexcept;

// Ends an operation whose step failed while raising: the early end (`_finalize(silent=True)`,
// which runs the session's cancel strategy) is asked to end the provider's operation, and the
// session's lock is given back whether that worked or not. The step's exception is kept; an
// error of the early end is dropped, and the provider's operation may then remain active.
void abandon_operation(PyObject *op) noexcept;

// --- Calling the methods that subclasses may override -----------------------------------------

// The methods of operations that the module calls by name.
enum class OperationMethod {
    enter,             // __enter__
    exit,              // __exit__
    initiate,          // _initiate
    finalize,          // _finalize
    cancel_operation,  // _cancel_operation
    unclean_shutdown,  // unclean_shutdown
    ingest_chunks,     // ingest_chunks
    update_chunks,     // update_chunks
};

// Calls `op.<method>(*args)` with `nargs` positional arguments (at most 3) and returns the
// result (a new reference) or null with an exception set. An object of one of the module's own
// operation types (static types, whose methods Python code cannot change) gets the method's C
// implementation called directly; any other object (a Python subclass) has the method looked
// up on it, so that overrides run.
PyObject *call_operation_method(PyObject *op, OperationMethod method, PyObject *const *args,
                                Py_ssize_t nargs) noexcept;

// --- Running an operation as `with op: ...` ---------------------------------------------------

// `op.__enter__()`: 0, or -1 with the exception raised by entering (the exit is not run then).
int operation_enter(PyObject *op) noexcept;

// Leaves the context after its body produced `result` (stolen; null when the body raised).
// Calls `op.__exit__` with the exception in flight (or three Nones), as a `with` statement does:
// an exception from the exit replaces the body's, which becomes its context. An operation whose
// entry was deferred is left only when its first step entered and it is still active: not
// entered, it is as a failed `__enter__`, which a `with` statement does not exit; the module's
// own types end nothing when an inactive context is left. Returns `result`, or null with an
// exception set.
PyObject *operation_exit(PyObject *op, PyObject *result) noexcept;

// Lets run_operation defer the entry of `op` to its first step: for a body that touches the
// operation (a step function, call_operation_method) before doing anything a provider or
// Python code could see. An operation whose body may log in first (a PIN given) must not.
inline void defer_entry_to_first_step(PyObject *op) noexcept {
    as_operation(op)->entry_deferrable = 1;
}

// Whether run_operation defers the entry of `op`: one of the module's own operation types (not
// a Python subclass), allowed to defer, not active, and whose session's lock is a SessionLock.
// Marks the operation `entry_deferred` when it does.
inline bool defer_entry(PyObject *op) noexcept {
    OperationContext *context = as_operation(op);
    if (!context->entry_deferrable || context->active ||
        (Py_TYPE(op)->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
        return false;
    }
    PyObject *session = context->session;
    if (session == nullptr || !is_session(session) ||
        !is_session_lock(reinterpret_cast<Session *>(session)->lock)) {
        return false;
    }
    context->entry = entry_deferred;
    return true;
}

// Whether the entry of `op` waits for this step.
inline bool entry_is_deferred(PyObject *op) noexcept {
    return as_operation(op)->entry == entry_deferred;
}

// The usual entry (`__enter__`), made by the first step of an operation whose entry was
// deferred; nothing when it was not. 0, or -1 with the exception raised by entering.
int enter_deferred(PyObject *op) noexcept;

// Runs `body()` (returning a new reference or null with an exception set) inside the context,
// as `with op: body()` does. The entry may be left to the body's first step (defer_entry); the
// exit (operation_exit) then knows whether that step entered.
template <typename Body>
PyObject *run_operation(PyObject *op, Body &&body) noexcept {
    if (!defer_entry(op) && operation_enter(op) < 0) return nullptr;
    return operation_exit(op, body());
}

// --- One stretch without the interpreter lock for entry and step ------------------------------

// The session's lock of a deferred entry that its first step may take in its own stretch
// without the interpreter lock (borrowed): null when the usual entry must be made instead (the
// operation is active, its session has no SessionLock, the library cannot be used or was made
// before fork(), or tracing is on). Raises nothing.
PyObject *lock_for_one_stretch(PyObject *op) noexcept;

// The bookkeeping of run_in_one_stretch once the interpreter lock is back: the hold taken
// (`taken` > 0; otherwise the wait's failure), the answer of the Init call `init`, and whether
// the step ended the operation and gave the hold back there (`given_back`:
// session_lock_give_back's answer).
int entered_in_stretch(PyObject *op, int taken, CK_RV init_rv, ProviderEntry init, bool ended,
                       bool given_back) noexcept;

// Takes a hold on `lock` (from lock_for_one_stretch), makes the Init call `init()` (the
// provider entry `init_entry`) and, when it succeeds, the step `step()` (true when its answer ended
// the operation in the provider), all in one stretch without the interpreter lock, as calls in
// flight of the library of `tables` (the session's); neither may touch a Python object. An
// operation that ended there gives its hold back before this thread waits for the interpreter
// lock. A wait longer than a slice comes back for the interpreter lock to let signal handlers run,
// and stops counting as in flight there, so that a finalisation waits for no more than a slice of
// a wait for a session held elsewhere. 0 once the step has run (the operation is then active
// unless it ended); -1 with an exception: the wait failed, the library can no longer be used, or
// the Init call was refused (the entry failed, and a refused Init ended the operation as
// `_initiate` does), or the ended operation had no hold left to give back.
// Fast path (bench: the rows of single_part_in_one_stretch, e.g. sha256_64, rsa_sign_32): one
// release of the interpreter lock for the wait, the Init call and the step.
template <typename Init, typename Step>
int run_in_one_stretch(PyObject *op, PyObject *lock, const HasFuncList *tables,
                       ProviderEntry init_entry, Init &&init, Step &&step) noexcept {
    CK_RV init_rv = CKR_OK;
    bool ended = false;
    bool given_back = false;
    int taken = 0;
    for (;;) {
        bool refused = false;
        const CK_RV in_flight = call_in_flight(tables, [&]() noexcept {
            taken = session_lock_take_within_slice(lock);
            if (taken > 0 && !owner_still_usable(tables->library)) {
                // The library was finalised while this thread waited for the session: the
                // operation that held it may have been left in the provider, unended.
                (void)session_lock_give_back(lock);
                refused = true;
                taken = 0;
            }
            if (taken > 0) {
                init_rv = init();
                if (init_rv == CKR_OK) {
                    ended = step();
                    if (ended) given_back = session_lock_give_back(lock);
                }
            }
            return CKR_OK;
        });
        if (in_flight != CKR_OK || refused) [[unlikely]] {
            taken = 0;
            raise_library_unusable(tables);
            break;
        }
        if (taken != 0 || PyErr_CheckSignals() < 0) break;
    }
    return entered_in_stretch(op, taken, init_rv, init_entry, ended, given_back);
}

// --- Type slots shared with the subclasses -----------------------------------------------------

// Allocation: the first positional argument (or keyword `session`) must be a Session or None;
// further arguments are left to the subclasses' initialisers.
PyObject *OperationContext_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept;
// The allocation itself, for a `session` already checked (a Session or None).
PyObject *OperationContext_make(PyTypeObject *type, PyObject *session) noexcept;
int OperationContext_traverse(PyObject *self, visitproc visit, void *arg) noexcept;
int OperationContext_clear(PyObject *self) noexcept;
// Runs the finaliser (`__del__`), untracks, clears the session and frees.
void OperationContext_dealloc(PyObject *self) noexcept;
// For a subclass's deallocator: runs the finaliser; false when it resurrected the object (the
// deallocator must then return at once).
bool operation_finalize_from_dealloc(PyObject *self) noexcept;

int setup_operation_context(PyObject *module) noexcept;

}  // namespace keyward

#endif  // KEYWARD_OPERATION_CONTEXT_H
