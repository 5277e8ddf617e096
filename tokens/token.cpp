/*
 * Exposes a token to Python as a snapshot of CK_TOKEN_INFO taken by Token_make, holding a
 * reference to its Slot and a copy of the slot's function tables. Its main work is open: it reads
 * the arguments, opens a provider session with C_OpenSession, and logs the session in through
 * login_shared's per-token count when a PIN or the protected path is asked for. It then wraps the
 * handle in a Session that records its slot and how its login is shared. Any failure after the
 * session opens goes through abandon_session, which gives a counted login back and closes the
 * handle while keeping the pending exception.
 */
#include "tokens/token.h"
#include "provider/provider_call.h"

#include "keyward/conventions.h"
#include "marshal/default_mapper.h"
#include "tokens/session.h"
#include "tokens/slot.h"

namespace keyward {

// Null until module initialisation builds the type from token_spec; Token_make allocates through
// it and _identity reads its name.
PyTypeObject *Token_Type = nullptr;
// open uses this as its cancel_strategy when the caller gives none, so it must hold an object by
// then; a null value would be passed to to_uint.
PyObject *token_open_default_cancel_strategy = nullptr;

namespace {

Token *as_token(PyObject *self) noexcept {
    return reinterpret_cast<Token *>(self);
}

// Heap-type instances hold a reference to their type, so the type is visited; slot is the only
// field visited besides it.
int token_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_token(self)->slot);
    return 0;
}

// The slot becomes None rather than null, so getters, _identity and open still find an object;
// open then raises because None is not a Slot.
int token_clear(PyObject *self) noexcept {
    replace_field(as_token(self)->slot, Py_NewRef(Py_None));
    return 0;
}

void token_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    // The object is untracked first, so the collector never sees it while its fields are being
    // cleared.
    PyObject_GC_UnTrack(self);
    Token *token = as_token(self);
    Py_CLEAR(token->slot);
    Py_CLEAR(token->label);
    Py_CLEAR(token->serial);
    Py_CLEAR(token->manufacturer_id);
    Py_CLEAR(token->model);
    Py_CLEAR(token->uri_fields);
    clear_tables(&token->base);
    type->tp_free(self);
    Py_DECREF(type);
}

// Allocation alone (as `Token.__new__(Token)` does) gives an unbound token: no library, no slot,
// empty fields, so its methods raise instead of reading null fields.
PyObject *token_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    Token *token = as_token(self);
    // Every object field starts as None except serial, which starts as empty bytes, so repr shows
    // b'' for an unbound token.
    token->slot = Py_NewRef(Py_None);
    token->label = Py_NewRef(Py_None);
    token->serial = PyBytes_FromStringAndSize(nullptr, 0);
    token->manufacturer_id = Py_NewRef(Py_None);
    token->model = Py_NewRef(Py_None);
    token->uri_fields = Py_NewRef(Py_None);
    // Checked only after every field is set: releasing self runs token_dealloc, which drops the
    // None references and passes over the null serial.
    if (token->serial == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

// The whole fixed-width field, padding included: 32 bytes for a label, 16 for a serial.
PyObject *bytes_of(const CK_UTF8CHAR *field, std::size_t width) noexcept {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(field),
                                     static_cast<Py_ssize_t>(width));
}

// ---------------------------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------------------------

PyObject *get_slot(PyObject *self, void *) noexcept {
    return Py_NewRef(as_token(self)->slot);
}
PyObject *get_label(PyObject *self, void *) noexcept {
    return Py_NewRef(as_token(self)->label);
}
PyObject *get_serial(PyObject *self, void *) noexcept {
    return Py_NewRef(as_token(self)->serial);
}
PyObject *get_manufacturer_id(PyObject *self, void *) noexcept {
    return Py_NewRef(as_token(self)->manufacturer_id);
}
PyObject *get_model(PyObject *self, void *) noexcept {
    return Py_NewRef(as_token(self)->model);
}
PyObject *get_uri_fields(PyObject *self, void *) noexcept {
    return Py_NewRef(as_token(self)->uri_fields);
}

