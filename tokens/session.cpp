#include "tokens/session.h"
#include "provider/provider_call.h"

#include <cstring>
#include <iterator>

#include "objects/session_methods.h"
#include "operations/session_methods.h"
#include "tokens/session_lock.h"

namespace keyward {

PyTypeObject *Session_Type = nullptr;

namespace {

Session *as_session(PyObject *self) noexcept {
    return reinterpret_cast<Session *>(self);
}

int session_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_session(self)->token);
    Py_VISIT(as_session(self)->lock);
    Py_VISIT(as_session(self)->attribute_mapper);
    return 0;
}

int session_clear(PyObject *self) noexcept {
    replace_field(as_session(self)->token, Py_NewRef(Py_None));
    replace_field(as_session(self)->lock, Py_NewRef(Py_None));
    replace_field(as_session(self)->attribute_mapper, Py_NewRef(Py_None));
    return 0;
}

// Dropping a session releases its references only: the provider session stays open until
// `close()` (or the library's finalisation) ends it. Its share of keyward's login count goes
// back, so that the last session still counting closes with a logout as it would have; the
// provider session itself is never logged out here.
void session_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Session *session = as_session(self);
    if (session->login_share == LoginShare::counted && library_usable(&session->base)) {
        abandon_login_share(&session->base, session->slot_id);
        owner_session_abandoned_login(session->base.library, session->handle);
        session->login_share = LoginShare::none;
    }
    Py_CLEAR(session->token);
    Py_CLEAR(session->lock);
    Py_CLEAR(session->attribute_mapper);
    clear_tables(&session->base);
    type->tp_free(self);
    Py_DECREF(type);
}

// Allocation alone (as `Session.__new__(Session)` does) gives an unbound session: no library and
// None in its object fields, so its methods raise instead of reading null fields.
PyObject *session_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    Session *session = as_session(self);
    session->token = Py_NewRef(Py_None);
    session->lock = Py_NewRef(Py_None);
    session->attribute_mapper = Py_NewRef(Py_None);
    session->user_type = session_not_logged_in;
    return self;
}

// ---------------------------------------------------------------------------------------------
// Properties and identity
// ---------------------------------------------------------------------------------------------

PyObject *get_handle(PyObject *self, void *) noexcept {
    return from_ulong(as_session(self)->opened_handle);
}

PyObject *get_token(PyObject *self, void *) noexcept {
    return Py_NewRef(as_session(self)->token);
}

PyObject *get_rw(PyObject *self, void *) noexcept {
    return PyBool_FromLong(as_session(self)->rw);
}

// UserType(value), or the plain int for a value UserType does not know.
PyObject *get_user_type(PyObject *self, void *) noexcept {
    Ref value = Ref::steal(from_ulong(as_session(self)->user_type));
    if (!value) return nullptr;
    Ref user_type_class = Ref::steal(module_global(interned<"UserType">()));
    if (!user_type_class) return nullptr;
    PyObject *member = PyObject_CallOneArg(user_type_class.get(), value.get());
    if (member != nullptr || !PyErr_ExceptionMatches(PyExc_ValueError)) return member;
    PyErr_Clear();
    return value.release();
}

PyObject *session_identity(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                           PyObject *kwnames) noexcept {
    if (!parse_no_arguments("_identity", nargs, kwnames)) return nullptr;
    Ref name = Ref::steal(PyType_GetName(Session_Type));
    Ref handle = Ref::steal(from_ulong(as_session(self)->opened_handle));
    if (!name || !handle) return nullptr;
    return PyTuple_Pack(3, name.get(), as_session(self)->token, handle.get());
}

// ---------------------------------------------------------------------------------------------
// Direct operations
// ---------------------------------------------------------------------------------------------

// What a session pool needs to know before lending the session again: "ended" when it can
// make no more provider calls (closed, or its library finalised, unloaded or of the parent of
// this fork() child), "busy" while an operation holds its lock (a search or stream not yet
// ended), "free" otherwise. No provider call.
PyObject *session_lend_state(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                             PyObject *kwnames) noexcept {
    if (!parse_no_arguments("_lend_state", nargs, kwnames)) return nullptr;
    Session *session = as_session(self);
    if (session->handle == CK_INVALID_HANDLE || !library_usable(&session->base)) {
        return Py_NewRef(interned<"ended">());
    }
    if (is_session_lock(session->lock) && session_lock_held(session->lock)) {
        return Py_NewRef(interned<"busy">());
    }
    return Py_NewRef(interned<"free">());
}

