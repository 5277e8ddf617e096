// Argument checks shared by every operation that makes a key: generation, unwrapping,
// derivation and encapsulation. Each raises `ArgumentsBad` with a fixed message.
#ifndef KEYWARD_KEY_ARGUMENTS_H
#define KEYWARD_KEY_ARGUMENTS_H

#include "keyward/pyhelpers.h"

namespace keyward {

// True when `key_type` is a `KeyType` member; otherwise raises "`key_type` must be KeyType.".
bool check_key_type(PyObject *key_type) noexcept;

// True when `key_type` (checked by check_key_type) may be the type of a secret key: every type
// but those the standard defines only for key pairs and domain parameters (RSA, EC, ML-KEM,
// ML-DSA ...), which a provider asked for such a secret key answers with a meaningless object or
// worse. Vendor-defined and later types pass. Otherwise raises ArgumentsBad naming the kinds
// allowed.
bool check_secret_key_type(PyObject *key_type) noexcept;

// True for any int (booleans included), and for None unless `required`; otherwise raises
// "`<name>` is the length in bits.".
bool check_bit_length(PyObject *value, const char *name, bool required) noexcept;

// A new reference to `capabilities`, or, when it is None, to the `DEFAULT_KEY_CAPABILITIES`
// entry of `key_type`. A key type without an entry raises "No default capabilities for this key
// type. Please specify `capabilities`." (the KeyError becomes its context).
PyObject *resolve_capabilities(PyObject *key_type, PyObject *capabilities) noexcept;

}  // namespace keyward

#endif  // KEYWARD_KEY_ARGUMENTS_H
