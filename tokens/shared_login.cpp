#include "tokens/shared_login.h"

#include "provider/provider_call.h"

namespace keyward {
namespace {

ProviderRecord *provider_of(const HasFuncList *object) noexcept {
    return reinterpret_cast<const LoadedLibrary *>(object->library)->provider;
}

// Logout answers after which the token is no longer logged in through this session's login.
bool login_gone(CK_RV rv) noexcept {
    switch (rv) {
        case CKR_USER_NOT_LOGGED_IN:
        case CKR_SESSION_HANDLE_INVALID:
        case CKR_SESSION_CLOSED:
        case CKR_DEVICE_REMOVED:
        case CKR_TOKEN_NOT_PRESENT:
        case CKR_CRYPTOKI_NOT_INITIALIZED:
            return true;
        default:
            return false;
    }
}

// login_shared's work, without the interpreter lock; the C_Login call is recorded in `trace`
// unless it is null.
CK_RV login_counted(const HasFuncList *session, CK_SLOT_ID slot_id, CK_SESSION_HANDLE handle,
                    CK_USER_TYPE user_type, CK_UTF8CHAR_PTR pin, CK_ULONG pin_length,
                    LoginShare *share, CallTrace *trace) noexcept {
    ProviderRecord *provider = provider_of(session);
    CK_C_Login login = session->funclist->C_Login;
    *share = LoginShare::none;
    std::lock_guard<std::mutex> guard(provider->login_mutex);
    const CK_RV rv = trace != nullptr
                         ? trace->record("C_Login", login, handle, user_type, pin, pin_length)
                         : login(handle, user_type, pin, pin_length);
    TokenLogin *held = nullptr;
    try {
        held = &provider->logins[slot_id];
    } catch (...) {
        // Out of memory for the count: the login stands, uncounted (never logged out by us).
        if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) *share = LoginShare::outside;
        return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
    }
    if (rv == CKR_OK) {
        // A fresh login. A count for another user type belonged to a login that has gone.
        if (held->user_type != user_type) held->sessions = 0;
        held->user_type = user_type;
        held->unclaimed = false;
        ++held->sessions;
        *share = LoginShare::counted;
        return CKR_OK;
    }
    if (rv != CKR_USER_ALREADY_LOGGED_IN) return rv;
    if ((held->sessions > 0 || held->unclaimed) && held->user_type == user_type) {
        held->unclaimed = false;
        ++held->sessions;
        *share = LoginShare::counted;
    } else {
        *share = LoginShare::outside;
    }
    return CKR_OK;
}

// logout_shared's work, without the interpreter lock; the C_Logout call is recorded in `trace`
// unless it is null.
CK_RV logout_counted(const HasFuncList *session, CK_SLOT_ID slot_id, CK_SESSION_HANDLE handle,
                     bool *released, CallTrace *trace) noexcept {
    ProviderRecord *provider = provider_of(session);
    CK_C_Logout logout = session->funclist->C_Logout;
    *released = true;
    std::lock_guard<std::mutex> guard(provider->login_mutex);
    auto found = provider->logins.find(slot_id);
    if (found == provider->logins.end() || found->second.sessions == 0) {
        // The provider was finalised meanwhile: the login went with it.
        return CKR_OK;
    }
    if (found->second.sessions > 1) {
        --found->second.sessions;
        return CKR_OK;
    }
    CK_RV rv = CKR_FUNCTION_NOT_SUPPORTED;
    if (logout != nullptr) {
        rv = trace != nullptr ? trace->record("C_Logout", logout, handle) : logout(handle);
    }
    if (rv == CKR_OK || login_gone(rv)) {
        found->second.sessions = 0;
        found->second.unclaimed = false;
    } else {
        *released = false;
    }
    return rv;
}

void abandon_counted(ProviderRecord *provider, CK_SLOT_ID slot_id) noexcept {
    auto found = provider->logins.find(slot_id);
    if (found == provider->logins.end() || found->second.sessions == 0) return;
    if (--found->second.sessions == 0) found->second.unclaimed = true;
}

}  // namespace

void abandon_login_share(const HasFuncList *session, CK_SLOT_ID slot_id) noexcept {
    ProviderRecord *provider = provider_of(session);
    std::unique_lock<std::mutex> guard(provider->login_mutex, std::try_to_lock);
    if (guard.owns_lock()) {
        abandon_counted(provider, slot_id);
        return;
    }
    // Another thread is logging in or out, with the interpreter lock released: wait for it
    // without the interpreter lock.
    GilRelease released;
    guard.lock();
    abandon_counted(provider, slot_id);
}

CK_RV login_shared(const HasFuncList *session, CK_SLOT_ID slot_id, CK_SESSION_HANDLE handle,
                   CK_USER_TYPE user_type, CK_UTF8CHAR_PTR pin, CK_ULONG pin_length,
                   LoginShare *share) noexcept {
    CallTrace trace;
    CallTrace *recorded = tracing_enabled() ? &trace : nullptr;
    *share = LoginShare::none;
    const CK_RV rv = call_in_flight(session, [&]() noexcept {
        return login_counted(session, slot_id, handle, user_type, pin, pin_length, share, recorded);
    });
    trace.emit(session);
    return rv;
}

CK_RV logout_shared(const HasFuncList *session, CK_SLOT_ID slot_id, CK_SESSION_HANDLE handle,
                    bool *released) noexcept {
    CallTrace trace;
    CallTrace *recorded = tracing_enabled() ? &trace : nullptr;
    *released = false;
    const CK_RV rv = call_in_flight(session, [&]() noexcept {
        return logout_counted(session, slot_id, handle, released, recorded);
    });
    trace.emit(session);
    return rv;
}

}  // namespace keyward
