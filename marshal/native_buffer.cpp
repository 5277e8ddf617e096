#include "marshal/native_buffer.h"

namespace keyward {
namespace {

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
    buffer->data = static_cast<char *>(PyMem_Malloc(static_cast<std::size_t>(n * itemsize)));
    buffer->shape = n;
    buffer->itemsize = itemsize;
    buffer->format = format;
    if (buffer->data == nullptr) {
        Py_DECREF(buffer);
        PyErr_SetString(PyExc_MemoryError, "unable to allocate array data.");
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(buffer);
}

void native_buffer_dealloc(PyObject *self) noexcept {
    PyMem_Free(reinterpret_cast<NativeBuffer *>(self)->data);
    Py_TYPE(self)->tp_free(self);
}

int native_buffer_getbuffer(PyObject *self_object, Py_buffer *view, int flags) noexcept {
    auto *self = reinterpret_cast<NativeBuffer *>(self_object);
    view->obj = Py_NewRef(self_object);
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
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "keyward._keyward.array",
    .tp_basicsize = sizeof(NativeBuffer),
    .tp_dealloc = native_buffer_dealloc,
    .tp_repr = native_buffer_repr,
    .tp_as_sequence = &native_buffer_as_sequence,
    .tp_as_buffer = &native_buffer_as_buffer,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A native array filled by a provider call.",
    .tp_methods = native_buffer_methods,
};

PyObject *CK_BYTE_buffer(Py_ssize_t n) noexcept { return make_buffer(n, 1, "B"); }

PyObject *CK_ULONG_buffer(Py_ssize_t n) noexcept {
    return make_buffer(n, sizeof(CK_ULONG), "L");
}

int setup_native_buffer() noexcept { return PyType_Ready(&NativeBuffer_Type); }

}  // namespace keyward
