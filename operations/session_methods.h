// The methods that the operations folder adds to Session: the object search and the digest.
#ifndef KEYWARD_OPERATIONS_SESSION_METHODS_H
#define KEYWARD_OPERATIONS_SESSION_METHODS_H

#include "keyward/pyhelpers.h"

namespace keyward {

// Ended by an entry with a null name; Session's table is assembled from it at start-up.
extern PyMethodDef session_operation_methods[];

}  // namespace keyward

#endif  // KEYWARD_OPERATIONS_SESSION_METHODS_H
