#include "provider/discovery.h"

#include <cstring>
#include <string>

#include "keyward/native_generator.h"
#include "marshal/native_buffer.h"
#include "provider/provider_call.h"
#include "tokens/slot.h"

namespace keyward {
namespace {

Lib *as_lib(PyObject *self) noexcept {
    return reinterpret_cast<Lib *>(self);
}

// A slot made from the lib: every function table and the library owner, the lib's cryptoki
// version.
PyObject *make_slot(Lib *lib, CK_SLOT_ID slot_id) noexcept {
    CK_SLOT_INFO info{};
    if (call_provider(&lib->base, &CK_FUNCTION_LIST::C_GetSlotInfo, slot_id, &info) < 0) {
        return nullptr;
    }
    return Slot_make(&lib->base, slot_id, info, lib->cryptoki_version);
}

// True when the pending exception means "no usable token in this slot"; the exception stays
// pending either way.
bool is_missing_token_error() noexcept {
    PyObject *error = take_error();
    Ref not_present = Ref::steal(module_global(interned<"TokenNotPresent">()));
    Ref not_recognised = Ref::steal(module_global(interned<"TokenNotRecognised">()));
    PyErr_Clear();
    restore_error(error);
    if (!not_present || !not_recognised) return false;
    return PyErr_ExceptionMatches(not_present.get()) ||
           PyErr_ExceptionMatches(not_recognised.get());
}

// The body of the generator that get_tokens returns. It asks the lib for its slots when the first
// value is requested, then for each slot gets the token and the slot's mechanisms and yields the
// token when every filter given passes. A slot whose token is missing or unrecognised (also when
// that is thrown in at the yield) is skipped.
class TokenSearch final : public GeneratorBody {
public:
    enum Filter { LABEL, SERIAL, TOKEN_FLAGS, SLOT_FLAGS, MECHANISMS, FILTER_COUNT };

    TokenSearch(PyObject *lib, PyObject *const *filters) noexcept : lib_(Py_NewRef(lib)) {
        for (int i = 0; i < FILTER_COUNT; ++i) {
            filters_[i] = Py_NewRef(filters[i] != nullptr ? filters[i] : Py_None);
        }
    }
    ~TokenSearch() override { clear(); }

    PyObject *resume(PyObject *, bool thrown) noexcept override {
        if (lib_ == nullptr) return nullptr;  // cleared by the garbage collector
        if (thrown) {
            if (!is_missing_token_error()) return nullptr;
            PyErr_Clear();
        } else if (slots_ == nullptr) {
            Ref slot_list = Ref::steal(PyObject_CallMethodNoArgs(lib_, interned<"get_slots">()));
            if (!slot_list) return nullptr;
            slots_ = PyObject_GetIter(slot_list.get());
            if (slots_ == nullptr) return nullptr;
        }
        while (Ref slot = Ref::steal(PyIter_Next(slots_))) {
            PyObject *token = match(slot.get());
            if (token != nullptr) return token;
            if (PyErr_Occurred()) {
                if (!is_missing_token_error()) return nullptr;
                PyErr_Clear();
            }
        }
        return nullptr;  // finished, or the slot iteration raised
    }

    int traverse(visitproc visit, void *arg) noexcept override {
        Py_VISIT(lib_);
        for (PyObject *filter : filters_) Py_VISIT(filter);
        Py_VISIT(slots_);
        return 0;
    }

    void clear() noexcept override {
        Py_CLEAR(lib_);
        for (PyObject *&filter : filters_) Py_CLEAR(filter);
        Py_CLEAR(slots_);
    }

private:
    // The slot's token if it passes every filter; null without an exception when it does not.
    PyObject *match(PyObject *slot) noexcept {
        Ref token = Ref::steal(PyObject_CallMethodNoArgs(slot, interned<"get_token">()));
        if (!token) return nullptr;
        Ref mechanisms = Ref::steal(PyObject_CallMethodNoArgs(slot, interned<"get_mechanisms">()));
        if (!mechanisms) return nullptr;

        int differs = attribute_differs(token.get(), interned<"label">(), filters_[LABEL]);
        if (differs != 0) return nullptr;
        differs = attribute_differs(token.get(), interned<"serial">(), filters_[SERIAL]);
        if (differs != 0) return nullptr;
        if (shares_no_flag(token.get(), filters_[TOKEN_FLAGS]) != 0) return nullptr;
        if (shares_no_flag(slot, filters_[SLOT_FLAGS]) != 0) return nullptr;
        if (filters_[MECHANISMS] != Py_None) {
            Ref wanted = Ref::steal(PyObject_GetIter(filters_[MECHANISMS]));
            if (!wanted) return nullptr;
            while (Ref mechanism = Ref::steal(PyIter_Next(wanted.get()))) {
                const int offered = PySequence_Contains(mechanisms.get(), mechanism.get());
                if (offered <= 0) return nullptr;
            }
            if (PyErr_Occurred()) return nullptr;
        }
        return token.release();
    }

