#include "operations/binary_output.h"
#include "provider/provider_call.h"

#include "marshal/mechanism.h"
#include "marshal/native_buffer.h"

#include <algorithm>
#include <cstring>

namespace keyward {
namespace {

// Checks that a step can produce output before any provider call.
bool output_step_possible(OperationWithBinaryOutput *self) noexcept {
    if (self->buffer == nullptr) {
        if (self->allocate_on_demand) return true;
        PyErr_SetString(PyExc_AttributeError, "Memoryview is not initialized");
        return false;
    }
    if (buffer_items(self->buffer) == 0) {
        PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 0);
        return false;
    }
    return true;
}

// output_step_possible without raising: whether a step may offer the provider room.
bool output_step_allowed(const OperationWithBinaryOutput *self) noexcept {
    return self->buffer == nullptr ? self->allocate_on_demand != 0
                                   : buffer_items(self->buffer) != 0;
}

// Replaces the buffer with a new, uninitialised one of `size` bytes (contents not kept). 0 or
// -1.
int resize_buffer(PyObject *op, CK_ULONG size) noexcept {
    if (size > static_cast<CK_ULONG>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_MemoryError, "unable to allocate array data.");
        return -1;
    }
    PyObject *buffer = CK_BYTE_buffer(static_cast<Py_ssize_t>(size));
    if (buffer == nullptr) return -1;
    OperationWithBinaryOutput *self = as_binary_output(op);
    replace_field(self->buffer, buffer);
    self->buffer_size = size;
    self->clean_length = 0;
    // The provider writes only into the bytes it is offered, and every offered byte is first
    // made clean: dropping the buffer wipes the clean bytes, not its whole capacity.
    limit_buffer_wipe(buffer, 0);
    return 0;
}

// Makes sure the buffer holds at least `needed` bytes (a made-on-demand buffer holds at least
// one, so that the provider always gets a valid address).
int ensure_capacity(PyObject *op, CK_ULONG needed) noexcept {
    OperationWithBinaryOutput *self = as_binary_output(op);
    if (self->buffer != nullptr && needed <= self->buffer_size) return 0;
    return resize_buffer(op, needed > 0 ? needed : 1);
}

// Zeroes the bytes of the buffer below `length` (at most its capacity) that are not yet clean.
// Before a call it covers what the provider may write, so that bytes it reports without
// writing them are zeros; after one, what is returned beyond that.
void clean_up_to(OperationWithBinaryOutput *self, CK_ULONG length) noexcept {
    if (length <= self->clean_length) return;
    std::memset(byte_buffer_data(self->buffer) + self->clean_length, 0,
                length - self->clean_length);
    self->clean_length = length;
    limit_buffer_wipe(self->buffer, static_cast<Py_ssize_t>(length));
}

// The second call of the two-call sizing into a new bytes object of the `offered` bytes the
// size query asked for, zeroed first so that bytes the provider reports without writing them
// are zeros. On success `result` gets the bytes cut to the reported length (the cut-off tail
// wiped: it may hold what the provider wrote past it); on a provider error or a lying length
// the bytes, never handed out, are wiped and dropped. Same results as resizing_output.
// Fast path (bench: aes_cbc_pad_64k, aes_cbc_pad_16m): nothing else can reach a new bytes
// object while the provider writes into it; its unused tail is wiped.
template <typename Call>
int output_into_bytes(OperationWithBinaryOutput *self, const HasFuncList *tables, CK_RV *rv,
                      CK_ULONG offered, Call &call, Ref &result) noexcept {
    PyObject *bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(offered));
    if (bytes == nullptr) return -1;
    auto *output = reinterpret_cast<CK_BYTE_PTR>(PyBytes_AS_STRING(bytes));
    CK_ULONG length = offered;
    // Nothing else can reach the new object while the provider writes into it.
    *rv = call_in_flight(tables, [&]() noexcept {
        std::memset(output, 0, offered);
        return call(output, &length, nullptr);
    });
    if (*rv != CKR_OK || length > offered) {
        wipe(output, offered);
        Py_DECREF(bytes);
        self->output_length = *rv == CKR_OK ? 0 : length;
        return *rv == CKR_OK ? refuse_output_length(length, offered) : 0;
    }
    if (length < offered) {
        wipe(output + length, offered - length);
        if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(length)) < 0) return -1;
    }
    self->output_length = length;
    result = Ref::steal(bytes);
    return 0;
}

