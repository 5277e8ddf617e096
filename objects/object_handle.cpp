/*
 * Wraps one object handle in one session as the Python type ObjectHandleWrapper, and reads,
 * writes, copies and destroys that object through the function tables copied from the session.
 * Every attribute read goes through read_attributes: a sizing call to C_GetAttributeValue, then
 * one buffer per attribute the provider can return, then a second call that fills them into an
 * AttributeList owning those buffers. Writes pack a single value with the session's attribute
 * mapper before C_SetAttributeValue. Each method that calls the provider first resolves the
 * session with wrapper_session, so a wrapper whose session was cleared to None fails with
 * TypeError.
 */
#include "objects/object_handle.h"
#include "provider/provider_call.h"

#include "marshal/attribute_list.h"
#include "tokens/session.h"

namespace keyward {
namespace {

ObjectHandleWrapper *as_wrapper(PyObject *self) noexcept {
    return reinterpret_cast<ObjectHandleWrapper *>(self);
}

// The wrapper's session, or null with TypeError when it has none (a wrapper made without
// `wrap`, or one cleared by the garbage collector).
Session *wrapper_session(ObjectHandleWrapper *self) noexcept {
    // After wrapper_clear the field holds None, which fails is_session, so a collected wrapper
    // raises here instead of using a stale session.
    if (self->session == nullptr || !is_session(self->session)) {
        PyErr_SetString(PyExc_TypeError, "this ObjectHandleWrapper is not bound to a Session");
        return nullptr;
    }
    return reinterpret_cast<Session *>(self->session);
}

// ---------------------------------------------------------------------------------------------
// Reading attributes
// ---------------------------------------------------------------------------------------------

// True when a value read left an entry without a value we can trust: still unavailable, without
// a buffer, or reported longer than the buffer we gave (reading that length would run past it).
bool value_read_failed(const CK_ATTRIBUTE &entry, CK_ULONG capacity) noexcept {
    // Example: a buffer of capacity 4 whose entry comes back with length 8 counts as failed, since
    // copying 8 bytes would read past the buffer.
    return entry.ulValueLen == CK_UNAVAILABLE_INFORMATION || entry.pValue == nullptr ||
           entry.ulValueLen > capacity;
}

PyObject *read_attributes(ObjectHandleWrapper *self, const CK_ATTRIBUTE_TYPE *types,
                          CK_ULONG count) noexcept {
    // The session is resolved before anything is allocated, so an unbound wrapper fails without
    // touching the provider.
    Session *session = wrapper_session(self);
    if (session == nullptr) return nullptr;

    PyMemArray<CK_ATTRIBUTE> template_(count);
    PyMemArray<CK_ULONG> capacities(count);
    if (template_.get() == nullptr || capacities.get() == nullptr) return PyErr_NoMemory();
    for (CK_ULONG i = 0; i < count; ++i) template_[i] = {types[i], nullptr, 0};

    const CK_SESSION_HANDLE session_handle = session->handle;
    const CK_OBJECT_HANDLE object_handle = self->handle;
    const HasFuncList *tables = as_has_func_list(self);
    CK_RV size_rv = CKR_OK;
    // The first call passes null buffers only to learn each length; its return value is kept, not
    // raised, because errors such as a sensitive or invalid attribute still leave the lengths of
    // the others usable.
    if (!call_provider_rv(tables, &size_rv, &CK_FUNCTION_LIST::C_GetAttributeValue, session_handle,
                          object_handle, template_.get(), count)) {
        return nullptr;
    }

    // Move the entries the provider can return to the front, in order, each with a buffer of
    // the size it asked for; only those first `kept` entries own a buffer.
    CK_ULONG kept = 0;
    // Example: types A, B, C where B comes back unavailable with size_rv CKR_ATTRIBUTE_SENSITIVE;
    // A and C move to slots 0 and 1, kept becomes 2, and B is simply left out of the result.
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE entry = template_[i];
        if (entry.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
            if (size_rv == CKR_OK) {
                // Unavailable yet successful: the provider contradicts itself.
                free_attribute_array(template_.release(), kept);
                raise_rv(CKR_FUNCTION_FAILED);
                return nullptr;
            }
            continue;
        }
        // A zero-length value still gets a one-byte buffer, so its non-null pointer passes
        // value_read_failed.
        void *buffer = PyMem_Malloc(entry.ulValueLen == 0 ? 1 : entry.ulValueLen);
        if (buffer == nullptr) {
            // Entries at and after `kept` still have null buffers, so freeing only the first
            // `kept` releases exactly what was allocated.
            free_attribute_array(template_.release(), kept);
            return PyErr_NoMemory();
        }
        template_[kept] = {entry.type, buffer, entry.ulValueLen};
        capacities[kept] = entry.ulValueLen;
        ++kept;
    }
    // The pointer is taken before release hands the array to the list; it stays valid only while
    // `list` is alive.
    CK_ATTRIBUTE *entries = template_.get();
    Ref list = Ref::steal(AttributeList_from_owned_pointer(template_.release(), kept));
    if (!list) return nullptr;
    // With nothing kept there is no second call; the sizing result decides between an empty list
    // and an error, so a single unreadable attribute raises here.
    if (kept == 0) return assert_rv(size_rv, "C_GetAttributeValue") < 0 ? nullptr : list.release();

