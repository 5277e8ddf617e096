// Token: the token present in a slot, a snapshot of its CK_TOKEN_INFO; opens sessions.
#ifndef KEYWARD_TOKEN_H
#define KEYWARD_TOKEN_H

#include "provider/has_func_list.h"

namespace keyward {

struct Token {
    HasFuncList base;
    PyObject *slot;
    PyObject *label;
    PyObject *serial;
    PyObject *manufacturer_id;
    PyObject *model;
    // (label, manufacturer, model, serial): the bytes the provider reported, trailing blanks
    // removed and nothing else, from which URIs are written and matched.
    PyObject *uri_fields;
    CK_FLAGS flags;
    CK_VERSION hardware_version;
    CK_VERSION firmware_version;
};

// Made at module initialisation, with the companion class `types.Token` as second base.
extern PyTypeObject *Token_Type;
extern PyType_Spec token_spec;

// `CancelStrategy.DEFAULT`, fetched once when the type is made (default of `Token.open`).
extern PyObject *token_open_default_cancel_strategy;

// A new Token in `slot` (a Slot), read from `info`; it takes the slot's function tables.
PyObject *Token_make(PyObject *slot, const CK_TOKEN_INFO &info) noexcept;

}  // namespace keyward

#endif  // KEYWARD_TOKEN_H
