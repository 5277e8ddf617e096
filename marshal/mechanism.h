// MechanismWithParam: a CK_MECHANISM and the parameter structure it points to, built from a
// mechanism (or a key type's default) and a Python parameter value.
#ifndef KEYWARD_MECHANISM_H
#define KEYWARD_MECHANISM_H

#include "keyward/pyhelpers.h"

namespace keyward {

struct MechanismWithParam {
    PyObject_HEAD CK_MECHANISM data;  // filled by the initialiser
    void *param_block;                // owned parameter structure, or null
    PyObject *param_object;           // the `param` argument, kept alive for the pointers into it
    // What keeps every bytes/bytearray object that `data` or `param_block` points into usable
    // while the provider may read it: a bytes object itself (immutable), or a memoryview of
    // the object (a view of a bytearray stops it from being resized, BufferError). One such
    // object, a list of them when there are several, or null.
    PyObject *pinned;
};

extern PyTypeObject MechanismWithParam_Type;

inline bool is_mechanism(PyObject *object) noexcept {
    return PyObject_TypeCheck(object, &MechanismWithParam_Type);
}

// The CK_MECHANISM to hand to the provider. Valid, with everything it points to, while the
// object lives; `object` must be a MechanismWithParam (see is_mechanism).
inline CK_MECHANISM *mechanism_data(PyObject *object) noexcept {
    return &reinterpret_cast<MechanismWithParam *>(object)->data;
}

// Calls the module's `MechanismWithParam` (looked up at each call) with the four arguments
// positionally and checks that the result is one. Returns a new reference, or null with an
// exception set (ArgumentsBad for a missing default or a bad parameter, before any provider
// call).
PyObject *make_mechanism(PyObject *key_type, PyObject *mapping, PyObject *mechanism,
                         PyObject *param) noexcept;

int setup_mechanism(PyObject *module) noexcept;

}  // namespace keyward

#endif  // KEYWARD_MECHANISM_H