// One call of the two-call sizing, traced: the interpreter lock is taken back after each call
// to hand its record to the logger.
template <typename Call>
CK_RV traced_output_call(const HasFuncList *tables, Call &call, CK_BYTE_PTR output,
                         CK_ULONG_PTR length) noexcept {
    CallTrace trace;
    const CK_RV rv =
        call_in_flight(tables, [&]() noexcept { return call(output, length, &trace); });
    trace.emit(tables);
    return rv;
}

// What the two-call sizing knows between its calls.
struct Sizing {
    // The tables of the operation's session, whose library the calls are in flight of.
    const HasFuncList *tables;
    // Held for the calls: the provider writes into this buffer with the interpreter lock
    // released.
    Ref buffer;
    CK_BYTE_PTR output;
    CK_ULONG capacity;
    CK_ULONG clean;
    CK_ULONG length;  // the room announced to the size query, then the length reported
    CK_ULONG offered = 0;
    bool made_both = false;

    Sizing(OperationWithBinaryOutput *self, const HasFuncList *session_tables) noexcept
        : tables(session_tables),
          buffer(Ref::borrow(self->buffer)),
          output(buffer ? byte_buffer_data(buffer.get()) : nullptr),
          capacity(buffer ? self->buffer_size : 0),
          clean(self->clean_length),
          length(self->buffer_size) {}

    // Without the interpreter lock, as calls in flight of the library: the size query and, when
    // the length it reports fits the buffer, the call into the buffer. Touches no Python object.
    template <typename Call>
    CK_RV calls(Call &call) noexcept {
        CK_RV rv = call(nullptr, &length, nullptr);
        if (rv == CKR_OK && output != nullptr && length <= capacity) {
            // What clean_up_to does, on the buffer held here.
            if (length > clean) {
                std::memset(output + clean, 0, length - clean);
                clean = length;
                limit_buffer_wipe(buffer.get(), static_cast<Py_ssize_t>(clean));
            }
            offered = length;
            rv = call(output, &length, nullptr);
            made_both = true;
        }
        return rv;
    }

    // Whether the step ends the operation with the answer `rv` of `calls`, with nothing left
    // that needs the interpreter lock: anything but a request for more room, and an output
    // length that the room offered covers.
    bool ended_by(CK_RV rv) const noexcept {
        if (rv == CKR_BUFFER_TOO_SMALL) return false;
        return rv != CKR_OK || (made_both && length <= offered);
    }

    // With the interpreter lock, once the calls (or the traced size query) were made: the
    // second call when the buffer had to grow (or into `direct`), and the lengths stored.
    template <typename Call>
    int finish(PyObject *op, CK_RV *rv, Call &call, Ref *direct, bool traced) noexcept {
        OperationWithBinaryOutput *self = as_binary_output(op);
        if (made_both) {
            if (self->buffer == buffer.get()) {
                self->clean_length = std::max(self->clean_length, clean);
            }
        } else if (direct != nullptr && !traced && *rv == CKR_OK && length > 0 &&
                   length <= static_cast<CK_ULONG>(PY_SSIZE_T_MAX)) {
            return output_into_bytes(self, tables, rv, length, call, *direct);
        } else {
            if (*rv != CKR_OK) return 0;
            if (ensure_capacity(op, length) < 0) return -1;
            clean_up_to(self, length);
            buffer = Ref::borrow(self->buffer);
            offered = length;
            CK_BYTE_PTR output_bytes = byte_buffer_data(buffer.get());
            if (traced) [[unlikely]] {
                *rv = traced_output_call(tables, call, output_bytes, &length);
            } else {
                *rv = call_in_flight(
                    tables, [&]() noexcept { return call(output_bytes, &length, nullptr); });
            }
        }
        if (*rv == CKR_OK && length > offered) {
            // The provider cannot have written that much: the step fails rather than hand
            // out bytes it never wrote.
            self->output_length = 0;
            return refuse_output_length(length, offered);
        }
        self->output_length = length;
        return 0;
    }
};

// Runs the two-call sizing around `call(output, &length, trace)`, which makes one provider call
// (recorded in `trace` unless it is null) and must not touch any Python object. When the length
// the provider asks for fits the buffer, both calls are made in one stretch without the
// interpreter lock; only a buffer that must grow takes it back between them, and so does
// tracing, which also leaves out the direct output below. With `direct` (a step whose output is its
// last), output that does not fit the buffer goes straight into a new bytes object stored there, of
// the length the provider reports, instead of a grown buffer that would be copied and wiped.
// Fast path (bench: every row with output, e.g. aes_cbc_pad_16, rsa_sign_32, aes_gcm_1k): the
// buffer is pinned by a reference for both calls; tracing takes them one at a time.
template <typename Call>
int resizing_output(PyObject *op, const HasFuncList *tables, CK_RV *rv, Call &&call,
                    Ref *direct = nullptr) noexcept {
    OperationWithBinaryOutput *self = as_binary_output(op);
    if (!output_step_possible(self)) return -1;
    Sizing sizing(self, tables);
    const bool traced = tracing_enabled();
    if (traced) [[unlikely]] {
        *rv = traced_output_call(tables, call, nullptr, &sizing.length);
    } else {
        *rv = call_in_flight(tables, [&]() noexcept { return sizing.calls(call); });
    }
    return sizing.finish(op, rv, call, direct, traced);
}