// A blank-padded field as the provider wrote it, without its trailing blanks (a NUL stays: some
// providers pad with NUL, and URI tools keep them as %00).
PyObject *without_trailing_blanks(const CK_UTF8CHAR *field, std::size_t size) noexcept {
    while (size > 0 && field[size - 1] == ' ') --size;
    // Only blanks are trimmed: "Key\0  " gives b"Key\0", and an all-blank field gives empty bytes.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(field),
                                     static_cast<Py_ssize_t>(size));
}

PyObject *get_flags(PyObject *self, void *) noexcept {
    // A new TokenFlag is built from the stored integer on each access, so it shows the snapshot
    // from Token_make.
    Ref token_flag = Ref::steal(module_global(interned<"TokenFlag">()));
    Ref raw = Ref::steal(from_ulong(as_token(self)->flags));
    if (!token_flag || !raw) return nullptr;
    return PyObject_CallOneArg(token_flag.get(), raw.get());
}

PyObject *get_hardware_version(PyObject *self, void *) noexcept {
    return version_to_python(as_token(self)->hardware_version);
}

PyObject *get_firmware_version(PyObject *self, void *) noexcept {
    return version_to_python(as_token(self)->firmware_version);
}

// ---------------------------------------------------------------------------------------------
// str, repr, identity
// ---------------------------------------------------------------------------------------------

// The label itself; a label that decoded to None makes str() fail with the interpreter's
// TypeError for a non-string result.
PyObject *token_str(PyObject *self) noexcept {
    return Py_NewRef(as_token(self)->label);
}

PyObject *token_repr(PyObject *self) noexcept {
    Token *token = as_token(self);
    Ref klass = Ref::steal(PyType_GetName(Py_TYPE(self)));
    if (!klass) return nullptr;
    // flags is read as an attribute, so a subclass override applies; the class name is the
    // instance's own, unlike _identity's.
    Ref flags = Ref::steal(PyObject_GetAttr(self, interned<"flags">()));
    if (!flags) return nullptr;
    Ref flags_text = Ref::steal(PyObject_Str(flags.get()));
    if (!flags_text) return nullptr;
    // str.format fills the label with its str() and the serial with the bytes notation.
    return PyUnicode_FromFormat("<%U (label='%S' serial=%S flags=%U)>", klass.get(), token->label,
                                token->serial, flags_text.get());
}

PyObject *token_identity(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                         PyObject *kwnames) noexcept {
    if (!parse_no_arguments("_identity", nargs, kwnames)) return nullptr;
    // A pair of the module type's name and the slot object itself, so two identities compare equal
    // through their slots.
    Ref name = Ref::steal(PyType_GetName(Token_Type));
    if (!name) return nullptr;
    return PyTuple_Pack(2, name.get(), as_token(self)->slot);
}

// ---------------------------------------------------------------------------------------------
// open
// ---------------------------------------------------------------------------------------------

// Ends a provider session that `open` cannot hand out, keeping the exception being raised.
// A login it counted is given back (the last one logs out), so the token does not stay logged in
// for the application's other sessions.
void abandon_session(Token *token, CK_SLOT_ID slot_id, CK_SESSION_HANDLE handle,
                     LoginShare share) noexcept {
    // The pending exception is taken first so the logout and close calls cannot overwrite it; it
    // is put back at the end whatever they do.
    PyObject *error = take_error();
    // Only a counted login is given back: an outside login is never logged out here, and a library
    // no longer loaded is not called. Logout runs before close because it needs the handle still
    // open.
    if (share == LoginShare::counted && library_loaded(&token->base)) {
        bool released = false;
        (void)logout_shared(&token->base, slot_id, handle, &released);
    }
    // Errors from the logout, and below from the close, are dropped so the caller sees only the
    // original failure; the close's CK_RV is ignored as well.
    PyErr_Clear();
    CK_RV ignored = CKR_OK;
    (void)call_provider_rv(&token->base, &ignored, &CK_FUNCTION_LIST::C_CloseSession, handle);
    PyErr_Clear();
    restore_error(error);
}

