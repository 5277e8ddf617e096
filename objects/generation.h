// Key, key-pair and domain-parameter generation.
#ifndef KEYWARD_GENERATION_H
#define KEYWARD_GENERATION_H

#include "keyward/pyhelpers.h"

namespace keyward {

// C_GenerateKey with the mechanism of `mechanism` (a MechanismWithParam) and the template
// `attributes` (an AttributeList) in `session` (a Session); returns the new object from
// make_object. Secret keys and domain parameters are both made this way.
PyObject *generate_key_from_attrs(PyObject *session, PyObject *attributes,
                                  PyObject *mechanism) noexcept;

// C_GenerateKeyPair; returns the tuple (public key, private key), made in that order.
PyObject *generate_keypair_from_attrs(PyObject *session, PyObject *public_attributes,
                                      PyObject *private_attributes, PyObject *mechanism) noexcept;

PyObject *Session_generate_key(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) noexcept;
PyObject *Session_generate_keypair(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) noexcept;
PyObject *Session_create_domain_parameters(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                           PyObject *kwnames) noexcept;
PyObject *Session_generate_domain_parameters(PyObject *self, PyObject *const *args,
                                             Py_ssize_t nargs, PyObject *kwnames) noexcept;

}  // namespace keyward

#endif  // KEYWARD_GENERATION_H
