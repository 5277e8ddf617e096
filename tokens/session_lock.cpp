#include "tokens/session_lock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

namespace keyward {
namespace {

// A number per thread, never reused while the process lives: a thread started after another
// has died may get its identifier from the system, and must not inherit its holds.
std::atomic<std::uint64_t> next_thread_number{1};
thread_local std::uint64_t this_thread_number = 0;

std::uint64_t current_thread_number() noexcept {
    if (this_thread_number == 0) this_thread_number = next_thread_number.fetch_add(1);
    return this_thread_number;
}

struct LockState {
    std::mutex mutex;
    std::condition_variable freed;
    std::uint64_t owner = 0;  // the thread that took the first of the current holds
    unsigned long holds = 0;

    // Takes a hold when the lock is free or the caller's thread took it. Caller holds `mutex`.
    bool take(std::uint64_t thread) noexcept {
        if (holds != 0 && owner != thread) return false;
        owner = thread;
        ++holds;
        return true;
    }
};

struct SessionLock {
    PyObject_HEAD LockState state;
};

LockState &state_of(PyObject *lock) noexcept {
    return reinterpret_cast<SessionLock *>(lock)->state;
}

// Waiting is cut into slices so that a signal handler (Ctrl-C on the main thread) can run and
// interrupt a wait that would otherwise never end.
constexpr std::chrono::milliseconds wait_slice{50};

// Waits up to `timeout` seconds (negative: for ever) for a hold. 1 taken, 0 timed out, -1 with
// an exception from a signal handler. The hold is taken only once this thread has the
// interpreter lock back: a hold taken while waiting for it keeps the session locked while its
// holder cannot run, so that threads sharing a session queue behind every interpreter-lock
// hand-over.
int wait_for_hold(PyObject *lock, double timeout) noexcept {
    using Clock = std::chrono::steady_clock;
    LockState &state = state_of(lock);
    const std::uint64_t thread = current_thread_number();
    const auto deadline = timeout < 0 ? Clock::time_point::max()
                                      : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                           std::chrono::duration<double>(timeout));
    Ref held = Ref::borrow(lock);  // alive while the interpreter lock is given up
    for (;;) {
        {
            GilRelease released;
            std::unique_lock guard(state.mutex);
            const auto until = std::min(deadline, Clock::now() + wait_slice);
            state.freed.wait_until(guard, until, [&] { return state.holds == 0; });
        }
        {
            std::lock_guard guard(state.mutex);
            if (state.take(thread)) return 1;
        }
        if (Clock::now() >= deadline) return 0;
        if (PyErr_CheckSignals() < 0) return -1;
    }
}

// Non-blocking attempt, then the wait. Same results as wait_for_hold.
int acquire_hold(PyObject *lock, bool blocking, double timeout) noexcept {
    LockState &state = state_of(lock);
    {
        std::lock_guard guard(state.mutex);
        if (state.take(current_thread_number())) return 1;
    }
    if (!blocking || timeout == 0) return 0;
    return wait_for_hold(lock, timeout);
}

PyObject *session_lock_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "SessionLock() takes no arguments");
        return nullptr;
    }
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    new (&state_of(self)) LockState();
    return self;
}

void session_lock_dealloc(PyObject *self) noexcept {
    state_of(self).~LockState();
    Py_TYPE(self)->tp_free(self);
}

PyObject *session_lock_acquire_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                      PyObject *kwnames) noexcept {
    static const char *const names[] = {"blocking", "timeout"};
    PyObject *arguments[2] = {};
    if (!parse_arguments({"acquire", names, 2, 0}, args, nargs, kwnames, arguments)) {
        return nullptr;
    }
    bool blocking = true;
    if (arguments[0] != nullptr) {
        const int truth = PyObject_IsTrue(arguments[0]);
        if (truth < 0) return nullptr;
        blocking = truth != 0;
    }
    double timeout = -1;
    if (arguments[1] != nullptr) {
        timeout = PyFloat_AsDouble(arguments[1]);
        if (timeout == -1 && PyErr_Occurred()) return nullptr;
        if (!blocking && timeout != -1) {
            PyErr_SetString(PyExc_ValueError, "can't specify a timeout for a non-blocking call");
            return nullptr;
        }
        if (timeout < 0 && timeout != -1) {
            PyErr_SetString(PyExc_ValueError, "timeout value must be a non-negative number");
            return nullptr;
        }
    }
    const int taken = acquire_hold(self, blocking, timeout);
    if (taken < 0) return nullptr;
    return PyBool_FromLong(taken);
}

