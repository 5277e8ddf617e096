// OperationWithBinaryOutput: an operation that owns one reusable output buffer and runs the
// two-call sizing convention for every step that produces bytes.
#ifndef KEYWARD_BINARY_OUTPUT_H
#define KEYWARD_BINARY_OUTPUT_H

#include "operations/operation_context.h"

#include <type_traits>

namespace keyward {

struct OperationWithBinaryOutput {
    OperationContext base;
    PyObject *mechanism;     // MechanismWithParam or None
    CK_ULONG buffer_size;    // capacity of `buffer`; 0 when there is none
    CK_ULONG output_length;  // length stored by the last completed two-call step
    PyObject *buffer;        // CK_BYTE_buffer, or null when there is none
    // Bytes at the start of `buffer` that hold zeros or what the provider wrote; the rest is
    // uninitialised heap memory, zeroed only when a step offers it to the provider or returns
    // it, so that Python never receives stale heap contents.
    CK_ULONG clean_length;
    // Set for operations that produce output: when there is no buffer (a buffer size of 0),
    // the first output step makes one of the size the provider asks for.
    int allocate_on_demand;
};

extern PyTypeObject OperationWithBinaryOutput_Type;

inline OperationWithBinaryOutput *as_binary_output(PyObject *op) noexcept {
    return reinterpret_cast<OperationWithBinaryOutput *>(op);
}

// The three shapes of provider functions that the steps call (the session handle comes first).
// Input to output: C_Encrypt, C_EncryptUpdate, C_Decrypt, C_DecryptUpdate, C_Sign, C_Digest.
using InputOutputFunction = CK_C_Encrypt;
// Output only: C_EncryptFinal, C_DecryptFinal, C_SignFinal, C_DigestFinal.
using OutputOnlyFunction = CK_C_EncryptFinal;
// Input only: C_SignUpdate, C_VerifyUpdate, C_DigestUpdate.
using InputOnlyFunction = CK_C_DigestUpdate;
static_assert(std::is_same_v<InputOutputFunction, CK_C_Digest> &&
              std::is_same_v<InputOutputFunction, CK_C_Sign> &&
              std::is_same_v<InputOutputFunction, CK_C_DecryptUpdate> &&
              std::is_same_v<OutputOnlyFunction, CK_C_DigestFinal> &&
              std::is_same_v<OutputOnlyFunction, CK_C_SignFinal> &&
              std::is_same_v<InputOnlyFunction, CK_C_VerifyUpdate>);

// Every function below releases the interpreter lock only around each provider call (the caller
// holds it). `op` is an OperationWithBinaryOutput (or subclass) whose session is a Session; data
// pointers must stay pinned by the caller (ByteView) for the duration of the call.

// Makes an operation of `type` (a subtype of OperationWithBinaryOutput) for `session` without
// running its initialiser, storing `mechanism` and, when `buffer_size` > 0, a buffer of that
// many bytes. `allocate_on_demand` is for operations that produce output (encryption,
// decryption, signing): with a buffer size of 0 they get a buffer when they first need one.
// Returns a new, not yet entered, operation or null with an exception set.
PyObject *binary_output_setup(PyTypeObject *type, PyObject *session, PyObject *mechanism,
                              CK_ULONG buffer_size, bool allocate_on_demand = false) noexcept;

// Ends the operation by its final call and throws the output away (the early end of an
// operation whose provider has no other way to stop it). When the provider answers the
// second call with CKR_BUFFER_TOO_SMALL, it is called once more with the room it then asked
// for. The provider's answer is ignored; 0, or -1 with a Python exception (no buffer of the
// size asked for can be made).
int discard_final_output(PyObject *op, OutputOnlyFunction fn) noexcept;

// The four kinds of step. Those that return bytes give a new bytes object or null with an
// exception set; update_no_output returns 0 or -1.
// A single-part call: the operation ends, whatever the provider answers; when keyward itself
// fails (no buffer can be made, the provider's output length is a lie) it is abandoned
// (abandon_operation).
PyObject *process_fully(PyObject *op, InputOutputFunction fn, CK_BYTE_PTR data,
                        CK_ULONG length) noexcept;
// An update call with output: the operation goes on unless the provider's error ended it.
PyObject *update_with_result(PyObject *op, InputOutputFunction fn, CK_BYTE_PTR data,
                             CK_ULONG length) noexcept;
// An update call without output (one provider call).
int update_no_output(PyObject *op, InputOnlyFunction fn, CK_BYTE_PTR data,
                     CK_ULONG length) noexcept;
// A final call with output: the operation ends as a single-part call does.
PyObject *finish_with_output(PyObject *op, OutputOnlyFunction fn) noexcept;

// A single-part step made in one stretch with the entry, by the entries of the session's table
// it calls: one of the two Init forms, and the single-part call, which either produces output
// (two-call sizing) or checks `signature`.
struct SinglePartStretch {
    CK_C_DigestInit CK_FUNCTION_LIST::*digest_init = nullptr;  // (session, mechanism), or
    CK_C_EncryptInit CK_FUNCTION_LIST::*key_init = nullptr;    // (session, mechanism, key)
    CK_OBJECT_HANDLE key = 0;
    InputOutputFunction CK_FUNCTION_LIST::*single = nullptr;  // with output, or
    CK_C_Verify CK_FUNCTION_LIST::*verify = nullptr;          // against the signature
    CK_BYTE_PTR signature = nullptr;
    CK_ULONG signature_length = 0;
};

// The single-part step of an operation whose entry was deferred (entry_is_deferred). When
// lock_for_one_stretch allows it, taking the session's lock, the Init call and the single-part
// call (with its two-call sizing) are made in one stretch without the interpreter lock
// (run_in_one_stretch), and the operation ends as every single-part step ends it
// (end_operation); every outcome is then as the usual entry followed by the usual step gives.
// True when the step ran here (or its entry failed), with `*result` set: the output, None for a
// valid signature, or null with an exception. False after the usual entry, for a caller that
// then makes its step as usual.
bool single_part_in_one_stretch(PyObject *op, const SinglePartStretch &stretch, CK_BYTE_PTR data,
                                CK_ULONG length, PyObject **result) noexcept;

// Type slots shared with the subclasses.
PyObject *OperationWithBinaryOutput_new(PyTypeObject *type, PyObject *args,
                                        PyObject *kwargs) noexcept;
int OperationWithBinaryOutput_traverse(PyObject *self, visitproc visit, void *arg) noexcept;
int OperationWithBinaryOutput_clear(PyObject *self) noexcept;
void OperationWithBinaryOutput_dealloc(PyObject *self) noexcept;

// The static type of OperationWithBinaryOutput or of one of its subclasses: a subclassable,
// garbage-collected type whose instances are traversed, cleared and disposed of as an
// OperationWithBinaryOutput. `base` is the type it extends; a subclass passes no `new_function`
// and inherits its base's.
constexpr PyTypeObject binary_output_type(const char *name, Py_ssize_t basic_size,
                                          PyMethodDef *methods, PyTypeObject *base,
                                          newfunc new_function = nullptr) noexcept {
    return {
        .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = name,
        .tp_basicsize = basic_size,
        .tp_dealloc = OperationWithBinaryOutput_dealloc,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
        .tp_traverse = OperationWithBinaryOutput_traverse,
        .tp_clear = OperationWithBinaryOutput_clear,
        .tp_methods = methods,
        .tp_base = base,
        .tp_new = new_function,
    };
}

int setup_binary_output(PyObject *module) noexcept;

}  // namespace keyward

#endif  // KEYWARD_BINARY_OUTPUT_H
