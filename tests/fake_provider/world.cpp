// The provider's world (library info, slots, tokens, sessions, objects) and the control
// functions through which tests steer it. tests/fake_provider/fake.py wraps every control
// function; README.md beside this file lists them.
#include "fake.h"

#include <algorithm>
#include <cstring>

namespace fake {

namespace {

World the_world;
std::mutex the_mutex;
std::condition_variable the_events;

// Writes `text` into a fixed-width PKCS#11 text field with no terminating NUL. padded() returns
// exactly `width` bytes, so the copy never reads past the string. For example, "fake slot 1" in
// the 64-byte slot description becomes 11 characters and 53 spaces.
void copy_field(CK_UTF8CHAR *field, std::size_t width, const char *text) {
    std::string value = padded(text, width);
    std::memcpy(field, value.data(), width);
}

// A null `raw` leaves the field as it was, which lets control functions change only some fields. A
// non-null `raw` must hold `width` bytes, and they are copied as given, with no padding.
void copy_raw(CK_UTF8CHAR *field, std::size_t width, const CK_BYTE *raw) {
    if (raw != nullptr) std::memcpy(field, raw, width);
}

// A negative part leaves that part of the version as it was, so a caller can change only the major
// or only the minor number.
void set_version(CK_VERSION &version, int major, int minor) {
    if (major >= 0) version.major = static_cast<CK_BYTE>(major);
    if (minor >= 0) version.minor = static_cast<CK_BYTE>(minor);
}

// The slot has no token and no mechanisms. Callers add those afterwards.
Slot make_slot(CK_SLOT_ID id, const char *description, CK_FLAGS flags) {
    Slot slot;
    slot.id = id;
    copy_field(slot.info.slotDescription, sizeof slot.info.slotDescription, description);
    copy_field(slot.info.manufacturerID, sizeof slot.info.manufacturerID, "keyward tests");
    slot.info.flags = flags;
    slot.info.hardwareVersion = {1, 2};
    slot.info.firmwareVersion = {3, 4};
    return slot;
}

// These defaults are also the starting point for fake_set_token, so any field it gets as a null
// buffer keeps the text set here.
Token make_token() {
    Token token;
    CK_TOKEN_INFO &info = token.info;
    copy_field(info.label, sizeof info.label, "fake-token");
    copy_field(info.manufacturerID, sizeof info.manufacturerID, "keyward tests");
    copy_field(info.model, sizeof info.model, "fake model");
    copy_field(info.serialNumber, sizeof info.serialNumber, "FAKE0001");
    info.flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    info.ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info.ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info.ulMaxPinLen = 64;
    info.ulMinPinLen = 4;
    info.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info.hardwareVersion = {5, 6};
    info.firmwareVersion = {7, 8};
    // utcTime is exactly 16 bytes, so only the literal's characters are copied and its terminating
    // NUL is not.
    std::memcpy(info.utcTime, "2024010112000000", sizeof info.utcTime);
    return token;
}

// Removes every session opened on `slot`, whatever its state. Objects are not touched.
void close_sessions_of(CK_SLOT_ID slot) {
    std::erase_if(the_world.sessions, [slot](const auto &s) { return s.second.slot == slot; });
}

// Indexed by OpKind, so this order must match the order of OpKind's enumerators.
const char *const op_names[] = {"encrypt", "decrypt", "digest", "sign", "verify"};

// Entry-point names the control functions accept (every name of the three tables).
const std::set<std::string> &function_names() {
    // A function-local static, built once on first use. Names that appear in more than one table
    // collapse into one entry of the set.
    static const std::set<std::string> names = {
#define FAKE_NAME(name) #name,
        CK_FUNCTIONS_2_40(FAKE_NAME) CK_FUNCTIONS_3_0_ADDED(FAKE_NAME)
            CK_FUNCTIONS_3_2_ADDED(FAKE_NAME)
#undef FAKE_NAME
    };
    return names;
}

}  // namespace

// Entry points and control functions share this world. Every control function below takes
// world_mutex() before it reads or changes the world.
World &world() {
    return the_world;
}
std::mutex &world_mutex() {
    return the_mutex;
}
std::condition_variable &world_events() {
    return the_events;
}

// Control functions that take a function name use this check to reject unknown names with -1.
bool known_function(const std::string &name) {
    return function_names().count(name) != 0;
}

// Shorter text is padded with spaces and longer text is truncated to `width`. For example,
// "FAKE0001" at width 16 gives 8 characters and 8 spaces. `text` must not be null.
std::string padded(const char *text, std::size_t width) {
    std::string value(text);
    value.resize(width, ' ');
    return value;
}

// A linear search over the object's attributes in insertion order. Returns null when the type is
// absent.
const Bytes *Object::find(CK_ATTRIBUTE_TYPE type) const {
    for (auto &[t, value] : attrs)
        if (t == type) return &value;
    return nullptr;
}

// Replaces an existing value in place, which keeps its position. A new type is appended, so each
// type appears at most once.
void Object::set(CK_ATTRIBUTE_TYPE type, Bytes value) {
    for (auto &[t, v] : attrs) {
        if (t == type) {
            v = std::move(value);
            return;
        }
    }
    attrs.emplace_back(type, std::move(value));
}

Slot *find_slot(CK_SLOT_ID id) {
    for (auto &slot : the_world.slots)
        if (slot.id == id) return &slot;
    return nullptr;
}

Session *find_session(CK_SESSION_HANDLE handle) {
    auto it = the_world.sessions.find(handle);
    return it == the_world.sessions.end() ? nullptr : &it->second;
}

Object *find_object(CK_OBJECT_HANDLE handle) {
    auto it = the_world.objects.find(handle);
    return it == the_world.objects.end() ? nullptr : &it->second;
}

// The initialization check comes first, so an uninitialised provider answers
// CKR_CRYPTOKI_NOT_INITIALIZED even for a bad handle, and in that case `*session` is left
// unwritten.
CK_RV session_or_error(CK_SESSION_HANDLE handle, Session **session) {
    if (!the_world.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    *session = find_session(handle);
    return *session ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

// Each byte takes the world's rng counter, which is then incremented. Successive calls continue
// one predictable sequence until reset_world restores World's default.
Bytes next_random(CK_ULONG n) {
    Bytes out(n);
    for (auto &b : out) b = the_world.rng++;
    return out;
}

// New ids start one above the largest existing id, or at 1 when there are no slots. For example,
// with slots 1 and 2 and a count of 2, slots 3 and 4 are added, both removable and without a
// token.
void grow_slot_list(CK_ULONG count) {
    CK_SLOT_ID next = 1;
    for (auto &slot : the_world.slots) next = std::max(next, slot.id + 1);
    for (CK_ULONG i = 0; i < count; ++i)
        the_world.slots.push_back(make_slot(next + i, "added slot", CKF_REMOVABLE_DEVICE));
}

// The default world. The provider is left uninitialised, as right after loading.
void reset_world() {
    // Puts back any entries emptied through fake_set_entry before the rest of the world is
    // rebuilt.
    restore_table_entries();
    World &w = the_world;
    // These three counters survive the assignment from World{} below, while every other field
    // returns to its default.
    const unsigned long generation = w.generation;
    const unsigned long log_generation = w.log_generation;
    const int waiters = w.waiters;
    w = World{};
    w.generation = generation + 1;  // releases any thread blocked in C_WaitForSlotEvent
    // Advances on every reset, as it does on every fake_log_clear.
    w.log_generation = log_generation + 1;
    // Carried over unchanged, so fake_waiters still counts the threads that were counted before
    // the reset.
    w.waiters = waiters;

#ifdef FAKE_ONLY_240
    // A build with FAKE_ONLY_240 reports a version 2.40 library. Other builds report 3.2.
    w.info.cryptokiVersion = {2, 40};
#else
    w.info.cryptokiVersion = {3, 2};
#endif
    copy_field(w.info.manufacturerID, sizeof w.info.manufacturerID, "keyward tests");
    copy_field(w.info.libraryDescription, sizeof w.info.libraryDescription,
               "keyward fake provider");
    w.info.libraryVersion = {1, 23};

    // Slot 1 is the only default slot with a token. Its list of mechanisms and its mechanism_info
    // entries are set together below.
    Slot one = make_slot(1, "fake slot 1", CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE);
    one.token = make_token();
    one.mechanisms = {CKM_AES_KEY_GEN, CKM_AES_ECB,  CKM_AES_CBC_PAD,         CKM_AES_GCM,
                      CKM_SHA256,      CKM_RSA_PKCS, CKM_ML_KEM_KEY_PAIR_GEN, CKM_ML_KEM};
    one.mechanism_info[CKM_AES_KEY_GEN] = {16, 32, CKF_GENERATE};
    one.mechanism_info[CKM_AES_ECB] = {16, 32, CKF_ENCRYPT | CKF_DECRYPT};
    one.mechanism_info[CKM_AES_CBC_PAD] = {16, 32, CKF_ENCRYPT | CKF_DECRYPT};
    one.mechanism_info[CKM_AES_GCM] = {16, 32, CKF_ENCRYPT | CKF_DECRYPT};
    one.mechanism_info[CKM_SHA256] = {0, 0, CKF_DIGEST};
    one.mechanism_info[CKM_RSA_PKCS] = {1024, 4096, CKF_SIGN | CKF_VERIFY};
    one.mechanism_info[CKM_ML_KEM_KEY_PAIR_GEN] = {512, 1024, CKF_GENERATE_KEY_PAIR};
    one.mechanism_info[CKM_ML_KEM] = {512, 1024, CKF_ENCAPSULATE | CKF_DECAPSULATE};
    w.slots.push_back(std::move(one));
    // Slot 2 is empty: it has no token, no mechanisms and no CKF_TOKEN_PRESENT flag.
    w.slots.push_back(make_slot(2, "fake slot 2", CKF_REMOVABLE_DEVICE));
}

namespace {
// Built on first use so the world is ready before any entry point runs.
struct InitialWorld {
    // Runs during this file's static initialisation, after the_world and the_mutex above, because
    // definitions in one file are initialised in order. It takes no lock.
    InitialWorld() { reset_world(); }
} initial_world;
}  // namespace

}  // namespace fake

// ---------------------------------------------------------------------------------------------
// Control functions
// ---------------------------------------------------------------------------------------------
using namespace fake;

namespace {
using Lock = std::lock_guard<std::mutex>;
}

// Resets the world, ends zero-cost mode, and lets waiting threads go. The notification is sent
// only after the lock is released, so woken threads can take the mutex at once.
FAKE_EXPORT void fake_reset(void) {
    {
        Lock lock(world_mutex());
        reset_world();
        set_zero_cost(false, 0);
        release_all_holds();
    }
    world_events().notify_all();
}

// Rules accumulate: each call appends one rule {rv, nth} to the function's list and does not
// replace earlier ones. Returns -1 for a null or unknown name.
FAKE_EXPORT int fake_set_rv(const char *function, CK_RV rv, unsigned long nth) {
    Lock lock(world_mutex());
    if (function == nullptr || !known_function(function)) return -1;
    world().rv_rules[function].push_back({rv, nth});
    return 0;
}

// A null name clears the rules of every function. A known name clears only its own rules.
FAKE_EXPORT int fake_clear_rv(const char *function) {
    Lock lock(world_mutex());
    if (function == nullptr) {
        world().rv_rules.clear();
        return 0;
    }
    if (!known_function(function)) return -1;
    world().rv_rules.erase(function);
    return 0;
}

// Replaces any earlier setting for this function. fake_clear_lengths removes it.
FAKE_EXPORT int fake_set_lengths(const char *function, CK_ULONG announce, CK_ULONG written) {
    Lock lock(world_mutex());
    if (function == nullptr || !known_function(function)) return -1;
    world().lengths[function] = {announce, written};
    return 0;
}

FAKE_EXPORT int fake_set_reported_length(const char *function, CK_ULONG reported) {
    Lock lock(world_mutex());
    if (function == nullptr || !known_function(function)) return -1;
    world().reported_lengths[function] = reported;
    return 0;
}

// Removes both kinds of length setting, either for every function (null name) or for the named
// one.
FAKE_EXPORT int fake_clear_lengths(const char *function) {
    Lock lock(world_mutex());
    if (function == nullptr) {
        world().lengths.clear();
        world().reported_lengths.clear();
        return 0;
    }
    if (!known_function(function)) return -1;
    world().lengths.erase(function);
    world().reported_lengths.erase(function);
    return 0;
}

// Each text argument is a raw 32-byte buffer, or null to keep the current text. Negative versions
// and negative flags keep their current values.
FAKE_EXPORT void fake_set_info(const CK_BYTE *manufacturer32, const CK_BYTE *description32,
                               int cryptoki_major, int cryptoki_minor, int library_major,
                               int library_minor, long flags) {
    Lock lock(world_mutex());
    CK_INFO &info = world().info;
    copy_raw(info.manufacturerID, sizeof info.manufacturerID, manufacturer32);
    copy_raw(info.libraryDescription, sizeof info.libraryDescription, description32);
    set_version(info.cryptokiVersion, cryptoki_major, cryptoki_minor);
    set_version(info.libraryVersion, library_major, library_minor);
    if (flags >= 0) info.flags = static_cast<CK_FLAGS>(flags);
}

// Sessions go with the slots, since each one belongs to a slot. Objects remain.
FAKE_EXPORT void fake_clear_slots(void) {
    Lock lock(world_mutex());
    world().slots.clear();
    world().sessions.clear();
}

FAKE_EXPORT int fake_add_slot(CK_SLOT_ID id, const CK_BYTE *description64,
                              const CK_BYTE *manufacturer32, CK_FLAGS flags, int hw_major,
                              int hw_minor, int fw_major, int fw_minor) {
    Lock lock(world_mutex());
    // Starts from blank-padded text so that null buffers leave spaces. The raw buffers then
    // overwrite the fields they are given for.
    Slot slot = make_slot(id, "", flags);
    copy_raw(slot.info.slotDescription, sizeof slot.info.slotDescription, description64);
    copy_raw(slot.info.manufacturerID, sizeof slot.info.manufacturerID, manufacturer32);
    set_version(slot.info.hardwareVersion, hw_major, hw_minor);
    set_version(slot.info.firmwareVersion, fw_major, fw_minor);
    // Replacing a slot that has the same id closes its sessions. The new Slot has no token and no
    // mechanisms, even when `flags` includes CKF_TOKEN_PRESENT.
    if (Slot *existing = find_slot(id)) {
        close_sessions_of(id);
        *existing = std::move(slot);
    } else {
        world().slots.push_back(std::move(slot));
    }
    return 0;
}

// Only the flags change. A slot's CKF_TOKEN_PRESENT can therefore disagree with whether it
// actually holds a token.
FAKE_EXPORT int fake_set_slot_flags(CK_SLOT_ID id, CK_FLAGS flags) {
    Lock lock(world_mutex());
    Slot *slot = find_slot(id);
    if (slot == nullptr) return -1;
    slot->info.flags = flags;
    return 0;
}

FAKE_EXPORT int fake_set_token(CK_SLOT_ID id, const CK_BYTE *label32, const CK_BYTE *manufacturer32,
                               const CK_BYTE *model16, const CK_BYTE *serial16, CK_FLAGS flags,
                               int hw_major, int hw_minor, int fw_major, int fw_minor) {
    Lock lock(world_mutex());
    Slot *slot = find_slot(id);
    if (slot == nullptr) return -1;
    // A new token means the slot's sessions end, and any login, PINs or session limit set on the
    // old token are replaced by a fresh Token's values.
    close_sessions_of(id);
    Token token = make_token();
    CK_TOKEN_INFO &info = token.info;
    copy_raw(info.label, sizeof info.label, label32);
    copy_raw(info.manufacturerID, sizeof info.manufacturerID, manufacturer32);
    copy_raw(info.model, sizeof info.model, model16);
    copy_raw(info.serialNumber, sizeof info.serialNumber, serial16);
    // `flags` replaces the defaults of make_token entirely, rather than being added to them.
    info.flags = flags;
    set_version(info.hardwareVersion, hw_major, hw_minor);
    set_version(info.firmwareVersion, fw_major, fw_minor);
    slot->token = std::move(token);
    // Marks the slot as holding a token, keeping the slot's other flags.
    slot->info.flags |= CKF_TOKEN_PRESENT;
    return 0;
}

// Removes the token and its sessions and clears CKF_TOKEN_PRESENT. Objects are kept.
FAKE_EXPORT int fake_remove_token(CK_SLOT_ID id) {
    Lock lock(world_mutex());
    Slot *slot = find_slot(id);
    if (slot == nullptr) return -1;
    close_sessions_of(id);
    slot->token.reset();
    slot->info.flags &= ~CKF_TOKEN_PRESENT;
    return 0;
}

// The token restarts: its sessions are gone, its login ends, and every object gets a new
// handle (objects themselves stay), as after an HSM restart or a reconnected link.
FAKE_EXPORT int fake_restart_token(CK_SLOT_ID id) {
    Lock lock(world_mutex());
    Slot *slot = find_slot(id);
    if (slot == nullptr || !slot->token) return -1;
    close_sessions_of(id);
    slot->token->logged_in.reset();
    // Renumbers every object in the world, in ascending handle order, from next_object onwards.
    // For example, objects 5 and 7 with next_object 9 become 9 and 10, and next_object becomes 11,
    // so no new handle equals an old one.
    std::map<CK_OBJECT_HANDLE, Object> renumbered;
    for (auto &entry : the_world.objects)
        renumbered.emplace(the_world.next_object++, std::move(entry.second));
    the_world.objects = std::move(renumbered);
    return 0;
}

// A null PIN leaves that PIN unchanged.
FAKE_EXPORT int fake_set_pins(CK_SLOT_ID id, const char *user_pin, const char *so_pin) {
    Lock lock(world_mutex());
    Slot *slot = find_slot(id);
    if (slot == nullptr || !slot->token) return -1;
    if (user_pin) slot->token->user_pin = user_pin;
    if (so_pin) slot->token->so_pin = so_pin;
    return 0;
}

FAKE_EXPORT int fake_set_max_sessions(CK_SLOT_ID id, CK_ULONG max_sessions) {
    Lock lock(world_mutex());
    Slot *slot = find_slot(id);
    if (slot == nullptr || !slot->token) return -1;
    slot->token->max_sessions = max_sessions;
    return 0;
}

FAKE_EXPORT void fake_reuse_session_handles(int reuse) {
    Lock lock(world_mutex());
    world().reuse_session_handles = reuse != 0;
}

// Returns the user type of the current login, or -1 when the slot, its token or a login is
// missing.
FAKE_EXPORT long fake_logged_in(CK_SLOT_ID id) {
    Lock lock(world_mutex());
    Slot *slot = find_slot(id);
    if (slot == nullptr || !slot->token || !slot->token->logged_in) return -1;
    return static_cast<long>(*slot->token->logged_in);
}

// A null list with a count of 0 empties the list. mechanism_info entries are not touched.
FAKE_EXPORT int fake_set_mechanisms(CK_SLOT_ID id, const CK_MECHANISM_TYPE *list, CK_ULONG count) {
    Lock lock(world_mutex());
    Slot *slot = find_slot(id);
    if (slot == nullptr || (list == nullptr && count != 0)) return -1;
    slot->mechanisms.assign(list, list + count);
    return 0;
}

// Adds or replaces the info for `type`, whether or not `type` is in the slot's list of mechanisms,
// and whether or not the slot has a token.
FAKE_EXPORT int fake_set_mechanism_info(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_ULONG min_size,
                                        CK_ULONG max_size, CK_FLAGS flags) {
    Lock lock(world_mutex());
    Slot *slot = find_slot(id);
    if (slot == nullptr) return -1;
    slot->mechanism_info[type] = {min_size, max_size, flags};
    return 0;
}

// Only stores the count. grow_slot_list is what adds slots.
FAKE_EXPORT void fake_grow_slot_list(CK_ULONG count) {
    Lock lock(world_mutex());
    world().grow_slots = count;
}

FAKE_EXPORT void fake_set_interfaces(int v30, int v32) {
    Lock lock(world_mutex());
    world().interface_30 = v30 != 0;
    world().interface_32 = v32 != 0;
}

// Empties (present 0) or restores the entry `function` in every table that has it.
FAKE_EXPORT int fake_set_entry(const char *function, int present) {
    // Returns -1 for a null or unknown name and changes no table in that case.
    Lock lock(world_mutex());
    if (function == nullptr || !known_function(function)) return -1;
    set_table_entry(function, present != 0);
    return 0;
}

FAKE_EXPORT void fake_set_decode_params(int on) {
    Lock lock(world_mutex());
    world().decode_params = on != 0;
}

// Queues the slot id, then notifies after releasing the lock.
FAKE_EXPORT void fake_post_slot_event(CK_SLOT_ID id) {
    {
        Lock lock(world_mutex());
        world().events.push_back(id);
    }
    world_events().notify_all();
}

FAKE_EXPORT int fake_waiters(void) {
    Lock lock(world_mutex());
    return world().waiters;
}

FAKE_EXPORT void fake_set_wait_timeout(unsigned long milliseconds) {
    Lock lock(world_mutex());
    world().wait_timeout_ms = milliseconds;
}

FAKE_EXPORT CK_ULONG fake_log_size(void) {
    Lock lock(world_mutex());
    return world().log.size();
}

// The returned text stays valid on the calling thread until its next call of this function.
FAKE_EXPORT const char *fake_log_entry(CK_ULONG index) {
    // Declared before the lock is taken. The entry is copied under the lock, so the returned text
    // stays unchanged even if the log changes afterwards.
    thread_local std::string copy;
    Lock lock(world_mutex());
    // An index past the end returns null.
    if (index >= world().log.size()) return nullptr;
    copy = world().log[index];
    return copy.c_str();
}

// Empties the log and advances log_generation, as reset_world also does.
FAKE_EXPORT void fake_log_clear(void) {
    Lock lock(world_mutex());
    world().log.clear();
    ++world().log_generation;
}

FAKE_EXPORT void fake_set_logging(int on) {
    Lock lock(world_mutex());
    world().logging = on != 0;
}

FAKE_EXPORT int fake_is_initialized(void) {
    Lock lock(world_mutex());
    return world().initialized ? 1 : 0;
}

FAKE_EXPORT CK_ULONG fake_session_count(void) {
    Lock lock(world_mutex());
    return world().sessions.size();
}

// 1 when the operation of that kind ("encrypt", "decrypt", "digest", "sign", "verify" or
// "find") is active on the session, 0 when not, -1 for an unknown session or kind.
FAKE_EXPORT int fake_operation_active(CK_SESSION_HANDLE handle, const char *kind) {
    // "find" is checked apart from the other kinds because it is tracked by the session's
    // `finding` flag, not by an element of ops.
    Lock lock(world_mutex());
    Session *session = find_session(handle);
    if (session == nullptr || kind == nullptr) return -1;
    if (std::strcmp(kind, "find") == 0) return session->finding ? 1 : 0;
    for (int i = 0; i < static_cast<int>(OpKind::count); ++i)
        if (std::strcmp(kind, op_names[i]) == 0) return session->ops[i].active ? 1 : 0;
    return -1;
}

// A null attribute value stores an empty value. When an attribute type repeats, the later value
// replaces the earlier one. Returns CK_INVALID_HANDLE for a null array with a nonzero count.
FAKE_EXPORT CK_OBJECT_HANDLE fake_add_object(const CK_ATTRIBUTE *attrs, CK_ULONG count) {
    Lock lock(world_mutex());
    if (attrs == nullptr && count != 0) return CK_INVALID_HANDLE;
    Object object;
    for (CK_ULONG i = 0; i < count; ++i) {
        auto *value = static_cast<const CK_BYTE *>(attrs[i].pValue);
        object.set(attrs[i].type, value ? Bytes(value, value + attrs[i].ulValueLen) : Bytes());
    }
    // Handles come from the increasing next_object counter and are never given out twice, which
    // keeps the map's ascending order the same as creation order.
    CK_OBJECT_HANDLE handle = world().next_object++;
    world().objects.emplace(handle, std::move(object));
    return handle;
}

// Returns -1 when no object has that handle.
FAKE_EXPORT int fake_remove_object(CK_OBJECT_HANDLE handle) {
    Lock lock(world_mutex());
    return world().objects.erase(handle) ? 0 : -1;
}

// Writes up to `max` handles, in creation order, and returns how many objects exist.
FAKE_EXPORT CK_ULONG fake_objects(CK_OBJECT_HANDLE *out, CK_ULONG max) {
    Lock lock(world_mutex());
    CK_ULONG i = 0;
    for (auto &entry : world().objects) {
        // A null `out` or a `max` smaller than the number of objects still counts every object, so
        // a first call can ask for the size.
        if (out != nullptr && i < max) out[i] = entry.first;
        ++i;
    }
    return i;
}

// The value's length (copying at most `max` bytes to `out`), or -1 when the object or the
// attribute does not exist.
FAKE_EXPORT long fake_get_attribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, CK_BYTE *out,
                                    CK_ULONG max) {
    Lock lock(world_mutex());
    Object *object = find_object(handle);
    const Bytes *value = object ? object->find(type) : nullptr;
    if (value == nullptr) return -1;
    // Copies at most `max` bytes but returns the full length, so a result larger than `max` means
    // the value was truncated.
    if (out != nullptr) std::memcpy(out, value->data(), std::min<std::size_t>(max, value->size()));
    return static_cast<long>(value->size());
}

FAKE_EXPORT int fake_set_attribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type,
                                   const CK_BYTE *value, CK_ULONG length) {
    Lock lock(world_mutex());
    Object *object = find_object(handle);
    // A null value with a length of 0 stores an empty value.
    if (object == nullptr || (value == nullptr && length != 0)) return -1;
    object->set(type, value ? Bytes(value, value + length) : Bytes());
    return 0;
}

// state 0: answered normally; 1: sensitive (CK_UNAVAILABLE_INFORMATION and
// CKR_ATTRIBUTE_SENSITIVE); 2: unavailable while the call answers CKR_OK.
FAKE_EXPORT int fake_set_attribute_state(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type,
                                         int state) {
    Lock lock(world_mutex());
    Object *object = find_object(handle);
    // The state is kept apart from the attribute values, so it may be set for an attribute type
    // the object does not have.
    if (object == nullptr || state < 0 || state > 3) return -1;
    object->states[type] = static_cast<AttrState>(state);
    return 0;
}