    CK_RV rv = CKR_OK;
    // Only the kept entries are asked for, so the attributes dropped above cannot make this second
    // call fail.
    if (!call_provider_rv(tables, &rv, &CK_FUNCTION_LIST::C_GetAttributeValue, session_handle,
                          object_handle, entries, kept)) {
        return nullptr;
    }
    for (CK_ULONG i = 0; i < kept; ++i) {
        if (value_read_failed(entries[i], capacities[i])) {
            rv = CKR_FUNCTION_FAILED;
            // The list is dropped with the error: its buffer is wiped whole.
            entries[i].ulValueLen = capacities[i];
        }
    }
    // Dropping `list` on this error frees the buffers the list owns.
    if (assert_rv(rv, "C_GetAttributeValue") < 0) return nullptr;
    return list.release();
}

// ---------------------------------------------------------------------------------------------
// Python-visible members
// ---------------------------------------------------------------------------------------------

PyObject *wrapper_subscript(PyObject *self_object, PyObject *key) noexcept {
    ObjectHandleWrapper *self = as_wrapper(self_object);
    CK_ATTRIBUTE_TYPE type = 0;
    if (!to_ulong(key, &type)) return nullptr;
    Session *session = wrapper_session(self);
    if (session == nullptr) return nullptr;
    Ref mapper = Ref::borrow(session->attribute_mapper);
    // With one type the list comes back holding exactly one entry, or not at all, because an
    // unavailable single attribute raises in read_attributes; index 0 is therefore always present.
    Ref list = Ref::steal(ObjectHandleWrapper_get_attribute_list(self, &type, 1));
    if (!list) return nullptr;
    return AttributeList_at_index(reinterpret_cast<AttributeList *>(list.get()), 0, mapper.get());
}

int set_attribute(ObjectHandleWrapper *self, PyObject *key, PyObject *value) noexcept {
    Session *session = wrapper_session(self);
    if (session == nullptr) return -1;
    Ref mapper = Ref::borrow(session->attribute_mapper);
    // The mapper turns the key and Python value into bytes before the type is converted, so an
    // unknown key fails in the mapper first.
    Ref packed = Ref::steal(PyObject_CallMethodObjArgs(mapper.get(), interned<"pack_attribute">(),
                                                       key, value, nullptr));
    if (!packed) return -1;
    ByteView view;
    if (!view.acquire(packed.get(), "the packed attribute value")) return -1;
    // The attribute points into the packed bytes held by `view`, which must outlive the provider
    // call below.
    CK_ATTRIBUTE attribute{0, view.data(), view.length()};
    if (!to_ulong(key, &attribute.type)) return -1;
    return call_provider(as_has_func_list(self), &CK_FUNCTION_LIST::C_SetAttributeValue,
                         session->handle, self->handle, &attribute, 1UL);
}

int wrapper_ass_subscript(PyObject *self, PyObject *key, PyObject *value) noexcept {
    // A null value is how the mapping protocol asks for deletion, which the provider has no call
    // for.
    if (value == nullptr) {
        PyErr_Format(PyExc_NotImplementedError, "%.200s does not support deleting attributes",
                     Py_TYPE(self)->tp_name);
        return -1;
    }
    return set_attribute(as_wrapper(self), key, value);
}

PyObject *wrapper_destroy(PyObject *self_object, PyObject *const *, Py_ssize_t nargs,
                          PyObject *kwnames) noexcept {
    if (!parse_no_arguments("destroy", nargs, kwnames)) return nullptr;
    ObjectHandleWrapper *self = as_wrapper(self_object);
    Session *session = wrapper_session(self);
    if (session == nullptr) return nullptr;
    if (call_provider(as_has_func_list(self), &CK_FUNCTION_LIST::C_DestroyObject, session->handle,
                      self->handle) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const char *const copy_names[] = {"attrs"};

PyObject *wrapper_copy(PyObject *self_object, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames) noexcept {
    PyObject *attrs = nullptr;
    if (!parse_arguments({"copy", copy_names, 1, 1}, args, nargs, kwnames, &attrs)) return nullptr;
    ObjectHandleWrapper *self = as_wrapper(self_object);
    Session *session = wrapper_session(self);
    if (session == nullptr) return nullptr;
    // The template is built by mapper code that may run Python; holding the session keeps
    // `session` valid even if that code clears this wrapper.
    Ref held_session = Ref::borrow(self->session);
    Ref template_ = Ref::steal(AttributeList_from_mapping(attrs, session->attribute_mapper));
    if (!template_) return nullptr;
    const AttributeList *list = reinterpret_cast<AttributeList *>(template_.get());
    CK_OBJECT_HANDLE new_handle = CK_INVALID_HANDLE;
    if (call_provider(as_has_func_list(self), &CK_FUNCTION_LIST::C_CopyObject, session->handle,
                      self->handle, list->data, list->count, &new_handle) < 0) {
        return nullptr;
    }
    // Only the new handle is returned; Object.copy turns it into an object in the same session.
    return from_ulong(new_handle);
}

PyObject *wrapper_identity(PyObject *self_object, PyObject *const *, Py_ssize_t nargs,
                           PyObject *kwnames) noexcept {
    if (!parse_no_arguments("identity", nargs, kwnames)) return nullptr;
    ObjectHandleWrapper *self = as_wrapper(self_object);
    Ref handle = Ref::steal(from_ulong(self->handle));
    if (!handle) return nullptr;
    // A wrapper whose session was never set reports None in its place, so identity never needs a
    // bound session.
    return Py_BuildValue("(sOO)", "ObjectHandleWrapper",
                         self->session != nullptr ? self->session : Py_None, handle.get());
}

PyObject *wrapper_get_session(PyObject *self, void *) noexcept {
    return Py_NewRef(wrapper_session_or_none(as_wrapper(self)));
}

PyObject *wrapper_get_handle(PyObject *self, void *) noexcept {
    return from_ulong(as_wrapper(self)->handle);
}

int wrapper_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(as_wrapper(self)->session);
    return 0;
}

int wrapper_clear(PyObject *self) noexcept {
    // Replacing with None instead of null keeps the session getter able to return a value after
    // collection.
    replace_field(as_wrapper(self)->session, Py_NewRef(Py_None));
    return 0;
}

void wrapper_dealloc(PyObject *self) noexcept {
    // Untracking first stops the collector from visiting the wrapper while its fields are being
    // torn down.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_wrapper(self)->session);
    clear_tables(&as_wrapper(self)->base);
    Py_TYPE(self)->tp_free(self);
}

PyMappingMethods wrapper_as_mapping = {
    .mp_length = nullptr,
    .mp_subscript = wrapper_subscript,
    .mp_ass_subscript = wrapper_ass_subscript,
};

PyMethodDef wrapper_methods[] = {
    {"destroy", method_cast(wrapper_destroy), METH_FASTCALL | METH_KEYWORDS,
     "destroy($self, /)\n--\n\nDestroy the object on the token."},
    {"copy", method_cast(wrapper_copy), METH_FASTCALL | METH_KEYWORDS,
     "copy($self, /, attrs)\n--\n\n"
     "Copy the object with the attributes in `attrs` changed; returns the new handle."},
    {"identity", method_cast(wrapper_identity), METH_FASTCALL | METH_KEYWORDS,
     "identity($self, /)\n--\n\n"
     "(\"ObjectHandleWrapper\", session, handle): what makes two wrappers the same."},
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef wrapper_getset[] = {
    {"session", wrapper_get_session, nullptr, "The Session the handle belongs to.", nullptr},
    {"handle", wrapper_get_handle, nullptr, "The object handle, as an int.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Subclassing is allowed, which is why the object module checks for the exact type before reading
// `session` and `handle` fields directly.
PyTypeObject ObjectHandleWrapper_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "keyward._keyward.ObjectHandleWrapper",
    .tp_basicsize = sizeof(ObjectHandleWrapper),
    .tp_dealloc = wrapper_dealloc,
    .tp_as_mapping = &wrapper_as_mapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "\n    Class implementing generic operations on PKCS#11 objects.\n    ",
    .tp_traverse = wrapper_traverse,
    .tp_clear = wrapper_clear,
    .tp_methods = wrapper_methods,
    .tp_getset = wrapper_getset,
    .tp_base = &HasFuncList_Type,
    .tp_init = refuse_init_without_arguments,
};

// The session is checked before allocation, so a wrong argument allocates nothing.
PyObject *ObjectHandleWrapper_wrap(PyObject *session, CK_OBJECT_HANDLE handle) noexcept {
    if (!is_session(session)) {
        raise_expected("Session", session);
        return nullptr;
    }
    PyObject *self = ObjectHandleWrapper_Type.tp_alloc(&ObjectHandleWrapper_Type, 0);
    if (self == nullptr) return nullptr;
    ObjectHandleWrapper *wrapper = as_wrapper(self);
    // The wrapper copies the session's function tables so its provider calls need not go through
    // the session object.
    copy_tables(&wrapper->base, as_has_func_list(session), true);
    wrapper->session = Py_NewRef(session);
    wrapper->handle = handle;
    return self;
}

PyObject *ObjectHandleWrapper_get_attribute_list(ObjectHandleWrapper *self,
                                                 const CK_ATTRIBUTE_TYPE *types,
                                                 CK_ULONG count) noexcept {
    // Holding a reference to the wrapper keeps it and its session field alive for both provider
    // calls, even if the caller's last reference is dropped while they run.
    Ref held = Ref::borrow(reinterpret_cast<PyObject *>(self));
    return read_attributes(self, types, count);
}

// Publishes the type on the module under the name ObjectHandleWrapper.
int setup_object_handle(PyObject *module) noexcept {
    return publish_type(module, &ObjectHandleWrapper_Type, "ObjectHandleWrapper");
}

}  // namespace keyward
