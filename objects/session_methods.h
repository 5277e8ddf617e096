// The methods that the objects folder adds to Session: object creation and key generation.
#ifndef KEYWARD_OBJECTS_SESSION_METHODS_H
#define KEYWARD_OBJECTS_SESSION_METHODS_H

#include "keyward/pyhelpers.h"

namespace keyward {

// Ended by an entry with a null name; Session's table is assembled from it at start-up.
extern PyMethodDef session_object_methods[];

}  // namespace keyward

#endif  // KEYWARD_OBJECTS_SESSION_METHODS_H
