// The owner of one `lib`'s use of a provider. The `lib` and every object made from it hold a
// strong reference, so the provider stays loaded and initialised while any of them lives; the
// `lib`'s initialisation ends, and the library is released, when the last of them is gone. An
// explicit `lib.finalize()` or `lib.unload()` ends the owner at once: every later provider call
// through the objects that share it is refused instead of reaching a finalised provider (a new
// initialisation of the `lib` gets a new owner). Objects inherited across fork() are refused as
// well, and their owner makes no provider call when it goes.
#ifndef KEYWARD_LOADED_LIBRARY_H
#define KEYWARD_LOADED_LIBRARY_H

#include <vector>

#include "provider/provider_registry.h"

namespace keyward {

enum class LibraryState : unsigned char { usable, finalised, unloaded };

struct LoadedLibrary {
    PyObject_HEAD ProviderRecord *provider;  // one holder reference
    unsigned long generation;                // the fork generation the owner was made in
    LibraryState state;
    bool holds_initialisation;  // one of the provider record's initialisations is this owner's
    std::vector<OpenSession> *sessions;  // opened through this owner, not closed; null if none
    PyObject *so;  // the path the library was loaded from (a str, owned), or null
};

extern PyTypeObject LoadedLibrary_Type;

// A new owner taking over one holder reference of `provider` (released on failure too). `so` is
// the path the library was loaded from (kept, so that a fork() child can load it again), or null.
PyObject *LoadedLibrary_new(ProviderRecord *provider, PyObject *so) noexcept;

// True while objects sharing the owner may call the provider.
inline bool owner_usable(const PyObject *owner) noexcept {
    const auto *library = reinterpret_cast<const LoadedLibrary *>(owner);
    return library->state == LibraryState::usable && library->generation == fork_generation;
}

// Ends the owner's use of the provider (`state`: finalised or unloaded) and its initialisation,
// if it holds one. Returns the CK_RV of the provider's finalisation, or CKR_OK.
CK_RV end_owner(PyObject *owner, LibraryState state, CK_FUNCTION_LIST *table) noexcept;

// Bookkeeping of the provider sessions opened through an owner (interpreter lock held), so that
// ending its initialisation while the provider stays initialised for others closes them.
void owner_session_opened(PyObject *owner, const OpenSession &session) noexcept;
void owner_session_logged_out(PyObject *owner, CK_SESSION_HANDLE handle) noexcept;
void owner_session_abandoned_login(PyObject *owner, CK_SESSION_HANDLE handle) noexcept;
void owner_session_closed(PyObject *owner, CK_SESSION_HANDLE handle) noexcept;

int setup_loaded_library() noexcept;

}  // namespace keyward

#endif  // KEYWARD_LOADED_LIBRARY_H
