// Building the templates of new keys: the session mapper's default template, the operation's
// own attributes, the caller's template laid over it, packed for the provider. Also the
// lookups every key-making method starts with (the key's session and handle).
#ifndef KEYWARD_KEY_TEMPLATES_H
#define KEYWARD_KEY_TEMPLATES_H

#include "tokens/session.h"

namespace keyward {

// `bits // 8`: lengths are given in bits, CKA_VALUE_LEN holds bytes.
PyObject *bits_to_bytes(PyObject *bits) noexcept;

// MechanismWithParam(key_type, <module-level default table `table`>, mechanism, param).
PyObject *resolve_mechanism(PyObject *key_type, PyObject *table, PyObject *mechanism,
                            PyObject *param) noexcept;

// A new reference to the member `name` of the companion enumeration `Attribute`.
PyObject *attribute_member(PyObject *name) noexcept;

// template[Attribute.<name>] = value.
bool set_template_item(PyObject *template_, PyObject *name, PyObject *value) noexcept;

// The keyword arguments of the mapper's template methods, as the operations name them.
struct KeyTemplateArguments {
    PyObject *id;
    PyObject *label;
    PyObject *store;
    PyObject *capabilities;
};

// session.attribute_mapper.<method>([base,] id_=..., label=..., store=..., capabilities=...):
// `method` is secret_key_template, public_key_template, private_key_template or (with `base`)
// generic_key_template. Returns the new default template.
PyObject *mapper_template(Session *session, PyObject *method, PyObject *base,
                          const KeyTemplateArguments &arguments) noexcept;

// merge_templates(default_template, caller_template) packed with the session's mapper: a new
// AttributeList.
PyObject *pack_merged_template(Session *session, PyObject *default_template,
                               PyObject *caller_template) noexcept;

// `owner.session`, which must be a Session (TypeError otherwise). A new reference.
PyObject *session_of(PyObject *owner) noexcept;

// `object.handle` as a CK_OBJECT_HANDLE.
bool handle_of(PyObject *object, CK_OBJECT_HANDLE *handle) noexcept;

}  // namespace keyward

#endif  // KEYWARD_KEY_TEMPLATES_H
