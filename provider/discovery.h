// Slot and token discovery: the methods of `lib` that list slots and find tokens.
#ifndef KEYWARD_DISCOVERY_H
#define KEYWARD_DISCOVERY_H

#include "provider/lib.h"

// Entries of lib's method table; filled in by the discovery implementation.
#define KEYWARD_DISCOVERY_METHODS {nullptr, nullptr, 0, nullptr}

#endif  // KEYWARD_DISCOVERY_H
