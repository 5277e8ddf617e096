/*
 * Turns key-making arguments into provider templates. Module-level tables and the Attribute
 * enumeration are looked up by name on each call. The mapper's default template is built through a
 * method vectorcall, and the merged template is packed into an AttributeList with the session's
 * attribute_mapper.
 */
#include "objects/key_templates.h"

#include "marshal/attribute_list.h"
#include "marshal/mechanism.h"
#include "objects/templates.h"

namespace keyward {

// Floor division on Python ints, so any size works: 127 gives 15, and True gives 0.
PyObject *bits_to_bytes(PyObject *bits) noexcept {
    Ref eight = Ref::steal(PyLong_FromLong(8));
    if (!eight) return nullptr;
    return PyNumber_FloorDivide(bits, eight.get());
}

PyObject *resolve_mechanism(PyObject *key_type, PyObject *table, PyObject *mechanism,
                            PyObject *param) noexcept {
    // The table name is looked up as a module global on each call.
    Ref defaults = Ref::steal(module_global(table));
    if (!defaults) return nullptr;
    return make_mechanism(key_type, defaults.get(), mechanism, param);
}

PyObject *attribute_member(PyObject *name) noexcept {
    Ref attribute = Ref::steal(module_global(interned<"Attribute">()));
    if (!attribute) return nullptr;
    return PyObject_GetAttr(attribute.get(), name);
}

bool set_template_item(PyObject *template_, PyObject *name, PyObject *value) noexcept {
    Ref key = Ref::steal(attribute_member(name));
    // False when the member lookup or the item assignment fails, with that exception set.
    return key && PyObject_SetItem(template_, key.get(), value) == 0;
}

PyObject *mapper_template(Session *session, PyObject *method, PyObject *base,
                          const KeyTemplateArguments &arguments) noexcept {
    // Hold the mapper: its template methods run Python code.
    Ref mapper = Ref::borrow(session->attribute_mapper);
    // secret_key_template is called with `capabilities` first, the others with it last.
    const bool capabilities_first = method == interned<"secret_key_template">();
    // The keyword names must line up with the values pushed below: for secret_key_template both
    // run capabilities, id_, label, store.
    Ref keywords = Ref::steal(capabilities_first
                                  ? PyTuple_Pack(4, interned<"capabilities">(), interned<"id_">(),
                                                 interned<"label">(), interned<"store">())
                                  : PyTuple_Pack(4, interned<"id_">(), interned<"label">(),
                                                 interned<"store">(), interned<"capabilities">()));
    if (!keywords) return nullptr;
    // Six slots: the mapper, the optional base, and the four keyword values.
    PyObject *stack[6];
    std::size_t positional = 0;
    stack[positional++] = mapper.get();
    if (base != nullptr) stack[positional++] = base;
    PyObject **values = stack + positional;
    if (capabilities_first) *values++ = arguments.capabilities;
    *values++ = arguments.id;
    *values++ = arguments.label;
    *values++ = arguments.store;
    if (!capabilities_first) *values++ = arguments.capabilities;
    // `positional` counts the mapper and the base, and the four values after them are matched to
    // the keyword names. The stack holds borrowed pointers, so every argument must stay alive
    // during the call.
    return PyObject_VectorcallMethod(method, stack, positional, keywords.get());
}

PyObject *pack_merged_template(Session *session, PyObject *default_template,
                               PyObject *caller_template) noexcept {
    // The caller's template is passed as a one-entry array of overlays.
    Ref merged = Ref::steal(merge_templates(default_template, &caller_template, 1));
    if (!merged) return nullptr;
    return AttributeList_from_mapping(merged.get(), session->attribute_mapper);
}

PyObject *session_of(PyObject *owner) noexcept {
    Ref session = Ref::steal(PyObject_GetAttr(owner, interned<"session">()));
    if (!session) return nullptr;
    if (!is_session(session.get())) {
        raise_expected("Session", session.get());
        return nullptr;
    }
    // release hands the new reference to the caller.
    return session.release();
}

bool handle_of(PyObject *object, CK_OBJECT_HANDLE *handle) noexcept {
    Ref value = Ref::steal(PyObject_GetAttr(object, interned<"handle">()));
    // False when the attribute is missing or does not convert.
    return value && to_ulong(value.get(), handle, "CK_OBJECT_HANDLE");
}

}  // namespace keyward
