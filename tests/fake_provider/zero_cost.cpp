// Zero-cost mode, for the benchmarks in bench/: the calls that a benchmark times answer at once,
// without the world lock, the call log, argument checks or any work, so that what a benchmark
// measures on top of them is the caller's own cost.
//
// The mode swaps entries of the three function tables in place (callers keep the table
// pointers they were given and see the swap at their next call) and puts the saved entries
// back when it ends. Switch it only while no call is running; `fake_reset` ends it too.
//
// What the zero-cost entries answer, always CKR_OK:
//   - an output in two calls (encrypt, decrypt, digest, sign, wrap): 32 bytes, never written;
//   - C_GetAttributeValue: every value is a CK_ULONG, read as zeros (so CKA_CLASS is CKO_DATA);
//   - a search finds the number of objects given to `fake_set_zero_cost`, every handle 1;
//   - once `fake_set_zero_cost_keys` is called: a search whose template asks for
//     CKO_SECRET_KEY finds the number of keys given there, every handle `key_handle`, and the
//     attributes of that handle read as a secret key with the capabilities given there (class
//     CKO_SECRET_KEY, those flags CK_TRUE as one byte, every other value a zero CK_ULONG);
//   - C_OpenSession: session handle 1;
//   - every other timed call (Init, update without output, verify, random data, close): nothing.
// Calls outside that list keep their scripted behaviour (unlogged, like the rest).
#include "fake.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace fake {

namespace {

constexpr CK_ULONG zero_cost_output = 32;

std::atomic<CK_ULONG> search_size{0};
std::atomic<CK_ULONG> search_left{0};
std::atomic<CK_OBJECT_HANDLE> search_handle{1};

// The secret keys a zero-cost search may find: set while zero-cost mode is on, and only
// between calls (like the mode itself).
constexpr CK_OBJECT_HANDLE key_handle = 2;
constexpr CK_ULONG max_key_capabilities = 16;
struct ZeroCostKeys {
    bool on = false;
    CK_ULONG found = 0;
    CK_ULONG capability_count = 0;
    CK_ATTRIBUTE_TYPE capabilities[max_key_capabilities] = {};

    bool has_capability(CK_ATTRIBUTE_TYPE type) const {
        return std::find(capabilities, capabilities + capability_count, type) !=
               capabilities + capability_count;
    }
};
ZeroCostKeys keys;

bool asks_for_secret_keys(const CK_ATTRIBUTE *attrs, CK_ULONG count) {
    for (CK_ULONG i = 0; attrs != nullptr && i < count; ++i) {
        if (attrs[i].type != CKA_CLASS || attrs[i].pValue == nullptr ||
            attrs[i].ulValueLen != sizeof(CK_OBJECT_CLASS)) {
            continue;
        }
        CK_OBJECT_CLASS value;
        std::memcpy(&value, attrs[i].pValue, sizeof value);
        if (value == CKO_SECRET_KEY) return true;
    }
    return false;
}

// Entries that only answer CKR_OK, whatever their arguments.
template <typename Function>
struct Instant;

template <typename... Args>
struct Instant<CK_RV (*)(Args...)> {
    static CK_RV entry(Args...) { return CKR_OK; }
};

// Outputs in two calls: the size query and the call with a buffer both get the same length.
CK_RV report_output(CK_ULONG_PTR out_len) {
    if (out_len != nullptr) *out_len = zero_cost_output;
    return CKR_OK;
}

CK_RV zero_output_in(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR out_len) {
    return report_output(out_len);
}

CK_RV zero_output_only(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR out_len) {
    return report_output(out_len);
}

CK_RV zero_wrap(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                CK_BYTE_PTR, CK_ULONG_PTR out_len) {
    return report_output(out_len);
}

CK_RV zero_open_session(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR out) {
    if (out != nullptr) *out = 1;
    return CKR_OK;
}

// One attribute of the key that a key search finds.
void read_key_attribute(CK_ATTRIBUTE &attr) {
    if (attr.type == CKA_CLASS) {
        const CK_OBJECT_CLASS secret_key = CKO_SECRET_KEY;
        if (attr.pValue == nullptr)
            attr.ulValueLen = sizeof secret_key;
        else
            std::memcpy(attr.pValue, &secret_key,
                        std::min(attr.ulValueLen, CK_ULONG{sizeof secret_key}));
    } else if (keys.has_capability(attr.type)) {
        if (attr.pValue != nullptr && attr.ulValueLen > 0)
            *static_cast<CK_BBOOL *>(attr.pValue) = CK_TRUE;
        else
            attr.ulValueLen = sizeof(CK_BBOOL);
    } else if (attr.pValue == nullptr) {
        attr.ulValueLen = sizeof(CK_ULONG);
    } else {
        std::memset(attr.pValue, 0, attr.ulValueLen);
    }
}

CK_RV zero_get_attribute_value(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attrs,
                               CK_ULONG count) {
    if (object == key_handle && keys.on) {
        for (CK_ULONG i = 0; attrs != nullptr && i < count; ++i) read_key_attribute(attrs[i]);
        return CKR_OK;
    }
    for (CK_ULONG i = 0; attrs != nullptr && i < count; ++i) {
        if (attrs[i].pValue == nullptr)
            attrs[i].ulValueLen = sizeof(CK_ULONG);
        else
            std::memset(attrs[i].pValue, 0, attrs[i].ulValueLen);
    }
    return CKR_OK;
}

CK_RV zero_find_objects_init(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR attrs, CK_ULONG count) {
    if (keys.on && asks_for_secret_keys(attrs, count)) {
        search_left = keys.found;
        search_handle = key_handle;
    } else {
        search_left = search_size.load();
        search_handle = 1;
    }
    return CKR_OK;
}

CK_RV zero_find_objects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR handles, CK_ULONG max,
                        CK_ULONG_PTR count) {
    const CK_ULONG n = std::min(max, search_left.load());
    search_left -= n;
    const CK_OBJECT_HANDLE handle = search_handle.load();
    for (CK_ULONG i = 0; handles != nullptr && i < n; ++i) handles[i] = handle;
    if (count != nullptr) *count = n;
    return CKR_OK;
}

