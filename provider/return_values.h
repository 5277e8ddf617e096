// The one path from a provider return value to a Python exception.
#ifndef KEYWARD_RETURN_VALUES_H
#define KEYWARD_RETURN_VALUES_H

#include "keyward/pyhelpers.h"

namespace keyward {

// A new exception instance for `rv` (not raised), or null if the class lookup or call failed.
PyObject *map_rv_to_error(CK_RV rv) noexcept;

// Raises the exception mapped from a non-zero `rv`; always returns -1.
int raise_rv(CK_RV rv) noexcept;

// 0 for CKR_OK; otherwise raises the mapped exception and returns -1.
[[nodiscard]] inline int assert_rv(CK_RV rv) noexcept {
    return rv == CKR_OK ? 0 : raise_rv(rv);
}

}  // namespace keyward

#endif  // KEYWARD_RETURN_VALUES_H
