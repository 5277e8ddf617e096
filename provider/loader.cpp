/*
 * Builds the PKCS11Error raised when a provider library fails to load, adding the loader's text to
 * the message when there is some.
 */
#include "provider/loader.h"

namespace keyward {

void raise_load_failure(PyObject *so, PyObject *os_text) noexcept {
    Ref message;
    if (os_text != nullptr && PyUnicode_GET_LENGTH(os_text) > 0) {
        // %S formats `so` through str(), while %U requires `os_text` to be a str object.
        message =
            Ref::steal(PyUnicode_FromFormat("OS exception while loading %S: %U", so, os_text));
    } else {
        message = Ref::steal(PyUnicode_FromFormat("Unknown exception while loading %S", so));
    }
    raise_module_error(interned<"PKCS11Error">(), message.get());
}

}  // namespace keyward
