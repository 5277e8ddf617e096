/*
 * Builds encryption and decryption operations on top of the key operation. Setup copies the
 * provider's Init, update, final and single-part entries for one direction from the session's
 * function table into the operation, and each step calls them through the shared binary-output
 * steps. Encryption defers its Init call to the first step, so a single-part encryption can make
 * Init and the call in one stretch. A generator method feeds chunks to update steps, and
 * unclean_shutdown ends the operation by its final call, falling back to the other cancels.
 */
#include "operations/crypt_operation.h"

#include "keyward/native_generator.h"
#include "operations/cancel_fallback.h"

#include <new>

namespace keyward {
namespace {

// Members in field order: Init, update, final and single-part entries, read later as
// functions.init, .update, .final_call and .single.
constexpr CryptFunctions encrypt_functions = {
    &CK_FUNCTION_LIST::C_EncryptInit, &CK_FUNCTION_LIST::C_EncryptUpdate,
    &CK_FUNCTION_LIST::C_EncryptFinal, &CK_FUNCTION_LIST::C_Encrypt};
constexpr CryptFunctions decrypt_functions = {
    &CK_FUNCTION_LIST::C_DecryptInit, &CK_FUNCTION_LIST::C_DecryptUpdate,
    &CK_FUNCTION_LIST::C_DecryptFinal, &CK_FUNCTION_LIST::C_Decrypt};

// Passes true for allocate_on_demand, so a buffer_size of 0 gives an operation that gets its
// buffer at its first output step.
PyObject *crypt_setup(PyObject *session, PyObject *mechanism, CK_OBJECT_HANDLE key,
                      CK_ULONG buffer_size, const CryptFunctions &functions) noexcept {
    Ref op = Ref::steal(
        key_operation_setup(&DataCryptOperation_Type, session, mechanism, key, buffer_size, true));
    if (!op) return nullptr;
    // key_operation_setup checked that the library is loaded. Entries left empty by the provider
    // are reported when a step needs them.
    const CK_FUNCTION_LIST *table = as_has_func_list(operation_session(op.get()))->funclist;
    DataCryptOperation *self = as_crypt_operation(op.get());
    self->functions = &functions;
    // Stored in the key-operation base, where the cancel fallback uses it to tell the operation's
    // kind and to repeat Init with a null mechanism.
    self->base.init_fn = table->*functions.init;
    self->update_fn = table->*functions.update;
    self->final_fn = table->*functions.final_call;
    self->single_fn = table->*functions.single;
    return op.release();
}

// The body of `update_chunks(chunks)`: one update step per non-empty chunk, yielding its output.
// It never ends the operation itself; the caller makes the final call once it is exhausted.
class UpdateChunksBody final : public GeneratorBody {
public:
    UpdateChunksBody(PyObject *op, PyObject *chunks) noexcept
        : op_(Ref::borrow(op)), chunks_(Ref::borrow(chunks)) {}

