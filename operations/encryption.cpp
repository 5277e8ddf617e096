// The native methods of EncryptMixin and DecryptMixin: encryption and decryption with a key
// object, whole or as a stream of chunks.
#include "keyward/native_generator.h"
#include "objects/class_methods.h"
#include "operations/crypt_operation.h"
#include "operations/key_mixin.h"

#include <new>

namespace keyward {
namespace {

// The hooks' arguments after `data`, with their defaults filled in.
struct CryptArguments {
    Ref mechanism;
    Ref mechanism_param;
    Ref pin;  // None for encryption
    Ref buffer_size;

    // `given` holds mechanism, mechanism_param, [pin,] buffer_size as parsed (null when absent).
    bool fill(PyObject *const *given, bool with_pin) noexcept {
        mechanism = Ref::borrow(or_none(given[0]));
        mechanism_param = Ref::borrow(or_none(given[1]));
        pin = Ref::borrow(with_pin ? or_none(given[2]) : Py_None);
        PyObject *size = given[with_pin ? 3 : 2];
        buffer_size = size != nullptr ? Ref::borrow(size) : Ref::steal(default_buffer_size());
        return static_cast<bool>(buffer_size);
    }
};

// __encrypt_operation(mechanism, mechanism_param, buffer_size) and its decryption twin, once
// their arguments are parsed.
PyObject *crypt_operation_body(PyObject *key, PyObject *mechanism, PyObject *mechanism_param,
                               PyObject *buffer_size, bool decrypt) noexcept {
    KeyOperationParts parts;
    if (!gather_key_operation_parts(key, interned<"DEFAULT_ENCRYPT_MECHANISMS">(), mechanism,
                                    mechanism_param, buffer_size, &parts)) {
        return nullptr;
    }
    auto setup = decrypt ? crypt_setup_decrypt : crypt_setup_encrypt;
    return setup(parts.session.get(), parts.mechanism.get(), parts.handle, parts.buffer_size);
}

PyObject *encrypt_operation_body(PyObject *key, PyObject *mechanism, PyObject *mechanism_param,
                                 PyObject *buffer_size) noexcept {
    return crypt_operation_body(key, mechanism, mechanism_param, buffer_size, false);
}

PyObject *decrypt_operation_body(PyObject *key, PyObject *mechanism, PyObject *mechanism_param,
                                 PyObject *buffer_size) noexcept {
    return crypt_operation_body(key, mechanism, mechanism_param, buffer_size, true);
}

PyObject *crypt_operation_factory(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames, const char *name,
                                  OperationFactory body) noexcept {
    static const char *const names[] = {"mechanism", "mechanism_param", "buffer_size"};
    PyObject *arguments[3];
    if (!parse_arguments({name, names, 3, 3}, args, nargs, kwnames, arguments)) return nullptr;
    return body(self, arguments[0], arguments[1], arguments[2]);
}

PyObject *encrypt_operation(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) noexcept {
    return crypt_operation_factory(self, args, nargs, kwnames, "__encrypt_operation",
                                   encrypt_operation_body);
}

PyObject *decrypt_operation(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) noexcept {
    return crypt_operation_factory(self, args, nargs, kwnames, "__decrypt_operation",
                                   decrypt_operation_body);
}

// self.__encrypt_operation(...) or self.__decrypt_operation(...); a DataCryptOperation.
PyObject *make_crypt_operation(PyObject *key, bool decrypt,
                               const CryptArguments &arguments) noexcept {
    const FactoryMethod encrypt_factory = {interned<"_EncryptMixin__encrypt_operation">(),
                                           &encrypt_mixin_methods[0], encrypt_operation_body};
    const FactoryMethod decrypt_factory = {interned<"_DecryptMixin__decrypt_operation">(),
                                           &decrypt_mixin_methods[0], decrypt_operation_body};
    return call_operation_factory(key, decrypt ? decrypt_factory : encrypt_factory,
                                  arguments.mechanism.get(), arguments.mechanism_param.get(),
                                  arguments.buffer_size.get(), &DataCryptOperation_Type);
}

const char *const encrypt_names[] = {"data", "mechanism", "mechanism_param", "buffer_size"};
const char *const decrypt_names[] = {"data", "mechanism", "mechanism_param", "pin", "buffer_size"};

PyObject *encrypt(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                  PyObject *kwnames) noexcept {
    PyObject *parsed[4];
    if (!parse_arguments({"_encrypt", encrypt_names, 4, 1}, args, nargs, kwnames, parsed)) {
        return nullptr;
    }
    // The input is checked first: a wrong type makes no operation and takes no lock.
    ByteView data;
    if (!data.acquire(parsed[0], "data")) return nullptr;
    CryptArguments arguments;
    if (!arguments.fill(parsed + 1, false)) return nullptr;
    Ref op = Ref::steal(make_crypt_operation(self, false, arguments));
    if (!op) return nullptr;
    return run_operation(op.get(),
                         [&] { return crypt_process_fully(op.get(), data.data(), data.length()); });
}

PyObject *decrypt(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                  PyObject *kwnames) noexcept {
    PyObject *parsed[5];
    if (!parse_arguments({"_decrypt", decrypt_names, 5, 1}, args, nargs, kwnames, parsed)) {
        return nullptr;
    }
    Ref session = Ref::steal(key_session(self));
    if (!session) return nullptr;
    ByteView data;
    if (!data.acquire(parsed[0], "data")) return nullptr;
    CryptArguments arguments;
    if (!arguments.fill(parsed + 1, true)) return nullptr;
    Ref op = Ref::steal(make_crypt_operation(self, true, arguments));
    if (!op) return nullptr;
    // Without a PIN nothing runs between the Init call and the step: both may share a stretch.
    if (arguments.pin.get() == Py_None) defer_entry_to_first_step(op.get());
    return run_operation(op.get(), [&]() -> PyObject * {
        // A key that demands a login for each use gets it after the Init call.
        if (reaffirm_for_operation(session.get(), arguments.pin.get()) < 0) return nullptr;
        return crypt_process_fully(op.get(), data.data(), data.length());
    });
}

// The body of `_encrypt_generator` and `_decrypt_generator`. At the first request it makes and
// enters the operation (and logs in for a decryption with a PIN), then yields from
// `op.update_chunks(data)`, yields the output of the final call, and leaves the operation's
// context on the way out, however the generator is left: closing it early cancels the
// operation by the session's strategy.
class CryptStreamBody final : public GeneratorBody {
public:
    CryptStreamBody(PyObject *key, PyObject *data, CryptArguments arguments, bool decrypt) noexcept
        : key_(Ref::borrow(key)),
          data_(Ref::borrow(data)),
          arguments_(std::move(arguments)),
          decrypt_(decrypt) {}

