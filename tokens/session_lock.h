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

// Gives one hold back, from any thread. 0, or -1 with RuntimeError when no hold is left.
int session_lock_release(PyObject *lock) noexcept;

int setup_session_lock() noexcept;

}  // namespace keyward

#endif  // KEYWARD_SESSION_LOCK_H
