// `lib`: one loaded PKCS #11 provider library.
#ifndef KEYWARD_LIB_H
#define KEYWARD_LIB_H

#include "provider/has_func_list.h"
#include "provider/provider_registry.h"

namespace keyward {

struct Lib {
    HasFuncList base;
    PyObject *so;
    PyObject *manufacturer_id;
    PyObject *library_description;
    int initialized;
    CK_VERSION cryptoki_version;
    CK_VERSION library_version;
    LoadRecord *loaded_library;  // owned through base.library; null once unloaded
    PyObject *init_reserved;     // bytes for CK_C_INITIALIZE_ARGS.pReserved, or None
    AfterFork after_fork;        // in a fork() child, what to do with the parent's state
};

extern PyTypeObject Lib_Type;

int setup_lib(PyObject *module) noexcept;

}  // namespace keyward

#endif  // KEYWARD_LIB_H