    // 1 when `filter` is given and `object.<name> != filter`, 0 when it passes, -1 on error.
    static int attribute_differs(PyObject *object, PyObject *name, PyObject *filter) noexcept {
        if (filter == Py_None) return 0;
        Ref value = Ref::steal(PyObject_GetAttr(object, name));
        if (!value) return -1;
        return PyObject_RichCompareBool(value.get(), filter, Py_NE);
    }

    // 1 when `filter` is given and `object.flags & filter` is false, 0 when it passes, -1 on
    // error.
    static int shares_no_flag(PyObject *object, PyObject *filter) noexcept {
        if (filter == Py_None) return 0;
        Ref flags = Ref::steal(PyObject_GetAttr(object, interned<"flags">()));
        if (!flags) return -1;
        Ref shared = Ref::steal(PyNumber_And(flags.get(), filter));
        if (!shared) return -1;
        const int any = PyObject_IsTrue(shared.get());
        return any < 0 ? -1 : !any;
    }

    PyObject *lib_;
    PyObject *filters_[FILTER_COUNT];
    PyObject *slots_ = nullptr;  // iterator over the slot list, once started
};

// `message_format % keywords`, raised as the module-level exception `name`.
PyObject *token_match_error(PyObject *name, const char *message_format,
                            PyObject *keywords) noexcept {
    Ref format = Ref::steal(PyUnicode_FromString(message_format));
    if (!format) return nullptr;
    Ref message = Ref::steal(PyUnicode_Format(format.get(), keywords));
    if (!message) return nullptr;
    Ref cls = Ref::steal(module_global(name));
    if (!cls) return nullptr;
    return PyObject_CallOneArg(cls.get(), message.get());
}

// The next value of `iterator` as next() gives it: null without an exception when exhausted.
PyObject *next_value(PyObject *iterator) noexcept {
    if (!PyIter_Check(iterator)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator",
                     Py_TYPE(iterator)->tp_name);
        return nullptr;
    }
    PyObject *value = Py_TYPE(iterator)->tp_iternext(iterator);
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_StopIteration)) PyErr_Clear();
    return value;
}

// What to add to "No token matching ..." when the provider offers no slot at all, so that the
// reason is not taken for a wrong label; empty otherwise. OpenSC offers a slot per reader, and
// sees none without a reader service.
const char *no_slot_note(Lib *lib) noexcept {
    CK_ULONG count = 0;
    CK_RV rv = CKR_OK;
    if (!call_provider_rv(&lib->base, &rv, &CK_FUNCTION_LIST::C_GetSlotList, CK_BBOOL{CK_FALSE},
                          static_cast<CK_SLOT_ID_PTR>(nullptr), &count)) {
        PyErr_Clear();
        return "";
    }
    if (rv != CKR_OK || count != 0) return "";
    bool opensc = false;
    if (lib->manufacturer_id != nullptr && PyUnicode_Check(lib->manufacturer_id)) {
        const char *manufacturer = PyUnicode_AsUTF8(lib->manufacturer_id);
        opensc = manufacturer != nullptr && std::strstr(manufacturer, "OpenSC") != nullptr;
        PyErr_Clear();
    }
    if (opensc) {
        return ": the provider reported no slot at all. OpenSC offers one slot per card reader: "
               "attach a reader and start the reader service (pcscd)";
    }
    return ": the provider reported no slot at all (check its configuration, or that its "
           "device or service is present)";
}

const char *const get_slots_names[] = {"token_present"};
const char *const get_tokens_names[] = {"token_label", "token_serial", "token_flags", "slot_flags",
                                        "mechanisms"};
const char *const wait_names[] = {"blocking"};

}  // namespace