// `user_type` as CK_USER_TYPE, or CKU_USER when it is None.
bool user_type_or_user(PyObject *user_type, CK_USER_TYPE *out) noexcept {
    if (user_type == Py_None) {
        *out = CKU_USER;
        return true;
    }
    return to_ulong(user_type, out, "CK_USER_TYPE");
}

// What `open` was asked to log in with: the user type (session_not_logged_in for no login),
// the PIN to send (held while the login runs), or the protected authentication path.
struct LoginRequest {
    // Left at session_not_logged_in when no login is asked for, and log_in then does nothing.
    CK_USER_TYPE user_type = session_not_logged_in;
    bool protected_path = false;
    // encoded_pin owns the bytes that pin views, so pin is valid only while encoded_pin lives.
    Ref encoded_pin;
    ByteView pin;
};

// Reads the PIN arguments (at most one of them) and the user type into `out`.
bool read_login_request(PyObject *user_pin, PyObject *so_pin, PyObject *user_type,
                        LoginRequest *out) noexcept {
    // Two PINs, even when one of them is PROTECTED_AUTH, are refused before anything else is read.
    if (user_pin != Py_None && so_pin != Py_None) {
        raise_module_error(interned<"ArgumentsBad">(), "Set either `user_pin` or `so_pin`");
        return false;
    }
    Ref protected_auth = Ref::steal(module_global(interned<"PROTECTED_AUTH">()));
    if (!protected_auth) return false;
    // PROTECTED_AUTH is matched by identity, so only the module's own object selects the protected
    // path; no PIN is encoded then.
    out->protected_path = user_pin == protected_auth.get() || so_pin == protected_auth.get();
    if (user_pin == protected_auth.get()) return user_type_or_user(user_type, &out->user_type);
    // so_pin always logs in as CKU_SO, and the user_type argument is ignored.
    if (so_pin == protected_auth.get()) {
        out->user_type = CKU_SO;
        return true;
    }
    // With no PIN at all, user_type stays at session_not_logged_in.
    if (user_pin == Py_None && so_pin == Py_None) return true;
    if (so_pin != Py_None) {
        out->user_type = CKU_SO;
        return encode_pin(so_pin, &out->encoded_pin, &out->pin);
    }
    // The PIN is encoded before user_type is read: user_pin="1234" with user_type=None gives
    // CKU_USER and the encoded PIN.
    return encode_pin(user_pin, &out->encoded_pin, &out->pin) &&
           user_type_or_user(user_type, &out->user_type);
}

// ArgumentsBad unless the token has a protected authentication path (its flags say so).
bool require_protected_path(PyObject *token) noexcept {
    // flags is read as an attribute and masked with TokenFlag.PROTECTED_AUTHENTICATION_PATH; a
    // non-empty result means the token supports it.
    Ref token_flags = Ref::steal(PyObject_GetAttr(token, interned<"flags">()));
    if (!token_flags) return false;
    Ref token_flag = Ref::steal(module_global(interned<"TokenFlag">()));
    if (!token_flag) return false;
    Ref protected_flag =
        Ref::steal(PyObject_GetAttr(token_flag.get(), interned<"PROTECTED_AUTHENTICATION_PATH">()));
    if (!protected_flag) return false;
    Ref shared = Ref::steal(PyNumber_And(token_flags.get(), protected_flag.get()));
    if (!shared) return false;
    const int supported = PyObject_IsTrue(shared.get());
    if (supported < 0) return false;
    if (!supported) {
        raise_module_error(interned<"ArgumentsBad">(),
                           "Protected authentication is not supported by loaded module");
        return false;
    }
    return true;
}

