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

// A new Slot for `slot_id`, read from `info`. It takes every function table and the library owner
// of `owner` (the lib that lists the slot) and stores the lib's cryptoki version.
PyObject *Slot_make(const HasFuncList *owner, CK_SLOT_ID slot_id, const CK_SLOT_INFO &info,
                    CK_VERSION cryptoki_version) noexcept;

}  // namespace keyward

#endif  // KEYWARD_SLOT_H
