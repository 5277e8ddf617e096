// `merge_templates`: combines a default attribute template with caller templates.
#ifndef KEYWARD_TEMPLATES_H
#define KEYWARD_TEMPLATES_H

#include "keyward/pyhelpers.h"

namespace keyward {

// merge_templates(default_template, *templates): a new dict of the default updated with each
// template that is not None, leaving out entries whose value is the `DEFAULT` sentinel.
PyObject *merge_templates(PyObject *default_template, PyObject *const *templates,
                          Py_ssize_t count) noexcept;

extern PyMethodDef merge_templates_def;

}  // namespace keyward

#endif  // KEYWARD_TEMPLATES_H
