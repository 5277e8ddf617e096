/*
 * Merges attribute templates. A copy of a default mapping is updated in turn by each template that
 * is not None, so later ones win. The result is then rebuilt into a plain dict without the entries
 * whose value is the module's DEFAULT sentinel. The Python-facing wrapper only settles where the
 * default came from.
 */
#include "objects/templates.h"

namespace keyward {
namespace {

// default_template may be positional or the sole keyword. Naming it forbids positional arguments,
// so that form merges only the default. For example, merge_templates(d, a, None, b) copies d,
// applies a and then b, and skips None.
PyObject *merge_templates_function(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) noexcept {
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    PyObject *default_template = nullptr;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_CompareWithASCIIString(keyword, "default_template") != 0) {
            PyErr_Format(PyExc_TypeError,
                         "merge_templates() got an unexpected keyword argument '%U'", keyword);
            return nullptr;
        }
        if (nargs > 0) {
            PyErr_SetString(
                PyExc_TypeError,
                "merge_templates() got multiple values for argument 'default_template'");
            return nullptr;
        }
        // Fast-call keyword values follow the positional ones in args, so keyword k sits at nargs
        // + k.
        default_template = args[nargs + k];
    }
    if (default_template == nullptr) {
        if (nargs == 0) {
            raise_argument_count("merge_templates", "at least", 1, 0);
            return nullptr;
        }
        default_template = args[0];
        return merge_templates(default_template, args + 1, nargs - 1);
    }
    return merge_templates(default_template, args, 0);
}

}  // namespace

PyObject *merge_templates(PyObject *default_template, PyObject *const *templates,
                          Py_ssize_t count) noexcept {
    // Only copy and update are called, so the caller's default is never changed.
    Ref merged = Ref::steal(PyObject_CallMethodNoArgs(default_template, interned<"copy">()));
    if (!merged) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (templates[i] == Py_None) continue;
        Ref updated =
            Ref::steal(PyObject_CallMethodOneArg(merged.get(), interned<"update">(), templates[i]));
        if (!updated) return nullptr;
    }
    Ref sentinel = Ref::steal(module_global(interned<"DEFAULT">()));
    if (!sentinel) return nullptr;
    Ref items = Ref::steal(PyObject_CallMethodNoArgs(merged.get(), interned<"items">()));
    if (!items) return nullptr;
    Ref iterator = Ref::steal(PyObject_GetIter(items.get()));
    if (!iterator) return nullptr;
    Ref result = Ref::steal(PyDict_New());
    if (!result) return nullptr;
    // PyIter_Next returns null both at the end and on error; the check after the loop tells them
    // apart.
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        PyObject *key = nullptr, *value = nullptr;
        if (!PyArg_ParseTuple(item.get(), "OO:items", &key, &value)) return nullptr;
        // This is an identity test: only the DEFAULT object itself drops an entry, so {"LABEL":
        // DEFAULT} leaves no LABEL at all.
        if (value == sentinel.get()) continue;
        if (PyDict_SetItem(result.get(), key, value) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return result.release();
}

PyMethodDef merge_templates_def = {
    "merge_templates",
    method_cast(merge_templates_function),
    METH_FASTCALL | METH_KEYWORDS,
    "merge_templates(default_template, *templates)\n--\n\n"
    "Merge templates into a new dict: later templates win, None ones are skipped, and an entry "
    "whose value is DEFAULT is left out.",
};

}  // namespace keyward
