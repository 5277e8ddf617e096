// What the key mixins (encryption, decryption, signing, verification) read from the key object
// they are mixed into, and the steps their hooks share.
#ifndef KEYWARD_KEY_MIXIN_H
#define KEYWARD_KEY_MIXIN_H

#include "tokens/session.h"

namespace keyward {

// `key.session`, which must be a Session (TypeError otherwise). A new reference, or null.
PyObject *key_session(PyObject *key) noexcept;

// What an operation factory of a mixin needs, gathered in the factory's order: the mechanism
// (`MechanismWithParam(key.key_type, <table>, mechanism, mechanism_param)`, where the table is
// the module global `table_name`, looked up at each call), then the key's session and handle,
// then the initial buffer size.
struct KeyOperationParts {
    Ref mechanism;
    Ref session;
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG buffer_size = 0;
};

// Fills `parts`; `buffer_size` may be null for operations without an output buffer. False with
// an exception set (the mechanism's errors, TypeError, OverflowError) on failure.
bool gather_key_operation_parts(PyObject *key, PyObject *table_name, PyObject *mechanism,
                                PyObject *mechanism_param, PyObject *buffer_size,
                                KeyOperationParts *parts) noexcept;

// Calls the operation factory `factory` (a class-mangled method name, looked up on the key so
// that overrides apply) with `mechanism`, `mechanism_param` and, unless it is null,
// `buffer_size`, and checks that the result is an instance of `expected` (TypeError otherwise).
// A new reference, or null.
PyObject *call_operation_factory(PyObject *key, PyObject *factory, PyObject *mechanism,
                                 PyObject *mechanism_param, PyObject *buffer_size,
                                 PyTypeObject *expected) noexcept;

// The initial capacity of output buffers when the caller gives none: 8192 bytes.
PyObject *default_buffer_size() noexcept;

// Logs in for the coming operation (`session.reaffirm_credentials(pin)`) when `pin` is not None.
// Called between the Init call and the data call. 0 or -1.
int reaffirm_for_operation(PyObject *session, PyObject *pin) noexcept;

}  // namespace keyward

#endif  // KEYWARD_KEY_MIXIN_H
