#include "provider/provider_registry.h"

#include "provider/tracing.h"

#include <algorithm>
#include <new>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace keyward {

unsigned long fork_generation = 0;

namespace {

// Taken only while the interpreter lock is released, and never held while taking the
// interpreter lock back: a thread waiting for one never holds the other.
struct Registry {
    std::mutex mutex;
    std::vector<ProviderRecord *> records;
};

// Rebuilt in place in a fork child (no allocation there); the parent's copy is abandoned.
alignas(Registry) unsigned char registry_storage[sizeof(Registry)];
Registry *registry = nullptr;

// In a fork child: the libraries whose provider keyward had initialised in the parent. Their
// copied provider state answers C_Initialize with CKR_CRYPTOKI_ALREADY_INITIALIZED.
constexpr std::size_t max_inherited = 32;
void *inherited_initialised[max_inherited];
std::size_t inherited_count = 0;

bool take_inherited(void *handle) noexcept {
    auto *end = inherited_initialised + inherited_count;
    auto *found = std::find(inherited_initialised, end, handle);
    if (found == end) return false;
    *found = inherited_initialised[--inherited_count];
    return true;
}

#ifndef _WIN32
// fork() runs while no keyward thread is half-way through the registry.
void before_fork() noexcept {
    registry->mutex.lock();
}
void after_fork_in_parent() noexcept {
    registry->mutex.unlock();
}

// Only the forking thread survives in the child: note what the parent had initialised, then
// start from an empty registry.
void after_fork_in_child() noexcept {
    inherited_count = 0;
    for (const ProviderRecord *record : registry->records) {
        if (record->initialisations > 0 && record->initialised_by_keyward &&
            inherited_count < max_inherited) {
            inherited_initialised[inherited_count++] = record->load.handle;
        }
    }
    registry = new (registry_storage) Registry();
    ++fork_generation;
}
#endif

// C_Initialize telling the provider that it may use the operating system's locking, since
// provider calls are made from several threads with the interpreter lock released; a provider
// that cannot lock for itself gets the plain initialisation, unless it needs its start-up string
// (which only an argument structure can carry).
CK_RV initialize_provider(CK_FUNCTION_LIST *table, CallTraceLog *traces,
                          const StartupArguments &startup) noexcept {
    CK_C_INITIALIZE_ARGS arguments{};
    arguments.flags = CKF_OS_LOCKING_OK;
    if (startup.given) {
        arguments.pReserved = const_cast<char *>(startup.reserved.c_str());
    }
    CK_RV rv = record_or_call(traces, "C_Initialize", table->C_Initialize,
                              static_cast<CK_VOID_PTR>(&arguments));
    if (rv == CKR_CANT_LOCK) {
        if (startup.given) {
            arguments.flags = 0;
            rv = record_or_call(traces, "C_Initialize", table->C_Initialize,
                                static_cast<CK_VOID_PTR>(&arguments));
        } else {
            rv = record_or_call(traces, "C_Initialize", table->C_Initialize, CK_VOID_PTR{nullptr});
        }
    }
    return rv;
}

// The first initialisation of a record (registry lock held, interpreter lock released).
CK_RV first_initialisation(ProviderRecord *record, CK_FUNCTION_LIST *table, CallTraceLog *traces,
                           const StartupArguments &startup, AfterFork after_fork,
                           InitialisationRefusal *refusal) noexcept {
    CK_RV rv = initialize_provider(table, traces, startup);
    if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED && take_inherited(record->load.handle)) {
        // The provider kept the state copied from the parent.
        switch (after_fork) {
            case AfterFork::refuse:
                // Still the parent's: a later lib may choose otherwise.
                inherited_initialised[inherited_count++] = record->load.handle;
                if (refusal != nullptr) *refusal = InitialisationRefusal::inherited_from_fork;
                return rv;
            case AfterFork::finalize:
                if (table->C_Finalize != nullptr) {
                    (void)record_or_call(traces, "C_Finalize", table->C_Finalize,
                                         CK_VOID_PTR{nullptr});
                }
                rv = initialize_provider(table, traces, startup);
                break;
            case AfterFork::reuse:
                break;  // used as it is, and never finalised here (as one made by someone else)
        }
    }
    if (rv == CKR_OK) {
        record->initialised_by_keyward = true;
    } else if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        // Someone else in the process initialised it: use it as it is, never finalise it.
        record->initialised_by_keyward = false;
        rv = CKR_OK;
    }
    return rv;
}

// Whether closing `session` ends keyward's `login` on its token: it held the last count, or it
// was dropped leaving the login standing unclaimed. Takes its count off.
bool ends_login(TokenLogin &login, const OpenSession &session) noexcept {
    const bool last = session.counted_login ? login.sessions > 0 && --login.sessions == 0
                                            : login.sessions == 0 && login.unclaimed;
    if (last) login.unclaimed = false;
    return last;
}

