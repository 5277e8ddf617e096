#include "marshal/native_buffer.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace keyward {
namespace {

// Storage of dropped arrays, kept for the next array of the same size. Every operation makes
// and drops an output array of one of a few sizes (8 KiB, 1 KiB, the size a provider asked
// for); handing each block back to the C library only to take it again at the next call
// churns the heap that the provider allocates from as well, and makes its own allocations
// slower. Blocks small enough for Python's small-object allocator are not kept. Every block is
// wiped when its array is dropped; users still treat a new array's contents as uninitialised
// (a block fresh from the allocator holds whatever was there) and fill it or zero what they read.
struct SpareBlock {
    std::size_t size = 0;
    char *data = nullptr;
};

// The address sanitizer must see every allocation and release: it gets no spare blocks.
#if defined(__SANITIZE_ADDRESS__)
#define KEYWARD_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEYWARD_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(KEYWARD_ADDRESS_SANITIZER)
constexpr std::size_t spare_count = 0;
#else
constexpr std::size_t spare_count = 4;
#endif
constexpr std::size_t smallest_spare = 513;
constexpr std::size_t largest_spare = std::size_t{1} << 17;

bool keeps_spares_of(std::size_t size) noexcept {
    return spare_count > 0 && size >= smallest_spare && size <= largest_spare;
}

#ifdef Py_GIL_DISABLED
// Without the GIL each thread keeps its own spares: a shared set would need a lock that every
// operation of every thread takes. A thread's spares are freed when it ends, without a thread
// state, so blocks of the sizes kept come from the raw allocator.
struct Spares {
    SpareBlock blocks[spare_count == 0 ? 1 : spare_count];
    ~Spares() {
        for (SpareBlock &block : blocks) PyMem_RawFree(block.data);
    }
};
// Cache (bench: aes_cbc_pad_16, sha256_64, and the SoftHSM rows): every user of an array fills
// it or zeroes what it reads, so a reused block's old contents never leak.
thread_local Spares spares;

char *new_block(std::size_t size) noexcept {
    return static_cast<char *>(keeps_spares_of(size) ? PyMem_RawMalloc(size) : PyMem_Malloc(size));
}

void free_block(char *data, std::size_t size) noexcept {
    if (keeps_spares_of(size)) {
        PyMem_RawFree(data);
    } else {
        PyMem_Free(data);
    }
}
#else
struct Spares {
    SpareBlock blocks[spare_count == 0 ? 1 : spare_count];
};
// Cache (bench: aes_cbc_pad_16, sha256_64, and the SoftHSM rows): every user of an array fills
// it or zeroes what it reads, so a reused block's old contents never leak. Read and written
// under the GIL.
Spares spares;

char *new_block(std::size_t size) noexcept {
    return static_cast<char *>(PyMem_Malloc(size));
}

void free_block(char *data, std::size_t) noexcept {
    PyMem_Free(data);
}
#endif

char *allocate_storage(std::size_t size) noexcept {
    if (keeps_spares_of(size)) {
        for (SpareBlock &block : spares.blocks) {
            if (block.data != nullptr && block.size == size) {
                return std::exchange(block.data, nullptr);
            }
        }
    }
    return new_block(size);
}

// `written`: the bytes at the start that may hold what a provider or Python wrote.
void release_storage(char *data, std::size_t size, std::size_t written) noexcept {
    // What a provider wrote here may be plaintext, a signature or key material.
    wipe(data, written);
    if (data != nullptr && keeps_spares_of(size)) {
        for (SpareBlock &block : spares.blocks) {
            if (block.data == nullptr) {
                block = {size, data};
                return;
            }
        }
    }
    free_block(data, size);
}

PyObject *make_buffer(Py_ssize_t n, Py_ssize_t itemsize, const char *format) noexcept {
    if (n < 1) {
        PyErr_Format(PyExc_ValueError, "Invalid shape in axis %d: %zd.", 0, n);
        return nullptr;
    }
    if (n > PY_SSIZE_T_MAX / itemsize) {
        PyErr_SetString(PyExc_MemoryError, "unable to allocate array data.");
        return nullptr;
    }
    auto *buffer = PyObject_New(NativeBuffer, &NativeBuffer_Type);
    if (buffer == nullptr) return nullptr;
    buffer->data = allocate_storage(static_cast<std::size_t>(n * itemsize));
    buffer->shape = n;
    buffer->itemsize = itemsize;
    buffer->format = format;
    buffer->wipe_bytes = n * itemsize;
    if (buffer->data == nullptr) {
        Py_DECREF(buffer);
        PyErr_SetString(PyExc_MemoryError, "unable to allocate array data.");
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(buffer);
}

void native_buffer_dealloc(PyObject *self) noexcept {
    auto *buffer = reinterpret_cast<NativeBuffer *>(self);
    const Py_ssize_t size = buffer->shape * buffer->itemsize;
    release_storage(buffer->data, static_cast<std::size_t>(size),
                    static_cast<std::size_t>(std::clamp<Py_ssize_t>(buffer->wipe_bytes, 0, size)));
    Py_TYPE(self)->tp_free(self);
}

int native_buffer_getbuffer(PyObject *self_object, Py_buffer *view, int flags) noexcept {
    auto *self = reinterpret_cast<NativeBuffer *>(self_object);
    view->obj = Py_NewRef(self_object);
    self->wipe_bytes = self->shape * self->itemsize;
    view->buf = self->data;
    view->len = self->shape * self->itemsize;
    view->readonly = 0;
    view->itemsize = self->itemsize;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char *>(self->format) : nullptr;
    view->ndim = 1;
    view->shape = (flags & PyBUF_ND) ? &self->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &self->itemsize : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

PyBufferProcs native_buffer_as_buffer = {native_buffer_getbuffer, nullptr};

PyObject *native_buffer_repr(PyObject *self_object) noexcept {
    auto *self = reinterpret_cast<NativeBuffer *>(self_object);
    return PyUnicode_FromFormat("<%s buffer of %zd items>",
                                self->itemsize == 1 ? "CK_BYTE" : "CK_ULONG", self->shape);
}

Py_ssize_t native_buffer_length(PyObject *self) noexcept {
    return reinterpret_cast<NativeBuffer *>(self)->shape;
}

PySequenceMethods native_buffer_as_sequence = {.sq_length = native_buffer_length};

PyMethodDef native_buffer_methods[] = {
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject NativeBuffer_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "keyward._keyward.array",
    .tp_basicsize = sizeof(NativeBuffer),
    .tp_dealloc = native_buffer_dealloc,
    .tp_repr = native_buffer_repr,
    .tp_as_sequence = &native_buffer_as_sequence,
    .tp_as_buffer = &native_buffer_as_buffer,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A native array filled by a provider call.",
    .tp_methods = native_buffer_methods,
};

PyObject *CK_BYTE_buffer(Py_ssize_t n) noexcept {
    return make_buffer(n, 1, "B");
}

PyObject *CK_ULONG_buffer(Py_ssize_t n) noexcept {
    return make_buffer(n, sizeof(CK_ULONG), "L");
}

int refuse_output_length(CK_ULONG reported, CK_ULONG offered) noexcept {
    Ref message = Ref::steal(PyUnicode_FromFormat(
        "the provider reported %lu bytes of output after it was given room for %lu; its output "
        "is unusable (a fault of the provider library)",
        static_cast<unsigned long>(reported), static_cast<unsigned long>(offered)));
    if (message) raise_module_error(interned<"FunctionFailed">(), message.get());
    return -1;
}

int setup_native_buffer() noexcept {
    return PyType_Ready(&NativeBuffer_Type);
}

}  // namespace keyward
