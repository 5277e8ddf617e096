// SearchIter: an object search (C_FindObjectsInit, C_FindObjects in batches, C_FindObjectsFinal)
// run as an operation context, and Session.get_objects, which yields the objects it finds.
#ifndef KEYWARD_SEARCH_H
#define KEYWARD_SEARCH_H

#include "operations/operation_context.h"

namespace keyward {

struct SearchIter {
    OperationContext base;
    PyObject *search_template;  // AttributeList or None
    CK_ULONG batch_size;
    // Whether C_FindObjectsInit succeeded. After a failed Init the provider runs no search of
    // ours, so ending it makes no C_FindObjectsFinal call, which could end another search on
    // the session (one this thread is iterating) or fail for want of one.
    int initiated;
};

extern PyTypeObject SearchIter_Type;

// Session.get_objects(attrs=None, batch_size=10): a generator of the objects matching `attrs`.
PyObject *Session_get_objects(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) noexcept;

int setup_search(PyObject *module) noexcept;

}  // namespace keyward

#endif  // KEYWARD_SEARCH_H
