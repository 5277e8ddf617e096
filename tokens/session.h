// Session: an open (and possibly logged-in) provider session on a token.
#ifndef KEYWARD_SESSION_H
#define KEYWARD_SESSION_H

#include "tokens/shared_login.h"

namespace keyward {

// User type of a session that was opened without a login (no user type of the standard).
constexpr CK_USER_TYPE session_not_logged_in = 999;

struct Session {
    HasFuncList base;
    // The handle provider calls use; CK_INVALID_HANDLE once the session is closed, so that a
    // closed Session can never reach a newer session given the same handle by the provider.
    CK_SESSION_HANDLE handle;
    CK_SESSION_HANDLE opened_handle;  // as opened: the session's identity and `handle`
    PyObject *token;
    int rw;
    CK_USER_TYPE user_type;
    PyObject *lock;  // made from the module's `RLock` (a SessionLock), one per session
    PyObject *attribute_mapper;
    unsigned int cancel_strategy;
    CK_SLOT_ID slot_id;      // of the token, for the shared login count
    LoginShare login_share;  // how `open` logged the session in
};

// Made at module initialisation, with the companion class `types.Session` as second base.
extern PyTypeObject *Session_Type;
extern PyType_Spec session_spec;

// Fills the method table of session_spec from Session's own methods and those the objects and
// operations folders export; before the type is made. 0, or -1 with SystemError.
int assemble_session_methods() noexcept;

inline bool is_session(PyObject *object) noexcept {
    return PyObject_TypeCheck(object, Session_Type);
}

// A new Session for the provider session `handle`, opened on `token` (a Token), with its own
// re-entrant lock. The caller keeps its references to `token` and `attribute_mapper`.
PyObject *Session_make(PyObject *token, CK_SESSION_HANDLE handle, bool rw, CK_USER_TYPE user_type,
                       PyObject *attribute_mapper, unsigned int cancel_strategy) noexcept;

// `pin.encode("utf-8")` into `encoded`, pinned by `view` while the provider reads it (PINs are
// str; anything without `encode` fails with the interpreter's AttributeError).
bool encode_pin(PyObject *pin, Ref *encoded, ByteView *view) noexcept;

}  // namespace keyward

#endif  // KEYWARD_SESSION_H
