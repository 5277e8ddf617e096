#include "provider/return_values.h"

#include <array>
#include <cstdint>

namespace keyward {
namespace {

// A return value with either the name of its exception class (looked up in the module namespace
// when the value is met, so a replaced class takes effect at once) or a message for PKCS11Error.
struct RvRow {
    CK_RV rv;
    const char *class_name;
    const char *message;
};

constexpr RvRow rv_rows[] = {
    {CKR_HOST_MEMORY, "HostMemory", nullptr},
    {CKR_SLOT_ID_INVALID, "SlotIDInvalid", nullptr},
    {CKR_GENERAL_ERROR, "GeneralError", nullptr},
    {CKR_FUNCTION_FAILED, "FunctionFailed", nullptr},
    {CKR_ARGUMENTS_BAD, "ArgumentsBad", nullptr},
    {CKR_NO_EVENT, "NoEvent", nullptr},
    {CKR_ATTRIBUTE_READ_ONLY, "AttributeReadOnly", nullptr},
    {CKR_ATTRIBUTE_SENSITIVE, "AttributeSensitive", nullptr},
    {CKR_ATTRIBUTE_TYPE_INVALID, "AttributeTypeInvalid", nullptr},
    {CKR_ATTRIBUTE_VALUE_INVALID, "AttributeValueInvalid", nullptr},
    {CKR_DATA_INVALID, "DataInvalid", nullptr},
    {CKR_DATA_LEN_RANGE, "DataLenRange", nullptr},
    {CKR_DEVICE_ERROR, "DeviceError", nullptr},
    {CKR_DEVICE_MEMORY, "DeviceMemory", nullptr},
    {CKR_DEVICE_REMOVED, "DeviceRemoved", nullptr},
    {CKR_ENCRYPTED_DATA_INVALID, "EncryptedDataInvalid", nullptr},
    {CKR_ENCRYPTED_DATA_LEN_RANGE, "EncryptedDataLenRange", nullptr},
    {CKR_FUNCTION_CANCELED, "FunctionCancelled", nullptr},
    {CKR_FUNCTION_NOT_SUPPORTED, "FunctionNotSupported", nullptr},
    {CKR_KEY_HANDLE_INVALID, "KeyHandleInvalid", nullptr},
    {CKR_KEY_SIZE_RANGE, "KeySizeRange", nullptr},
    {CKR_KEY_TYPE_INCONSISTENT, "KeyTypeInconsistent", nullptr},
    {CKR_KEY_NOT_NEEDED, "KeyNotNeeded", nullptr},
    {CKR_KEY_NEEDED, "KeyNeeded", nullptr},
    {CKR_KEY_INDIGESTIBLE, "KeyIndigestible", nullptr},
    {CKR_KEY_NOT_WRAPPABLE, "KeyNotWrappable", nullptr},
    {CKR_KEY_UNEXTRACTABLE, "KeyUnextractable", nullptr},
    {CKR_MECHANISM_INVALID, "MechanismInvalid", nullptr},
    {CKR_MECHANISM_PARAM_INVALID, "MechanismParamInvalid", nullptr},
    {CKR_OBJECT_HANDLE_INVALID, "ObjectHandleInvalid", nullptr},
    {CKR_OPERATION_ACTIVE, "OperationActive", nullptr},
    {CKR_OPERATION_NOT_INITIALIZED, "OperationNotInitialized", nullptr},
    {CKR_PIN_INCORRECT, "PinIncorrect", nullptr},
    {CKR_PIN_INVALID, "PinInvalid", nullptr},
    {CKR_PIN_LEN_RANGE, "PinLenRange", nullptr},
    {CKR_PIN_EXPIRED, "PinExpired", nullptr},
    {CKR_PIN_LOCKED, "PinLocked", nullptr},
    {CKR_SESSION_CLOSED, "SessionClosed", nullptr},
    {CKR_SESSION_COUNT, "SessionCount", nullptr},
    {CKR_SESSION_HANDLE_INVALID, "SessionHandleInvalid", nullptr},
    {CKR_SESSION_PARALLEL_NOT_SUPPORTED, nullptr, "Parallel not supported. Should never see this."},
    {CKR_SESSION_READ_ONLY, "SessionReadOnly", nullptr},
    {CKR_SESSION_EXISTS, "SessionExists", nullptr},
    {CKR_SESSION_READ_ONLY_EXISTS, "SessionReadOnlyExists", nullptr},
    {CKR_SESSION_READ_WRITE_SO_EXISTS, "SessionReadWriteSOExists", nullptr},
    {CKR_SIGNATURE_INVALID, "SignatureInvalid", nullptr},
    {CKR_SIGNATURE_LEN_RANGE, "SignatureLenRange", nullptr},
    {CKR_TEMPLATE_INCOMPLETE, "TemplateIncomplete", nullptr},
    {CKR_TEMPLATE_INCONSISTENT, "TemplateInconsistent", nullptr},
    {CKR_TOKEN_NOT_PRESENT, "TokenNotPresent", nullptr},
    {CKR_TOKEN_NOT_RECOGNIZED, "TokenNotRecognised", nullptr},
    {CKR_TOKEN_WRITE_PROTECTED, "TokenWriteProtected", nullptr},
    {CKR_UNWRAPPING_KEY_HANDLE_INVALID, "UnwrappingKeyHandleInvalid", nullptr},
    {CKR_UNWRAPPING_KEY_SIZE_RANGE, "UnwrappingKeySizeRange", nullptr},
    {CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, "UnwrappingKeyTypeInconsistent", nullptr},
    {CKR_USER_ALREADY_LOGGED_IN, "UserAlreadyLoggedIn", nullptr},
    {CKR_USER_NOT_LOGGED_IN, "UserNotLoggedIn", nullptr},
    {CKR_USER_PIN_NOT_INITIALIZED, "UserPinNotInitialized", nullptr},
    {CKR_USER_TYPE_INVALID, nullptr, "User type invalid. Should never see this."},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "AnotherUserAlreadyLoggedIn", nullptr},
    {CKR_USER_TOO_MANY_TYPES, "UserTooManyTypes", nullptr},
    {CKR_WRAPPED_KEY_INVALID, "WrappedKeyInvalid", nullptr},
    {CKR_WRAPPED_KEY_LEN_RANGE, "WrappedKeyLenRange", nullptr},
    {CKR_WRAPPING_KEY_HANDLE_INVALID, "WrappingKeyHandleInvalid", nullptr},
    {CKR_WRAPPING_KEY_SIZE_RANGE, "WrappingKeySizeRange", nullptr},
    {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, "WrappingKeyTypeInconsistent", nullptr},
    {CKR_RANDOM_SEED_NOT_SUPPORTED, "RandomSeedNotSupported", nullptr},
    {CKR_RANDOM_NO_RNG, "RandomNoRNG", nullptr},
    {CKR_DOMAIN_PARAMS_INVALID, "DomainParamsInvalid", nullptr},
    {CKR_BUFFER_TOO_SMALL, nullptr, "Buffer was too small. Should never see this."},
    {CKR_CRYPTOKI_NOT_INITIALIZED, nullptr,
     "Initialisation error (not initialized). Should never see this."},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, nullptr,
     "Initialisation error (already initialized). Should never see this."},
    {CKR_EXCEEDED_MAX_ITERATIONS, "ExceededMaxIterations", nullptr},
    {CKR_PIN_TOO_WEAK, "PinTooWeak", nullptr},
    {CKR_PUBLIC_KEY_INVALID, "PublicKeyInvalid", nullptr},
    {CKR_FUNCTION_REJECTED, "FunctionRejected", nullptr},
};

