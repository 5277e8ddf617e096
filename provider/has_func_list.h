// HasFuncList: the native base of every object that calls the provider. It carries the provider's
// function tables and a reference to the owner that keeps the library loaded.
#ifndef KEYWARD_HAS_FUNC_LIST_H
#define KEYWARD_HAS_FUNC_LIST_H

#include "provider/loaded_library.h"
#include "provider/return_values.h"

namespace keyward {

struct HasFuncList {
    PyObject_HEAD CK_FUNCTION_LIST *funclist;
    CK_FUNCTION_LIST_3_0 *funclist_3_0;
    CK_FUNCTION_LIST_3_2 *funclist_3_2;
    PyObject *library;  // LoadedLibrary owner (strong), or null when bound to no library
};

extern PyTypeObject HasFuncList_Type;

int setup_has_func_list(PyObject *module) noexcept;

// Copies the tables and the library owner of `from` into a newly made `to`. `base_only` copies
// just the base table (object handles), leaving the 3.x tables null.
void copy_tables(HasFuncList *to, const HasFuncList *from, bool base_only = false) noexcept;

// Drops the tables and the library owner (used by deallocators of derived types).
void clear_tables(HasFuncList *self) noexcept;

// Why the object may not call its provider: its library was unloaded (or never loaded),
// finalised, or loaded in the parent of a fork() child (a static text).
const char *library_unusable_message(const HasFuncList *self) noexcept;

// Raises the PKCS11Error with library_unusable_message.
void raise_library_unusable(const HasFuncList *self) noexcept;

// For a call refused without an exception set (a caller that takes a CK_RV): returns
// CKR_REFUSED_BY_KEYWARD, which assert_rv turns into the PKCS11Error of raise_library_unusable.
CK_RV refuse_call(const HasFuncList *self) noexcept;

// True for an object whose library was loaded in the parent of this fork() child: its sessions,
// handles and operations belong to the parent's provider state.
inline bool made_before_fork(const HasFuncList *self) noexcept {
    return self->library != nullptr &&
           reinterpret_cast<const LoadedLibrary *>(self->library)->generation != fork_generation;
}

// True when the object may call its provider: its library is loaded, initialised and of this
// process.
inline bool library_usable(const HasFuncList *self) noexcept {
    return self->funclist != nullptr && self->library != nullptr && owner_usable(self->library);
}

// library_usable, raising the error that says why not when it is false.
inline bool library_loaded(const HasFuncList *self) noexcept {
    if (library_usable(self)) return true;
    raise_library_unusable(self);
    return false;
}

template <typename Object>
inline HasFuncList *as_has_func_list(Object *object) noexcept {
    return reinterpret_cast<HasFuncList *>(object);
}

}  // namespace keyward

#endif  // KEYWARD_HAS_FUNC_LIST_H
