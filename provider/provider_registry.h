// The process-wide record of each loaded provider library. Every `lib` of the same library (by
// the loader's handle, so whatever path spelling named it) shares one record, which counts the
// `lib` initialisations that use the provider: C_Initialize reaches the provider for the first
// of them only and C_Finalize for the last, and never when someone else in the process
// initialised the provider. The record also counts keyward's logged-in sessions per slot, since
// login state belongs to the token and not to a session.
//
// After fork() the child starts with an empty registry: records inherited from the parent are
// never used again (their provider state belongs to the parent).
#ifndef KEYWARD_PROVIDER_REGISTRY_H
#define KEYWARD_PROVIDER_REGISTRY_H

#include <mutex>
#include <string>
#include <unordered_map>

#include "provider/loader.h"

namespace keyward {

// Counts the fork() children this process descends from (0 in a process that never forked
// while keyward was loaded). An object made in an earlier generation belongs to a parent.
extern unsigned long fork_generation;

// The start-up string a provider is given in CK_C_INITIALIZE_ARGS.pReserved (NSS softokn reads
// its database configuration there); most providers take none.
struct StartupArguments {
    bool given = false;
    std::string reserved;  // without its terminating NUL

    bool operator==(const StartupArguments &) const = default;
};

// What a fork() child does when the provider answers C_Initialize with
// CKR_CRYPTOKI_ALREADY_INITIALIZED because it kept the parent's initialisation (a provider
// without fork handling). Ending that copied state can harm the parent (tpm2-pkcs11 flushes the
// TPM objects the parent still uses through the connection both processes share), so keyward
// does it only when the caller says so.
enum class AfterFork : unsigned char {
    refuse,    // raise, saying what the choices are
    finalize,  // C_Finalize the copied state, then C_Initialize afresh
    reuse,     // use the copied initialisation as it is; never finalise it in the child
};

// Why start_initialisation refused, when it did.
enum class InitialisationRefusal : unsigned char {
    none,
    other_arguments,      // keyward's initialisation was made with other start-up arguments
    inherited_from_fork,  // the provider kept the parent's initialisation (AfterFork::refuse)
};

// keyward's logins on one slot's token.
struct TokenLogin {
    CK_USER_TYPE user_type = 0;
    std::size_t sessions = 0;  // keyward sessions sharing the login; 0: keyward holds none
    // keyward's login stands with no session counting it: the last one counting it was dropped
    // without close(). The next session logging in as `user_type` takes it over.
    bool unclaimed = false;
};

struct ProviderRecord {
    LoadRecord load;
    // The base table every `lib` of the record calls through, fetched once, when the first
    // `lib` is loaded: some providers hand out a new table, with its own initialisation, on
    // each C_GetFunctionList call.
    CK_FUNCTION_LIST *funclist;
    unsigned long generation;
    std::size_t holders;          // per-`lib` owners referring to the record
    std::size_t initialisations;  // `lib` initialisations now in use
    bool initialised_by_keyward;  // the provider's current initialisation is keyward's
    StartupArguments arguments;   // those of keyward's current initialisation
    std::mutex login_mutex;       // serialises C_Login / C_Logout with the counts below
    std::unordered_map<CK_SLOT_ID, TokenLogin> logins;
};

// A provider session opened through one `lib` and not closed yet.
struct OpenSession {
    CK_SESSION_HANDLE handle;
    CK_SLOT_ID slot_id;
    bool counted_login;  // holds one count of keyward's login on its slot
    // Its Session was dropped holding a count, which it gave back: closing it ends keyward's
    // login if that login was left standing unclaimed.
    bool abandoned_login = false;
};

// Sets up the fork handling (once per process). 0 or -1 with an exception set.
int setup_provider_registry() noexcept;

// The record of the library `load` names, created or shared (then the duplicate load is
// released); `load` is consumed in every case. Null with an exception set on failure.
ProviderRecord *acquire_provider(LoadRecord *load) noexcept;

// Adds one holder to a record already held; returns it.
ProviderRecord *share_provider(ProviderRecord *record) noexcept;

// Drops one holder; the last one releases the library. Records inherited across fork() are
// left alone.
void release_provider(ProviderRecord *record) noexcept;

class CallTraceLog;

// Adds one initialisation, calling C_Initialize with `arguments` when it is the first
// (interpreter lock held on entry and exit, released around the provider call). Returns the
// provider's CK_RV; nothing is counted unless it is CKR_OK. The provider calls are recorded in
// `traces` unless it is null; the caller emits them. A provider gets one initialisation per
// process: when keyward's current one was made with other arguments, nothing is called, the
// result is CKR_ARGUMENTS_BAD and `*refusal` (when given) says why. In a fork() child, a provider
// that kept the parent's initialisation is handled as `after_fork` says; refusing answers
// CKR_CRYPTOKI_ALREADY_INITIALIZED with `*refusal` set.
CK_RV start_initialisation(ProviderRecord *record, CK_FUNCTION_LIST *table,
                           CallTraceLog *traces = nullptr,
                           const StartupArguments *arguments = nullptr,
                           AfterFork after_fork = AfterFork::finalize,
                           InitialisationRefusal *refusal = nullptr) noexcept;

// Ends one initialisation, calling C_Finalize when it was the last and keyward made the
// provider's initialisation. When the provider stays initialised for others, the sessions
// opened under the ending initialisation are closed instead (their counted logins given back,
// the last one logging out, as does a dropped session that left keyward's login standing
// unclaimed), as C_Finalize would have closed them. Returns the CK_RV of
// C_Finalize, or CKR_OK when it was not called.
CK_RV end_initialisation(ProviderRecord *record, CK_FUNCTION_LIST *table,
                         const OpenSession *sessions = nullptr, std::size_t count = 0) noexcept;

}  // namespace keyward

#endif  // KEYWARD_PROVIDER_REGISTRY_H