    PyObject *resume(PyObject *sent, bool thrown) noexcept override {
        switch (stage_) {
            case Stage::start:
                if (thrown || start() < 0) {
                    stage_ = Stage::done;
                    return nullptr;
                }
                stage_ = Stage::chunks;
                sent = Py_None;
                [[fallthrough]];
            case Stage::chunks: {
                bool finished = false;
                PyObject *value = delegate_step(chunks_.get(), sent, thrown, &finished);
                if (value != nullptr) return value;
                chunks_ = Ref();
                if (!finished) return leave(nullptr);
                PyObject *last = crypt_finish(op_.get());
                if (last == nullptr) return leave(nullptr);
                stage_ = Stage::last;
                return last;
            }
            case Stage::last:
                // The operation has ended; leaving its context makes no provider call.
                return leave(thrown ? nullptr : Py_NewRef(Py_None));
            case Stage::done:
                return nullptr;
        }
        return nullptr;
    }
    int traverse(visitproc visit, void *arg) noexcept override {
        Py_VISIT(key_.get());
        Py_VISIT(data_.get());
        Py_VISIT(arguments_.mechanism.get());
        Py_VISIT(arguments_.mechanism_param.get());
        Py_VISIT(arguments_.pin.get());
        Py_VISIT(arguments_.buffer_size.get());
        Py_VISIT(op_.get());
        Py_VISIT(chunks_.get());
        return 0;
    }
    void clear() noexcept override {
        key_ = Ref();
        data_ = Ref();
        arguments_ = CryptArguments();
        op_ = Ref();
        chunks_ = Ref();
    }

private:
    enum class Stage { start, chunks, last, done };