// The session's state (CK_STATE of C_GetSessionInfo) as an int: whether the provider still
// knows the session, and whether it is logged in.
PyObject *session_state(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                        PyObject *kwnames) noexcept {
    if (!parse_no_arguments("_session_state", nargs, kwnames)) return nullptr;
    Session *session = as_session(self);
    CK_SESSION_INFO info{};
    if (call_provider(&session->base, &CK_FUNCTION_LIST::C_GetSessionInfo, session->handle, &info) <
        0) {
        return nullptr;
    }
    return from_ulong(info.state);
}

bool session_gone(CK_RV rv) noexcept {
    return rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED;
}

PyObject *session_close(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                        PyObject *kwnames) noexcept {
    if (!parse_no_arguments("close", nargs, kwnames)) return nullptr;
    Session *session = as_session(self);
    // The token's login is shared by keyward's sessions on it: only the last one logs out, and
    // a login made outside keyward is left alone.
    if (session->user_type != session_not_logged_in &&
        session->login_share == LoginShare::counted) {
        if (!library_loaded(&session->base)) return nullptr;
        bool released = false;
        const CK_RV rv =
            logout_shared(&session->base, session->slot_id, session->handle, &released);
        if (released) {
            session->login_share = LoginShare::none;
            owner_session_logged_out(session->base.library, session->handle);
        }
        if (session_gone(rv)) owner_session_closed(session->base.library, session->handle);
        if (assert_rv(rv, "C_Logout") < 0) return nullptr;
    }
    CK_RV rv = CKR_OK;
    if (!call_provider_rv(&session->base, &rv, &CK_FUNCTION_LIST::C_CloseSession,
                          session->handle)) {
        return nullptr;
    }
    // A handle the provider no longer knows may be given to a new session: forget it.
    if (rv == CKR_OK || session_gone(rv)) {
        owner_session_closed(session->base.library, session->handle);
        session->handle = CK_INVALID_HANDLE;
    }
    if (assert_rv(rv, "C_CloseSession") < 0) return nullptr;
    Py_RETURN_NONE;
}

const char *const pin_names[] = {"pin"};

