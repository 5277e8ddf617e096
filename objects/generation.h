// Key, key-pair and domain-parameter generation.
#ifndef KEYWARD_GENERATION_H
#define KEYWARD_GENERATION_H

#include "keyward/pyhelpers.h"

// Entries of Session's method table (generate_key, _generate_keypair, create_domain_parameters,
// generate_domain_parameters); empty until implemented.
#define KEYWARD_SESSION_GENERATION_METHODS

#endif  // KEYWARD_GENERATION_H