// Closes sessions whose initialisation ended while the provider stays initialised for others
// (registry lock held, interpreter lock released). Failures are ignored: the sessions are gone
// for their owner either way.
void close_sessions(ProviderRecord *record, CK_FUNCTION_LIST *table, const OpenSession *sessions,
                    std::size_t count) noexcept {
    for (std::size_t index = 0; index < count; ++index) {
        const OpenSession &session = sessions[index];
        if (session.counted_login || session.abandoned_login) {
            std::lock_guard<std::mutex> login_guard(record->login_mutex);
            auto found = record->logins.find(session.slot_id);
            if (found != record->logins.end() && ends_login(found->second, session) &&
                table->C_Logout != nullptr) {
                (void)table->C_Logout(session.handle);
            }
        }
        if (table->C_CloseSession != nullptr) (void)table->C_CloseSession(session.handle);
    }
}

}  // namespace

int setup_provider_registry() noexcept {
    static bool done = false;
    if (done) return 0;
    registry = new (registry_storage) Registry();
#ifndef _WIN32
    if (pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0) {
        PyErr_SetString(PyExc_OSError, "keyward could not register its fork() handlers");
        return -1;
    }
#endif
    done = true;
    return 0;
}

ProviderRecord *acquire_provider(LoadRecord *load) noexcept {
    ProviderRecord *record = nullptr;
    bool shared = false;
    {
        GilRelease released;
        std::lock_guard<std::mutex> guard(registry->mutex);
        for (ProviderRecord *known : registry->records) {
            if (known->load.handle == load->handle) {
                record = known;
                ++record->holders;
                shared = true;
                break;
            }
        }
        if (record == nullptr) {
            record = new (std::nothrow) ProviderRecord{};
            if (record != nullptr) {
                record->load = *load;
                record->generation = fork_generation;
                record->holders = 1;
                try {
                    registry->records.push_back(record);
                } catch (...) {
                    delete record;
                    record = nullptr;
                }
            }
        }
    }
    if (record == nullptr || shared) {
        // The loader counts each load: the record keeps exactly one.
        release_provider_library(load->handle);
    }
    PyMem_Free(load);
    if (record == nullptr) PyErr_NoMemory();
    return record;
}

ProviderRecord *share_provider(ProviderRecord *record) noexcept {
    GilRelease released;
    std::lock_guard<std::mutex> guard(registry->mutex);
    ++record->holders;
    return record;
}

void release_provider(ProviderRecord *record) noexcept {
    if (record == nullptr || record->generation != fork_generation) return;
    bool last = false;
    {
        GilRelease released;
        std::lock_guard<std::mutex> guard(registry->mutex);
        last = --record->holders == 0;
        if (last) {
            auto &records = registry->records;
            records.erase(std::remove(records.begin(), records.end(), record), records.end());
        }
    }
    if (!last) return;
    release_provider_library(record->load.handle);
    delete record;
}

CK_RV start_initialisation(ProviderRecord *record, CK_FUNCTION_LIST *table, CallTraceLog *traces,
                           const StartupArguments *arguments, AfterFork after_fork,
                           InitialisationRefusal *refusal) noexcept {
    static const StartupArguments none;
    const StartupArguments &startup = arguments == nullptr ? none : *arguments;
    GilRelease released;
    std::lock_guard<std::mutex> guard(registry->mutex);
    CK_RV rv = CKR_OK;
    if (record->initialisations == 0) {
        rv = first_initialisation(record, table, traces, startup, after_fork, refusal);
        if (rv == CKR_OK && record->initialised_by_keyward) {
            try {
                record->arguments = startup;
            } catch (...) {
                // Out of memory: remember that there were arguments, whatever they said, so
                // that any other lib of the provider is refused rather than wrongly shared.
                record->arguments.given = true;
                record->arguments.reserved.assign(1, '\0');
            }
        }
    } else if (record->initialised_by_keyward && !(record->arguments == startup)) {
        if (refusal != nullptr) *refusal = InitialisationRefusal::other_arguments;
        return CKR_ARGUMENTS_BAD;
    }
    if (rv == CKR_OK) ++record->initialisations;
    return rv;
}

CK_RV end_initialisation(ProviderRecord *record, CK_FUNCTION_LIST *table,
                         const OpenSession *sessions, std::size_t count) noexcept {
    GilRelease released;
    std::lock_guard<std::mutex> guard(registry->mutex);
    if (record->initialisations == 0) return CKR_OK;
    if (--record->initialisations > 0) {
        if (table != nullptr) close_sessions(record, table, sessions, count);
        return CKR_OK;
    }
    if (!record->initialised_by_keyward) return CKR_OK;
    record->initialised_by_keyward = false;
    record->arguments.given = false;
    record->arguments.reserved.clear();
    {
        // C_Finalize logs every session out.
        std::lock_guard<std::mutex> login_guard(record->login_mutex);
        record->logins.clear();
    }
    if (table == nullptr || table->C_Finalize == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    return table->C_Finalize(nullptr);
}

}  // namespace keyward