constexpr std::size_t row_count = sizeof(rv_rows) / sizeof(rv_rows[0]);
static_assert(row_count == 76, "one row per mapped return value");

// Cache (bench: error paths only): interned class names, made on first use of each row; the
// class itself is looked up each time, so a replaced class takes effect at once.
std::array<PyObject *, row_count> class_names{};

const RvRow *find_row(CK_RV rv, std::size_t *index) noexcept {
    // The table is sorted by value; a binary search keeps the lookup cheap.
    std::size_t low = 0, high = row_count;
    while (low < high) {
        const std::size_t middle = (low + high) / 2;
        if (rv_rows[middle].rv < rv) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low < row_count && rv_rows[low].rv == rv) {
        *index = low;
        return &rv_rows[low];
    }
    return nullptr;
}

constexpr bool rows_sorted() {
    for (std::size_t i = 1; i < row_count; ++i) {
        if (rv_rows[i - 1].rv >= rv_rows[i].rv) return false;
    }
    return true;
}
static_assert(rows_sorted(), "the return-value table must stay sorted");

PyObject *call_pkcs11_error(PyObject *message) noexcept {
    if (message == nullptr) return nullptr;
    Ref cls = Ref::steal(module_global(interned<"PKCS11Error">()));
    if (!cls) return nullptr;
    return PyObject_CallOneArg(cls.get(), message);
}

