// Loading a provider library with the operating system's dynamic loader.
#ifndef KEYWARD_LOADER_H
#define KEYWARD_LOADER_H

#include "keyward/pyhelpers.h"

namespace keyward {

// The load record: the module handle and the two exported entry points.
struct LoadRecord {
    void *handle;
    CK_C_GetFunctionList get_function_list;
    CK_C_GetInterface get_interface;  // null when the library does not export it
};

// Loads the library named by the str `so` and looks up its exports. Returns a record allocated
// with PyMem_Malloc, or null with PKCS11Error ("OS exception while loading ..." or "Unknown
// exception while loading ...") or TypeError set; nothing stays loaded on failure.
LoadRecord *load_provider_library(PyObject *so) noexcept;

// Raises PKCS11Error "OS exception while loading <so>: <os_text>", or "Unknown exception while
// loading <so>" when the loader gave no text (`os_text` null or empty).
void raise_load_failure(PyObject *so, PyObject *os_text) noexcept;

// Releases the module handle of a record (the record itself is freed by the caller).
void release_provider_library(void *handle) noexcept;

}  // namespace keyward

#endif  // KEYWARD_LOADER_H
