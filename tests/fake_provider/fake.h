// Internal declarations of the scripted test provider: its world state, the call log, injected
// return codes and the entry points that the function tables point to.
//
// Every entry point takes the world lock for its whole body (C_WaitForSlotEvent gives it up
// while it waits), so tests may call the provider and its control functions from any thread.
#ifndef KEYWARD_FAKE_PROVIDER_H
#define KEYWARD_FAKE_PROVIDER_H

#include "keyward/_keyward.h"

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace fake {

// Values of the standard that the provider needs and the shared header does not declare.
inline constexpr CK_ULONG CKA_CLASS = 0x0, CKA_TOKEN = 0x1, CKA_LABEL = 0x3, CKA_VALUE = 0x11,
                          CKA_KEY_TYPE = 0x100, CKA_VALUE_LEN = 0x161, CKA_LOCAL = 0x163,
                          CKA_PARAMETER_SET = 0x61D, CKA_ENCAPSULATE = 0x633,
                          CKA_DECAPSULATE = 0x634;
inline constexpr CK_ULONG CKK_ML_KEM = 0x49, CKK_ML_DSA = 0x4A, CKK_SLH_DSA = 0x4B;
inline constexpr CK_ULONG CKO_PUBLIC_KEY = 2, CKO_PRIVATE_KEY = 3, CKO_SECRET_KEY = 4;
inline constexpr CK_ULONG CKS_RO_PUBLIC_SESSION = 0, CKS_RO_USER_FUNCTIONS = 1,
                          CKS_RW_PUBLIC_SESSION = 2, CKS_RW_USER_FUNCTIONS = 3,
                          CKS_RW_SO_FUNCTIONS = 4;
inline constexpr CK_ULONG CKM_ML_KEM_KEY_PAIR_GEN = 0xF, CKM_ML_KEM = 0x17;
inline constexpr CK_ULONG CKM_ML_DSA_KEY_PAIR_GEN = 0x1C, CKM_ML_DSA = 0x1D, CKM_HASH_ML_DSA = 0x1F,
                          CKM_HASH_ML_DSA_SHA224 = 0x23, CKM_HASH_ML_DSA_SHAKE256 = 0x2C,
                          CKM_SLH_DSA_KEY_PAIR_GEN = 0x2D, CKM_SLH_DSA = 0x2E,
                          CKM_HASH_SLH_DSA = 0x34, CKM_HASH_SLH_DSA_SHA224 = 0x36,
                          CKM_HASH_SLH_DSA_SHAKE256 = 0x3F;
inline constexpr CK_ULONG CKH_HEDGE_PREFERRED = 0, CKH_HEDGE_REQUIRED = 1,
                          CKH_DETERMINISTIC_REQUIRED = 2;
inline constexpr CK_ULONG CKM_RSA_PKCS = 0x1, CKM_RSA_PKCS_OAEP = 0x9, CKM_RSA_PKCS_PSS = 0xD,
                          CKM_SHA1_RSA_PKCS_PSS = 0xE, CKM_SHA256_RSA_PKCS_PSS = 0x43,
                          CKM_SHA384_RSA_PKCS_PSS = 0x44, CKM_SHA512_RSA_PKCS_PSS = 0x45,
                          CKM_SHA224_RSA_PKCS_PSS = 0x47, CKM_SHA256 = 0x250,
                          CKM_ECDH1_DERIVE = 0x1050, CKM_ECDH1_COFACTOR_DERIVE = 0x1051,
                          CKM_EDDSA = 0x1057, CKM_AES_KEY_GEN = 0x1080, CKM_AES_ECB = 0x1081,
                          CKM_AES_CBC_PAD = 0x1085, CKM_AES_CTR = 0x1086, CKM_AES_GCM = 0x1087,
                          CKM_AES_ECB_ENCRYPT_DATA = 0x1104, CKM_AES_CBC_ENCRYPT_DATA = 0x1105;
inline constexpr CK_ULONG CKF_ENCRYPT = 0x100, CKF_DECRYPT = 0x200, CKF_DIGEST = 0x400,
                          CKF_SIGN = 0x800, CKF_VERIFY = 0x2000, CKF_GENERATE = 0x8000,
                          CKF_GENERATE_KEY_PAIR = 0x10000, CKF_ENCAPSULATE = 0x10000000,
                          CKF_DECAPSULATE = 0x20000000;

using Bytes = std::vector<CK_BYTE>;

// ---------------------------------------------------------------------------------------------
// World state
// ---------------------------------------------------------------------------------------------
struct Token {
    CK_TOKEN_INFO info{};
    std::string user_pin = "1234";
    std::string so_pin = "5678";
    std::optional<CK_USER_TYPE> logged_in;  // shared by every session of the token
    CK_ULONG max_sessions = 0;              // 0: no limit
};

struct Slot {
    CK_SLOT_ID id = 0;
    CK_SLOT_INFO info{};
    std::optional<Token> token;
    std::vector<CK_MECHANISM_TYPE> mechanisms;  // duplicates allowed, reported as stored
    std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO> mechanism_info;
};

// How C_GetAttributeValue answers for one attribute of one object. `overlong` answers the size
// query truly, then writes the value but reports a length longer than the caller's buffer.
enum class AttrState { normal = 0, sensitive = 1, unavailable = 2, overlong = 3 };

struct Object {
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> attrs;  // in creation order
    std::map<CK_ATTRIBUTE_TYPE, AttrState> states;

    const Bytes *find(CK_ATTRIBUTE_TYPE type) const;
    void set(CK_ATTRIBUTE_TYPE type, Bytes value);
};

enum class OpKind { encrypt, decrypt, digest, sign, verify, count };

struct Operation {
    bool active = false;
    CK_MECHANISM_TYPE mechanism = 0;
    CK_OBJECT_HANDLE key = 0;
    CK_BYTE key_byte = 0;
    Bytes fold;           // running digest state (digest, sign, verify)
    CK_ULONG folded = 0;  // bytes folded so far
    // A post-quantum signature (pq_sign.cpp): the signature's random half (zeros when the
    // signature is deterministic).
    bool post_quantum = false;
    Bytes randomness;
};

struct Session {
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;
    Operation ops[static_cast<int>(OpKind::count)];
    bool finding = false;
    std::vector<CK_OBJECT_HANDLE> found;
    std::size_t found_pos = 0;

    Operation &op(OpKind kind) { return ops[static_cast<int>(kind)]; }
};

struct RvRule {
    CK_RV rv;
    unsigned long remaining;  // 0: every call
};

struct Lengths {
    CK_ULONG announce;
    CK_ULONG written;
};

struct World {
    bool initialized = false;
    CK_INFO info{};
    std::vector<Slot> slots;
    CK_ULONG grow_slots = 0;  // slots added right after the next size query of C_GetSlotList
    bool interface_30 = true;
    bool interface_32 = true;
    bool decode_params = true;

    std::map<CK_SESSION_HANDLE, Session> sessions;
    CK_SESSION_HANDLE next_session = 1;
    bool reuse_session_handles = false;  // give the lowest free handle, as many providers do
    std::map<CK_OBJECT_HANDLE, Object> objects;
    CK_OBJECT_HANDLE next_object = 1001;
    CK_BYTE rng = 0;              // C_GenerateRandom and generated key values count up from here
    CK_ULONG encapsulations = 0;  // C_EncapsulateKey calls that produced a ciphertext

    std::map<std::string, std::vector<RvRule>> rv_rules;
    std::map<std::string, Lengths> lengths;
    // Length a two-call output function reports after writing its output, in place of the
    // number of bytes written (a provider that claims more than it wrote).
    std::map<std::string, CK_ULONG> reported_lengths;

    std::vector<CK_SLOT_ID> events;  // posted slot events, oldest first
    unsigned long generation = 0;    // bumped by reset and C_Finalize to release waiters
    int waiters = 0;
    unsigned long wait_timeout_ms = 60000;

    std::vector<std::string> log;
    bool logging = true;  // off: nothing is appended (long loops keep a flat memory profile)
    unsigned long log_generation = 0;  // bumped when the log is cleared
};

World &world();
std::mutex &world_mutex();
std::condition_variable &world_events();
void reset_world();

Slot *find_slot(CK_SLOT_ID id);
Session *find_session(CK_SESSION_HANDLE handle);
Object *find_object(CK_OBJECT_HANDLE handle);
// CKR_OK with *session set, or the code a real token gives for an unusable handle.
CK_RV session_or_error(CK_SESSION_HANDLE handle, Session **session);
Bytes next_random(CK_ULONG n);
// Copies a caller's template into `object` (later entries win); CKR_ARGUMENTS_BAD when it is
// malformed.
CK_RV read_template(const CK_ATTRIBUTE *attrs, CK_ULONG count, Object &object);
// Stores a new object made in `session`, refusing token objects in a read-only session.
CK_RV store_object(const Session &session, Object object, CK_OBJECT_HANDLE *handle);
void grow_slot_list(CK_ULONG count);  // adds `count` empty slots after the last one
std::string padded(const char *text, std::size_t width);
bool known_function(const std::string &name);

// Calls held open by `fake_hold` (holds.cpp). Called by Call::begin with the world lock held:
// waits, giving the lock up meanwhile, while the call is held.
void wait_if_held(const char *function);
// Lets every held call go on and forgets the holds (a reset). World lock held.
void release_all_holds();

// ---------------------------------------------------------------------------------------------
// The call log. One Call per entry point: it records the arguments, is appended to the log when
// made, and gets the return value (plus anything the call returned) when `ret` runs.
// ---------------------------------------------------------------------------------------------
class Call {
public:
    explicit Call(const char *function);
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    Call &num(const char *key, CK_ULONG value);                       // decimal
    Call &hex(const char *key, CK_ULONG value);                       // 0x...
    Call &bytes(const char *key, const void *data, CK_ULONG length);  // hex, or "null"
    Call &ptr(const char *key, const void *pointer);                  // "null" or "set"
    Call &text(const char *key, const std::string &value);
    Call &mechanism(const CK_MECHANISM *mechanism);
    Call &tmpl(const char *key, const CK_ATTRIBUTE *attrs, CK_ULONG count);

    // Appends the entry to the log (unless logging is off), then returns the injected code for
    // this call, if any. Every entry point calls it before doing any work.
    std::optional<CK_RV> begin();
    // Arguments the call reports back, added to the entry by `ret`.
    Call &out_num(const char *key, CK_ULONG value);
    Call &out_text(const char *key, const std::string &value);
    CK_RV ret(CK_RV rv);

    const char *function() const { return function_; }

private:
    const char *function_;
    std::string entry_;
    std::string out_;
    std::size_t index_ = 0;
    unsigned long generation_ = 0;
    bool logged_ = false;
};

std::string to_hex(const void *data, std::size_t length);
std::string gil_state();
std::string format_template(const CK_ATTRIBUTE *attrs, CK_ULONG count);

// ---------------------------------------------------------------------------------------------
// Output through the two-call convention, honouring the length overrides of `function`:
// a null `out` stores the announced length; a buffer shorter than the number of bytes to write
// gets CKR_BUFFER_TOO_SMALL with the announced length; otherwise the bytes are written.
// `*written` tells whether the call produced its output (so the caller may end its operation);
// `output`, when given, receives the bytes written (never read back from the caller's buffer).
// ---------------------------------------------------------------------------------------------
CK_RV write_output(Call &call, const Bytes &natural, CK_BYTE_PTR out, CK_ULONG_PTR out_len,
                   bool *written, Bytes *output = nullptr);

// The deterministic transforms, mirrored by fake.py.
Bytes xor_bytes(const CK_BYTE *data, CK_ULONG length, CK_BYTE key);
void fold_into(Bytes &state, CK_ULONG &count, const CK_BYTE *data, CK_ULONG length);
Bytes fold_of(const CK_BYTE *data, CK_ULONG length);
CK_BYTE key_byte(CK_OBJECT_HANDLE handle, const Object &key);
// The key-encapsulation scheme (crypto.cpp): the ciphertext length of an ML-KEM parameter set
// (0 for an unknown one), the ciphertext of the `counter`-th encapsulation under `seed`, and
// the shared secret of `length` bytes that a ciphertext and the seed give.
CK_ULONG kem_ciphertext_length(CK_ULONG parameter_set);
Bytes kem_ciphertext(const Bytes &seed, CK_ULONG counter, CK_ULONG length);
Bytes kem_secret(const Bytes &ciphertext, const Bytes &seed, CK_ULONG length);

// The toy ML-DSA / SLH-DSA signature (pq_sign.cpp). `is_pq_signature` tells the signing
// mechanisms it serves; `pq_start` checks the key and the parameter of a sign or verify Init and
// primes the operation; `pq_signature` is the output for the operation's data plus `data`;
// `pq_verify` checks a signature the same way. `pq_key_pair` completes the templates of an
// ML-DSA or SLH-DSA key-pair generation (CKR_OK and nothing done for other mechanisms).
bool is_pq_signature(CK_MECHANISM_TYPE mechanism);
CK_RV pq_start(Operation &op, OpKind kind, const CK_MECHANISM &mechanism, const Object &key);
Bytes pq_signature(const Operation &op, const CK_BYTE *data, CK_ULONG length);
CK_RV pq_verify(const Operation &op, const CK_BYTE *data, CK_ULONG length, const CK_BYTE *signature,
                CK_ULONG signature_length);
CK_RV pq_key_pair(CK_MECHANISM_TYPE mechanism, Object &pub, Object &priv);
// Logs the fields of a CK_SIGN_ADDITIONAL_CONTEXT or CK_HASH_SIGN_ADDITIONAL_CONTEXT parameter.
void decode_pq_parameter(Call &call, const CK_MECHANISM &mechanism);

// ---------------------------------------------------------------------------------------------
// Entry points implemented by the provider (the rest of the tables are stubs in tables.cpp).
// Each is declared from its function-pointer type in the shared header.
// ---------------------------------------------------------------------------------------------
// Laid out by hand: clang-format would break the entries apart.
// clang-format off
#define FAKE_IMPLEMENTED(X)                                                                    \
    X(C_Initialize) X(C_Finalize) X(C_GetInfo) X(C_GetFunctionList) X(C_GetSlotList)            \
    X(C_GetSlotInfo) X(C_GetTokenInfo) X(C_GetMechanismList) X(C_GetMechanismInfo)              \
    X(C_InitPIN) X(C_SetPIN) X(C_OpenSession) X(C_CloseSession) X(C_CloseAllSessions)          \
    X(C_GetSessionInfo) X(C_Login) X(C_Logout) X(C_CreateObject) X(C_CopyObject)               \
    X(C_DestroyObject) X(C_GetObjectSize) X(C_GetAttributeValue) X(C_SetAttributeValue)        \
    X(C_FindObjectsInit) X(C_FindObjects) X(C_FindObjectsFinal) X(C_EncryptInit) X(C_Encrypt)  \
    X(C_EncryptUpdate) X(C_EncryptFinal) X(C_DecryptInit) X(C_Decrypt) X(C_DecryptUpdate)      \
    X(C_DecryptFinal) X(C_DigestInit) X(C_Digest) X(C_DigestUpdate) X(C_DigestKey)             \
    X(C_DigestFinal) X(C_SignInit) X(C_Sign) X(C_SignUpdate) X(C_SignFinal) X(C_VerifyInit)    \
    X(C_Verify) X(C_VerifyUpdate) X(C_VerifyFinal) X(C_GenerateKey) X(C_GenerateKeyPair)       \
    X(C_WrapKey) X(C_UnwrapKey) X(C_DeriveKey) X(C_SeedRandom) X(C_GenerateRandom)             \
    X(C_WaitForSlotEvent) X(C_GetInterfaceList) X(C_GetInterface) X(C_EncapsulateKey)          \
    X(C_DecapsulateKey) X(C_SessionCancel)
// clang-format on

#define FAKE_DECLARE(name) std::remove_pointer_t<CK_##name> name;
FAKE_IMPLEMENTED(FAKE_DECLARE)
#undef FAKE_DECLARE

// The three function tables (tables.cpp).
extern CK_FUNCTION_LIST table_240;
extern CK_FUNCTION_LIST_3_0 table_30;
extern CK_FUNCTION_LIST_3_2 table_32;
// Empties or restores one entry (a known function name) in every table that has it; a reset
// restores them all.
void set_table_entry(const std::string &name, bool present);
void restore_table_entries();

// Zero-cost mode for the benchmarks (zero_cost.cpp): swaps the timed entries of the three
// tables for ones that answer at once, or puts the saved entries back. Called with the world
// lock held.
void set_zero_cost(bool on, CK_ULONG search_results);
// The secret keys a zero-cost search for CKO_SECRET_KEY finds, and the capabilities (at most
// 16 attribute types) they read as having; false for too many. Until zero-cost mode ends.
bool set_zero_cost_keys(CK_ULONG found, const CK_ATTRIBUTE_TYPE *capabilities, CK_ULONG count);

}  // namespace fake

#endif  // KEYWARD_FAKE_PROVIDER_H
