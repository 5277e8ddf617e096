// What the operations read from the module's class `Object`, the base of every token object.
#ifndef KEYWARD_OBJECT_H
#define KEYWARD_OBJECT_H

#include "objects/object_handle.h"

namespace keyward {

// The wrapper behind `object.session` (and `object.handle`, with `with_handle`) when reading
// them would only copy its fields: the object's class uses generic attribute lookup, finds
// Object's own properties under those names and nothing named `wrapper`, and the instance's
// `wrapper` is an ObjectHandleWrapper of the exact type. 1 with `*wrapper` a new reference, 0
// when the attributes must be read the general way, -1 with an exception.
int object_fields_wrapper(PyObject *object, bool with_handle,
                          ObjectHandleWrapper **wrapper) noexcept;

}  // namespace keyward

#endif  // KEYWARD_OBJECT_H
