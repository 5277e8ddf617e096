// MechanismWithParam: a CK_MECHANISM and the parameter structure it points to, built from a
// mechanism (or a key type's default) and a Python parameter value.
#ifndef KEYWARD_MECHANISM_H
#define KEYWARD_MECHANISM_H

#include "keyward/pyhelpers.h"

namespace keyward {

struct MechanismWithParam {
    PyObject_HEAD
    CK_MECHANISM *data;   // owned (PyMem_Malloc), filled by the initialiser
    void *param_block;    // owned parameter structure, or null
    PyObject *param_object;  // the `param` argument, kept alive for the pointers into it
    PyObject *pinned;     // buffer views of the bytes/bytearray objects pointed into, or null
};

extern PyTypeObject MechanismWithParam_Type;

int setup_mechanism(PyObject *module) noexcept;

}  // namespace keyward

#endif  // KEYWARD_MECHANISM_H
