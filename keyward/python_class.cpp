/*
 * Builds a Python class the way a `class` statement would, asking the standard `types` module for
 * base resolution and class preparation, then calling the chosen metaclass. The native methods and
 * properties are attached afterwards as descriptors. The result is a new reference, or null with
 * an exception set.
 */
#include "keyward/python_class.h"

namespace keyward {

PyObject *make_python_class(const char *name, PyObject *bases, const char *doc,
                            PyMethodDef *methods, PyGetSetDef *getsets) noexcept {
    // The standard library's `types` (not the companion module of the same name).
    Ref stdlib_types = Ref::steal(PyImport_ImportModule("types"));
    if (!stdlib_types) return nullptr;
    Ref class_name = Ref::steal(PyUnicode_FromString(name));
    if (!class_name) return nullptr;
    Ref resolved = Ref::steal(
        PyObject_CallMethodOneArg(stdlib_types.get(), interned<"resolve_bases">(), bases));
    if (!resolved) return nullptr;
    Ref prepared =
        Ref::steal(PyObject_CallMethodObjArgs(stdlib_types.get(), interned<"prepare_class">(),
                                              class_name.get(), resolved.get(), nullptr));
    if (!prepared) return nullptr;
    PyObject *metaclass = nullptr, *namespace_ = nullptr, *keywords = nullptr;
    // prepare_class returns (metaclass, namespace, keywords); the three are borrowed from
    // `prepared`, which stays alive to the end, and `keywords` goes unused because no class
    // keywords are passed.
    if (!PyArg_ParseTuple(prepared.get(), "OOO", &metaclass, &namespace_, &keywords)) {
        return nullptr;
    }
    Ref module_name = Ref::steal(PyUnicode_FromString("keyward._keyward"));
    Ref doc_object = doc != nullptr ? Ref::steal(PyUnicode_FromString(doc)) : Ref::borrow(Py_None);
    if (!module_name || !doc_object) return nullptr;
    // When `doc` is null, `__doc__` is left out of the namespace so the metaclass decides it; the
    // borrowed None is only there so the null check above stays uniform.
    if (PyObject_SetItem(namespace_, interned<"__module__">(), module_name.get()) < 0 ||
        PyObject_SetItem(namespace_, interned<"__qualname__">(), class_name.get()) < 0 ||
        (doc != nullptr &&
         PyObject_SetItem(namespace_, interned<"__doc__">(), doc_object.get()) < 0)) {
        return nullptr;
    }
    // resolve_bases hands back the very tuple it was given when no base changed anything, so an
    // identity test tells whether `__orig_bases__` is needed, as the class statement records it.
    if (resolved.get() != bases &&
        PyObject_SetItem(namespace_, interned<"__orig_bases__">(), bases) < 0) {
        return nullptr;
    }
    Ref cls = Ref::steal(PyObject_CallFunctionObjArgs(metaclass, class_name.get(), resolved.get(),
                                                      namespace_, nullptr));
    if (!cls) return nullptr;
    // A metaclass may return any object, but the descriptors below need a real type to bind to.
    if (!PyType_Check(cls.get())) {
        PyErr_Format(PyExc_TypeError, "metaclass of %s did not make a class", name);
        return nullptr;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(cls.get());
    // Both tables may be null or end at a sentinel with a null name. Each descriptor is assigned
    // through the class's setattr, as an assignment after the class statement would be, so any
    // metaclass `__setattr__` runs.
    for (PyMethodDef *method = methods; method != nullptr && method->ml_name != nullptr; ++method) {
        Ref descriptor = Ref::steal(PyDescr_NewMethod(type, method));
        if (!descriptor ||
            PyObject_SetAttrString(cls.get(), method->ml_name, descriptor.get()) < 0) {
            return nullptr;
        }
    }
    for (PyGetSetDef *getset = getsets; getset != nullptr && getset->name != nullptr; ++getset) {
        Ref descriptor = Ref::steal(PyDescr_NewGetSet(type, getset));
        if (!descriptor || PyObject_SetAttrString(cls.get(), getset->name, descriptor.get()) < 0) {
            return nullptr;
        }
    }
    return cls.release();
}

}  // namespace keyward