// The first min(output_length, capacity) bytes of the buffer as new bytes; AttributeError
// "Memoryview is not initialized" without a buffer.
PyObject *current_output(PyObject *op) noexcept {
    OperationWithBinaryOutput *self = as_binary_output(op);
    if (self->buffer == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "Memoryview is not initialized");
        return nullptr;
    }
    // Whatever length the provider reported, never read past the buffer.
    const CK_ULONG capacity = static_cast<CK_ULONG>(buffer_items(self->buffer));
    const CK_ULONG length = std::min(self->output_length, capacity);
    // A length beyond what the provider was offered covers bytes it could not write.
    clean_up_to(self, length);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(byte_buffer_data(self->buffer)),
                                     static_cast<Py_ssize_t>(length));
}

// resizing_output around `call(handle, output, &length, trace)`, made with the handle of the
// operation's session.
template <typename Call>
int session_resizing_output(PyObject *op, CK_RV *rv, Ref *direct, Call &&call) noexcept {
    Session *session = operation_session(op);
    if (session == nullptr) return -1;
    const CK_SESSION_HANDLE handle = session->handle;
    return resizing_output(
        op, as_has_func_list(session), rv,
        [&](CK_BYTE_PTR output, CK_ULONG_PTR output_length, CallTrace *trace) {
            return call(handle, output, output_length, trace);
        },
        direct);
}

// Two-call sizing: a size query with a null output, the buffer grown to the reported length if
// it is too small, then the call into the buffer; `output_length` gets the final length. Stores
// the CK_RV of the last provider call in `*rv` and returns 0 (a failed size query makes no
// second call), or returns -1 with a Python exception (no buffer, allocation failure, or
// FunctionFailed for a provider that reports more output than the room it was given) and the
// operation left as it was. With `direct`, see resizing_output.
int update_resizing_output(PyObject *op, InputOutputFunction fn, CK_BYTE_PTR data, CK_ULONG length,
                           CK_RV *rv, Ref *direct = nullptr) noexcept {
    return session_resizing_output(op, rv, direct,
                                   [&](CK_SESSION_HANDLE handle, CK_BYTE_PTR output,
                                       CK_ULONG_PTR output_length, CallTrace *trace) {
                                       if (trace != nullptr) {
                                           return trace->record(nullptr, fn, handle, data, length,
                                                                output, output_length);
                                       }
                                       return fn(handle, data, length, output, output_length);
                                   });
}

// The same for a call without input (a final call).
int execute_resizing_output(PyObject *op, OutputOnlyFunction fn, CK_RV *rv,
                            Ref *direct = nullptr) noexcept {
    return session_resizing_output(op, rv, direct,
                                   [&](CK_SESSION_HANDLE handle, CK_BYTE_PTR output,
                                       CK_ULONG_PTR output_length, CallTrace *trace) {
                                       if (trace != nullptr) {
                                           return trace->record(nullptr, fn, handle, output,
                                                                output_length);
                                       }
                                       return fn(handle, output, output_length);
                                   });
}

// The end of every step that ends an operation with output, after its call `called`: the
// operation ends and its output is returned, from `direct` when the call wrote there.
PyObject *final_output(PyObject *op, CK_RV rv, ProviderEntry called, Ref &direct) noexcept {
    if (end_operation(op, rv, called) < 0) return nullptr;
    if (direct) return direct.release();
    return current_output(op);
}

