// Native arrays that provider calls fill: CK_BYTE_buffer(n) and CK_ULONG_buffer(n). They expose
// their storage through the buffer protocol (one dimension, writable, C-contiguous).
#ifndef KEYWARD_NATIVE_BUFFER_H
#define KEYWARD_NATIVE_BUFFER_H

#include "keyward/pyhelpers.h"

namespace keyward {

struct NativeBuffer {
    PyObject_HEAD char *data;  // PyMem_Malloc'd, uninitialised until a provider call fills it
    Py_ssize_t shape;
    Py_ssize_t itemsize;
    const char *format;
    // Bytes at the start of the storage that may hold what was written through this array,
    // wiped when it is dropped: all of them, unless the array's only user keeps it lower
    // (limit_buffer_wipe).
    Py_ssize_t wipe_bytes;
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

// For the only user of `buffer`, which never exposes it and lets writes reach only its first
// `bytes` bytes: only those are wiped when it is dropped (a user that offers a provider a few
// bytes of an 8 KiB array pays for wiping those). Exposing the array through the buffer protocol
// makes every byte count again.
inline void limit_buffer_wipe(PyObject *buffer, Py_ssize_t bytes) noexcept {
    reinterpret_cast<NativeBuffer *>(buffer)->wipe_bytes = bytes;
}

// Raises FunctionFailed for a provider that reported `reported` bytes of output after it was
// given room for `offered`: it cannot have written them, so its output is not used. Returns -1.
int refuse_output_length(CK_ULONG reported, CK_ULONG offered) noexcept;

int setup_native_buffer() noexcept;

}  // namespace keyward

#endif  // KEYWARD_NATIVE_BUFFER_H
