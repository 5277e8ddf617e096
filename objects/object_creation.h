// `Session.create_object` and `make_object`: every token object reaches Python through here, as
// an instance of a class assembled from its object class and capabilities.
#ifndef KEYWARD_OBJECT_CREATION_H
#define KEYWARD_OBJECT_CREATION_H

#include "keyward/pyhelpers.h"

// Entries of Session's method table (create_object); empty until implemented.
#define KEYWARD_SESSION_OBJECT_METHODS

#endif  // KEYWARD_OBJECT_CREATION_H