// Logs the new session `handle` in as `request` asks, if it asks; `share` tells how the login
// is shared. The PIN is let go of as soon as it has been sent.
bool log_in(PyObject *self, CK_SLOT_ID slot_id, CK_SESSION_HANDLE handle, LoginRequest &request,
            LoginShare *share) noexcept {
    Token *token = as_token(self);
    const bool with_pin = request.pin.held();
    // With neither a PIN nor the protected path, the session stays logged out and share keeps the
    // caller's value.
    if (!request.protected_path && !with_pin) return true;
    // The flag check comes before any provider call, so an unsupported protected path fails
    // without touching the login count.
    if (request.protected_path && !require_protected_path(self)) return false;
    // A null result from checked_entry stops here, before login_shared calls the table's C_Login
    // entry.
    if (checked_entry(&token->base, &CK_FUNCTION_LIST::C_Login) == nullptr) return false;
    // The protected path sends a null PIN of length 0. An already logged-in token comes back as
    // CKR_OK, and share then tells whether the login was counted or outside.
    const CK_RV rv = login_shared(&token->base, slot_id, handle, request.user_type,
                                  with_pin ? request.pin.data() : nullptr,
                                  with_pin ? request.pin.length() : 0, share);
    // The PIN view is dropped right after the call, whether or not the call succeeded.
    request.pin.reset();
    // assert_rv raises for a failing rv; 0 means the session is logged in.
    return assert_rv(rv, "C_Login") == 0;
}

// The session's attribute mapper: the one given, or a new AttributeMapper.
PyObject *session_mapper(PyObject *mapper_argument) noexcept {
    // Truthiness decides, not None: None or any other false value gets a new AttributeMapper.
    const int given = PyObject_IsTrue(mapper_argument);
    if (given < 0) return nullptr;
    if (given) return Py_NewRef(mapper_argument);
    Ref mapper_class = Ref::steal(module_global(interned<"AttributeMapper">()));
    if (!mapper_class) return nullptr;
    return new_attribute_mapper(mapper_class.get());
}

const char *const open_names[] = {"rw",        "user_pin",         "so_pin",
                                  "user_type", "attribute_mapper", "cancel_strategy"};

PyObject *token_open(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                     PyObject *kwnames) noexcept {
    // Names for the argument slots; COUNT is both the array size and the maximum number of
    // arguments, and none are required.
    enum { RW, USER_PIN, SO_PIN, USER_TYPE, ATTRIBUTE_MAPPER, CANCEL_STRATEGY, COUNT };
    PyObject *arguments[COUNT];
    if (!parse_arguments({"open", open_names, COUNT, 0}, args, nargs, kwnames, arguments)) {
        return nullptr;
    }
    // Arguments not given stay null after parse_arguments and are replaced by their defaults here.
    auto given_or = [&](int index, PyObject *fallback) {
        return arguments[index] ? arguments[index] : fallback;
    };
    Token *token = as_token(self);
    // An unbound token, or one cleared by the collector, holds None here, so the type is checked
    // before slot_id is read through a cast.
    if (!PyObject_TypeCheck(token->slot, Slot_Type)) {
        raise_expected("Slot", token->slot);
        return nullptr;
    }
    const CK_SLOT_ID slot_id = reinterpret_cast<Slot *>(token->slot)->slot_id;
    const int rw = PyObject_IsTrue(given_or(RW, Py_False));
    if (rw < 0) return nullptr;
    // The login request is read before the session opens, so bad PIN arguments never leave a
    // provider session behind.
    LoginRequest login;
    if (!read_login_request(given_or(USER_PIN, Py_None), given_or(SO_PIN, Py_None),
                            given_or(USER_TYPE, Py_None), &login)) {
        return nullptr;
    }

    // CKF_SERIAL_SESSION is set in both cases, as PKCS#11 requires for C_OpenSession; rw=True adds
    // CKF_RW_SESSION.
    const CK_FLAGS flags = rw ? (CKF_SERIAL_SESSION | CKF_RW_SESSION) : CKF_SERIAL_SESSION;
    CK_SESSION_HANDLE handle = 0;
    if (call_provider(&token->base, &CK_FUNCTION_LIST::C_OpenSession, slot_id, flags,
                      static_cast<CK_VOID_PTR>(nullptr), static_cast<CK_NOTIFY>(nullptr),
                      &handle) < 0) {
        return nullptr;
    }

    // From here on a failure must not lose the provider session just opened.
    LoginShare login_share = LoginShare::none;
    // login_share is captured by reference, so a failure after log_in gives back the count it
    // took.
    auto fail = [&]() noexcept -> PyObject * {
        abandon_session(token, slot_id, handle, login_share);
        return nullptr;
    };
    if (!log_in(self, slot_id, handle, login, &login_share)) return fail();
    Ref mapper = Ref::steal(session_mapper(given_or(ATTRIBUTE_MAPPER, Py_None)));
    if (!mapper) return fail();
    unsigned int cancel_strategy = 0;
    // With no cancel_strategy given, the module default is used; either one must fit an unsigned
    // int.
    if (!to_uint(given_or(CANCEL_STRATEGY, token_open_default_cancel_strategy), &cancel_strategy,
                 "unsigned int")) {
        return fail();
    }
    PyObject *session =
        Session_make(self, handle, rw != 0, login.user_type, mapper.get(), cancel_strategy);
    if (session == nullptr) return fail();
    // The session gets its slot and how its login is shared, which its logout needs to give the
    // count back through logout_shared.
    reinterpret_cast<Session *>(session)->slot_id = slot_id;
    reinterpret_cast<Session *>(session)->login_share = login_share;
    // Nothing after Session_make can fail, so fail() is no longer reachable; the handle, slot and
    // whether the login is counted go to owner_session_opened for the token's library.
    owner_session_opened(token->base.library,
                         {handle, slot_id, login_share == LoginShare::counted});
    return session;
}