// The message of this thread's last refused call (static texts only).
thread_local const char *refused_call_message = nullptr;

// Cache (bench: enum_tokens, whose empty slots answer C_GetTokenInfo with an error): the name
// objects of the calls that failed last, by the address of their name's text, which is a
// literal or an entry of the table of entry names and so never changes.
struct CallName {
    const char *text = nullptr;
    PyObject *name = nullptr;  // held
};
std::array<CallName, 16> call_names{};

// The str of `function`, a new reference, or null with an exception set.
PyObject *call_name(const char *function) noexcept {
    CallName &slot = call_names[(reinterpret_cast<std::uintptr_t>(function) >> 3) % 16];
    if (slot.text != function) {
        PyObject *name = PyUnicode_InternFromString(function);
        if (name == nullptr) return nullptr;
        Py_XSETREF(slot.name, name);
        slot.text = function;
    }
    return Py_NewRef(slot.name);
}

// Names the provider call that failed on its exception `error` (`error.function`, which the
// companion's PKCS11Error also shows as a note under the traceback). An exception whose class
// refuses the attribute is raised as it was made, without it.
void name_provider_call(PyObject *error, const char *function) noexcept {
    Ref name = Ref::steal(call_name(function));
    if (!name || PyObject_SetAttr(error, interned<"function">(), name.get()) < 0) PyErr_Clear();
}

}  // namespace

void note_refused_call(const char *message) noexcept {
    refused_call_message = message;
}

PyObject *map_rv_to_error(CK_RV rv) noexcept {
    if (rv == CKR_REFUSED_BY_KEYWARD) [[unlikely]] {
        Ref message = Ref::steal(PyUnicode_FromString(
            refused_call_message != nullptr
                ? refused_call_message
                : "The PKCS#11 library of this object can no longer be used: it was finalised "
                  "or unloaded."));
        return call_pkcs11_error(message.get());
    }
    std::size_t index = 0;
    const RvRow *row = find_row(rv, &index);
    if (row == nullptr) {
        // Python's hex(): lowercase, 0x prefix.
        Ref value = Ref::steal(PyLong_FromUnsignedLong(rv));
        if (!value) return nullptr;
        Ref text = Ref::steal(PyNumber_ToBase(value.get(), 16));
        if (!text) return nullptr;
        Ref message = Ref::steal(PyUnicode_FromFormat("Unmapped error code %U", text.get()));
        return call_pkcs11_error(message.get());
    }
    if (row->message != nullptr) {
        Ref message = Ref::steal(PyUnicode_FromString(row->message));
        return call_pkcs11_error(message.get());
    }
    if (class_names[index] == nullptr) {
        class_names[index] = PyUnicode_InternFromString(row->class_name);
        if (class_names[index] == nullptr) return nullptr;
    }
    Ref cls = Ref::steal(module_global(class_names[index]));
    if (!cls) return nullptr;
    return PyObject_CallNoArgs(cls.get());
}

int raise_rv(CK_RV rv, const char *function) noexcept {
    Ref error = Ref::steal(map_rv_to_error(rv));
    if (!error) return -1;
    // A refused call never reached the provider: no call to name.
    if (function != nullptr && rv != CKR_REFUSED_BY_KEYWARD)
        name_provider_call(error.get(), function);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.get())), error.get());
    return -1;
}

}  // namespace keyward
