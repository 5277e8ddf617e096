#include "provider/loaded_library.h"

namespace keyward {
namespace {

void release_record(LoadRecord *record) noexcept {
    if (record == nullptr) return;
    void *handle = record->handle;
    PyMem_Free(record);
    release_provider_library(handle);
}

void loaded_library_dealloc(PyObject *self) noexcept {
    auto *owner = reinterpret_cast<LoadedLibrary *>(self);
    release_record(owner->record);
    owner->record = nullptr;
    Py_TYPE(self)->tp_free(self);
}

}  // namespace

PyTypeObject LoadedLibrary_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "keyward._keyward._LoadedLibrary",
    .tp_basicsize = sizeof(LoadedLibrary),
    .tp_dealloc = loaded_library_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Keeps a provider library loaded while objects made from it live.",
};

PyObject *LoadedLibrary_adopt(LoadRecord *record) noexcept {
    auto *owner = PyObject_New(LoadedLibrary, &LoadedLibrary_Type);
    if (owner == nullptr) {
        release_record(record);
        return nullptr;
    }
    owner->record = record;
    owner->unloaded = false;
    return reinterpret_cast<PyObject *>(owner);
}

int setup_loaded_library() noexcept { return PyType_Ready(&LoadedLibrary_Type); }

}  // namespace keyward
