// What keyward knows of the companion's `AttributeMapper` as imported, so that the common case
// (a mapper of that class, with its default handlers) skips Python code whose result is known.
#ifndef KEYWARD_DEFAULT_MAPPER_H
#define KEYWARD_DEFAULT_MAPPER_H

#include "keyward/pyhelpers.h"

namespace keyward {

// Records the mapper class and the default handlers of `keyward.attributes`. 0 or -1.
int setup_default_mapper(PyObject *attributes_module) noexcept;

// `mapper_class()`: when it is the imported AttributeMapper with its own `__init__` and the
// default `__new__`, the instance is made and given the default table directly, as that
// `__init__` does; otherwise the class is called.
PyObject *new_attribute_mapper(PyObject *mapper_class) noexcept;

// Whether `mapper.unpack_attributes(type, raw)` is, for every type of `types`, the default
// decoding: an object class (the first type) read as a CK_ULONG enumeration value and the
// others as CK_BBOOL. False also when this cannot be told; never raises.
bool decodes_classification_by_default(PyObject *mapper, const CK_ATTRIBUTE_TYPE *types,
                                       int count) noexcept;

}  // namespace keyward

#endif  // KEYWARD_DEFAULT_MAPPER_H
