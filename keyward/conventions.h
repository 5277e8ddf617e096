// Conversions of provider values that go through the companion module: fixed-width provider
// text, versions and mechanism types.
#ifndef KEYWARD_CONVENTIONS_H
#define KEYWARD_CONVENTIONS_H

#include "keyward/pyhelpers.h"

namespace keyward {

// `_CK_UTF8CHAR_to_str(raw)` of the bytes of a whole blank-padded field; the result must be str
// or None (TypeError "Expected str, got ..." otherwise). New reference, or null with an error
// set.
PyObject *decode_text(PyObject *raw) noexcept;

// decode_text of the `width` bytes of `field`.
PyObject *decode_text_field(const CK_UTF8CHAR *field, std::size_t width) noexcept;

// `_CK_VERSION_to_tuple({"major": ..., "minor": ...})`, returned as is.
PyObject *version_to_python(CK_VERSION version) noexcept;

// `_CK_MECHANISM_TYPE_to_enum(int)`.
PyObject *mechanism_to_python(CK_MECHANISM_TYPE mechanism) noexcept;

// mechanism_to_python for many values: whether the result can be read from the Mechanism
// class's members directly is found out once, when the converter is made.
class MechanismConverter {
public:
    MechanismConverter() noexcept;
    ~MechanismConverter();
    MechanismConverter(const MechanismConverter &) = delete;
    MechanismConverter &operator=(const MechanismConverter &) = delete;
    // New reference, or null with an exception.
    PyObject *convert(CK_MECHANISM_TYPE mechanism) noexcept;

private:
    PyObject *members_ = nullptr;  // Mechanism._value2member_map_, when it gives the result
};

// Records the companion's conversion functions as imported (from `keyward.types`). 0 or -1.
int setup_conventions(PyObject *companion_types) noexcept;

}  // namespace keyward

#endif  // KEYWARD_CONVENTIONS_H
