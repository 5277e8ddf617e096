// Calls held open: a test picks a call (a function and which of its next calls) that then waits
// inside the provider, after it is logged and before it does anything, until the test releases
// it. That makes "while the provider is in the middle of a call" deterministic: unloading the
// library, resizing the input, ending an operation from another thread.
#include "fake.h"

#include <map>
#include <string>

namespace fake {
namespace {

struct Hold {
    unsigned long remaining;  // calls of the function still to pass before the held one
    bool released = false;
    int waiting = 0;  // calls waiting in it now
};

std::map<std::string, Hold> holds;  // guarded by the world lock
unsigned long hold_generation = 0;  // bumped by a reset: every waiting call goes on
// Never destroyed: a call still held when the process exits must not block the exit (destroying
// a condition variable waits for its waiters).
std::condition_variable &hold_changed = *new std::condition_variable;

}  // namespace

void wait_if_held(const char *function) {
    auto found = holds.find(function);
    if (found == holds.end() || found->second.released) return;
    if (found->second.remaining > 1) {
        --found->second.remaining;
        return;
    }
    found->second.remaining = 0;
    // The entry point holds the world lock: wait on it, and leave it held as it was.
    std::unique_lock<std::mutex> lock(world_mutex(), std::adopt_lock);
    const unsigned long generation = hold_generation;
    ++found->second.waiting;
    hold_changed.wait(lock, [&] {
        auto hold = holds.find(function);
        return generation != hold_generation || hold == holds.end() || hold->second.released;
    });
    if (auto hold = holds.find(function); hold != holds.end()) --hold->second.waiting;
    lock.release();
}

void release_all_holds() {
    holds.clear();
    ++hold_generation;
    hold_changed.notify_all();
}

}  // namespace fake

using namespace fake;

FAKE_EXPORT int fake_hold(const char *function, unsigned long nth) {
    std::lock_guard<std::mutex> lock(world_mutex());
    if (function == nullptr || !known_function(function) || nth == 0) return -1;
    holds[function] = Hold{nth};
    return 0;
}

FAKE_EXPORT int fake_release(const char *function) {
    std::lock_guard<std::mutex> lock(world_mutex());
    auto hold = holds.find(function == nullptr ? "" : function);
    if (hold == holds.end()) return -1;
    hold->second.released = true;
    hold_changed.notify_all();
    return 0;
}

FAKE_EXPORT int fake_held(const char *function) {
    std::lock_guard<std::mutex> lock(world_mutex());
    auto hold = holds.find(function == nullptr ? "" : function);
    return hold == holds.end() ? 0 : hold->second.waiting;
}
