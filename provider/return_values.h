// The one path from a provider return value to a Python exception.
#ifndef KEYWARD_RETURN_VALUES_H
#define KEYWARD_RETURN_VALUES_H

#include "keyward/pyhelpers.h"

namespace keyward {

// Not a provider's answer: what keyward's provider calls return when they refused the call
// because the library can no longer be used (finalised, unloaded, or of a fork() parent), for
// the callers that take a CK_RV. A vendor-defined value that no provider here returns; it maps
// to the PKCS11Error noted by note_refused_call.
constexpr CK_RV CKR_REFUSED_BY_KEYWARD = CKR_VENDOR_DEFINED | 0x6B657977UL;

// Notes, for this thread, the message of the PKCS11Error that CKR_REFUSED_BY_KEYWARD maps to
// (a static text).
void note_refused_call(const char *message) noexcept;

// A new exception instance for `rv` (not raised), or null if the class lookup or call failed.
PyObject *map_rv_to_error(CK_RV rv) noexcept;

// Raises the exception mapped from a non-zero `rv`; always returns -1. With `function` (the
// provider entry that answered `rv`, "C_Sign"), the exception, made as map_rv_to_error makes
// it, also names the call in its attribute `function` (which PKCS11Error shows as a note under
// the traceback). `function` is text that lives as long as the process (a literal, or an entry
// name from provider/tracing.h): its name object is kept by its address.
int raise_rv(CK_RV rv, const char *function = nullptr) noexcept;

// 0 for CKR_OK; otherwise raises the mapped exception (naming `function`) and returns -1.
[[nodiscard]] inline int assert_rv(CK_RV rv, const char *function = nullptr) noexcept {
    return rv == CKR_OK ? 0 : raise_rv(rv, function);
}

}  // namespace keyward

#endif  // KEYWARD_RETURN_VALUES_H