PyObject *discovery_get_slots(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) noexcept {
    PyObject *token_present_argument = nullptr;
    if (!parse_arguments({"get_slots", get_slots_names, 1, 0}, args, nargs, kwnames,
                         &token_present_argument)) {
        return nullptr;
    }
    // An integer conversion, not a truth test: True is 1, and 2 is passed on as 2.
    CK_BBOOL token_present = CK_FALSE;
    if (token_present_argument != nullptr &&
        !to_byte(token_present_argument, &token_present, "CK_BYTE")) {
        return nullptr;
    }
    Lib *lib = as_lib(self);
    CK_ULONG count = 0;
    if (call_provider(&lib->base, &CK_FUNCTION_LIST::C_GetSlotList, token_present,
                      static_cast<CK_SLOT_ID_PTR>(nullptr), &count) < 0) {
        return nullptr;
    }
    if (count == 0) return PyList_New(0);
    if (count > static_cast<CK_ULONG>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    Ref buffer = Ref::steal(CK_ULONG_buffer(static_cast<Py_ssize_t>(count)));
    if (!buffer) return nullptr;
    CK_SLOT_ID_PTR slot_ids = ulong_buffer_data(buffer.get());
    if (call_provider(&lib->base, &CK_FUNCTION_LIST::C_GetSlotList, token_present, slot_ids,
                      &count) < 0) {
        return nullptr;
    }
    // Never read past the array, whatever count the provider reports.
    const CK_ULONG written = std::min(count, static_cast<CK_ULONG>(buffer_items(buffer.get())));

    Ref slots = Ref::steal(PyList_New(0));
    if (!slots) return nullptr;
    for (CK_ULONG i = 0; i < written; ++i) {
        Ref slot = Ref::steal(make_slot(lib, slot_ids[i]));
        if (!slot || PyList_Append(slots.get(), slot.get()) < 0) return nullptr;
    }
    return slots.release();
}

PyObject *discovery_get_tokens(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) noexcept {
    PyObject *filters[TokenSearch::FILTER_COUNT];
    if (!parse_arguments({"get_tokens", get_tokens_names, TokenSearch::FILTER_COUNT, 0}, args,
                         nargs, kwnames, filters)) {
        return nullptr;
    }
    return make_generator<TokenSearch>("get_tokens", self, filters);
}

PyObject *discovery_get_token(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) noexcept {
    if (nargs != 0) {
        raise_argument_count("get_token", "exactly", 0, nargs);
        return nullptr;
    }
    Ref keywords = Ref::steal(PyDict_New());
    if (!keywords) return nullptr;
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, k), args[k]) < 0) {
            return nullptr;
        }
    }
    Ref get_tokens = Ref::steal(PyObject_GetAttr(self, interned<"get_tokens">()));
    if (!get_tokens) return nullptr;
    Ref keywords_copy = Ref::steal(PyDict_Copy(keywords.get()));
    if (!keywords_copy) return nullptr;
    Ref no_arguments = Ref::steal(PyTuple_New(0));
    if (!no_arguments) return nullptr;
    Ref tokens =
        Ref::steal(PyObject_Call(get_tokens.get(), no_arguments.get(), keywords_copy.get()));
    if (!tokens) return nullptr;

    Ref first = Ref::steal(next_value(tokens.get()));
    if (!first) {
        if (PyErr_Occurred()) return nullptr;
        // As `raise NoSuchToken(...)` inside `except StopIteration:` would do.
        Ref stop = Ref::steal(PyObject_CallNoArgs(PyExc_StopIteration));
        if (!stop) return nullptr;
        PyObject *handled = PyErr_GetHandledException();
        if (handled != nullptr && handled != Py_None) {
            PyException_SetContext(stop.get(), handled);
        } else {
            Py_XDECREF(handled);
        }
        std::string format = "No token matching %s";
        try {
            format += no_slot_note(as_lib(self));
        } catch (...) {
            // Out of memory: the message without the note.
        }
        PyObject *error =
            token_match_error(interned<"NoSuchToken">(), format.c_str(), keywords.get());
        if (error == nullptr) return nullptr;
        PyException_SetContext(error, stop.release());
        restore_error(error);
        return nullptr;
    }
    Ref second = Ref::steal(next_value(tokens.get()));
    if (second) {
        Ref error = Ref::steal(token_match_error(interned<"MultipleTokensReturned">(),
                                                 "More than 1 token matches %s", keywords.get()));
        if (error) PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.get())), error.get());
        return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return first.release();
}

PyObject *discovery_wait_for_slot_event(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                        PyObject *kwnames) noexcept {
    PyObject *blocking_argument = nullptr;
    if (!parse_arguments({"wait_for_slot_event", wait_names, 1, 0}, args, nargs, kwnames,
                         &blocking_argument)) {
        return nullptr;
    }
    int blocking = 1;
    if (blocking_argument != nullptr && (blocking = PyObject_IsTrue(blocking_argument)) < 0) {
        return nullptr;
    }
    Lib *lib = as_lib(self);
    const CK_FLAGS flags = blocking ? 0 : CKF_DONT_BLOCK;
    CK_SLOT_ID slot_id = 0;
    if (call_provider_not_waited_for(&lib->base, &CK_FUNCTION_LIST::C_WaitForSlotEvent, flags,
                                     &slot_id, static_cast<CK_VOID_PTR>(nullptr)) < 0) {
        return nullptr;
    }
    return make_slot(lib, slot_id);
}

}  // namespace keyward
