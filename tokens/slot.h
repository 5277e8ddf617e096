// Slot: one slot of the provider, a snapshot of its CK_SLOT_INFO.
#ifndef KEYWARD_SLOT_H
#define KEYWARD_SLOT_H

#include "provider/has_func_list.h"

namespace keyward {

struct Slot {
    HasFuncList base;
    CK_SLOT_ID slot_id;
    PyObject *slot_description;
    PyObject *manufacturer_id;
    CK_FLAGS flags;
    CK_VERSION hardware_version;
    CK_VERSION firmware_version;
    CK_VERSION cryptoki_version;
};

// Made at module initialisation, with the companion class `types.Slot` as second base.
extern PyTypeObject *Slot_Type;
extern PyType_Spec slot_spec;

}  // namespace keyward

#endif  // KEYWARD_SLOT_H