PyObject *session_reaffirm_credentials(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                       PyObject *kwnames) noexcept {
    PyObject *pin_argument = nullptr;
    if (!parse_arguments({"reaffirm_credentials", pin_names, 1, 1}, args, nargs, kwnames,
                         &pin_argument)) {
        return nullptr;
    }
    Ref encoded;
    ByteView pin;
    if (!encode_pin(pin_argument, &encoded, &pin)) return nullptr;
    Session *session = as_session(self);
    if (call_provider(&session->base, &CK_FUNCTION_LIST::C_Login, session->handle,
                      CK_USER_TYPE{CKU_CONTEXT_SPECIFIC}, pin.data(), pin.length()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const char *const seed_names[] = {"seed"};

PyObject *session_seed_random(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) noexcept {
    PyObject *seed_argument = nullptr;
    if (!parse_arguments({"seed_random", seed_names, 1, 1}, args, nargs, kwnames, &seed_argument)) {
        return nullptr;
    }
    ByteView seed;
    if (!seed.acquire(seed_argument, "seed")) return nullptr;
    Session *session = as_session(self);
    if (call_provider(&session->base, &CK_FUNCTION_LIST::C_SeedRandom, session->handle, seed.data(),
                      seed.length()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const char *const nbits_names[] = {"nbits"};

// `nbits // 8` as a CK_ULONG: a plain int directly, anything else through the // operator and
// the CK_ULONG conversion (with their errors).
bool random_length(PyObject *nbits, CK_ULONG *length) noexcept {
    if (PyLong_CheckExact(nbits)) {
        int overflow = 0;
        const long long bits = PyLong_AsLongLongAndOverflow(nbits, &overflow);
        if (overflow == 0 && bits >= 0) {
            *length = static_cast<CK_ULONG>(bits / 8);
            return true;
        }
    }
    Ref eight = Ref::steal(PyLong_FromLong(8));
    if (!eight) return false;
    Ref nbytes = Ref::steal(PyNumber_FloorDivide(nbits, eight.get()));
    return nbytes && to_ulong(nbytes.get(), length, "CK_ULONG");
}

PyObject *session_generate_random(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) noexcept {
    PyObject *nbits = nullptr;
    if (!parse_arguments({"generate_random", nbits_names, 1, 1}, args, nargs, kwnames, &nbits)) {
        return nullptr;
    }
    CK_ULONG length = 0;
    if (!random_length(nbits, &length)) return nullptr;
    // The checks and messages of a native byte array of that length, made before any provider
    // call; the bytes object itself is the array the provider fills.
    if (length == 0) {
        PyErr_Format(PyExc_ValueError, "Invalid shape in axis %d: %zd.", 0, Py_ssize_t{0});
        return nullptr;
    }
    Ref random;
    if (length <= static_cast<CK_ULONG>(PY_SSIZE_T_MAX)) {
        random = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length)));
    }
    if (!random) {
        PyErr_SetString(PyExc_MemoryError, "unable to allocate array data.");
        return nullptr;
    }
    // Not yet shared with anything: the provider may fill it without the interpreter lock. A
    // provider that fills less than it was asked for must not hand stale heap contents to
    // Python.
    auto *data = reinterpret_cast<CK_BYTE_PTR>(PyBytes_AS_STRING(random.get()));
    std::memset(data, 0, length);
    Session *session = as_session(self);
    if (call_provider(&session->base, &CK_FUNCTION_LIST::C_GenerateRandom, session->handle, data,
                      length) < 0) {
        return nullptr;
    }
    return random.release();
}

const char *const set_pin_names[] = {"old_pin", "new_pin"};

PyObject *session_set_pin(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) noexcept {
    PyObject *arguments[2];
    if (!parse_arguments({"set_pin", set_pin_names, 2, 2}, args, nargs, kwnames, arguments)) {
        return nullptr;
    }
    Ref old_encoded, new_encoded;
    ByteView old_pin, new_pin;
    if (!encode_pin(arguments[0], &old_encoded, &old_pin) ||
        !encode_pin(arguments[1], &new_encoded, &new_pin)) {
        return nullptr;
    }
    Session *session = as_session(self);
    if (call_provider(&session->base, &CK_FUNCTION_LIST::C_SetPIN, session->handle, old_pin.data(),
                      old_pin.length(), new_pin.data(), new_pin.length()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *session_init_pin(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) noexcept {
    PyObject *pin_argument = nullptr;
    if (!parse_arguments({"init_pin", pin_names, 1, 1}, args, nargs, kwnames, &pin_argument)) {
        return nullptr;
    }
    Ref encoded;
    ByteView pin;
    if (!encode_pin(pin_argument, &encoded, &pin)) return nullptr;
    Session *session = as_session(self);
    if (call_provider(&session->base, &CK_FUNCTION_LIST::C_InitPIN, session->handle, pin.data(),
                      pin.length()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyGetSetDef session_getset[] = {
    {"handle", get_handle, nullptr, nullptr, nullptr},
    {"token", get_token, nullptr, nullptr, nullptr},
    {"rw", get_rw, nullptr, nullptr, nullptr},
    {"user_type", get_user_type, nullptr,
     "User type for this session (:class:`keyward.constants.UserType` or :class:`int` for "
     "vendor-specific values).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Session's own methods; the objects and operations folders export theirs.
PyMethodDef session_own_methods[] = {
    {"_identity", method_cast(session_identity), METH_FASTCALL | METH_KEYWORDS,
     "_identity($self)\n--\n\n"},
    {"_lend_state", method_cast(session_lend_state), METH_FASTCALL | METH_KEYWORDS,
     "_lend_state($self)\n--\n\n"
     "\"free\", \"busy\" while an operation holds the session's lock, or \"ended\" when it "
     "can make no more provider calls (closed, or its library gone)."},
    {"_session_state", method_cast(session_state), METH_FASTCALL | METH_KEYWORDS,
     "_session_state($self)\n--\n\nThe session's state (CK_STATE) as the provider reports it."},
    {"close", method_cast(session_close), METH_FASTCALL | METH_KEYWORDS,
     "close($self)\n--\n\n"
     "Close the session, logging out first if it was opened with a PIN."},
    {"reaffirm_credentials", method_cast(session_reaffirm_credentials),
     METH_FASTCALL | METH_KEYWORDS,
     "reaffirm_credentials($self, pin)\n--\n\n"
     "Log in again for the operation just started on a key that always asks for the PIN "
     "(context-specific login)."},
    {"seed_random", method_cast(session_seed_random), METH_FASTCALL | METH_KEYWORDS,
     "seed_random($self, seed)\n--\n\n"
     "Mix `seed` (bytes or bytearray) into the token's random number generator."},
    {"generate_random", method_cast(session_generate_random), METH_FASTCALL | METH_KEYWORDS,
     "generate_random($self, nbits)\n--\n\n"
     "Return `nbits // 8` random bytes from the token."},
    {"set_pin", method_cast(session_set_pin), METH_FASTCALL | METH_KEYWORDS,
     "set_pin($self, old_pin, new_pin)\n--\n\n"
     "Change the PIN of the user logged in on this session."},
    {"init_pin", method_cast(session_init_pin), METH_FASTCALL | METH_KEYWORDS,
     "init_pin($self, pin)\n--\n\n"
     "Set the normal user's PIN (in a read-write security officer session)."},
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

// The table Session is made with: its own methods, then those of each folder, assembled by
// assemble_session_methods. Room for every entry and the closing one.
PyMethodDef session_methods[40];

PyType_Slot session_slots[] = {
    {Py_tp_doc, const_cast<char *>("Extend Session with implementation.")},
    {Py_tp_dealloc, reinterpret_cast<void *>(session_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(session_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(session_clear)},
    {Py_tp_new, reinterpret_cast<void *>(session_new)},
    {Py_tp_init, reinterpret_cast<void *>(refuse_init_without_arguments)},
    {Py_tp_methods, session_methods},
    {Py_tp_getset, session_getset},
    {0, nullptr},
};

}  // namespace

PyObject *Session_make(PyObject *token, CK_SESSION_HANDLE handle, bool rw, CK_USER_TYPE user_type,
                       PyObject *attribute_mapper, unsigned int cancel_strategy) noexcept {
    Ref self = Ref::steal(session_new(Session_Type, nullptr, nullptr));
    if (!self) return nullptr;
    Session *session = as_session(self.get());
    copy_tables(&session->base, reinterpret_cast<const HasFuncList *>(token));
    replace_field(session->token, Py_NewRef(token));
    session->handle = handle;
    session->opened_handle = handle;

    Ref rlock = Ref::steal(module_global(interned<"RLock">()));
    if (!rlock) return nullptr;
    PyObject *lock = PyObject_CallNoArgs(rlock.get());
    if (lock == nullptr) return nullptr;
    replace_field(session->lock, lock);

    session->rw = rw ? 1 : 0;
    session->user_type = user_type;
    replace_field(session->attribute_mapper, Py_NewRef(attribute_mapper));
    session->cancel_strategy = cancel_strategy;
    return self.release();
}

bool encode_pin(PyObject *pin, Ref *encoded, ByteView *view) noexcept {
    *encoded =
        Ref::steal(PyObject_CallMethodOneArg(pin, interned<"encode">(), interned<"utf-8">()));
    return *encoded && view->acquire(encoded->get(), "the encoded PIN");
}

int assemble_session_methods() noexcept {
    const PyMethodDef *const parts[] = {session_own_methods, session_object_methods,
                                        session_operation_methods};
    std::size_t count = 0;
    for (const PyMethodDef *part : parts) {
        for (const PyMethodDef *method = part; method->ml_name != nullptr; ++method) {
            if (count + 1 == std::size(session_methods)) {
                PyErr_SetString(PyExc_SystemError, "Session's method table is too small");
                return -1;
            }
            session_methods[count++] = *method;
        }
    }
    session_methods[count] = {nullptr, nullptr, 0, nullptr};
    return 0;
}

PyType_Spec session_spec = {
    .name = "keyward._keyward.Session",
    .basicsize = sizeof(Session),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = session_slots,
};

}  // namespace keyward