    // Makes and enters the operation; once it is entered, a failure leaves its context. 0 or -1.
    int start() noexcept {
        Ref session;
        if (decrypt_) {
            session = Ref::steal(key_session(key_.get()));
            if (!session) return -1;
        }
        Ref op = Ref::steal(make_crypt_operation(key_.get(), decrypt_, arguments_));
        if (!op || operation_enter(op.get()) < 0) return -1;
        op_ = op;
        if (decrypt_ && reaffirm_for_operation(session.get(), arguments_.pin.get()) < 0) {
            leave(nullptr);
            return -1;
        }
        PyObject *data = data_.get();
        Ref updates =
            Ref::steal(call_operation_method(op_.get(), OperationMethod::update_chunks, &data, 1));
        if (updates) chunks_ = Ref::steal(PyObject_GetIter(updates.get()));
        if (!chunks_) {
            leave(nullptr);
            return -1;
        }
        return 0;
    }

    // Leaves the operation's context with `result` (null while an exception is in flight) and
    // ends the generator: null, with the exception that leaves or none.
    PyObject *leave(PyObject *result) noexcept {
        stage_ = Stage::done;
        Ref op = std::move(op_);
        Ref returned = Ref::steal(operation_exit(op.get(), result));
        return nullptr;
    }

    Ref key_;
    Ref data_;
    CryptArguments arguments_;
    bool decrypt_;
    Stage stage_ = Stage::start;
    Ref op_;      // the entered operation, until its context is left
    Ref chunks_;  // the iterator of op.update_chunks(data)
};

PyObject *crypt_generator(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames, bool decrypt) noexcept {
    const char *name = decrypt ? "_decrypt_generator" : "_encrypt_generator";
    PyObject *parsed[5];
    if (!parse_arguments({name, decrypt ? decrypt_names : encrypt_names, decrypt ? 5 : 4, 1}, args,
                         nargs, kwnames, parsed)) {
        return nullptr;
    }
    CryptArguments arguments;
    if (!arguments.fill(parsed + 1, decrypt)) return nullptr;
    return make_generator<CryptStreamBody>(name, self, parsed[0], std::move(arguments), decrypt);
}

PyObject *encrypt_generator(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) noexcept {
    return crypt_generator(self, args, nargs, kwnames, false);
}

PyObject *decrypt_generator(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) noexcept {
    return crypt_generator(self, args, nargs, kwnames, true);
}

}  // namespace

// Each factory comes first: the hooks recognise it by its place.
PyMethodDef encrypt_mixin_methods[] = {
    {"_EncryptMixin__encrypt_operation", method_cast(encrypt_operation),
     METH_FASTCALL | METH_KEYWORDS,
     "_EncryptMixin__encrypt_operation($self, mechanism, mechanism_param, buffer_size)\n--\n\n"},
    {"_encrypt", method_cast(encrypt), METH_FASTCALL | METH_KEYWORDS,
     "_encrypt($self, data, mechanism=None, mechanism_param=None, buffer_size=8192)\n--\n\n"
     "Non chunking encrypt. Needed for some mechanisms."},
    {"_encrypt_generator", method_cast(encrypt_generator), METH_FASTCALL | METH_KEYWORDS,
     "_encrypt_generator($self, data, mechanism=None, mechanism_param=None, "
     "buffer_size=8192)\n--\n\n"
     "Do chunked encryption."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef decrypt_mixin_methods[] = {
    {"_DecryptMixin__decrypt_operation", method_cast(decrypt_operation),
     METH_FASTCALL | METH_KEYWORDS,
     "_DecryptMixin__decrypt_operation($self, mechanism, mechanism_param, buffer_size)\n--\n\n"},
    {"_decrypt", method_cast(decrypt), METH_FASTCALL | METH_KEYWORDS,
     "_decrypt($self, data, mechanism=None, mechanism_param=None, pin=None, "
     "buffer_size=8192)\n--\n\n"
     "Non chunking decrypt."},
    {"_decrypt_generator", method_cast(decrypt_generator), METH_FASTCALL | METH_KEYWORDS,
     "_decrypt_generator($self, data, mechanism=None, mechanism_param=None, pin=None, "
     "buffer_size=8192)\n--\n\n"
     "Chunking decrypt."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace keyward
