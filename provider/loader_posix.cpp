// dlopen-based loading for every system but Windows.
#ifndef _WIN32

#include <dlfcn.h>

#include "provider/loader.h"

namespace keyward {
namespace {

// Raises the load failure with the loader's text, or the unknown-failure message without one.
void raise_load_failure(PyObject *so, const char *os_text) noexcept {
    Ref message;
    if (os_text != nullptr && os_text[0] != '\0') {
        message = Ref::steal(PyUnicode_FromFormat("OS exception while loading %S: %s", so, os_text));
    } else {
        message = Ref::steal(PyUnicode_FromFormat("Unknown exception while loading %S", so));
    }
    raise_module_error(interned<"PKCS11Error">(), message.get());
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
        raise_load_failure(so, dlerror());
        return nullptr;
    }
    void *get_function_list = dlsym(handle, "C_GetFunctionList");
    if (get_function_list == nullptr) {
        // Not a PKCS #11 provider: report why, and do not keep it loaded.
        const char *text = dlerror();
        Ref message = Ref::steal(PyUnicode_FromString(text != nullptr ? text : ""));
        dlclose(handle);
        raise_load_failure(so, message ? PyUnicode_AsUTF8(message.get()) : nullptr);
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
