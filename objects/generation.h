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

// Entries of Session's method table.
#define KEYWARD_SESSION_GENERATION_METHODS                                                       \
    {"generate_key", ::keyward::method_cast(::keyward::Session_generate_key),                    \
     METH_FASTCALL | METH_KEYWORDS,                                                              \
     "generate_key($self, /, key_type, key_length=None, id=None, label=None, store=False, "      \
     "capabilities=None, mechanism=None, mechanism_param=None, template=None)\n--\n\n"           \
     "Generate a secret key of `key_type` (a KeyType) and return it.\n\n"                        \
     "`key_length` is in bits; the fixed-length types (DES2, DES3, GOST28147, SEED) need "       \
     "none. `store` makes a token object instead of a session object. `capabilities` "           \
     "(MechanismFlag) and `mechanism` default from DEFAULT_KEY_CAPABILITIES and "                \
     "DEFAULT_GENERATE_MECHANISMS; `template` is laid over the default template (a value of "    \
     "DEFAULT removes an attribute)."},                                                          \
        {"_generate_keypair", ::keyward::method_cast(::keyward::Session_generate_keypair),       \
         METH_FASTCALL | METH_KEYWORDS,                                                          \
         "_generate_keypair($self, /, key_type, key_length=None, id=None, label=None, "          \
         "store=False, capabilities=None, mechanism=None, mechanism_param=None, "                \
         "public_template=None, private_template=None)\n--\n\n"                                  \
         "Generate a key pair and return (public key, private key); see generate_keypair."},     \
        {"create_domain_parameters",                                                             \
         ::keyward::method_cast(::keyward::Session_create_domain_parameters),                    \
         METH_FASTCALL | METH_KEYWORDS,                                                          \
         "create_domain_parameters($self, /, key_type, attrs, local=False, store=False)\n--\n\n" \
         "Domain parameters of `key_type` from the values in `attrs`: held in Python when "      \
         "`local` is true (LocalDomainParameters), otherwise created on the token."},            \
        {"generate_domain_parameters",                                                           \
         ::keyward::method_cast(::keyward::Session_generate_domain_parameters),                  \
         METH_FASTCALL | METH_KEYWORDS,                                                          \
         "generate_domain_parameters($self, /, key_type, param_length, store=False, "            \
         "mechanism=None, mechanism_param=None, template=None)\n--\n\n"                          \
         "Generate domain parameters (for instance DSA or DH primes) of `param_length` bits on " \
         "the token and return them."},

#endif  // KEYWARD_GENERATION_H
