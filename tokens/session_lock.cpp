#include "tokens/session_lock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#endif

namespace keyward {
namespace {

// A number per thread, never reused while the process lives: a thread started after another
// has died may get its identifier from the system, and must not inherit its holds. Numbers fit
// the owner's bits of LockState::word (2^48 threads).
std::atomic<std::uint64_t> next_thread_number{1};
thread_local std::uint64_t this_thread_number = 0;

std::uint64_t current_thread_number() noexcept {
    if (this_thread_number == 0) this_thread_number = next_thread_number.fetch_add(1);
    return this_thread_number;
}

// What taking a hold gives.
enum Taken { held_elsewhere = 0, taken = 1, too_many_holds = -1 };

using Clock = std::chrono::steady_clock;

// The right to take the first hold of a session's lock: a word that threads wait on without a
// mutex (a futex on Linux), released by whichever thread gives the last hold back. 0 free,
// 1 taken, 2 taken while threads may wait. A thread that finds it free takes it at once.
class FirstHold {
public:
    bool try_take() noexcept {
        std::uint32_t expected = 0;
        return state_.compare_exchange_strong(expected, 1);
    }

    // Takes it, waiting until `until` at most. Marks it as waited for, so that its release
    // wakes a waiter.
    bool take_until(Clock::time_point until) noexcept {
        if (try_take()) return true;
        while (state_.exchange(2) != 0) {
            const auto now = Clock::now();
            if (now >= until) return false;
            wait_while_waited_for(until - now);
        }
        return true;
    }

    void release() noexcept {
        if (state_.exchange(0) == 2) wake_one();
    }

private:
    std::atomic<std::uint32_t> state_{0};

#if defined(__linux__)
    // Returns when woken, when the word is no longer 2, on a signal or once `timeout` is over.
    void wait_while_waited_for(Clock::duration timeout) noexcept {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
        timespec relative{
            static_cast<time_t>(seconds.count()),
            static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - seconds).count())};
        syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&state_), FUTEX_WAIT_PRIVATE, 2,
                &relative, nullptr, 0);
    }
    void wake_one() noexcept {
        syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&state_), FUTEX_WAKE_PRIVATE, 1,
                nullptr, nullptr, 0);
    }
#else
    // Elsewhere a mutex and a condition variable stand for the futex.
    std::mutex mutex_;
    std::condition_variable released_;
    void wait_while_waited_for(Clock::duration timeout) noexcept {
        std::unique_lock guard(mutex_);
        released_.wait_for(guard, timeout, [&] { return state_.load() != 2; });
    }
    void wake_one() noexcept {
        { std::lock_guard guard(mutex_); }
        released_.notify_one();
    }
#endif
};

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

struct LockState {
    // The holds and their owner in one word: the thread that took the first of the current
    // holds in the high bits, their number in the low ones; 0 when the lock is free. Only the
    // holder of `first_hold` sets it from 0, and the release that clears it releases that.
    std::atomic<std::uint64_t> word{0};
    static constexpr unsigned hold_bits = 16;
    static constexpr std::uint64_t hold_mask = (std::uint64_t{1} << hold_bits) - 1;
    FirstHold first_hold;

    // Threads that wait for the lock to be free without taking it (wait_until_free) sleep on
    // `freed`, counted in `sleepers`: a release wakes one of them, taking `mutex` only when
    // there are any.
    std::atomic<unsigned> sleepers{0};
    std::mutex mutex;
    std::condition_variable freed;

    // Another hold for the thread that holds the lock, if it does.
    Taken take_again(std::uint64_t thread) noexcept {
        std::uint64_t current = word.load();
        while (current != 0 && (current >> hold_bits) == thread) {
            if ((current & hold_mask) == hold_mask) return too_many_holds;
            if (word.compare_exchange_weak(current, current + 1)) return taken;
        }
        return held_elsewhere;
    }

    Taken take_first(std::uint64_t thread) noexcept {
        word.store((thread << hold_bits) | 1);
        return taken;
    }

