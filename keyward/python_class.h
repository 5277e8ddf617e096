// Ordinary Python classes of the module whose methods are native functions.
#ifndef KEYWARD_PYTHON_CLASS_H
#define KEYWARD_PYTHON_CLASS_H

#include "keyward/pyhelpers.h"

namespace keyward {

// Creates a class as a `class` statement in module keyward._keyward would (metaclass from the
// bases, `__module__`, `__qualname__`, `__orig_bases__` when base resolution changed the
// bases), then adds the native methods and properties. `doc` may be null.
PyObject *make_python_class(const char *name, PyObject *bases, const char *doc,
                            PyMethodDef *methods, PyGetSetDef *getsets) noexcept;

}  // namespace keyward

#endif  // KEYWARD_PYTHON_CLASS_H
