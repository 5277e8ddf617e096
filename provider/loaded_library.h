// The shared owner of a loaded provider library. The `lib` and every object made from it hold a
// strong reference, so the library is released only when the last of them is gone; after an
// explicit `lib.unload()` the owner is marked unloaded and every later provider call through any
// of those objects is refused instead of reaching a finalised provider.
#ifndef KEYWARD_LOADED_LIBRARY_H
#define KEYWARD_LOADED_LIBRARY_H

#include "provider/loader.h"

namespace keyward {

struct LoadedLibrary {
    PyObject_HEAD
    LoadRecord *record;  // owned; freed, and the library released, when the owner dies
    bool unloaded;
};

extern PyTypeObject LoadedLibrary_Type;

// A new owner adopting `record`, or null (the record is then released as well).
PyObject *LoadedLibrary_adopt(LoadRecord *record) noexcept;

int setup_loaded_library() noexcept;

}  // namespace keyward

#endif  // KEYWARD_LOADED_LIBRARY_H
