// Slot and token discovery: the methods of `lib` that list slots and find tokens.
#ifndef KEYWARD_DISCOVERY_H
#define KEYWARD_DISCOVERY_H

#include "provider/lib.h"

// Entries of lib's method table (get_slots, get_tokens, get_token, wait_for_slot_event), each
// with its trailing comma; empty until implemented.
#define KEYWARD_DISCOVERY_METHODS

#endif  // KEYWARD_DISCOVERY_H
