/*
 * Gives provider-calling objects a shared base that holds the base, 3.0 and 3.2 function tables
 * and a strong reference to their LoadedLibrary owner. copy_tables hands a parent object's tables
 * and owner to an object made from it, and clear_tables drops them in deallocators.
 * library_unusable_message judges from these fields why calls must stop. raise_library_unusable
 * turns that reason into a PKCS11Error, and refuse_call turns it into CKR_REFUSED_BY_KEYWARD. The
 * _library_path, _library_arguments and _library_state methods expose the owner to Python.
 */
#include "provider/has_func_list.h"

namespace keyward {
namespace {

void has_func_list_dealloc(PyObject *self) noexcept {
    // tp_free releases only the memory, so the owner reference must be dropped first.
    clear_tables(reinterpret_cast<HasFuncList *>(self));
    Py_TYPE(self)->tp_free(self);
}

// The path the object's library was loaded from, or None when it is bound to no library.
PyObject *has_func_list_library_path(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                                     PyObject *kwnames) noexcept {
    if (!parse_no_arguments("_library_path", nargs, kwnames)) return nullptr;
    const auto *object = reinterpret_cast<HasFuncList *>(self);
    if (object->library == nullptr) Py_RETURN_NONE;
    // The owner's `so` may be null; None is returned in its place so the result is always a new
    // reference.
    PyObject *so = reinterpret_cast<const LoadedLibrary *>(object->library)->so;
    return Py_NewRef(so != nullptr ? so : Py_None);
}

// The `lib` keywords its library was initialised with (a new dict; empty when unknown).
PyObject *has_func_list_library_arguments(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                                          PyObject *kwnames) noexcept {
    if (!parse_no_arguments("_library_arguments", nargs, kwnames)) return nullptr;
    const auto *object = reinterpret_cast<HasFuncList *>(self);
    PyObject *arguments =
        object->library == nullptr
            ? nullptr
            : reinterpret_cast<const LoadedLibrary *>(object->library)->load_arguments;
    // The dict is a copy, so changes by the caller never reach the owner's record. When no
    // keywords were recorded, an empty dict is returned.
    return arguments != nullptr ? PyDict_Copy(arguments) : PyDict_New();
}

// Whether the object may call its provider, and if not, why: "usable", "forked" (made in the
// parent of this fork() child), "finalised" or "unloaded".
PyObject *has_func_list_library_state(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                                      PyObject *kwnames) noexcept {
    if (!parse_no_arguments("_library_state", nargs, kwnames)) return nullptr;
    const auto *object = reinterpret_cast<HasFuncList *>(self);
    // The order of checks matters: a usable object is reported first. A missing table or owner
    // means "unloaded". The fork check comes before the finalised check, so a child's object whose
    // owner was also finalised reads "forked".
    if (library_usable(object)) return Py_NewRef(interned<"usable">());
    if (object->funclist == nullptr || object->library == nullptr) {
        return Py_NewRef(interned<"unloaded">());
    }
    if (made_before_fork(object)) return Py_NewRef(interned<"forked">());
    return Py_NewRef(owner_state(object->library) == LibraryState::finalised
                         ? interned<"finalised">()
                         : interned<"unloaded">());
}

PyMethodDef has_func_list_methods[] = {
    {"_library_path", method_cast(has_func_list_library_path), METH_FASTCALL | METH_KEYWORDS,
     "_library_path($self)\n--\n\nThe path the object's provider library was loaded from, or "
     "None."},
    {"_library_arguments", method_cast(has_func_list_library_arguments),
     METH_FASTCALL | METH_KEYWORDS,
     "_library_arguments($self)\n--\n\nThe keywords (init_reserved, after_fork) the object's "
     "provider library was initialised with, to load it again the same way."},
    {"_library_state", method_cast(has_func_list_library_state), METH_FASTCALL | METH_KEYWORDS,
     "_library_state($self)\n--\n\nWhether the object may call its provider: \"usable\", or why "
     "not: \"forked\" (made before fork()), \"finalised\" or \"unloaded\"."},
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// PyType_GenericNew zero-fills the object, so a bare HasFuncList starts with null tables and a
// null owner and reports "unloaded".
PyTypeObject HasFuncList_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "keyward._keyward.HasFuncList",
    .tp_basicsize = sizeof(HasFuncList),
    .tp_dealloc = has_func_list_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_methods = has_func_list_methods,
    .tp_new = PyType_GenericNew,
};

void copy_tables(HasFuncList *to, const HasFuncList *from, bool base_only) noexcept {
    to->funclist = from->funclist;
    to->funclist_3_0 = base_only ? nullptr : from->funclist_3_0;
    to->funclist_3_2 = base_only ? nullptr : from->funclist_3_2;
    replace_field(to->library, Py_XNewRef(from->library));
}

// The tables are borrowed provider pointers and need no release. Py_CLEAR nulls the owner before
// dropping it, so calling this again changes nothing more.
void clear_tables(HasFuncList *self) noexcept {
    self->funclist = nullptr;
    self->funclist_3_0 = nullptr;
    self->funclist_3_2 = nullptr;
    Py_CLEAR(self->library);
}

const char *library_unusable_message(const HasFuncList *self) noexcept {
    const char *message =
        "The PKCS#11 library of this object has been unloaded (or was never loaded); load it "
        "again with keyward.lib(path) and use the objects made from that.";
    // The unloaded text stays unless both the table and the owner exist. As in _library_state, the
    // fork check outranks the finalised check.
    if (self->funclist != nullptr && self->library != nullptr) {
        if (made_before_fork(self)) {
            message =
                "This object was made before fork(): provider sessions and handles do "
                "not survive fork(). Load the library again in this process with "
                "keyward.lib(path) and use the objects made from that.";
        } else if (owner_state(self->library) == LibraryState::finalised) {
            message =
                "The PKCS#11 library of this object was finalised with lib.finalize(), "
                "which ended its sessions and objects; call lib.initialize() and use "
                "objects made after that.";
        }
    }
    return message;
}

void raise_library_unusable(const HasFuncList *self) noexcept {
    raise_module_error(interned<"PKCS11Error">(), library_unusable_message(self));
}

// Sets no exception: note_refused_call receives the reason, and the CK_RV is returned for the
// caller's assert_rv.
CK_RV refuse_call(const HasFuncList *self) noexcept {
    note_refused_call(library_unusable_message(self));
    return CKR_REFUSED_BY_KEYWARD;
}

int setup_has_func_list(PyObject *module) noexcept {
    return publish_type(module, &HasFuncList_Type, "HasFuncList");
}

}  // namespace keyward