    // Each request yields one chunk's output; returning null with no exception set ends the
    // generator as exhausted.
    PyObject *resume(PyObject *, bool thrown) noexcept override {
        if (thrown) return nullptr;  // an exception thrown in at the yield ends the loop
        if (!iterator_) {
            iterator_ = Ref::steal(PyObject_GetIter(chunks_.get()));
            if (!iterator_) return nullptr;
            // The iterable is held only until its iterator exists, which then keeps whatever it
            // needs.
            chunks_ = Ref();
        }
        while (Ref chunk = Ref::steal(PyIter_Next(iterator_.get()))) {
            ByteView view;
            const int taken = pin_chunk(chunk.get(), &view);
            if (taken < 0) return nullptr;
            // Empty chunks make no provider call: for chunks b"" and b"ab" the generator yields
            // once.
            if (taken == 0) continue;
            const InputOutputFunction update = as_crypt_operation(op_.get())->update_fn;
            // step_function_ready turns an entry the provider left empty into an exception before
            // any call.
            if (!step_function_ready(op_.get(), update)) return nullptr;
            return update_with_result(op_.get(), update, view.data(), view.length());
        }
        return nullptr;  // exhausted, or the iterable raised
    }
    int traverse(visitproc visit, void *arg) noexcept override {
        Py_VISIT(op_.get());
        Py_VISIT(chunks_.get());
        Py_VISIT(iterator_.get());
        return 0;
    }
    void clear() noexcept override {
        op_ = Ref();
        chunks_ = Ref();
        iterator_ = Ref();
    }

private:
    Ref op_;
    Ref chunks_;    // until the first request
    Ref iterator_;  // from the first request on
};

PyObject *crypt_update_chunks(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) noexcept {
    static const char *const names[] = {"chunks"};
    PyObject *chunks;
    if (!parse_arguments({"update_chunks", names, 1, 1}, args, nargs, kwnames, &chunks)) {
        return nullptr;
    }
    return make_generator<UpdateChunksBody>("update_chunks", self, chunks);
}

PyObject *crypt_unclean_shutdown(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                                 PyObject *kwnames) noexcept {
    if (!parse_no_arguments("unclean_shutdown", nargs, kwnames)) return nullptr;
    // Returns null with the exception that key_operation_session set when the operation has no
    // usable session.
    if (key_operation_session(self) == nullptr) return nullptr;
    // The final call ends the operation; its output and answer are thrown away. An empty entry
    // is ignored like any failed answer.
    const OutputOnlyFunction final_fn = as_crypt_operation(self)->final_fn;
    // The cancel fallbacks run only when discarding the final output failed; null is returned only
    // when they fail too. With no final entry nothing is called and None is returned.
    if (final_fn != nullptr && discard_final_output(self, final_fn) < 0 &&
        end_key_operation_by_other_cancels(self) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef crypt_operation_methods[] = {
    {"update_chunks", method_cast(crypt_update_chunks), METH_FASTCALL | METH_KEYWORDS,
     "update_chunks($self, chunks)\n--\n\n"},
    {"unclean_shutdown", method_cast(crypt_unclean_shutdown), METH_FASTCALL | METH_KEYWORDS,
     "unclean_shutdown($self)\n--\n\n"},
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject *crypt_setup_encrypt(PyObject *session, PyObject *mechanism, CK_OBJECT_HANDLE key,
                              CK_ULONG buffer_size) noexcept {
    PyObject *op = crypt_setup(session, mechanism, key, buffer_size, encrypt_functions);
    // An encryption needs no login between its Init call and its first step.
    if (op != nullptr) defer_entry_to_first_step(op);
    return op;
}

PyObject *crypt_setup_decrypt(PyObject *session, PyObject *mechanism, CK_OBJECT_HANDLE key,
                              CK_ULONG buffer_size) noexcept {
    return crypt_setup(session, mechanism, key, buffer_size, decrypt_functions);
}

PyObject *crypt_process_fully(PyObject *op, CK_BYTE_PTR data, CK_ULONG length) noexcept {
    if (entry_is_deferred(op)) {
        const DataCryptOperation *self = as_crypt_operation(op);
        PyObject *result;
        // False means the usual entry was made here, so the ordinary single-part step below
        // follows.
        if (single_part_in_one_stretch(op,
                                       {.key_init = self->functions->init,
                                        .key = self->base.key,
                                        .single = self->functions->single},
                                       data, length, &result)) {
            return result;
        }
    }
    // Read after any entry, from the entries that crypt_setup copied.
    const InputOutputFunction single = as_crypt_operation(op)->single_fn;
    if (!step_function_ready(op, single)) return nullptr;
    return process_fully(op, single, data, length);
}

PyObject *crypt_finish(PyObject *op) noexcept {
    const OutputOnlyFunction final_fn = as_crypt_operation(op)->final_fn;
    if (!step_function_ready(op, final_fn)) return nullptr;
    return finish_with_output(op, final_fn);
}

// Extends KeyOperation_Type and passes no new function, so instances are created by the base's.
constinit PyTypeObject DataCryptOperation_Type =
    binary_output_type("keyward._keyward.DataCryptOperation", sizeof(DataCryptOperation),
                       crypt_operation_methods, &KeyOperation_Type);

int setup_crypt_operation(PyObject *module) noexcept {
    return publish_type(module, &DataCryptOperation_Type, "DataCryptOperation");
}

}  // namespace keyward
