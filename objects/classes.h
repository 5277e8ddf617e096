// The module's ordinary Python classes (objects, keys, domain parameters, certificates and the
// capability mixins) and `_CLASS_MAP`.
#ifndef KEYWARD_CLASSES_H
#define KEYWARD_CLASSES_H

#include "keyward/pyhelpers.h"

namespace keyward {

// Creates the classes in order and binds each in the module namespace.
int create_object_classes(PyObject *module, PyObject *companion_types) noexcept;

// Builds `_CLASS_MAP` from `ObjectClass` and the classes just created.
int create_class_map(PyObject *module) noexcept;

// `type(name, bases, {})`, made faster when every base is one of the classes above.
PyObject *new_object_class(PyObject *name, PyObject *bases) noexcept;

}  // namespace keyward

#endif  // KEYWARD_CLASSES_H