PyMethodDef binary_output_methods[] = {
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject *binary_output_setup(PyTypeObject *type, PyObject *session, PyObject *mechanism,
                              CK_ULONG buffer_size, bool allocate_on_demand) noexcept {
    if (!is_session(session)) {
        raise_expected("Session", session);
        return nullptr;
    }
    Ref op;
    if (type->tp_new == OperationWithBinaryOutput_new) {
        // What that allocation does with the session as its only argument, without packing it.
        op = Ref::steal(OperationContext_make(type, session));
        if (op) as_binary_output(op.get())->mechanism = Py_NewRef(Py_None);
    } else {
        Ref arguments = Ref::steal(PyTuple_Pack(1, session));
        if (!arguments) return nullptr;
        op = Ref::steal(type->tp_new(type, arguments.get(), nullptr));
    }
    if (!op) return nullptr;
    if (!PyObject_TypeCheck(op.get(), &OperationWithBinaryOutput_Type)) {
        raise_expected("OperationWithBinaryOutput", op.get());
        return nullptr;
    }
    OperationWithBinaryOutput *self = as_binary_output(op.get());
    replace_field(self->mechanism, Py_NewRef(mechanism));
    self->allocate_on_demand = allocate_on_demand;
    if (buffer_size > 0) {
        if (resize_buffer(op.get(), buffer_size) < 0) return nullptr;
    } else {
        self->buffer_size = 0;
    }
    return op.release();
}

namespace {

// single_part_in_one_stretch for one kind of single-part call: with output, or checking a
// signature (`checks_signature`), so that neither pays for the other's tests.
template <bool checks_signature>
bool one_stretch(PyObject *op, const SinglePartStretch &stretch, CK_BYTE_PTR data, CK_ULONG length,
                 PyObject **result) noexcept {
    *result = nullptr;
    OperationWithBinaryOutput *self = as_binary_output(op);
    PyObject *lock = lock_for_one_stretch(op);
    if (lock == nullptr) return enter_deferred(op) < 0;
    // lock_for_one_stretch found a session whose library is usable.
    const CK_FUNCTION_LIST *table =
        as_has_func_list(reinterpret_cast<Session *>(self->base.session))->funclist;
    const bool with_key = stretch.key_init != nullptr;
    const CK_C_DigestInit digest_init = with_key ? nullptr : table->*stretch.digest_init;
    const CK_C_EncryptInit key_init = with_key ? table->*stretch.key_init : nullptr;
    InputOutputFunction single = nullptr;
    CK_C_Verify verify = nullptr;
    bool callable;
    if constexpr (checks_signature) {
        verify = table->*stretch.verify;
        callable = verify != nullptr;
    } else {
        single = table->*stretch.single;
        callable = single != nullptr && output_step_allowed(self);
    }
    if ((with_key ? key_init == nullptr : digest_init == nullptr) || !callable ||
        !is_mechanism(self->mechanism)) [[unlikely]] {
        // The usual entry and step raise what is wrong, in their order.
        return enter_deferred(op) < 0;
    }
    // Held for the stretch: the session (and through it its lock and its library, whose calls
    // in flight the stretch counts among) and the mechanism structure the provider reads.
    Ref session = Ref::borrow(self->base.session);
    const HasFuncList *tables = as_has_func_list(reinterpret_cast<Session *>(session.get()));
    Ref mechanism = Ref::borrow(self->mechanism);
    CK_MECHANISM_PTR mechanism_ptr = mechanism_data(mechanism.get());
    const CK_SESSION_HANDLE handle = reinterpret_cast<Session *>(session.get())->handle;
    const ProviderEntry init_entry =
        with_key ? provider_entry(key_init) : provider_entry(digest_init);
    auto init = [&] {
        return with_key ? key_init(handle, mechanism_ptr, stretch.key)
                        : digest_init(handle, mechanism_ptr);
    };
    CK_RV rv = CKR_OK;
    if constexpr (checks_signature) {
        const int ran = run_in_one_stretch(op, lock, tables, init_entry, init, [&] {
            rv = verify(handle, data, length, stretch.signature, stretch.signature_length);
            // Any answer but a request for more room ends the verification.
            return rv != CKR_BUFFER_TOO_SMALL;
        });
        if (ran == 0 && end_operation(op, rv, provider_entry(verify)) == 0) {
            *result = Py_NewRef(Py_None);
        }
        return true;
    } else {
        auto call = [&](CK_BYTE_PTR output, CK_ULONG_PTR output_length, CallTrace *) {
            return single(handle, data, length, output, output_length);
        };
        Sizing sizing(self, tables);
        const int ran = run_in_one_stretch(op, lock, tables, init_entry, init, [&] {
            rv = sizing.calls(call);
            return sizing.ended_by(rv);
        });
        if (ran < 0) return true;
        Ref direct;
        if (sizing.finish(op, &rv, call, &direct, false) < 0) {
            abandon_operation(op);
            return true;
        }
        *result = final_output(op, rv, provider_entry(single), direct);
        return true;
    }
}

}  // namespace

// Fast path (bench: sha256_64, aes_cbc_pad_16, rsa_sign_32, ecdsa_sign_32, rsa_verify_32,
// aes_cbc_pad_16_shared8): the module's own operation types, a deferred entry (no PIN), a
// SessionLock and tracing off; anything else makes the usual entry.
bool single_part_in_one_stretch(PyObject *op, const SinglePartStretch &stretch, CK_BYTE_PTR data,
                                CK_ULONG length, PyObject **result) noexcept {
    return stretch.verify != nullptr ? one_stretch<true>(op, stretch, data, length, result)
                                     : one_stretch<false>(op, stretch, data, length, result);
}

PyObject *process_fully(PyObject *op, InputOutputFunction fn, CK_BYTE_PTR data,
                        CK_ULONG length) noexcept {
    if (enter_deferred(op) < 0) return nullptr;
    CK_RV rv = CKR_OK;
    Ref direct;
    if (update_resizing_output(op, fn, data, length, &rv, &direct) < 0) {
        abandon_operation(op);
        return nullptr;
    }
    return final_output(op, rv, provider_entry(fn), direct);
}

PyObject *update_with_result(PyObject *op, InputOutputFunction fn, CK_BYTE_PTR data,
                             CK_ULONG length) noexcept {
    if (enter_deferred(op) < 0) return nullptr;
    CK_RV rv = CKR_OK;
    if (update_resizing_output(op, fn, data, length, &rv) < 0) return nullptr;
    if (operation_aware_assert(op, rv, provider_entry(fn)) < 0) return nullptr;
    return current_output(op);
}

int update_no_output(PyObject *op, InputOnlyFunction fn, CK_BYTE_PTR data,
                     CK_ULONG length) noexcept {
    if (enter_deferred(op) < 0) return -1;
    Session *session = operation_session(op);
    if (session == nullptr) return -1;
    const CK_RV rv = call_entry_rv(as_has_func_list(session), fn, session->handle, data, length);
    return operation_aware_assert(op, rv, provider_entry(fn));
}

PyObject *finish_with_output(PyObject *op, OutputOnlyFunction fn) noexcept {
    if (enter_deferred(op) < 0) return nullptr;
    CK_RV rv = CKR_OK;
    Ref direct;
    if (execute_resizing_output(op, fn, &rv, &direct) < 0) {
        abandon_operation(op);
        return nullptr;
    }
    return final_output(op, rv, provider_entry(fn), direct);
}

int discard_final_output(PyObject *op, OutputOnlyFunction fn) noexcept {
    CK_RV rv = CKR_OK;
    if (execute_resizing_output(op, fn, &rv) < 0) return -1;
    if (rv != CKR_BUFFER_TOO_SMALL) return 0;
    // The provider needed more room than its size query announced, and has just said how much:
    // one more call with that room ends its operation.
    CK_ULONG needed = as_binary_output(op)->output_length;
    if (ensure_capacity(op, needed) < 0) return -1;
    clean_up_to(as_binary_output(op), needed);
    Ref buffer = Ref::borrow(as_binary_output(op)->buffer);
    Session *session = operation_session(op);
    (void)call_entry_rv(as_has_func_list(session), fn, session->handle,
                        byte_buffer_data(buffer.get()), &needed);
    return 0;
}

PyObject *OperationWithBinaryOutput_new(PyTypeObject *type, PyObject *args,
                                        PyObject *kwargs) noexcept {
    PyObject *self = OperationContext_new(type, args, kwargs);
    if (self == nullptr) return nullptr;
    as_binary_output(self)->mechanism = Py_NewRef(Py_None);
    return self;
}

int OperationWithBinaryOutput_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(as_binary_output(self)->mechanism);
    return OperationContext_traverse(self, visit, arg);
}

int OperationWithBinaryOutput_clear(PyObject *self) noexcept {
    replace_field(as_binary_output(self)->mechanism, Py_NewRef(Py_None));
    return OperationContext_clear(self);
}

void OperationWithBinaryOutput_dealloc(PyObject *self) noexcept {
    if (!operation_finalize_from_dealloc(self)) return;  // resurrected by __del__
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_binary_output(self)->mechanism);
    Py_CLEAR(as_binary_output(self)->buffer);
    Py_CLEAR(as_binary_output(self)->base.session);
    Py_TYPE(self)->tp_free(self);
}

constinit PyTypeObject OperationWithBinaryOutput_Type = binary_output_type(
    "keyward._keyward.OperationWithBinaryOutput", sizeof(OperationWithBinaryOutput),
    binary_output_methods, &OperationContext_Type, OperationWithBinaryOutput_new);

int setup_binary_output(PyObject *module) noexcept {
    return publish_type(module, &OperationWithBinaryOutput_Type, "OperationWithBinaryOutput");
}

}  // namespace keyward