PyObject *session_lock_release_method(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                                      PyObject *kwnames) noexcept {
    if (!parse_no_arguments("release", nargs, kwnames)) return nullptr;
    if (session_lock_release(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *session_lock_enter(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                             PyObject *kwnames) noexcept {
    if (!parse_no_arguments("__enter__", nargs, kwnames)) return nullptr;
    if (session_lock_acquire(self) < 0) return nullptr;
    Py_RETURN_TRUE;
}

PyObject *session_lock_exit(PyObject *self, PyObject *const *, Py_ssize_t, PyObject *) noexcept {
    if (session_lock_release(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *session_lock_locked(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                              PyObject *kwnames) noexcept {
    if (!parse_no_arguments("locked", nargs, kwnames)) return nullptr;
    LockState &state = state_of(self);
    std::lock_guard guard(state.mutex);
    return PyBool_FromLong(state.holds != 0);
}

PyMethodDef session_lock_methods[] = {
    {"acquire", method_cast(session_lock_acquire_method), METH_FASTCALL | METH_KEYWORDS,
     "acquire($self, blocking=True, timeout=-1)\n--\n\n"
     "Take a hold: at once when the lock is free or this thread took it, else wait for every "
     "other hold to be given back. Returns whether a hold was taken."},
    {"release", method_cast(session_lock_release_method), METH_FASTCALL | METH_KEYWORDS,
     "release($self)\n--\n\nGive one hold back; any thread may."},
    {"locked", method_cast(session_lock_locked), METH_FASTCALL | METH_KEYWORDS,
     "locked($self)\n--\n\nWhether any hold is taken."},
    {"__enter__", method_cast(session_lock_enter), METH_FASTCALL | METH_KEYWORDS,
     "__enter__($self, /)\n--\n\n"},
    {"__exit__", method_cast(session_lock_exit), METH_FASTCALL,
     "__exit__($self, /, *exc_info)\n--\n\n"},
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject SessionLock_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "keyward._keyward.SessionLock",
    .tp_basicsize = sizeof(SessionLock),
    .tp_dealloc = session_lock_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc =
        "The lock of a session's operations: re-entrant on the thread that took it, "
        "released from any thread.",
    .tp_methods = session_lock_methods,
    .tp_new = session_lock_new,
};

int session_lock_acquire(PyObject *lock) noexcept {
    const int taken = acquire_hold(lock, true, -1);
    return taken == 1 ? 0 : -1;
}

int session_lock_release(PyObject *lock) noexcept {
    return session_lock_give_back(lock) ? 0 : raise_unheld_release();
}

bool session_lock_take_within_slice(PyObject *lock) noexcept {
    LockState &state = state_of(lock);
    const std::uint64_t thread = current_thread_number();
    std::unique_lock guard(state.mutex);
    if (state.take(thread)) return true;
    // Unlike wait_for_hold, the hold is taken here without the interpreter lock: the caller
    // goes into the provider at once and, when the operation ends there, gives the hold back
    // before it asks for the interpreter lock, so that no thread holds the session while it
    // waits for its turn.
    state.freed.wait_for(guard, wait_slice, [&] { return state.holds == 0; });
    return state.take(thread);
}

bool session_lock_give_back(PyObject *lock) noexcept {
    LockState &state = state_of(lock);
    bool freed;
    {
        std::lock_guard guard(state.mutex);
        if (state.holds == 0) return false;
        freed = --state.holds == 0;
    }
    if (freed) state.freed.notify_one();
    return true;
}

int raise_unheld_release() noexcept {
    PyErr_SetString(PyExc_RuntimeError, "cannot release un-acquired lock");
    return -1;
}

int setup_session_lock() noexcept {
    return PyType_Ready(&SessionLock_Type);
}

}  // namespace keyward
