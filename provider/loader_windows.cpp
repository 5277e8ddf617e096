// LoadLibraryW-based loading for Windows.
#ifdef _WIN32

#include <windows.h>

#include "provider/loader.h"

namespace keyward {
namespace {

// Raises the load failure for `so` with the system's text for the thread's last error, or with no
// text when that error is 0; if the text cannot be made into a str, that exception is left set
// instead.
void raise_system_load_failure(PyObject *so) noexcept {
    const DWORD code = GetLastError();
    Ref text;
    if (code != 0) {
        LPWSTR buffer = nullptr;
        const DWORD length =
            FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0x400, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
        if (buffer != nullptr) {
            text = Ref::steal(PyUnicode_FromWideChar(buffer, length));
            LocalFree(buffer);
            // The conversion's exception stays set, and no load failure is raised.
            if (!text) return;
        }
    }
    raise_load_failure(so, text.get());
}

}  // namespace

LoadRecord *load_provider_library(PyObject *so) noexcept {
    if (!PyUnicode_Check(so)) {
        raise_expected("str", so);
        return nullptr;
    }
    wchar_t *path = PyUnicode_AsWideCharString(so, nullptr);
    if (path == nullptr) return nullptr;
    HMODULE handle = LoadLibraryW(path);
    PyMem_Free(path);
    // A failed load and a missing C_GetFunctionList share one error path.
    FARPROC get_function_list =
        handle != nullptr ? GetProcAddress(handle, "C_GetFunctionList") : nullptr;
    if (get_function_list == nullptr) {
        // Raised before FreeLibrary, so the last error read is still that of the failed load or
        // lookup.
        raise_system_load_failure(so);
        if (handle != nullptr) FreeLibrary(handle);
        return nullptr;
    }
    auto *record = static_cast<LoadRecord *>(PyMem_Malloc(sizeof(LoadRecord)));
    if (record == nullptr) {
        FreeLibrary(handle);
        PyErr_NoMemory();
        return nullptr;
    }
    record->handle = handle;
    record->get_function_list = reinterpret_cast<CK_C_GetFunctionList>(get_function_list);
    // Optional entry: null when the library does not export it, and the record is still returned.
    record->get_interface =
        reinterpret_cast<CK_C_GetInterface>(GetProcAddress(handle, "C_GetInterface"));
    return record;
}

// A null handle is ignored.
void release_provider_library(void *handle) noexcept {
    if (handle != nullptr) FreeLibrary(static_cast<HMODULE>(handle));
}

}  // namespace keyward

#endif  // _WIN32
