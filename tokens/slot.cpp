/*
 * Exposes one provider slot to Python as a snapshot: Slot_make copies the CK_SLOT_INFO fields and
 * the owner's function tables into a Slot once, and the getters only read them back. The methods
 * go back to the provider through call_provider with the stored slot_id. get_token reads
 * CK_TOKEN_INFO and hands it to Token_make along with this slot, get_mechanisms and
 * get_mechanism_info query the slot's mechanisms, and init_token reinitialises its token. The type
 * is built from slot_spec at module initialisation into Slot_Type, which Slot_make and _identity
 * both need, so no Slot can be made before that.
 */
#include "tokens/slot.h"
#include "provider/provider_call.h"

#include <cstring>

#include "keyward/conventions.h"
#include "marshal/native_buffer.h"
#include "tokens/session.h"
#include "tokens/token.h"

namespace keyward {

// Null until module initialisation builds the type from slot_spec; Slot_make allocates through it
// and _identity reads its name, so both depend on that step having run.
PyTypeObject *Slot_Type = nullptr;

namespace {

// A plain reinterpretation as the Slot layout that slot_spec's basicsize describes; every caller
// gets self from this type's own slots, getters or methods.
Slot *as_slot(PyObject *self) noexcept {
    return reinterpret_cast<Slot *>(self);
}

// The type is a heap type made from a spec, so each instance holds a reference to it. It is read
// before tp_free and released after, because the instance memory is gone by then. The type is not
// garbage-collected, so there is no untracking step.
void slot_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    Py_CLEAR(as_slot(self)->slot_description);
    Py_CLEAR(as_slot(self)->manufacturer_id);
    clear_tables(&as_slot(self)->base);
    type->tp_free(self);
    Py_DECREF(type);
}

// Allocation alone (as `Slot.__new__(Slot)` does) gives an unbound slot: no library, empty text
// fields, so its methods raise instead of reading null fields.
PyObject *slot_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    // Both text fields start as None, so the getters, str() and dealloc never meet a null pointer,
    // whether or not Slot_make fills them later.
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    as_slot(self)->slot_description = Py_NewRef(Py_None);
    as_slot(self)->manufacturer_id = Py_NewRef(Py_None);
    return self;
}

// ---------------------------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------------------------

PyObject *get_slot_id(PyObject *self, void *) noexcept {
    // Fixed when Slot_make runs, and 0 for a slot made by allocation alone, since tp_alloc zeroes
    // the memory.
    return from_ulong(as_slot(self)->slot_id);
}

PyObject *get_slot_description(PyObject *self, void *) noexcept {
    return Py_NewRef(as_slot(self)->slot_description);
}

PyObject *get_manufacturer_id(PyObject *self, void *) noexcept {
    return Py_NewRef(as_slot(self)->manufacturer_id);
}

PyObject *get_flags(PyObject *self, void *) noexcept {
    // A new SlotFlag is built from the stored integer on every access, so it shows the snapshot
    // from Slot_make, not the provider's current state. Both references are taken before the
    // check, so a failure of either returns with its exception set.
    Ref slot_flag = Ref::steal(module_global(interned<"SlotFlag">()));
    Ref raw = Ref::steal(from_ulong(as_slot(self)->flags));
    if (!slot_flag || !raw) return nullptr;
    return PyObject_CallOneArg(slot_flag.get(), raw.get());
}

// Hardware and firmware versions come from CK_SLOT_INFO; cryptoki_version is the library's, passed
// to Slot_make.
PyObject *get_hardware_version(PyObject *self, void *) noexcept {
    return version_to_python(as_slot(self)->hardware_version);
}

PyObject *get_firmware_version(PyObject *self, void *) noexcept {
    return version_to_python(as_slot(self)->firmware_version);
}

PyObject *get_cryptoki_version(PyObject *self, void *) noexcept {
    return version_to_python(as_slot(self)->cryptoki_version);
}

// ---------------------------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------------------------

PyObject *slot_get_token(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                         PyObject *kwnames) noexcept {
    // Each call asks the provider again, so the Token shows the token present now; passing self
    // makes the Token hold this Slot and copy its tables.
    if (!parse_no_arguments("get_token", nargs, kwnames)) return nullptr;
    Slot *slot = as_slot(self);
    CK_TOKEN_INFO info{};
    if (call_provider(&slot->base, &CK_FUNCTION_LIST::C_GetTokenInfo, slot->slot_id, &info) < 0)
        return nullptr;
    return Token_make(self, info);
}

