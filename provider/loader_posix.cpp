// dlopen-based loading for every system but Windows.
#ifndef _WIN32

#include <dlfcn.h>

#include <cstddef>
#include <cstring>

#include "provider/loader.h"

namespace keyward {
namespace {

// The loader's description of its last failure, or null (with no error set) when it has none.
// The loader starts its text with the path it was given; the load error names the path already,
// so that prefix is dropped.
PyObject *loader_text(const char *path) noexcept {
    const char *text = dlerror();
    if (text == nullptr) return nullptr;
    const std::size_t path_length = std::strlen(path);
    if (std::strncmp(text, path, path_length) == 0 &&
        std::strncmp(text + path_length, ": ", 2) == 0) {
        text += path_length + 2;
    }
    PyObject *decoded = PyUnicode_DecodeLocale(text, "surrogateescape");
    if (decoded == nullptr) PyErr_Clear();
    return decoded;
}

}  // namespace

LoadRecord *load_provider_library(PyObject *so) noexcept {
    if (!PyUnicode_Check(so)) {
        raise_expected("str", so);
        return nullptr;
    }
    Ref path = Ref::steal(PyUnicode_EncodeFSDefault(so));
    if (!path) return nullptr;
    if (static_cast<Py_ssize_t>(strlen(PyBytes_AS_STRING(path.get()))) !=
        PyBytes_GET_SIZE(path.get())) {
        PyErr_SetString(PyExc_ValueError, "embedded null character in library path");
        return nullptr;
    }

    dlerror();
    void *handle = dlopen(PyBytes_AS_STRING(path.get()), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        raise_load_failure(so, Ref::steal(loader_text(PyBytes_AS_STRING(path.get()))).get());
        return nullptr;
    }
    void *get_function_list = dlsym(handle, "C_GetFunctionList");
    if (get_function_list == nullptr) {
        // Not a PKCS #11 provider: report why, and do not keep it loaded.
        Ref text = Ref::steal(loader_text(PyBytes_AS_STRING(path.get())));
        dlclose(handle);
        raise_load_failure(so, text.get());
        return nullptr;
    }
    auto *record = static_cast<LoadRecord *>(PyMem_Malloc(sizeof(LoadRecord)));
    if (record == nullptr) {
        dlclose(handle);
        PyErr_NoMemory();
        return nullptr;
    }
    record->handle = handle;
    record->get_function_list = reinterpret_cast<CK_C_GetFunctionList>(get_function_list);
    record->get_interface = reinterpret_cast<CK_C_GetInterface>(dlsym(handle, "C_GetInterface"));
    dlerror();
    return record;
}

void release_provider_library(void *handle) noexcept {
    if (handle != nullptr) dlclose(handle);
}

}  // namespace keyward

#endif  // !_WIN32
