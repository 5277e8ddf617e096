// Native methods of the module's ordinary Python classes, each defined beside the machinery it
// drives.
#ifndef KEYWARD_CLASS_METHODS_H
#define KEYWARD_CLASS_METHODS_H

#include "keyward/pyhelpers.h"

namespace keyward {

extern PyMethodDef object_methods[];  // objects/object.cpp
extern PyGetSetDef object_getset[];
extern PyMethodDef generate_with_parameters_methods[];  // objects/generation.cpp
extern PyMethodDef encrypt_mixin_methods[];             // operations/encryption.cpp
extern PyMethodDef decrypt_mixin_methods[];
extern PyMethodDef sign_mixin_methods[];  // operations/signing.cpp
extern PyMethodDef verify_mixin_methods[];
extern PyMethodDef wrap_mixin_methods[];  // objects/wrapping.cpp
extern PyMethodDef unwrap_mixin_methods[];
extern PyMethodDef derive_mixin_methods[];       // objects/derivation.cpp
extern PyMethodDef encapsulate_mixin_methods[];  // objects/encapsulation.cpp
extern PyMethodDef decapsulate_mixin_methods[];

}  // namespace keyward

#endif  // KEYWARD_CLASS_METHODS_H