PyObject *slot_get_mechanisms(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                              PyObject *kwnames) noexcept {
    if (!parse_no_arguments("get_mechanisms", nargs, kwnames)) return nullptr;
    Slot *slot = as_slot(self);

    // Two-call pattern: first a null buffer, so the provider only reports the number of mechanisms
    // in count, then a buffer of that size is filled.
    CK_ULONG count = 0;
    if (call_provider(&slot->base, &CK_FUNCTION_LIST::C_GetMechanismList, slot->slot_id,
                      static_cast<CK_MECHANISM_TYPE_PTR>(nullptr), &count) < 0) {
        return nullptr;
    }
    // An empty list skips the second call and gives an empty set.
    if (count == 0) return PySet_New(nullptr);
    // The count becomes a Py_ssize_t item count for the buffer, so a value beyond PY_SSIZE_T_MAX
    // is refused as a memory error before the cast could turn it negative.
    if (count > static_cast<CK_ULONG>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    Ref buffer = Ref::steal(CK_ULONG_buffer(static_cast<Py_ssize_t>(count)));
    if (!buffer) return nullptr;
    CK_ULONG_PTR mechanisms = ulong_buffer_data(buffer.get());
    // count goes in as the buffer size and comes back as the number the provider reports now,
    // which can differ if the slot's list changed between the two calls.
    if (call_provider(&slot->base, &CK_FUNCTION_LIST::C_GetMechanismList, slot->slot_id, mechanisms,
                      &count) < 0) {
        return nullptr;
    }
    // A provider may report more entries than the buffer it was given holds: read only those
    // that fit.
    const CK_ULONG written = std::min(count, static_cast<CK_ULONG>(buffer_items(buffer.get())));

    Ref result = Ref::steal(PySet_New(nullptr));
    if (!result) return nullptr;
    MechanismConverter converter;
    // written bounds the loop: a buffer of 5 with 7 reported reads 5 entries, and with 3 reported
    // it reads 3. The result is a set, so a mechanism listed twice appears once; one converter
    // serves the whole loop.
    for (CK_ULONG i = 0; i < written; ++i) {
        Ref mechanism = Ref::steal(converter.convert(mechanisms[i]));
        if (!mechanism || PySet_Add(result.get(), mechanism.get()) < 0) return nullptr;
    }
    return result.release();
}

const char *const get_mechanism_info_names[] = {"mechanism"};

PyObject *slot_get_mechanism_info(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) noexcept {
    PyObject *mechanism = nullptr;
    if (!parse_arguments({"get_mechanism_info", get_mechanism_info_names, 1, 1}, args, nargs,
                         kwnames, &mechanism)) {
        return nullptr;
    }
    CK_MECHANISM_TYPE type = 0;
    // The number is used only for the provider call; MechanismInfo receives the original argument
    // object, not the converted value.
    if (!to_ulong(mechanism, &type, "CK_ULONG")) return nullptr;
    Slot *slot = as_slot(self);
    CK_MECHANISM_INFO info{};
    if (call_provider(&slot->base, &CK_FUNCTION_LIST::C_GetMechanismInfo, slot->slot_id, type,
                      &info) < 0) {
        return nullptr;
    }

    // MechanismInfo is looked up on the module's companion `types` object on each call.
    Ref companion_types = Ref::steal(module_global(interned<"types">()));
    if (!companion_types) return nullptr;
    Ref mechanism_info =
        Ref::steal(PyObject_GetAttr(companion_types.get(), interned<"MechanismInfo">()));
    if (!mechanism_info) return nullptr;
    Ref min_key_size = Ref::steal(from_ulong(info.ulMinKeySize));
    Ref max_key_size = Ref::steal(from_ulong(info.ulMaxKeySize));
    Ref flags = Ref::steal(from_ulong(info.flags));
    Ref keywords = Ref::steal(PyTuple_Pack(3, interned<"ulMinKeySize">(),
                                           interned<"ulMaxKeySize">(), interned<"flags">()));
    if (!min_key_size || !max_key_size || !flags || !keywords) return nullptr;
    // self and the mechanism go positionally (nargs 2), and the last three entries as keywords,
    // named in order by `keywords`: ulMinKeySize, ulMaxKeySize, flags.
    PyObject *call_args[] = {self, mechanism, min_key_size.get(), max_key_size.get(), flags.get()};
    return PyObject_Vectorcall(mechanism_info.get(), call_args, 2, keywords.get());
}

const char *const init_token_names[] = {"so_pin", "label"};

// C_InitToken: the label is blank-padded to the 32 bytes of CK_TOKEN_INFO.label, as the standard
// asks; a longer one is refused here rather than cut.
PyObject *slot_init_token(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) noexcept {
    PyObject *arguments[2] = {};
    if (!parse_arguments({"init_token", init_token_names, 2, 2}, args, nargs, kwnames, arguments)) {
        return nullptr;
    }
    // Both types are checked before anything is encoded, so a wrong type raises TypeError without
    // any provider call.
    if (!PyUnicode_Check(arguments[0]) || !PyUnicode_Check(arguments[1])) {
        PyErr_SetString(PyExc_TypeError, "init_token takes the SO PIN and the label as str");
        return nullptr;
    }
    // The length counts UTF-8 bytes, not characters: 32 ASCII characters fit, but 11 three-byte
    // characters make 33 bytes and are refused.
    Py_ssize_t label_length = 0;
    const char *label_text = PyUnicode_AsUTF8AndSize(arguments[1], &label_length);
    if (label_text == nullptr) return nullptr;
    CK_UTF8CHAR label[32];
    if (static_cast<std::size_t>(label_length) > sizeof label) {
        PyErr_Format(PyExc_ValueError,
                     "a token label holds at most 32 bytes of UTF-8, got %zd: give a shorter "
                     "label",
                     label_length);
        return nullptr;
    }
    // Blanks first, then the text over them: "Main" becomes those 4 bytes followed by 28 blanks.
    // The field is fixed-width, so there is no terminating NUL.
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, label_text, static_cast<std::size_t>(label_length));
    Ref encoded;
    ByteView pin;
    // encoded owns the bytes that pin points into, so it has to stay alive until C_InitToken
    // returns; both are released when the function returns.
    if (!encode_pin(arguments[0], &encoded, &pin)) return nullptr;
    Slot *slot = as_slot(self);
    if (call_provider(&slot->base, &CK_FUNCTION_LIST::C_InitToken, slot->slot_id, pin.data(),
                      pin.length(), label) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *slot_identity(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                        PyObject *kwnames) noexcept {
    if (!parse_no_arguments("_identity", nargs, kwnames)) return nullptr;
    // The name of the module's own type, also for instances of subclasses.
    Ref name = Ref::steal(PyType_GetName(Slot_Type));
    Ref slot_id = Ref::steal(from_ulong(as_slot(self)->slot_id));
    // A pair of the type name and the slot id, for example ('Slot', 0).
    if (!name || !slot_id) return nullptr;
    return PyTuple_Pack(2, name.get(), slot_id.get());
}

PyObject *slot_str(PyObject *self) noexcept {
    Slot *slot = as_slot(self);
    // The parts are fetched as attributes, so a subclass that overrides a property shows its own
    // value in the text.
    Ref hardware = Ref::steal(PyObject_GetAttr(self, interned<"hardware_version">()));
    if (!hardware) return nullptr;
    Ref firmware = Ref::steal(PyObject_GetAttr(self, interned<"firmware_version">()));
    if (!firmware) return nullptr;
    Ref flags = Ref::steal(PyObject_GetAttr(self, interned<"flags">()));
    if (!flags) return nullptr;

    Ref lines = Ref::steal(PyList_New(0));
    if (!lines) return nullptr;
    Ref line;
    // Each line is formatted and appended in turn, and the first failure stops the chain with its
    // exception set. A version tuple fills both %s of its line, for example (2, 1) gives "Hardware
    // Version: 2.1".
    if (!(line = Ref::steal(percent_format_one("Slot Description: %s", slot->slot_description))) ||
        PyList_Append(lines.get(), line.get()) < 0 ||
        !(line = Ref::steal(percent_format_one("Manufacturer ID: %s", slot->manufacturer_id))) ||
        PyList_Append(lines.get(), line.get()) < 0 ||
        !(line = Ref::steal(percent_format("Hardware Version: %s.%s", hardware.get()))) ||
        PyList_Append(lines.get(), line.get()) < 0 ||
        !(line = Ref::steal(percent_format("Firmware Version: %s.%s", firmware.get()))) ||
        PyList_Append(lines.get(), line.get()) < 0 ||
        !(line = Ref::steal(percent_format_one("Flags: %s", flags.get()))) ||
        PyList_Append(lines.get(), line.get()) < 0) {
        return nullptr;
    }
    // The lines are joined with newlines, with none after the last.
    Ref separator = Ref::steal(PyUnicode_FromString("\n"));
    if (!separator) return nullptr;
    return PyUnicode_Join(separator.get(), lines.get());
}

PyObject *slot_repr(PyObject *self) noexcept {
    // The instance's own type name is used, unlike _identity, so a subclass shows its name, as in
    // "<Slot (slotID=0 flags=...)>".
    Ref klass = Ref::steal(PyType_GetName(Py_TYPE(self)));
    if (!klass) return nullptr;
    Ref flags = Ref::steal(PyObject_GetAttr(self, interned<"flags">()));
    if (!flags) return nullptr;
    Ref flags_text = Ref::steal(PyObject_Str(flags.get()));
    if (!flags_text) return nullptr;
    return PyUnicode_FromFormat("<%U (slotID=%lu flags=%U)>", klass.get(),
                                static_cast<unsigned long>(as_slot(self)->slot_id),
                                flags_text.get());
}

// Every property is read-only (no setter), so a Slot never changes after Slot_make.
PyGetSetDef slot_getset[] = {
    {"slot_id", get_slot_id, nullptr, nullptr, nullptr},
    {"slot_description", get_slot_description, nullptr, nullptr, nullptr},
    {"manufacturer_id", get_manufacturer_id, nullptr, nullptr, nullptr},
    {"flags", get_flags, nullptr, "Capabilities of this slot (:class:`SlotFlag`).", nullptr},
    {"hardware_version", get_hardware_version, nullptr, "Hardware version (:class:`tuple`).",
     nullptr},
    {"firmware_version", get_firmware_version, nullptr, "Firmware version (:class:`tuple`).",
     nullptr},
    {"cryptoki_version", get_cryptoki_version, nullptr,
     "PKCS#11 (cryptoki) API version (:class:`tuple`).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Every method uses the fast-call convention with keywords; the methods that take no arguments
// still reject any through parse_no_arguments.
PyMethodDef slot_methods[] = {
    {"get_token", method_cast(slot_get_token), METH_FASTCALL | METH_KEYWORDS,
     "get_token($self)\n--\n\n"
     "Get the token in this slot (a new :class:`Token` on each call)."},
    {"get_mechanisms", method_cast(slot_get_mechanisms), METH_FASTCALL | METH_KEYWORDS,
     "get_mechanisms($self)\n--\n\n"
     "Get the set of mechanisms this slot supports."},
    {"get_mechanism_info", method_cast(slot_get_mechanism_info), METH_FASTCALL | METH_KEYWORDS,
     "get_mechanism_info($self, mechanism)\n--\n\n"
     "Get what this slot can do with `mechanism` (:class:`MechanismInfo`)."},
    {"init_token", method_cast(slot_init_token), METH_FASTCALL | METH_KEYWORDS,
     "init_token($self, so_pin, label)\n--\n\n"
     "Initialise the token in this slot (C_InitToken): set its SO PIN (on a new token) or log in "
     "with it, give it `label`, and destroy every object on it. No session may be open on it."},
    {"_identity", method_cast(slot_identity), METH_FASTCALL | METH_KEYWORDS,
     "_identity($self)\n--\n\n"},
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

// Py_tp_new is slot_new, so allocation from Python also gives the None-filled unbound state.
PyType_Slot slot_slots[] = {
    {Py_tp_doc, const_cast<char *>("Extend Slot with implementation.")},
    {Py_tp_dealloc, reinterpret_cast<void *>(slot_dealloc)},
    {Py_tp_new, reinterpret_cast<void *>(slot_new)},
    {Py_tp_init, reinterpret_cast<void *>(refuse_init_without_arguments)},
    {Py_tp_str, reinterpret_cast<void *>(slot_str)},
    {Py_tp_repr, reinterpret_cast<void *>(slot_repr)},
    {Py_tp_methods, slot_methods},
    {Py_tp_getset, slot_getset},
    {0, nullptr},
};

}  // namespace

PyObject *Slot_make(const HasFuncList *owner, CK_SLOT_ID slot_id, const CK_SLOT_INFO &info,
                    CK_VERSION cryptoki_version) noexcept {
    Ref self = Ref::steal(slot_new(Slot_Type, nullptr, nullptr));
    if (!self) return nullptr;
    Slot *slot = as_slot(self.get());
    // The tables are copied first; if a later step fails, dropping self runs slot_dealloc, which
    // releases them and whatever fields were set.
    copy_tables(&slot->base, owner);
    slot->slot_id = slot_id;

    // CK_SLOT_INFO text fields are fixed-width and blank-padded rather than NUL-terminated, so
    // their full size is passed.
    PyObject *description = decode_text_field(info.slotDescription, sizeof info.slotDescription);
    if (description == nullptr) return nullptr;
    replace_field(slot->slot_description, description);
    PyObject *manufacturer = decode_text_field(info.manufacturerID, sizeof info.manufacturerID);
    if (manufacturer == nullptr) return nullptr;
    replace_field(slot->manufacturer_id, manufacturer);

    slot->flags = info.flags;
    slot->hardware_version = info.hardwareVersion;
    slot->firmware_version = info.firmwareVersion;
    // The version comes from the caller, because CK_SLOT_INFO has no cryptoki version field.
    slot->cryptoki_version = cryptoki_version;
    return self.release();
}

PyType_Spec slot_spec = {
    .name = "keyward._keyward.Slot",
    .basicsize = sizeof(Slot),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .slots = slot_slots,
};

}  // namespace keyward