    // Takes a hold when the lock is free or the caller's thread took it, without waiting.
    Taken take(std::uint64_t thread) noexcept {
        const Taken again = take_again(thread);
        if (again != held_elsewhere) return again;
        return first_hold.try_take() ? take_first(thread) : held_elsewhere;
    }

    // Takes a hold, waiting until `until` at most for the lock to be freed.
    Taken take_until(std::uint64_t thread, Clock::time_point until) noexcept {
        const Taken again = take_again(thread);
        if (again != held_elsewhere) return again;
        return first_hold.take_until(until) ? take_first(thread) : held_elsewhere;
    }

    // Waits until `until` at most for the lock to be free, without taking it.
    void wait_until_free(Clock::time_point until) noexcept {
        std::unique_lock guard(mutex);
        sleepers.fetch_add(1);
        freed.wait_until(guard, until, [&] { return word.load() == 0; });
        sleepers.fetch_sub(1);
    }

    // After the last hold was given back. A sleeper counts itself before it looks at the word,
    // under `mutex`: taking `mutex` here makes sure that it either saw the lock free or is
    // waiting, and is woken.
    void freed_now() noexcept {
        first_hold.release();
        if (sleepers.load() == 0) return;
        { std::lock_guard guard(mutex); }
        freed.notify_one();
    }

    // Gives one hold back. False when none was left.
    bool give_back() noexcept {
        std::uint64_t current = word.load();
        for (;;) {
            if (current == 0) return false;
            const bool last = (current & hold_mask) == 1;
            if (word.compare_exchange_weak(current, last ? 0 : current - 1)) {
                if (last) freed_now();
                return true;
            }
        }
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
    LockState &state = state_of(lock);
    const std::uint64_t thread = current_thread_number();
    const auto deadline = timeout < 0 ? Clock::time_point::max()
                                      : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                           std::chrono::duration<double>(timeout));
    Ref held = Ref::borrow(lock);  // alive while the interpreter lock is given up
    for (;;) {
        {
            GilRelease released;
            state.wait_until_free(std::min(deadline, Clock::now() + wait_slice));
        }
        const Taken result = state.take(thread);
        if (result == taken) return 1;
        if (result == too_many_holds) return raise_too_many_holds();
        if (Clock::now() >= deadline) return 0;
        if (PyErr_CheckSignals() < 0) return -1;
    }
}

// Non-blocking attempt, then the wait. Same results as wait_for_hold.
int acquire_hold(PyObject *lock, bool blocking, double timeout) noexcept {
    const Taken result = state_of(lock).take(current_thread_number());
    if (result == taken) return 1;
    if (result == too_many_holds) return raise_too_many_holds();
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
    return PyBool_FromLong(state_of(self).word.load() != 0);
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

bool session_lock_held(PyObject *lock) noexcept {
    return state_of(lock).word.load() != 0;
}

int session_lock_release(PyObject *lock) noexcept {
    return session_lock_give_back(lock) ? 0 : raise_unheld_release();
}

int session_lock_take_within_slice(PyObject *lock) noexcept {
    // Unlike wait_for_hold, the hold is taken here without the interpreter lock: the caller
    // goes into the provider at once and, when the operation ends there, gives the hold back
    // before it asks for the interpreter lock, so that no thread holds the session while it
    // waits for its turn.
    return state_of(lock).take_until(current_thread_number(),
                                     std::chrono::steady_clock::now() + wait_slice);
}

bool session_lock_give_back(PyObject *lock) noexcept {
    return state_of(lock).give_back();
}

int raise_unheld_release() noexcept {
    PyErr_SetString(PyExc_RuntimeError, "cannot release un-acquired lock");
    return -1;
}

int raise_too_many_holds() noexcept {
    PyErr_SetString(PyExc_RuntimeError,
                    "this thread holds the session's lock too many times over: end some of the "
                    "operations (searches, streams) it has left open on this session");
    return -1;
}

int setup_session_lock() noexcept {
    return PyType_Ready(&SessionLock_Type);
}

}  // namespace keyward
