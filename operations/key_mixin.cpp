#include "operations/key_mixin.h"

#include "marshal/mechanism.h"
#include "objects/object.h"

#include <cstring>

namespace keyward {
namespace {

// Whether `key.<name>(...)` calls the module's own `method` with the key as its self, as a
// method call finds it: generic attribute lookup, that method's descriptor first on the key's
// class, made for a class the key is an instance of (a copy on an unrelated class refuses the
// key), and no entry of that name in the instance dict, which would win over a method. 1, 0 or
// -1 with an exception.
int finds_own_method(PyObject *key, PyObject *name, const PyMethodDef *method) noexcept {
    PyTypeObject *type = Py_TYPE(key);
    if (type->tp_getattro != PyObject_GenericGetAttr) return 0;
    PyObject *in_class = _PyType_Lookup(type, name);
    if (in_class == nullptr || !Py_IS_TYPE(in_class, &PyMethodDescr_Type) ||
        reinterpret_cast<PyMethodDescrObject *>(in_class)->d_method != method ||
        !PyObject_TypeCheck(key, PyDescr_TYPE(in_class))) {
        return 0;
    }
    PyObject *own = nullptr;
    const int present = instance_dict_entry(key, name, &own);
    Py_XDECREF(own);
    return present < 0 ? -1 : static_cast<int>(present == 0);
}

}  // namespace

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

// Fast path (bench: every key operation row): nothing kept; finds_own_method shows at each call
// that the key's lookup would find the module's own factory.
PyObject *call_operation_factory(PyObject *key, const FactoryMethod &factory, PyObject *mechanism,
                                 PyObject *mechanism_param, PyObject *buffer_size,
                                 PyTypeObject *expected) noexcept {
    const int own = finds_own_method(key, factory.name, factory.method);
    if (own < 0) return nullptr;
    Ref op;
    if (own > 0) {
        op = Ref::steal(factory.body(key, mechanism, mechanism_param, buffer_size));
    } else {
        PyObject *arguments[] = {key, mechanism, mechanism_param, buffer_size};
        const size_t count = buffer_size != nullptr ? 4 : 3;
        op = Ref::steal(PyObject_VectorcallMethod(factory.name, arguments, count, nullptr));
    }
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
