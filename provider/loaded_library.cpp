#include "provider/loaded_library.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

namespace keyward {
namespace {

// How often an ending initialisation looks again at the calls in flight: soon at first (most
// calls last microseconds), then every few milliseconds.
constexpr auto first_pause = std::chrono::microseconds(50);
constexpr auto longest_pause = std::chrono::milliseconds(5);

LoadedLibrary *as_owner(PyObject *owner) noexcept {
    return reinterpret_cast<LoadedLibrary *>(owner);
}

// Ends the owner's initialisation, closing its sessions if the provider outlives it.
CK_RV end_held_initialisation(LoadedLibrary *owner, CK_FUNCTION_LIST *table) noexcept {
    owner->holds_initialisation = false;
    std::vector<OpenSession> *sessions = std::exchange(owner->sessions, nullptr);
    const CK_RV rv =
        end_initialisation(owner->provider, table, sessions != nullptr ? sessions->data() : nullptr,
                           sessions != nullptr ? sessions->size() : 0);
    delete sessions;
    return rv;
}

bool ending_can_start(const LoadedLibrary *owner) noexcept {
    return owner->calls_in_flight == 0 && !owner->ending_initialisation;
}

// Waits until no call through the owner is in the provider and no other thread is ending its
// initialisation, sleeping without the interpreter lock and taking it back for each look (the
// count is guarded by it), which also lets signal handlers run. 0; 1 when the interpreter is
// exiting (a call in flight can never come back for the lock then: no wait); or -1 with the
// exception of a signal handler.
int wait_until_ending_can_start(LoadedLibrary *owner) noexcept {
    if (ending_can_start(owner)) return 0;
    if (Py_IsFinalizing()) return 1;
    std::chrono::microseconds pause = first_pause;
    while (!ending_can_start(owner)) {
        {
            GilRelease released;
            std::this_thread::sleep_for(pause);
        }
        pause = std::min<std::chrono::microseconds>(pause * 2, longest_pause);
        if (PyErr_CheckSignals() < 0) return -1;
    }
    return 0;
}

void loaded_library_dealloc(PyObject *self) noexcept {
    LoadedLibrary *owner = as_owner(self);
    // An owner inherited across fork() belongs to the parent: no provider call, nothing
    // released.
    if (owner->generation == fork_generation && owner->provider != nullptr) {
        if (owner->holds_initialisation) {
            (void)end_held_initialisation(owner, owner->provider->funclist);
        }
        delete owner->sessions;
        release_provider(owner->provider);
    }
    owner->sessions = nullptr;
    owner->provider = nullptr;
    Py_CLEAR(owner->so);
    Py_CLEAR(owner->load_arguments);
    Py_TYPE(self)->tp_free(self);
}

}  // namespace

PyTypeObject LoadedLibrary_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "keyward._keyward._LoadedLibrary",
    .tp_basicsize = sizeof(LoadedLibrary),
    .tp_dealloc = loaded_library_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Keeps a provider library loaded and initialised while objects made from it live.",
};

PyObject *LoadedLibrary_new(ProviderRecord *provider, PyObject *so) noexcept {
    auto *owner = PyObject_New(LoadedLibrary, &LoadedLibrary_Type);
    if (owner == nullptr) {
        release_provider(provider);
        return nullptr;
    }
    owner->provider = provider;
    owner->generation = fork_generation;
    // A member with a constructor in memory the interpreter allocated: made in place.
    new (&owner->state) std::atomic<LibraryState>(LibraryState::usable);
    owner->holds_initialisation = false;
    owner->ending_initialisation = false;
    owner->sessions = nullptr;
    owner->calls_in_flight = 0;
    owner->so = Py_XNewRef(so);
    owner->load_arguments = nullptr;
    return reinterpret_cast<PyObject *>(owner);
}

int end_owner(PyObject *owner_object, LibraryState state, CK_FUNCTION_LIST *table,
              CK_RV *rv) noexcept {
    *rv = CKR_OK;
    // Kept while the interpreter lock is released, whatever other threads drop meanwhile.
    Ref keep = Ref::borrow(owner_object);
    LoadedLibrary *owner = as_owner(owner_object);
    if (owner_state(owner_object) != LibraryState::unloaded) set_owner_state(owner_object, state);
    if (!owner->holds_initialisation || owner->generation != fork_generation) return 0;
    // New calls are refused from here on; the ones in the provider are waited for, since the
    // provider's finalisation (or the closing of the owner's sessions) must not run under them.
    const int waited = wait_until_ending_can_start(owner);
    if (waited != 0) return waited < 0 ? -1 : 0;
    // Another thread may have ended it while this one waited.
    if (!owner->holds_initialisation) return 0;
    owner->ending_initialisation = true;
    *rv = end_held_initialisation(owner, table);
    owner->ending_initialisation = false;
    return 0;
}

void owner_session_opened(PyObject *owner_object, const OpenSession &session) noexcept {
    LoadedLibrary *owner = as_owner(owner_object);
    try {
        if (owner->sessions == nullptr) owner->sessions = new std::vector<OpenSession>;
        owner->sessions->push_back(session);
    } catch (...) {
        // Out of memory: the session is left to the provider's own finalisation.
    }
}

void owner_session_logged_out(PyObject *owner_object, CK_SESSION_HANDLE handle) noexcept {
    LoadedLibrary *owner = as_owner(owner_object);
    if (owner->sessions == nullptr) return;
    for (OpenSession &session : *owner->sessions) {
        if (session.handle == handle) session.counted_login = false;
    }
}

void owner_session_abandoned_login(PyObject *owner_object, CK_SESSION_HANDLE handle) noexcept {
    LoadedLibrary *owner = as_owner(owner_object);
    if (owner->sessions == nullptr) return;
    for (OpenSession &session : *owner->sessions) {
        if (session.handle == handle) {
            session.counted_login = false;
            session.abandoned_login = true;
        }
    }
}

void owner_session_closed(PyObject *owner_object, CK_SESSION_HANDLE handle) noexcept {
    LoadedLibrary *owner = as_owner(owner_object);
    if (owner->sessions == nullptr) return;
    std::erase_if(*owner->sessions,
                  [handle](const OpenSession &session) { return session.handle == handle; });
}

int setup_loaded_library() noexcept {
    if (setup_provider_registry() < 0) return -1;
    return PyType_Ready(&LoadedLibrary_Type);
}

}  // namespace keyward
