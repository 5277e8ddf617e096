#include "operations/key_mixin.h"

#include "marshal/mechanism.h"
#include "objects/object.h"

#include <cstring>

namespace keyward {

PyObject *key_session(PyObject *key) noexcept {
    Ref session;
    ObjectHandleWrapper *wrapper = nullptr;
    const int direct = object_fields_wrapper(key, false, &wrapper);
    if (direct < 0) return nullptr;
    if (direct > 0) {
        session = Ref::borrow(wrapper_session_or_none(wrapper));
        Py_DECREF(wrapper);
    } else {
        session = Ref::steal(PyObject_GetAttr(key, interned<"session">()));
        if (!session) return nullptr;
    }
    if (!is_session(session.get())) {
        raise_expected("Session", session.get());
        return nullptr;
    }
    return session.release();
}

bool gather_key_operation_parts(PyObject *key, PyObject *table_name, PyObject *mechanism,
                                PyObject *mechanism_param, PyObject *buffer_size,
                                KeyOperationParts *parts) noexcept {
    Ref key_type = Ref::steal(PyObject_GetAttr(key, interned<"key_type">()));
    if (!key_type) return false;
    Ref table = Ref::steal(module_global(table_name));
    if (!table) return false;
    parts->mechanism =
        Ref::steal(make_mechanism(key_type.get(), table.get(), mechanism, mechanism_param));
    if (!parts->mechanism) return false;
    ObjectHandleWrapper *wrapper = nullptr;
    const int direct = object_fields_wrapper(key, true, &wrapper);
    if (direct < 0) return false;
    if (direct > 0) {
        // Both properties would read this wrapper's fields: one read of it serves both.
        parts->session = Ref::borrow(wrapper_session_or_none(wrapper));
        parts->handle = wrapper->handle;
        Py_DECREF(wrapper);
        if (!is_session(parts->session.get())) {
            raise_expected("Session", parts->session.get());
            return false;
        }
    } else {
        parts->session = Ref::steal(key_session(key));
        if (!parts->session) return false;
        Ref handle = Ref::steal(PyObject_GetAttr(key, interned<"handle">()));
        if (!handle || !to_ulong(handle.get(), &parts->handle, "CK_OBJECT_HANDLE")) return false;
    }
    return buffer_size == nullptr || to_ulong(buffer_size, &parts->buffer_size);
}

PyObject *call_operation_factory(PyObject *key, PyObject *factory, PyObject *mechanism,
                                 PyObject *mechanism_param, PyObject *buffer_size,
                                 PyTypeObject *expected) noexcept {
    PyObject *arguments[] = {key, mechanism, mechanism_param, buffer_size};
    const size_t count = buffer_size != nullptr ? 4 : 3;
    Ref op = Ref::steal(PyObject_VectorcallMethod(factory, arguments, count, nullptr));
    if (!op) return nullptr;
    if (!PyObject_TypeCheck(op.get(), expected)) {
        const char *dot = std::strrchr(expected->tp_name, '.');
        raise_expected(dot != nullptr ? dot + 1 : expected->tp_name, op.get());
        return nullptr;
    }
    return op.release();
}

PyObject *default_buffer_size() noexcept {
    // Cache (bench: aes_cbc_pad_16, aes_gcm_1k, rsa_sign_32): an int object is immutable.
    static PyObject *size = nullptr;
    if (size == nullptr) {
        size = PyLong_FromLong(8192);
        if (size == nullptr) return nullptr;
    }
    return Py_NewRef(size);
}

int reaffirm_for_operation(PyObject *session, PyObject *pin) noexcept {
    if (pin == Py_None) return 0;
    Ref done =
        Ref::steal(PyObject_CallMethodOneArg(session, interned<"reaffirm_credentials">(), pin));
    return done ? 0 : -1;
}

}  // namespace keyward
