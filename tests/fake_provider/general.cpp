// Library-wide entry points: initialisation, information, interfaces, slots, tokens,
// mechanisms and slot events.
#include "fake.h"

#include <chrono>
#include <cstring>

namespace fake {

namespace {

using Lock = std::unique_lock<std::mutex>;

// Shared by both interfaces; C_GetInterface compares a caller's name against it with strcmp, so it
// must stay null-terminated.
CK_CHAR interface_name[] = "PKCS 11";
// The flags are 0, so C_GetInterface can only match a request whose flags are 0; asking for any
// flag bit makes every interface fail the (offered & flags) == flags test.
CK_INTERFACE interface_30 = {interface_name, &table_30, 0};
CK_INTERFACE interface_32 = {interface_name, &table_32, 0};

// The interfaces currently offered, newest first.
std::vector<CK_INTERFACE *> offered_interfaces() {
    // The order matters: C_GetInterface returns the first match, so with no version given it picks
    // the 3.2 interface whenever both are offered. Which entries appear depends on the world's
    // switches at call time.
    std::vector<CK_INTERFACE *> list;
    if (world().interface_32) list.push_back(&interface_32);
    if (world().interface_30) list.push_back(&interface_30);
    return list;
}

CK_VERSION interface_version(const CK_INTERFACE *interface) {
    // Reads the version from the function list the interface points to rather than storing it
    // separately, so the reported version always agrees with the table handed out.
    return static_cast<const CK_FUNCTION_LIST *>(interface->pFunctionList)->version;
}

std::string version_text(CK_VERSION version) {
    // For example {3, 2} gives "3.2"; the CK_BYTE fields are promoted to integers, so they print
    // as numbers rather than characters.
    return std::to_string(version.major) + '.' + std::to_string(version.minor);
}

std::string quoted(const CK_UTF8CHAR *text) {
    // A null pointer logs as bare null, which keeps it distinct from a string whose text is "null"
    // (logged with quotes).
    return text == nullptr ? "null" : '"' + std::string(reinterpret_cast<const char *>(text)) + '"';
}

// Comma-joined ids for the log, for example {1, 5} gives "1,5"; a count of 0 gives an empty
// string.
std::string id_list(const CK_ULONG *ids, CK_ULONG count) {
    std::string out;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    return out;
}

// Logs the value that count points to on entry, not the pointer, so the log shows the buffer size
// the caller claimed.
void log_count_pointer(Call &call, const char *list_key, const void *list, CK_ULONG_PTR count) {
    call.ptr(list_key, list);
    if (count == nullptr)
        call.text("count", "null");
    else
        call.num("count", *count);
}

}  // namespace

CK_RV C_Initialize(CK_VOID_PTR init_args) {
    // Every entry point holds the world lock for its whole body, so calls from different threads
    // never interleave inside the provider.
    Lock lock(world_mutex());
    Call call("C_Initialize");
    auto *args = static_cast<CK_C_INITIALIZE_ARGS *>(init_args);
    int callbacks = 0;
    if (args == nullptr) {
        call.text("args", "null");
    } else {
        // Each non-null callback adds 1, for example CreateMutex and LockMutex only gives 2, which
        // is logged as "partial" and rejected below.
        callbacks = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                    (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
        call.text("args", "set")
            .hex("flags", args->flags)
            .text("mutex", callbacks == 0   ? "0"
                           : callbacks == 4 ? "1"
                                            : "partial")
            .ptr("reserved", args->pReserved);
    }
    // A result from begin() is returned before any state check, so it overrides even the
    // already-initialised case.
    if (auto rv = call.begin()) return call.ret(*rv);
    World &w = world();
    // Tested before the arguments, so a second call with bad arguments still reports
    // CKR_CRYPTOKI_ALREADY_INITIALIZED.
    if (w.initialized) return call.ret(CKR_CRYPTOKI_ALREADY_INITIALIZED);
    // Mutex callbacks must be all four or none, and pReserved must be null; flags are logged but
    // not checked.
    if (args != nullptr && (args->pReserved != nullptr || (callbacks != 0 && callbacks != 4)))
        return call.ret(CKR_ARGUMENTS_BAD);
    w.initialized = true;
    return call.ret(CKR_OK);
}

CK_RV C_Finalize(CK_VOID_PTR reserved) {
    Lock lock(world_mutex());
    Call call("C_Finalize");
    call.ptr("reserved", reserved);
    if (auto rv = call.begin()) return call.ret(*rv);
    World &w = world();
    // Not-initialised is reported ahead of a non-null reserved pointer.
    if (!w.initialized) return call.ret(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (reserved != nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    w.initialized = false;
    // Sessions and login state are dropped, but objects and slots are left in place, so they are
    // still there after the next C_Initialize.
    w.sessions.clear();
    for (auto &slot : w.slots)
        if (slot.token) slot.token->logged_in.reset();
    // Waiters compare this counter against the value they captured, so the bump alone releases
    // them even if no event is queued.
    ++w.generation;  // a thread blocked in C_WaitForSlotEvent returns
    world_events().notify_all();
    return call.ret(CKR_OK);
}

CK_RV C_GetInfo(CK_INFO_PTR info) {
    Lock lock(world_mutex());
    Call call("C_GetInfo");
    call.ptr("info", info);
    if (auto rv = call.begin()) return call.ret(*rv);
    if (!world().initialized) return call.ret(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (info == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    *info = world().info;
    return call.ret(CKR_OK);
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    Lock lock(world_mutex());
    Call call("C_GetFunctionList");
    call.ptr("list", list);
    if (auto rv = call.begin()) return call.ret(*rv);
    // No initialised check: this works before C_Initialize, and it returns table_240 whatever
    // interfaces are currently offered.
    if (list == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    *list = &table_240;
    return call.ret(CKR_OK);
}

CK_RV C_GetInterfaceList(CK_INTERFACE_PTR list, CK_ULONG_PTR count) {
    Lock lock(world_mutex());
    Call call("C_GetInterfaceList");
    log_count_pointer(call, "list", list, count);
    if (auto rv = call.begin()) return call.ret(*rv);
    // A null list is a size query: the count is filled in and CKR_OK returned. If neither
    // interface is offered, the count is 0.
    if (count == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    auto offered = offered_interfaces();
    const CK_ULONG needed = offered.size();
    if (list != nullptr) {
        // Too small a buffer still reports the needed count, so the caller can retry with the
        // right size.
        if (*count < needed) {
            *count = needed;
            return call.out_num("ret_count", needed).ret(CKR_BUFFER_TOO_SMALL);
        }
        for (CK_ULONG i = 0; i < needed; ++i) list[i] = *offered[i];
    }
    *count = needed;
    return call.out_num("ret_count", needed).ret(CKR_OK);
}

CK_RV C_GetInterface(CK_UTF8CHAR_PTR name, CK_VERSION_PTR version, CK_INTERFACE_PTR_PTR interface,
                     CK_FLAGS flags) {
    Lock lock(world_mutex());
    Call call("C_GetInterface");
    call.text("name", quoted(name))
        .text("version", version ? version_text(*version) : "null")
        .hex("flags", flags)
        .ptr("interface", interface);
    if (auto rv = call.begin()) return call.ret(*rv);
    // A null name or null version means "any"; a name other than interface_name is rejected
    // outright.
    if (interface == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    if (name != nullptr && std::strcmp(reinterpret_cast<const char *>(name),
                                       reinterpret_cast<const char *>(interface_name)) != 0)
        return call.ret(CKR_ARGUMENTS_BAD);
    for (CK_INTERFACE *offered : offered_interfaces()) {
        CK_VERSION v = interface_version(offered);
        if (version != nullptr && (v.major != version->major || v.minor != version->minor))
            continue;
        if ((offered->flags & flags) != flags) continue;
        *interface = offered;
        return call.out_text("ret_version", version_text(v)).ret(CKR_OK);
    }
    return call.ret(CKR_ARGUMENTS_BAD);
}

CK_RV C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    Lock lock(world_mutex());
    Call call("C_GetSlotList");
    call.num("token_present", token_present);
    log_count_pointer(call, "list", list, count);
    if (auto rv = call.begin()) return call.ret(*rv);
    World &w = world();
    if (!w.initialized) return call.ret(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (count == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    std::vector<CK_SLOT_ID> ids;
    for (auto &slot : w.slots)
        if (!token_present || slot.token) ids.push_back(slot.id);
    if (list == nullptr) {
        *count = ids.size();
        // A size query grows the slot list after the count is computed, once. The caller's
        // follow-up fetch with that count then gets CKR_BUFFER_TOO_SMALL, as if a slot appeared
        // between the two calls.
        if (w.grow_slots) {
            grow_slot_list(w.grow_slots);
            w.grow_slots = 0;
        }
        return call.out_num("ret_count", ids.size()).ret(CKR_OK);
    }
    if (*count < ids.size()) {
        *count = ids.size();
        return call.out_num("ret_count", ids.size()).ret(CKR_BUFFER_TOO_SMALL);
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    call.out_num("ret_count", ids.size()).out_text("ret_slots", id_list(list, ids.size()));
    return call.ret(CKR_OK);
}

CK_RV C_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    Lock lock(world_mutex());
    Call call("C_GetSlotInfo");
    call.num("slot", id).ptr("info", info);
    if (auto rv = call.begin()) return call.ret(*rv);
    if (!world().initialized) return call.ret(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (info == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    Slot *slot = find_slot(id);
    // A slot without a token still answers here; only C_GetTokenInfo reports
    // CKR_TOKEN_NOT_PRESENT.
    if (slot == nullptr) return call.ret(CKR_SLOT_ID_INVALID);
    *info = slot->info;
    return call.ret(CKR_OK);
}

CK_RV C_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
    Lock lock(world_mutex());
    Call call("C_GetTokenInfo");
    call.num("slot", id).ptr("info", info);
    if (auto rv = call.begin()) return call.ret(*rv);
    if (!world().initialized) return call.ret(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (info == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    Slot *slot = find_slot(id);
    if (slot == nullptr) return call.ret(CKR_SLOT_ID_INVALID);
    if (!slot->token) return call.ret(CKR_TOKEN_NOT_PRESENT);
    *info = slot->token->info;
    // Session counts are recomputed from live sessions on this slot, overriding the stored token
    // info. For example, one read-only and one read-write session give 2 and 1.
    info->ulSessionCount = info->ulRwSessionCount = 0;
    for (auto &[handle, session] : world().sessions) {
        if (session.slot != id) continue;
        ++info->ulSessionCount;
        if (session.flags & CKF_RW_SESSION) ++info->ulRwSessionCount;
    }
    return call.ret(CKR_OK);
}

CK_RV C_GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    Lock lock(world_mutex());
    Call call("C_GetMechanismList");
    call.num("slot", id);
    log_count_pointer(call, "list", list, count);
    if (auto rv = call.begin()) return call.ret(*rv);
    if (!world().initialized) return call.ret(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (count == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    Slot *slot = find_slot(id);
    if (slot == nullptr) return call.ret(CKR_SLOT_ID_INVALID);
    // The list comes from slot->mechanisms and is returned whether or not a token is present.
    const CK_ULONG needed = slot->mechanisms.size();
    if (list != nullptr) {
        if (*count < needed) {
            *count = needed;
            return call.out_num("ret_count", needed).ret(CKR_BUFFER_TOO_SMALL);
        }
        std::copy(slot->mechanisms.begin(), slot->mechanisms.end(), list);
    }
    *count = needed;
    return call.out_num("ret_count", needed).ret(CKR_OK);
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    Lock lock(world_mutex());
    Call call("C_GetMechanismInfo");
    call.num("slot", id).hex("mech", type).ptr("info", info);
    if (auto rv = call.begin()) return call.ret(*rv);
    if (!world().initialized) return call.ret(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (info == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    Slot *slot = find_slot(id);
    if (slot == nullptr) return call.ret(CKR_SLOT_ID_INVALID);
    // Info comes from a separate map, so a mechanism can be listed without having info here, which
    // gives CKR_MECHANISM_INVALID.
    auto found = slot->mechanism_info.find(type);
    if (found == slot->mechanism_info.end()) return call.ret(CKR_MECHANISM_INVALID);
    *info = found->second;
    return call.ret(CKR_OK);
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    Lock lock(world_mutex());
    Call call("C_WaitForSlotEvent");
    call.hex("flags", flags).ptr("slot", slot).ptr("reserved", reserved);
    if (auto rv = call.begin()) return call.ret(*rv);
    World &w = world();
    if (!w.initialized) return call.ret(CKR_CRYPTOKI_NOT_INITIALIZED);
    // slot must be non-null and reserved must be null, even when an event is already queued.
    if (slot == nullptr || reserved != nullptr) return call.ret(CKR_ARGUMENTS_BAD);

    if (w.events.empty()) {
        if (flags & CKF_DONT_BLOCK) return call.ret(CKR_NO_EVENT);
        // Block until an event is posted, the world is reset or the provider finalised, or the
        // last-resort time-out passes, so that no test can hang for ever.
        const unsigned long generation = w.generation;
        // Counts threads currently blocked here, kept while the world lock is released during the
        // wait.
        ++w.waiters;
        // wait_for releases the world lock while blocked, so other entry points, including
        // C_Finalize, can run meanwhile.
        const bool woken = world_events().wait_for(
            lock, std::chrono::milliseconds(w.wait_timeout_ms),
            [&] { return !world().events.empty() || world().generation != generation; });
        --world().waiters;
        // Checked before the time-out result, so a finalise or reset that happens during the wait
        // always wins, even if an event was posted too.
        if (world().generation != generation)
            return call.out_text("released", "1").ret(CKR_CRYPTOKI_NOT_INITIALIZED);
        if (!woken) return call.out_text("timeout", "1").ret(CKR_FUNCTION_FAILED);
    }
    *slot = world().events.front();
    world().events.erase(world().events.begin());
    return call.out_num("ret_slot", *slot).ret(CKR_OK);
}

}  // namespace fake
