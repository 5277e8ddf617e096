// The owner of one `lib`'s use of a provider. The `lib` and every object made from it hold a
// strong reference, so the provider stays loaded and initialised while any of them lives; the
// `lib`'s initialisation ends, and the library is released, when the last of them is gone. An
// explicit `lib.finalize()` or `lib.unload()` ends the owner at once: every later provider call
// through the objects that share it is refused instead of reaching a finalised provider (a new
// initialisation of the `lib` gets a new owner), and the owner's initialisation ends once the
// calls already in the provider have returned (CallsInFlight). Objects inherited across fork()
// are refused as well, and their owner makes no provider call when it goes.
#ifndef KEYWARD_LOADED_LIBRARY_H
#define KEYWARD_LOADED_LIBRARY_H

#include <atomic>
#include <vector>

#include "provider/provider_registry.h"

namespace keyward {

enum class LibraryState : unsigned char { usable, finalised, unloaded };

#ifdef Py_GIL_DISABLED
// Without the GIL every thread's calls change the count of calls in flight at once: one count
// per slot of threads, each on a cache line of its own (64 bytes apart), so that threads on
// their own sessions do not contend for one line; an ending adds them up.
struct InFlightSlot {
    std::atomic<std::size_t> count;
    char padding[64 - sizeof(std::atomic<std::size_t>)];
};
constexpr std::size_t in_flight_slots = 16;
// This thread's slot (threads are given slots in turn).
std::size_t in_flight_slot() noexcept;
#endif

struct LoadedLibrary {
    PyObject_HEAD ProviderRecord *provider;  // one holder reference
    unsigned long generation;                // the fork generation the owner was made in
    // Read and changed with the interpreter lock held (owner_state, set_owner_state), and read
    // without it by owner_still_usable: an atomic, whose relaxed accesses cost plain ones.
    std::atomic<LibraryState> state;
    // One of the provider record's initialisations is this owner's; taken back atomically, so
    // that two threads ending the owner at once end that initialisation once.
    bool holds_initialisation;
    bool ending_initialisation;          // a thread is ending it now, without the interpreter lock
    TableLock sessions_lock;             // guards `sessions`, which threads open and close into
    std::vector<OpenSession> *sessions;  // opened through this owner, not closed; null if none
    PyObject *so;  // the path the library was loaded from (a str, owned), or null
    // The `lib` keywords it was initialised with (init_reserved, after_fork: a dict, owned), or
    // null, so that a fork() child loads it again the same way.
    PyObject *load_arguments;
    // Stretches of provider calls now running through the owner (CallsInFlight). With the GIL a
    // plain count, changed and read with it held; without it threads change it at once: an
    // atomic.
#ifdef Py_GIL_DISABLED
    InFlightSlot calls_in_flight[in_flight_slots];
#else
    std::size_t calls_in_flight;
#endif
};

extern PyTypeObject LoadedLibrary_Type;

// A new owner taking over one holder reference of `provider` (released on failure too). `so` is
// the path the library was loaded from (kept, so that a fork() child can load it again), or null.
PyObject *LoadedLibrary_new(ProviderRecord *provider, PyObject *so) noexcept;

// The owner's state (interpreter lock held).
inline LibraryState owner_state(const PyObject *owner) noexcept {
    return reinterpret_cast<const LoadedLibrary *>(owner)->state.load(std::memory_order_relaxed);
}

// Changes the owner's state (interpreter lock held).
inline void set_owner_state(PyObject *owner, LibraryState state) noexcept {
    reinterpret_cast<LoadedLibrary *>(owner)->state.store(state, std::memory_order_relaxed);
#ifdef Py_GIL_DISABLED
    // Pairs with the fence in CallsInFlight: a thread counting itself in flight either sees
    // the new state or is seen by the ending's count of calls in flight.
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// True while objects sharing the owner may call the provider.
inline bool owner_usable(const PyObject *owner) noexcept {
    return owner_state(owner) == LibraryState::usable &&
           reinterpret_cast<const LoadedLibrary *>(owner)->generation == fork_generation;
}

// owner_usable's state test without the interpreter lock, for a stretch of calls counted in
// flight that waited for something (a session's lock) since it was counted: the owner may have
// been ended meanwhile. What the thread saw before the wait ended (a lock given back) is seen.
inline bool owner_still_usable(const PyObject *owner) noexcept {
    return owner_state(owner) == LibraryState::usable;
}

// A stretch of provider calls through an owner, taken and dropped with the interpreter lock
// held, released around the calls only: it keeps the owner, so that the library stays mapped
// even if another thread unloads the `lib` meanwhile, and counts as in flight, so that ending
// the owner's initialisation waits for it. Not taken (`taken()` false) when the owner may no
// longer call its provider: the caller then refuses the call.
class CallsInFlight {
public:
    // `held_for_good`: the caller's object holds `owner` for as long as it lives (everything
    // but a `lib`, whose owner an unload replaces), so the stretch need not hold it too.
    explicit CallsInFlight(PyObject *owner, bool held_for_good = false) noexcept
        : owner_(owner != nullptr && owner_usable(owner) ? reinterpret_cast<LoadedLibrary *>(owner)
                                                         : nullptr) {
        if (owner_ == nullptr) return;
#ifdef Py_GIL_DISABLED
        // Without the GIL each count on the owner, which every thread's calls share, is a
        // contended write: counted only where the caller's object may let it go.
        slot_ = &owner_->calls_in_flight[in_flight_slot()].count;
        slot_->fetch_add(1, std::memory_order_relaxed);
        // Without the GIL another thread may end the owner between the test above and the
        // count: counted first, then the state read again, so that either this thread sees the
        // ending (and refuses) or the ending sees this call (and waits for it).
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!owner_still_usable(owner)) {
            slot_->fetch_sub(1, std::memory_order_release);
            owner_ = nullptr;
            return;
        }
        held_ = !held_for_good;
        if (held_) Py_INCREF(owner_);
#else
        (void)held_for_good;
        Py_INCREF(owner_);
        ++owner_->calls_in_flight;
#endif
    }
    ~CallsInFlight() {
        if (owner_ == nullptr) return;
#ifdef Py_GIL_DISABLED
        slot_->fetch_sub(1, std::memory_order_acq_rel);
        if (held_) Py_DECREF(owner_);
#else
        --owner_->calls_in_flight;
        Py_DECREF(owner_);
#endif
    }
    CallsInFlight(const CallsInFlight &) = delete;
    CallsInFlight &operator=(const CallsInFlight &) = delete;

    bool taken() const noexcept {
        return owner_ != nullptr;
    }

private:
    LoadedLibrary *owner_;
#ifdef Py_GIL_DISABLED
    std::atomic<std::size_t> *slot_ = nullptr;
    bool held_ = true;
#endif
};

// Ends the owner's use of the provider (`state`: finalised or unloaded): from now on its calls
// are refused. Then, if it holds an initialisation, waits without the interpreter lock until
// its calls in flight have returned and ends the initialisation, `*rv` getting the CK_RV of
// the provider's finalisation (CKR_OK when none was made). -1 with the exception set when a
// signal handler raised during the wait (Ctrl-C): the initialisation then stays held, and
// ends with the next end_owner or when the owner goes. At interpreter exit a call in flight can
// no longer come back: the initialisation is then left as it is, and the library loaded.
int end_owner(PyObject *owner, LibraryState state, CK_FUNCTION_LIST *table, CK_RV *rv) noexcept;

// Bookkeeping of the provider sessions opened through an owner (under its sessions_lock), so that
// ending its initialisation while the provider stays initialised for others closes them.
void owner_session_opened(PyObject *owner, const OpenSession &session) noexcept;
void owner_session_logged_out(PyObject *owner, CK_SESSION_HANDLE handle) noexcept;
void owner_session_abandoned_login(PyObject *owner, CK_SESSION_HANDLE handle) noexcept;
void owner_session_closed(PyObject *owner, CK_SESSION_HANDLE handle) noexcept;

int setup_loaded_library() noexcept;

}  // namespace keyward

#endif  // KEYWARD_LOADED_LIBRARY_H
