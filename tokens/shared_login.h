// Login state belongs to the token, not to one session: every session of the application on a
// token is logged in once any of them is. keyward therefore counts its logged-in sessions per
// token (slot) and provider: a second session opened with a PIN shares the login already made,
// and C_Logout runs when the last of them closes. A login keyward did not make is never logged
// out by it.
#ifndef KEYWARD_SHARED_LOGIN_H
#define KEYWARD_SHARED_LOGIN_H

#include "provider/has_func_list.h"

namespace keyward {

enum class LoginShare : unsigned char {
    none,     // no login through keyward's count (the session was not logged in by `open`)
    counted,  // the session holds one count of keyward's login on its token
    outside,  // the token was already logged in by someone else: never logged out by keyward
};

// C_Login for `handle` as `user_type`, counted (the interpreter lock is released around it).
// When the token is already logged in as that user type the login is shared (note that the
// provider does not check the PIN again then). Returns the CK_RV to raise, CKR_OK when the
// session is logged in; `share` tells how.
CK_RV login_shared(const HasFuncList *session, CK_SLOT_ID slot_id, CK_SESSION_HANDLE handle,
                   CK_USER_TYPE user_type, CK_UTF8CHAR_PTR pin, CK_ULONG pin_length,
                   LoginShare *share) noexcept;

// Gives back one counted login; the last one calls C_Logout(handle). Returns the CK_RV of
// C_Logout, or CKR_OK when none was needed. When the logout fails for a reason that leaves the
// login in place, the count is kept and `*released` is false, so a retry logs out again.
CK_RV logout_shared(const HasFuncList *session, CK_SLOT_ID slot_id, CK_SESSION_HANDLE handle,
                    bool *released) noexcept;

// Gives back one counted login without logging out, for a session dropped without `close()`:
// dropping never logs the provider session out. When it held the last count, keyward's login
// is left standing (`TokenLogin::unclaimed`) for the next session opened with a PIN to count
// again, so that its close logs out. Releases the interpreter lock only while it waits for
// another thread's login or logout.
void abandon_login_share(const HasFuncList *session, CK_SLOT_ID slot_id) noexcept;

}  // namespace keyward

#endif  // KEYWARD_SHARED_LOGIN_H