// Every property is read-only, so a Token keeps the snapshot from Token_make.
PyGetSetDef token_getset[] = {
    {"slot", get_slot, nullptr, nullptr, nullptr},
    {"label", get_label, nullptr, nullptr, nullptr},
    {"serial", get_serial, nullptr, nullptr, nullptr},
    {"manufacturer_id", get_manufacturer_id, nullptr, nullptr, nullptr},
    {"model", get_model, nullptr, nullptr, nullptr},
    {"_uri_fields", get_uri_fields, nullptr,
     "(label, manufacturer, model, serial) as the provider reported them, trailing blanks "
     "removed (:class:`bytes`): what URIs are made from.",
     nullptr},
    {"flags", get_flags, nullptr, "Capabilities of this token (:class:`TokenFlag`).", nullptr},
    {"hardware_version", get_hardware_version, nullptr, "Hardware version (:class:`tuple`).",
     nullptr},
    {"firmware_version", get_firmware_version, nullptr, "Firmware version (:class:`tuple`).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef token_methods[] = {
    {"open", method_cast(token_open), METH_FASTCALL | METH_KEYWORDS,
     "open($self, rw=False, user_pin=None, so_pin=None, user_type=None, attribute_mapper=None, "
     "cancel_strategy=CancelStrategy.DEFAULT)\n--\n\n"
     "Open a session on the token and return it (:class:`Session`).\n\n"
     ":param rw: open a read-write session (default read-only).\n"
     ":param user_pin: log in as the normal user (or `user_type`) with this PIN, or "
     "`PROTECTED_AUTH` to use the token's protected authentication path.\n"
     ":param so_pin: log in as the security officer with this PIN, or `PROTECTED_AUTH`.\n"
     ":param user_type: user type for `user_pin` (default :attr:`UserType.USER`).\n"
     ":param attribute_mapper: the session's :class:`AttributeMapper` (default a new one).\n"
     ":param cancel_strategy: how the session's operations are cancelled "
     "(:class:`CancelStrategy`).\n"
     ":raises ArgumentsBad: if both PINs are given, or `PROTECTED_AUTH` is asked for and the "
     "token has no protected authentication path."},
    {"_identity", method_cast(token_identity), METH_FASTCALL | METH_KEYWORDS,
     "_identity($self)\n--\n\n"},
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

// Traverse and clear go with Py_TPFLAGS_HAVE_GC in token_spec; tp_new is token_new, so allocation
// from Python gives the unbound state.
PyType_Slot token_slots[] = {
    {Py_tp_doc, const_cast<char *>("Extend Token with implementation.")},
    {Py_tp_dealloc, reinterpret_cast<void *>(token_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(token_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(token_clear)},
    {Py_tp_new, reinterpret_cast<void *>(token_new)},
    {Py_tp_init, reinterpret_cast<void *>(refuse_init_without_arguments)},
    {Py_tp_str, reinterpret_cast<void *>(token_str)},
    {Py_tp_repr, reinterpret_cast<void *>(token_repr)},
    {Py_tp_methods, token_methods},
    {Py_tp_getset, token_getset},
    {0, nullptr},
};

}  // namespace

PyObject *Token_make(PyObject *slot, const CK_TOKEN_INFO &info) noexcept {
    // 1. The raw fields, blank padding included.
    Ref label = Ref::steal(bytes_of(info.label, sizeof info.label));
    // Fixed field widths: 16 bytes for serial and model, 32 for label and manufacturer.
    Ref serial = Ref::steal(bytes_of(info.serialNumber, sizeof info.serialNumber));
    Ref model = Ref::steal(bytes_of(info.model, sizeof info.model));
    Ref manufacturer = Ref::steal(bytes_of(info.manufacturerID, sizeof info.manufacturerID));
    if (!label || !serial || !model || !manufacturer) return nullptr;

    // 2. The object, bound to the slot's tables.
    Ref self = Ref::steal(token_new(Token_Type, nullptr, nullptr));
    if (!self) return nullptr;
    Token *token = as_token(self.get());
    // slot has to be a Slot (slot_get_token passes its own self), because its HasFuncList base is
    // read through this cast.
    copy_tables(&token->base, reinterpret_cast<const HasFuncList *>(slot));
    replace_field(token->slot, Py_NewRef(slot));

    // 3-5. Label, serial (kept as bytes), manufacturer, model.
    PyObject *text = decode_text(label.get());
    // Any failure from here on returns with self released, and token_dealloc clears whatever was
    // set so far.
    if (text == nullptr) return nullptr;
    replace_field(token->label, text);
    // bytes.rstrip() without an argument removes trailing ASCII whitespace, so b"00A1" followed by
    // 12 blanks becomes b"00A1"; the serial stays bytes, unlike the decoded text fields.
    Ref stripped = Ref::steal(PyObject_CallMethodNoArgs(serial.get(), interned<"rstrip">()));
    if (!stripped) return nullptr;
    if (!PyBytes_CheckExact(stripped.get())) {
        raise_expected("bytes", stripped.get());
        return nullptr;
    }
    replace_field(token->serial, stripped.release());
    if (!(text = decode_text(manufacturer.get()))) return nullptr;
    replace_field(token->manufacturer_id, text);
    if (!(text = decode_text(model.get()))) return nullptr;
    replace_field(token->model, text);

    // A second form kept for URIs: only blanks trimmed and no decoding, so the bytes stay as the
    // provider wrote them.
    Ref raw_label = Ref::steal(without_trailing_blanks(info.label, sizeof info.label));
    Ref raw_manufacturer =
        Ref::steal(without_trailing_blanks(info.manufacturerID, sizeof info.manufacturerID));
    Ref raw_model = Ref::steal(without_trailing_blanks(info.model, sizeof info.model));
    Ref raw_serial =
        Ref::steal(without_trailing_blanks(info.serialNumber, sizeof info.serialNumber));
    if (!raw_label || !raw_manufacturer || !raw_model || !raw_serial) return nullptr;
    // The order is label, manufacturer, model, serial, as the _uri_fields docstring gives it, not
    // the order of the steps above.
    Ref uri_fields = Ref::steal(PyTuple_Pack(4, raw_label.get(), raw_manufacturer.get(),
                                             raw_model.get(), raw_serial.get()));
    if (!uri_fields) return nullptr;
    replace_field(token->uri_fields, uri_fields.release());

    // 6. Flags and versions.
    token->flags = info.flags;
    token->hardware_version = info.hardwareVersion;
    token->firmware_version = info.firmwareVersion;
    return self.release();
}

// The GC flag is set because a Token holds a reference to its Slot object; BASETYPE allows
// subclassing, as for Slot.
PyType_Spec token_spec = {
    .name = "keyward._keyward.Token",
    .basicsize = sizeof(Token),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = token_slots,
};

}  // namespace keyward
