// `Session.create_object` and `make_object`: every token object reaches Python through here, as
// an instance of a class assembled from its object class and capabilities.
#ifndef KEYWARD_OBJECT_CREATION_H
#define KEYWARD_OBJECT_CREATION_H

#include "keyward/pyhelpers.h"

namespace keyward {

// The Python object for `handle` in `session` (a Session): an instance of a new class made of
// the `_CLASS_MAP` class of its object class, one mixin per capability it has, and `Object`;
// a plain `Object` when its class cannot be read or has no entry.
PyObject *make_object(PyObject *session, CK_OBJECT_HANDLE handle) noexcept;

// Session.create_object(attrs)
PyObject *Session_create_object(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames) noexcept;

}  // namespace keyward

#endif  // KEYWARD_OBJECT_CREATION_H
