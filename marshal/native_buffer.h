// Native arrays that provider calls fill: CK_BYTE_buffer(n) and CK_ULONG_buffer(n). They expose
// their storage through the buffer protocol (one dimension, writable, C-contiguous).
#ifndef KEYWARD_NATIVE_BUFFER_H
#define KEYWARD_NATIVE_BUFFER_H

#include "keyward/pyhelpers.h"

namespace keyward {

struct NativeBuffer {
    PyObject_HEAD
    char *data;  // PyMem_Malloc'd, uninitialised until a provider call fills it
    Py_ssize_t shape;
    Py_ssize_t itemsize;
    const char *format;
};

extern PyTypeObject NativeBuffer_Type;

// New arrays of n >= 1 items; ValueError "Invalid shape in axis 0: <n>." for n < 1 and
// MemoryError "unable to allocate array data." when the storage cannot be allocated.
PyObject *CK_BYTE_buffer(Py_ssize_t n) noexcept;
PyObject *CK_ULONG_buffer(Py_ssize_t n) noexcept;

inline CK_BYTE_PTR byte_buffer_data(PyObject *buffer) noexcept {
    return reinterpret_cast<CK_BYTE_PTR>(reinterpret_cast<NativeBuffer *>(buffer)->data);
}
inline CK_ULONG_PTR ulong_buffer_data(PyObject *buffer) noexcept {
    return reinterpret_cast<CK_ULONG_PTR>(reinterpret_cast<NativeBuffer *>(buffer)->data);
}
// Number of items.
inline Py_ssize_t buffer_items(PyObject *buffer) noexcept {
    return reinterpret_cast<NativeBuffer *>(buffer)->shape;
}

// Raises FunctionFailed for a provider that reported `reported` bytes of output after it was
// given room for `offered`: it cannot have written them, so its output is not used. Returns -1.
int refuse_output_length(CK_ULONG reported, CK_ULONG offered) noexcept;

int setup_native_buffer() noexcept;

}  // namespace keyward

#endif  // KEYWARD_NATIVE_BUFFER_H