// Sets the timed entries of one table to their zero-cost versions.
template <typename Table>
void make_zero_cost(Table &t) {
#define FAKE_INSTANT(name) t.name = &Instant<CK_##name>::entry;
    FAKE_INSTANT(C_CloseSession)
    FAKE_INSTANT(C_Logout)
    FAKE_INSTANT(C_SetAttributeValue)
    FAKE_INSTANT(C_FindObjectsFinal)
    FAKE_INSTANT(C_EncryptInit)
    FAKE_INSTANT(C_DecryptInit)
    FAKE_INSTANT(C_DigestInit)
    FAKE_INSTANT(C_DigestUpdate)
    FAKE_INSTANT(C_DigestKey)
    FAKE_INSTANT(C_SignInit)
    FAKE_INSTANT(C_SignUpdate)
    FAKE_INSTANT(C_VerifyInit)
    FAKE_INSTANT(C_Verify)
    FAKE_INSTANT(C_VerifyUpdate)
    FAKE_INSTANT(C_VerifyFinal)
    FAKE_INSTANT(C_SeedRandom)
    FAKE_INSTANT(C_GenerateRandom)
#undef FAKE_INSTANT
    t.C_Encrypt = t.C_EncryptUpdate = t.C_Decrypt = t.C_DecryptUpdate = t.C_Digest = t.C_Sign =
        zero_output_in;
    t.C_EncryptFinal = t.C_DecryptFinal = t.C_DigestFinal = t.C_SignFinal = zero_output_only;
    t.C_WrapKey = zero_wrap;
    t.C_OpenSession = zero_open_session;
    t.C_GetAttributeValue = zero_get_attribute_value;
    t.C_FindObjectsInit = zero_find_objects_init;
    t.C_FindObjects = zero_find_objects;
}

struct SavedTables {
    CK_FUNCTION_LIST t240;
    CK_FUNCTION_LIST_3_0 t30;
    CK_FUNCTION_LIST_3_2 t32;
};

std::optional<SavedTables> saved;  // set while zero-cost mode is on

}  // namespace

void set_zero_cost(bool on, CK_ULONG search_results) {
    search_size = search_results;
    if (on && !saved) {
        saved = SavedTables{table_240, table_30, table_32};
        make_zero_cost(table_240);
        make_zero_cost(table_30);
        make_zero_cost(table_32);
    } else if (!on && saved) {
        table_240 = saved->t240;
        table_30 = saved->t30;
        table_32 = saved->t32;
        saved.reset();
    }
    if (!on) keys = ZeroCostKeys{};
}

bool set_zero_cost_keys(CK_ULONG found, const CK_ATTRIBUTE_TYPE *capabilities, CK_ULONG count) {
    if (count > max_key_capabilities || (count > 0 && capabilities == nullptr)) return false;
    keys.on = true;
    keys.found = found;
    keys.capability_count = count;
    std::copy(capabilities, capabilities + count, keys.capabilities);
    return true;
}

}  // namespace fake

FAKE_EXPORT void fake_set_zero_cost(int on, CK_ULONG search_results) {
    std::lock_guard<std::mutex> lock(fake::world_mutex());
    fake::world().logging = on == 0;
    fake::set_zero_cost(on != 0, search_results);
}

FAKE_EXPORT int fake_set_zero_cost_keys(CK_ULONG found, const CK_ATTRIBUTE_TYPE *capabilities,
                                        CK_ULONG count) {
    std::lock_guard<std::mutex> lock(fake::world_mutex());
    return fake::set_zero_cost_keys(found, capabilities, count) ? 0 : -1;
}
