#include "provider/has_func_list.h"

namespace keyward {
namespace {

void has_func_list_dealloc(PyObject *self) noexcept {
    clear_tables(reinterpret_cast<HasFuncList *>(self));
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef has_func_list_methods[] = {
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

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
    if (self->funclist != nullptr && self->library != nullptr) {
        const auto *owner = reinterpret_cast<const LoadedLibrary *>(self->library);
        if (made_before_fork(self)) {
            message =
                "This object was made before fork(): provider sessions and handles do "
                "not survive fork(). Load the library again in this process with "
                "keyward.lib(path) and use the objects made from that.";
        } else if (owner->state == LibraryState::finalised) {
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

CK_RV refuse_call(const HasFuncList *self) noexcept {
    note_refused_call(library_unusable_message(self));
    return CKR_REFUSED_BY_KEYWARD;
}

int setup_has_func_list(PyObject *module) noexcept {
    return publish_type(module, &HasFuncList_Type, "HasFuncList");
}

}  // namespace keyward
