// SessionLock: the lock that serialises a session's operations. A hold belongs to the operation
// that took it, not to a thread: the thread that takes the lock may take it again (operations
// nest), other threads wait until every hold is given back, and any thread may give a hold back
// (a generator stepped on one pool thread may be closed or collected on another).
#ifndef KEYWARD_SESSION_LOCK_H
#define KEYWARD_SESSION_LOCK_H

#include "keyward/pyhelpers.h"

namespace keyward {

extern PyTypeObject SessionLock_Type;

inline bool is_session_lock(PyObject *object) noexcept {
    return Py_TYPE(object) == &SessionLock_Type;
}

// Takes a hold on `lock` (a SessionLock) for the calling thread, waiting without the interpreter
// lock while another thread holds it. 0, or -1 with an exception set (a signal handler raised
// while waiting). The caller holds the interpreter lock.
int session_lock_acquire(PyObject *lock) noexcept;

// Whether any operation holds `lock` (a SessionLock) now, on any thread.
bool session_lock_held(PyObject *lock) noexcept;

// Gives one hold back, from any thread. 0, or -1 with RuntimeError when no hold is left.
int session_lock_release(PyObject *lock) noexcept;

// The two below are for a caller that has released the interpreter lock: an operation that
// takes its hold and goes straight into the provider in one stretch. `lock` is a SessionLock
// the caller keeps alive.

// Takes a hold for the calling thread when the lock is free or this thread holds it, else waits
// at most one wait slice (50 ms) for it to be freed. 1 when it was taken; 0 when not: the caller
// takes the interpreter lock back so that signal handlers run (Ctrl-C), then tries again; -1
// when this thread already holds the lock as many times as it can count (the caller raises
// raise_too_many_holds once it has the interpreter lock).
int session_lock_take_within_slice(PyObject *lock) noexcept;

// Gives one hold back. False when no hold was left, which the caller reports, once it has the
// interpreter lock, as session_lock_release does (raise_unheld_release).
bool session_lock_give_back(PyObject *lock) noexcept;

// The RuntimeError of a release with no hold left. Always -1.
int raise_unheld_release() noexcept;

// The RuntimeError of a thread that holds the lock as many times as it can count. Always -1.
int raise_too_many_holds() noexcept;

int setup_session_lock() noexcept;

}  // namespace keyward

#endif  // KEYWARD_SESSION_LOCK_H
