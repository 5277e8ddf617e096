// SearchIter: an object search (C_FindObjectsInit, C_FindObjects in batches, C_FindObjectsFinal)
// run as an operation context.
#ifndef KEYWARD_SEARCH_H
#define KEYWARD_SEARCH_H

#include "operations/operation_context.h"

// Entries of Session's method table (get_objects); empty until implemented.
#define KEYWARD_SESSION_SEARCH_METHODS

namespace keyward {

struct SearchIter {
    OperationContext base;
    PyObject *search_template;  // AttributeList or None
    CK_ULONG batch_size;
};

extern PyTypeObject SearchIter_Type;

int setup_search(PyObject *module) noexcept;

}  // namespace keyward

#endif  // KEYWARD_SEARCH_H
