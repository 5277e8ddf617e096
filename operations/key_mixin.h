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

// The body of a mixin's native operation factory once its arguments are parsed: the key, the
// mechanism, its parameter and the initial buffer size (null for the factories without one).
using OperationFactory = PyObject *(*)(PyObject *key, PyObject *mechanism,
                                       PyObject *mechanism_param, PyObject *buffer_size) noexcept;

// The operation factory a hook calls: `name` (class-mangled) is looked up on the key, so that a
// subclass or an instance attribute replacing it takes effect, and `method` is the module's own
// method of that name, whose body is `body`.
struct FactoryMethod {
    PyObject *name;
    const PyMethodDef *method;
    OperationFactory body;
};

// Calls `key.<factory.name>(mechanism, mechanism_param[, buffer_size])` (no buffer size when
// it is null) and checks that the result is an instance of `expected` (TypeError otherwise).
// When that name finds the module's own method, its body is called directly with the arguments
// as they are. A new reference, or null.
PyObject *call_operation_factory(PyObject *key, const FactoryMethod &factory, PyObject *mechanism,
                                 PyObject *mechanism_param, PyObject *buffer_size,
                                 PyTypeObject *expected) noexcept;

// The initial capacity of output buffers when the caller gives none: 8192 bytes.
PyObject *default_buffer_size() noexcept;

// Logs in for the coming operation (`session.reaffirm_credentials(pin)`) when `pin` is not None.
// Called between the Init call and the data call. 0 or -1.
int reaffirm_for_operation(PyObject *session, PyObject *pin) noexcept;

}  // namespace keyward

#endif  // KEYWARD_KEY_MIXIN_H
