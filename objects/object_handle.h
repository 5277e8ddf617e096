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

int setup_object_handle(PyObject *module) noexcept;

}  // namespace keyward

#endif  // KEYWARD_OBJECT_HANDLE_H
