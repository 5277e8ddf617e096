// Sessions, login and PINs, and random numbers.
//
// Login state belongs to the token and is shared by all its sessions, as on a real token; it
// ends with C_Logout, with the close of the token's last session, or with C_Finalize.
#include "fake.h"

#include <algorithm>

namespace fake {

namespace {

using Lock = std::unique_lock<std::mutex>;

// Looks the session's slot up again on each call, so a session whose slot or token has gone yields
// null; callers map that to CKR_DEVICE_REMOVED or CKR_USER_NOT_LOGGED_IN.
Token *token_of(const Session &session) {
    Slot *slot = find_slot(session.slot);
    return slot && slot->token ? &*slot->token : nullptr;
}

// A null PIN never matches, even against an empty stored PIN with length 0; the sizes must be
// equal before any byte is compared, so stored "1234" against a given length of 5 fails at once.
bool pin_matches(const std::string &pin, CK_UTF8CHAR_PTR given, CK_ULONG length) {
    return given != nullptr && pin.size() == length &&
           std::equal(pin.begin(), pin.end(), reinterpret_cast<const char *>(given));
}

// Returns at the first session still open on the slot, so the token's login is cleared only once
// no session of that slot is left; callers erase the closing session first so it does not count.
void logout_if_unused(CK_SLOT_ID slot_id) {
    for (auto &[handle, session] : world().sessions)
        if (session.slot == slot_id) return;
    Slot *slot = find_slot(slot_id);
    if (slot && slot->token) slot->token->logged_in.reset();
}

}  // namespace

CK_RV C_OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                    CK_SESSION_HANDLE_PTR handle) {
    Lock lock(world_mutex());
    Call call("C_OpenSession");
    call.num("slot", id)
        .hex("flags", flags)
        .ptr("application", application)
        .ptr("notify", reinterpret_cast<const void *>(notify))
        .ptr("handle", handle);
    // call.begin() can supply a return code ahead of every check; when it does, the function
    // answers with that code and changes nothing.
    if (auto rv = call.begin()) return call.ret(*rv);
    World &w = world();
    if (!w.initialized) return call.ret(CKR_CRYPTOKI_NOT_INITIALIZED);
    Slot *slot = find_slot(id);
    if (slot == nullptr) return call.ret(CKR_SLOT_ID_INVALID);
    if (!slot->token) return call.ret(CKR_TOKEN_NOT_PRESENT);
    if (!(flags & CKF_SERIAL_SESSION)) return call.ret(CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    if (handle == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    CK_ULONG open = 0;
    // Counts only this slot's sessions (each bool adds 0 or 1).
    for (auto &[h, session] : w.sessions) open += session.slot == id;
    // A max_sessions of 0 means no limit; with a limit of 2 and 2 sessions open on the slot, the
    // third open fails with CKR_SESSION_COUNT.
    if (slot->token->max_sessions != 0 && open >= slot->token->max_sessions)
        return call.ret(CKR_SESSION_COUNT);
    // While the SO is logged in, only read-write sessions may be opened, which mirrors C_Login
    // refusing an SO login while a read-only session exists.
    if (slot->token->logged_in == CKU_SO && !(flags & CKF_RW_SESSION))
        return call.ret(CKR_SESSION_READ_WRITE_SO_EXISTS);
    // The counter advances on every successful open, even when the reuse mode below picks another
    // handle.
    CK_SESSION_HANDLE h = w.next_session++;
    if (w.reuse_session_handles) {
        // Reuse mode takes the lowest free handle from 1 up: with sessions 1 and 2 open and 1 then
        // closed, the next open gets 1 again.
        for (h = 1; w.sessions.count(h) != 0; ++h) {
        }
    }
    // operator[] creates the entry; fields not set here keep Session's defaults.
    Session &session = w.sessions[h];
    session.slot = id;
    session.flags = flags;
    *handle = h;
    return call.out_num("ret_session", h).ret(CKR_OK);
}

CK_RV C_CloseSession(CK_SESSION_HANDLE handle) {
    Lock lock(world_mutex());
    Call call("C_CloseSession");
    call.num("session", handle);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    // The slot is copied out because the session pointer dangles once the entry is erased.
    const CK_SLOT_ID slot = session->slot;
    world().sessions.erase(handle);
    logout_if_unused(slot);
    return call.ret(CKR_OK);
}

CK_RV C_CloseAllSessions(CK_SLOT_ID id) {
    Lock lock(world_mutex());
    Call call("C_CloseAllSessions");
    call.num("slot", id);
    if (auto rv = call.begin()) return call.ret(*rv);
    if (!world().initialized) return call.ret(CKR_CRYPTOKI_NOT_INITIALIZED);
    // An unknown slot is rejected, but a slot without a token is accepted and simply has no
    // sessions to close.
    if (find_slot(id) == nullptr) return call.ret(CKR_SLOT_ID_INVALID);
    // After this no session of the slot remains, so the following call always clears the token's
    // login if a token is present.
    std::erase_if(world().sessions, [id](const auto &s) { return s.second.slot == id; });
    logout_if_unused(id);
    return call.ret(CKR_OK);
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
    Lock lock(world_mutex());
    Call call("C_GetSessionInfo");
    call.num("session", handle).ptr("info", info);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    if (info == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    // The state comes from the token-wide login, not from the session: a user login gives RO or RW
    // user functions by this session's flag, and an SO login always gives RW SO functions.
    const bool rw = session->flags & CKF_RW_SESSION;
    Token *token = token_of(*session);
    CK_STATE state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    if (token && token->logged_in == CKU_USER)
        state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    if (token && token->logged_in == CKU_SO) state = CKS_RW_SO_FUNCTIONS;
    *info = {session->slot, state, session->flags, 0};
    return call.ret(CKR_OK);
}

CK_RV C_Login(CK_SESSION_HANDLE handle, CK_USER_TYPE user_type, CK_UTF8CHAR_PTR pin,
              CK_ULONG pin_length) {
    Lock lock(world_mutex());
    Call call("C_Login");
    call.num("session", handle)
        .num("user_type", user_type)
        .bytes("pin", pin, pin_length)
        .num("pin_len", pin_length);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    Token *token = token_of(*session);
    if (token == nullptr) return call.ret(CKR_DEVICE_REMOVED);
    // Only user types 0 to CKU_CONTEXT_SPECIFIC pass; any larger value is rejected before the PIN
    // is looked at.
    if (user_type > CKU_CONTEXT_SPECIFIC) return call.ret(CKR_USER_TYPE_INVALID);

    // A null PIN means the protected authentication path; it is allowed only when the token flag
    // is set, and then no PIN is compared.
    const bool protected_path = pin == nullptr;
    if (protected_path && !(token->info.flags & CKF_PROTECTED_AUTHENTICATION_PATH))
        return call.ret(CKR_ARGUMENTS_BAD);

    // A context-specific login needs an existing login, checks the PIN of whoever is logged in,
    // and leaves the login state unchanged.
    if (user_type == CKU_CONTEXT_SPECIFIC) {
        if (!token->logged_in) return call.ret(CKR_USER_NOT_LOGGED_IN);
        const std::string &expected = token->logged_in == CKU_SO ? token->so_pin : token->user_pin;
        if (!protected_path && !pin_matches(expected, pin, pin_length))
            return call.ret(CKR_PIN_INCORRECT);
        return call.ret(CKR_OK);
    }
    // Logging in again as the same user type is reported before the check for a different type
    // already logged in.
    if (token->logged_in == user_type) return call.ret(CKR_USER_ALREADY_LOGGED_IN);
    if (token->logged_in) return call.ret(CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    // Any read-only session on the slot, the calling session included, blocks an SO login.
    if (user_type == CKU_SO) {
        for (auto &[h, other] : world().sessions)
            if (other.slot == session->slot && !(other.flags & CKF_RW_SESSION))
                return call.ret(CKR_SESSION_READ_ONLY_EXISTS);
    }
    const std::string &expected = user_type == CKU_SO ? token->so_pin : token->user_pin;
    if (!protected_path && !pin_matches(expected, pin, pin_length))
        return call.ret(CKR_PIN_INCORRECT);
    // The login is stored on the token, so every session of that token sees it at once.
    token->logged_in = user_type;
    return call.ret(CKR_OK);
}

CK_RV C_Logout(CK_SESSION_HANDLE handle) {
    Lock lock(world_mutex());
    Call call("C_Logout");
    call.num("session", handle);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    Token *token = token_of(*session);
    // A missing token is reported as not logged in, not as a removed device.
    if (token == nullptr || !token->logged_in) return call.ret(CKR_USER_NOT_LOGGED_IN);
    // Ends the login for all sessions of the token, not only this one.
    token->logged_in.reset();
    return call.ret(CKR_OK);
}

CK_RV C_InitPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR pin, CK_ULONG pin_length) {
    Lock lock(world_mutex());
    Call call("C_InitPIN");
    call.num("session", handle).bytes("pin", pin, pin_length).num("pin_len", pin_length);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    Token *token = token_of(*session);
    // Only an SO login may set the user PIN, and only from a read-write session.
    if (token == nullptr || token->logged_in != CKU_SO) return call.ret(CKR_USER_NOT_LOGGED_IN);
    if (!(session->flags & CKF_RW_SESSION)) return call.ret(CKR_SESSION_READ_ONLY);
    if (pin == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    // The new PIN is taken as exactly pin_length bytes, so a length of 0 sets an empty user PIN.
    token->user_pin.assign(reinterpret_cast<const char *>(pin), pin_length);
    token->info.flags |= CKF_USER_PIN_INITIALIZED;
    return call.ret(CKR_OK);
}

CK_RV C_SetPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR old_pin, CK_ULONG old_length,
               CK_UTF8CHAR_PTR new_pin, CK_ULONG new_length) {
    Lock lock(world_mutex());
    Call call("C_SetPIN");
    call.num("session", handle)
        .bytes("old_pin", old_pin, old_length)
        .num("old_len", old_length)
        .bytes("new_pin", new_pin, new_length)
        .num("new_len", new_length);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    Token *token = token_of(*session);
    if (token == nullptr) return call.ret(CKR_DEVICE_REMOVED);
    if (!(session->flags & CKF_RW_SESSION)) return call.ret(CKR_SESSION_READ_ONLY);
    if (new_pin == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    // The SO PIN is changed while the SO is logged in; with a user login or no login at all the
    // user PIN is changed.
    std::string &pin = token->logged_in == CKU_SO ? token->so_pin : token->user_pin;
    // A null old PIN fails here as CKR_PIN_INCORRECT rather than as a bad argument.
    if (!pin_matches(pin, old_pin, old_length)) return call.ret(CKR_PIN_INCORRECT);
    pin.assign(reinterpret_cast<const char *>(new_pin), new_length);
    return call.ret(CKR_OK);
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR seed, CK_ULONG seed_length) {
    Lock lock(world_mutex());
    Call call("C_SeedRandom");
    call.num("session", handle).bytes("seed", seed, seed_length).num("seed_len", seed_length);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    // The seed is only checked and then discarded; a null seed with length 0 is accepted.
    if (seed == nullptr && seed_length != 0) return call.ret(CKR_ARGUMENTS_BAD);
    return call.ret(CKR_OK);
}

// Writes the next bytes of a counter (0, 1, 2, ... across calls), so tests can tell exactly
// which bytes came from the provider. A "written" length override makes it fill only that many.
CK_RV C_GenerateRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG length) {
    Lock lock(world_mutex());
    Call call("C_GenerateRandom");
    call.num("session", handle).ptr("out", out).num("len", length);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    if (out == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    // The override can only shorten the fill: a request for 16 bytes with written = 4 fills 4
    // bytes, leaves the rest of out untouched and logs 4.
    CK_ULONG count = length;
    auto override_ = world().lengths.find("C_GenerateRandom");
    if (override_ != world().lengths.end() && override_->second.written < count)
        count = override_->second.written;
    // next_random advances one counter shared with the rest of the provider, so hedged signing
    // also consumes bytes from it.
    Bytes random = next_random(count);
    std::copy(random.begin(), random.end(), out);
    return call.out_num("ret_len", count).ret(CKR_OK);
}

}  // namespace fake
