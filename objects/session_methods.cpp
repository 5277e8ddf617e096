/*
 * Holds the methods that Session gains for creating objects and generating keys and domain
 * parameters. Each entry binds a C function that receives the fast-call argument vector and the
 * keyword names. Each docstring opens with a text-signature line ended by "--", from which
 * Python's introspection reads the parameters.
 */
#include "objects/session_methods.h"

#include "objects/generation.h"
#include "objects/object_creation.h"

namespace keyward {

// Every entry is declared METH_FASTCALL | METH_KEYWORDS, and method_cast casts each function to
// the pointer type the table stores. The underscored _generate_keypair points readers to
// generate_keypair for its details. The closing all-null entry marks where readers of the table
// stop.
PyMethodDef session_object_methods[] = {
    {"create_object", method_cast(Session_create_object), METH_FASTCALL | METH_KEYWORDS,
     "create_object($self, /, attrs)\n--\n\n"
     "Create an object on the token from the template `attrs` (a mapping of attributes to "
     "values) and return it."},
    {"generate_key", method_cast(Session_generate_key), METH_FASTCALL | METH_KEYWORDS,
     "generate_key($self, /, key_type, key_length=None, id=None, label=None, store=False, "
     "capabilities=None, mechanism=None, mechanism_param=None, template=None)\n--\n\n"
     "Generate a secret key of `key_type` (a KeyType) and return it.\n\n"
     "`key_length` is in bits; the fixed-length types (DES2, DES3, GOST28147, SEED) need "
     "none. `store` makes a token object instead of a session object. `capabilities` "
     "(MechanismFlag) and `mechanism` default from DEFAULT_KEY_CAPABILITIES and "
     "DEFAULT_GENERATE_MECHANISMS; `template` is laid over the default template (a value of "
     "DEFAULT removes an attribute)."},
    {"_generate_keypair", method_cast(Session_generate_keypair), METH_FASTCALL | METH_KEYWORDS,
     "_generate_keypair($self, /, key_type, key_length=None, id=None, label=None, "
     "store=False, capabilities=None, mechanism=None, mechanism_param=None, "
     "public_template=None, private_template=None)\n--\n\n"
     "Generate a key pair and return (public key, private key); see generate_keypair."},
    {"create_domain_parameters", method_cast(Session_create_domain_parameters),
     METH_FASTCALL | METH_KEYWORDS,
     "create_domain_parameters($self, /, key_type, attrs, local=False, store=False)\n--\n\n"
     "Domain parameters of `key_type` from the values in `attrs`: held in Python when "
     "`local` is true (LocalDomainParameters), otherwise created on the token."},
    {"generate_domain_parameters", method_cast(Session_generate_domain_parameters),
     METH_FASTCALL | METH_KEYWORDS,
     "generate_domain_parameters($self, /, key_type, param_length, store=False, "
     "mechanism=None, mechanism_param=None, template=None)\n--\n\n"
     "Generate domain parameters (for instance DSA or DH primes) of `param_length` bits on "
     "the token and return them."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace keyward
