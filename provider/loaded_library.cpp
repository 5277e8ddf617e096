#include "provider/loaded_library.h"

namespace keyward {
namespace {

void loaded_library_dealloc(PyObject *self) noexcept {
    auto *owner = reinterpret_cast<LoadedLibrary *>(self);
    // An owner inherited across fork() belongs to the parent: no provider call, nothing
    // released.
    if (owner->generation == fork_generation && owner->provider != nullptr) {
        if (owner->holds_initialisation) {
            owner->holds_initialisation = false;
            (void)end_initialisation(owner->provider, owner->provider->funclist);
        }
        release_provider(owner->provider);
    }
    owner->provider = nullptr;
    Py_TYPE(self)->tp_free(self);
}

}  // namespace

PyTypeObject LoadedLibrary_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "keyward._keyward._LoadedLibrary",
    .tp_basicsize = sizeof(LoadedLibrary),
    .tp_dealloc = loaded_library_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Keeps a provider library loaded and initialised while objects made from it live.",
};

PyObject *LoadedLibrary_new(ProviderRecord *provider) noexcept {
    auto *owner = PyObject_New(LoadedLibrary, &LoadedLibrary_Type);
    if (owner == nullptr) {
        release_provider(provider);
        return nullptr;
    }
    owner->provider = provider;
    owner->generation = fork_generation;
    owner->state = LibraryState::usable;
    owner->holds_initialisation = false;
    return reinterpret_cast<PyObject *>(owner);
}

CK_RV end_owner(PyObject *owner_object, LibraryState state, CK_FUNCTION_LIST *table) noexcept {
    auto *owner = reinterpret_cast<LoadedLibrary *>(owner_object);
    if (owner->state != LibraryState::unloaded) owner->state = state;
    if (!owner->holds_initialisation || owner->generation != fork_generation) return CKR_OK;
    owner->holds_initialisation = false;
    return end_initialisation(owner->provider, table);
}

int setup_loaded_library() noexcept {
    if (setup_provider_registry() < 0) return -1;
    return PyType_Ready(&LoadedLibrary_Type);
}

}  // namespace keyward
