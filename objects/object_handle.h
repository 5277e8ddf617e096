// ObjectHandleWrapper: a session and an object handle, with the generic object calls of the
// provider (attribute reads and writes, copy, destroy).
#ifndef KEYWARD_OBJECT_HANDLE_H
#define KEYWARD_OBJECT_HANDLE_H

#include "provider/has_func_list.h"

namespace keyward {

struct ObjectHandleWrapper {
    HasFuncList base;  // the session's base table only
    PyObject *session;
    CK_OBJECT_HANDLE handle;
};

extern PyTypeObject ObjectHandleWrapper_Type;

// `wrapper.session`: the session, or None for a wrapper without one (borrowed).
inline PyObject *wrapper_session_or_none(const ObjectHandleWrapper *wrapper) noexcept {
    return wrapper->session != nullptr ? wrapper->session : Py_None;
}

inline bool is_object_handle_wrapper(PyObject *object) noexcept {
    return PyObject_TypeCheck(object, &ObjectHandleWrapper_Type);
}

// A new wrapper of `handle` in `session` (a Session; TypeError otherwise). It copies the
// session's base function table and library owner, and keeps the session alive.
PyObject *ObjectHandleWrapper_wrap(PyObject *session, CK_OBJECT_HANDLE handle) noexcept;

// Reads the `count` attributes `types` of the object with one size query and one value read.
// Returns a new AttributeList of the attributes the provider could return, in request order;
// attributes it marks unavailable alongside an error code are left out, and the code is raised
// only when none is readable.
PyObject *ObjectHandleWrapper_get_attribute_list(ObjectHandleWrapper *self,
                                                 const CK_ATTRIBUTE_TYPE *types,
                                                 CK_ULONG count) noexcept;

int setup_object_handle(PyObject *module) noexcept;

}  // namespace keyward

#endif  // KEYWARD_OBJECT_HANDLE_H
