// keyward_floor: the least a CPython binding must do for each benchmark operation, as the floor
// beside keyward's own cost on the zero-cost provider.
//
// Each function is one Python call (METH_FASTCALL, its arguments converted by hand) that makes
// exactly the provider calls keyward makes for the operation (the same two-call sizing from
// keyward's initial capacities, the same attribute reads per found object), all of them in one
// region without the interpreter lock and under one mutex standing for the session lock a
// binding needs, and returns one object:
// the output bytes, a bool, an int, or a list of handles for a search. Nothing else: no mechanism
// or operation objects, no lookups by name, no wiping.
//
// The provider is the library keyward has already loaded and initialised (`load` opens the same
// path, which gives the same instance); sessions and keys are keyward's, by handle.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#include "keyward/_keyward.h"

namespace {

// keyward's initial output capacities: 8192 bytes for encryption, signing and wrapping, 1024 for
// digests.
constexpr CK_ULONG crypt_capacity = 8192, digest_capacity = 1024;
// The attributes keyward reads together for every object it hands out, in its order.
constexpr CK_ATTRIBUTE_TYPE object_attributes[] = {
    CKA_CLASS, CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN,        CKA_VERIFY,
    CKA_WRAP,  CKA_UNWRAP,  CKA_DERIVE,  CKA_ENCAPSULATE, CKA_DECAPSULATE};
constexpr CK_ULONG object_attribute_count = std::size(object_attributes);
constexpr CK_ULONG search_batch = 10;

CK_FUNCTION_LIST *p11 = nullptr;
std::mutex session_lock;

// --- arguments and errors --------------------------------------------------------------------
bool check_count(const char *name, Py_ssize_t nargs, Py_ssize_t wanted) {
    if (nargs == wanted) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", name, wanted, nargs);
    return false;
}

bool to_ulong(PyObject *value, CK_ULONG *out) {
    *out = PyLong_AsUnsignedLong(value);
    return !(*out == static_cast<CK_ULONG>(-1) && PyErr_Occurred());
}

bool provider_loaded() {
    if (p11 != nullptr) return true;
    PyErr_SetString(PyExc_RuntimeError, "no provider: call keyward_floor.load(path) first");
    return false;
}

// `work` without the interpreter lock.
template <typename Work>
void without_gil(Work work) {
    PyThreadState *saved = PyEval_SaveThread();
    work();
    PyEval_RestoreThread(saved);
}

// `work` without the interpreter lock, holding the session's mutex (given back before the
// interpreter lock is taken again).
template <typename Work>
void in_session(Work work) {
    without_gil([&] {
        std::lock_guard hold(session_lock);
        work();
    });
}

PyObject *raise_rv(const char *call, CK_RV rv) {
    PyErr_Format(PyExc_RuntimeError, "%s: CKR 0x%lx", call, static_cast<unsigned long>(rv));
    return nullptr;
}

// A buffer view released when it goes out of scope.
class Buffer {
public:
    Buffer() { view_.obj = nullptr; }
    ~Buffer() {
        if (view_.obj != nullptr) PyBuffer_Release(&view_);
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    Buffer(Buffer &&other) noexcept : view_(other.view_) { other.view_.obj = nullptr; }

    bool get(PyObject *object) { return PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) == 0; }
    CK_BYTE_PTR data() const { return static_cast<CK_BYTE_PTR>(view_.buf); }
    CK_ULONG size() const { return static_cast<CK_ULONG>(view_.len); }

private:
    Py_buffer view_;
};

// An output area of an initial capacity, replaced by one of the reported length when the
// provider asks for more (as keyward's operation buffers are).
class Output {
public:
    explicit Output(CK_ULONG capacity)
        : data_(static_cast<CK_BYTE *>(std::malloc(capacity))), capacity_(capacity) {}
    ~Output() { std::free(data_); }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    bool ok() const { return data_ != nullptr; }
    CK_ULONG capacity() const { return capacity_; }
    CK_BYTE *reserve(CK_ULONG length) {
        if (length > capacity_) {
            std::free(data_);
            data_ = static_cast<CK_BYTE *>(std::malloc(length ? length : 1));
            capacity_ = data_ != nullptr ? length : 0;
        }
        return data_;
    }
    CK_BYTE *data() const { return data_; }

private:
    CK_BYTE *data_;
    CK_ULONG capacity_;
};

PyObject *output_bytes(const Output &out, CK_ULONG length) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out.data()),
                                     static_cast<Py_ssize_t>(length));
}

// Two-call sizing of an input-to-output step (C_Encrypt, C_Digest, C_Sign): a size query
// offering the capacity, then the call with a buffer.
template <typename Function>
CK_RV two_calls(Function fn, CK_SESSION_HANDLE session, const Buffer &in, Output &out,
                CK_ULONG *length) {
    *length = out.capacity();
    if (CK_RV rv = fn(session, in.data(), in.size(), nullptr, length)) return rv;
    CK_BYTE *buffer = out.reserve(*length);
    if (buffer == nullptr) return CKR_HOST_MEMORY;
    return fn(session, in.data(), in.size(), buffer, length);
}

// A mechanism from (type, parameter): no parameter for None, the raw bytes of a bytes-like
// object, or a CK_GCM_PARAMS for a tuple (nonce, tag bits).
class MechanismArgument {
public:
    bool parse(PyObject *type, PyObject *param) {
        if (!to_ulong(type, &mechanism_.mechanism)) return false;
        if (param == Py_None) return true;
        if (PyTuple_Check(param)) {
            if (PyTuple_GET_SIZE(param) != 2 || !nonce_.get(PyTuple_GET_ITEM(param, 0)) ||
                !to_ulong(PyTuple_GET_ITEM(param, 1), &gcm_.ulTagBits)) {
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "GCM: (nonce, tag bits)");
                return false;
            }
            gcm_.pIv = nonce_.data();
            gcm_.ulIvLen = nonce_.size();
            gcm_.ulIvBits = nonce_.size() * 8;
            mechanism_.pParameter = &gcm_;
            mechanism_.ulParameterLen = sizeof gcm_;
            return true;
        }
        if (!raw_.get(param)) return false;
        mechanism_.pParameter = raw_.data();
        mechanism_.ulParameterLen = raw_.size();
        return true;
    }
    CK_MECHANISM *get() { return &mechanism_; }

private:
    CK_MECHANISM mechanism_{0, nullptr, 0};
    CK_GCM_PARAMS gcm_{};
    Buffer nonce_, raw_;
};

// One attribute read as keyward does it: a size query for every entry, a value buffer for each
// entry the provider can return (one allocation each, as in keyward and the C driver), then the
// value read of those entries. CKR_ATTRIBUTE_TYPE_INVALID and CKR_ATTRIBUTE_SENSITIVE leave the
// entry out, as keyward does.
class AttributeRead {
public:
    AttributeRead() = default;
    ~AttributeRead() { release(); }
    AttributeRead(const AttributeRead &) = delete;
    AttributeRead &operator=(const AttributeRead &) = delete;

    CK_RV read(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const CK_ATTRIBUTE_TYPE *types,
               CK_ULONG count) {
        release();
        for (CK_ULONG i = 0; i < count; ++i) request_[i] = {types[i], nullptr, 0};
        const CK_RV first = p11->C_GetAttributeValue(session, object, request_, count);
        if (first != CKR_OK && first != CKR_ATTRIBUTE_TYPE_INVALID &&
            first != CKR_ATTRIBUTE_SENSITIVE) {
            return first;
        }
        for (CK_ULONG i = 0; i < count; ++i) {
            if (request_[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
            request_[kept_] = request_[i];
            request_[kept_].pValue =
                std::malloc(request_[i].ulValueLen ? request_[i].ulValueLen : 1);
            if (request_[kept_].pValue == nullptr) return CKR_HOST_MEMORY;
            ++kept_;
        }
        if (kept_ == 0) return CKR_OK;
        const CK_RV rv = p11->C_GetAttributeValue(session, object, request_, kept_);
        return rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE ? CKR_OK : rv;
    }
    CK_RV read_object(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
        return read(session, object, object_attributes, object_attribute_count);
    }
    // The entry of `type`, or null when the provider did not return it.
    const CK_ATTRIBUTE *find(CK_ATTRIBUTE_TYPE type) const {
        for (CK_ULONG i = 0; i < kept_; ++i) {
            if (request_[i].type == type) return &request_[i];
        }
        return nullptr;
    }

private:
    void release() {
        for (CK_ULONG i = 0; i < kept_; ++i) std::free(request_[i].pValue);
        kept_ = 0;
    }

    CK_ATTRIBUTE request_[object_attribute_count] = {};
    CK_ULONG kept_ = 0;
};

// --- the operations --------------------------------------------------------------------------

// generate_random(session, length) -> bytes
PyObject *generate_random(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    CK_ULONG session, length;
    if (!check_count("generate_random", nargs, 2) || !provider_loaded() ||
        !to_ulong(args[0], &session) || !to_ulong(args[1], &length)) {
        return nullptr;
    }
    PyObject *result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
    if (result == nullptr) return nullptr;
    auto *buffer = reinterpret_cast<CK_BYTE *>(PyBytes_AS_STRING(result));
    CK_RV rv;
    in_session([&] { rv = p11->C_GenerateRandom(session, buffer, length); });
    if (rv != CKR_OK) {
        Py_DECREF(result);
        return raise_rv("C_GenerateRandom", rv);
    }
    return result;
}

// Init (`init()`), then the single-part call `step` in two calls, into an output of `capacity`.
template <typename Init, typename Step>
PyObject *single_part(const char *name, CK_ULONG capacity, CK_SESSION_HANDLE session,
                      const Buffer &data, Init init, Step step) {
    Output out(capacity);
    if (!out.ok()) return PyErr_NoMemory();
    CK_ULONG length = 0;
    CK_RV rv;
    in_session([&] {
        rv = init();
        if (rv == CKR_OK) rv = two_calls(step, session, data, out, &length);
    });
    if (rv != CKR_OK) return raise_rv(name, rv);
    return output_bytes(out, length);
}

// digest(session, mechanism, data) -> bytes
PyObject *digest(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    CK_ULONG session;
    MechanismArgument mechanism;
    Buffer data;
    if (!check_count("digest", nargs, 3) || !provider_loaded() || !to_ulong(args[0], &session) ||
        !mechanism.parse(args[1], Py_None) || !data.get(args[2])) {
        return nullptr;
    }
    return single_part(
        "digest", digest_capacity, session, data,
        [&] { return p11->C_DigestInit(session, mechanism.get()); }, p11->C_Digest);
}

// digest_stream(session, mechanism, chunks) -> bytes: C_DigestUpdate per chunk, then the final
// call in two.
PyObject *digest_stream(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    CK_ULONG session;
    MechanismArgument mechanism;
    if (!check_count("digest_stream", nargs, 3) || !provider_loaded() ||
        !to_ulong(args[0], &session) || !mechanism.parse(args[1], Py_None)) {
        return nullptr;
    }
    PyObject *sequence = PySequence_Fast(args[2], "chunks must be a sequence");
    if (sequence == nullptr) return nullptr;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence);
    std::vector<Buffer> chunks(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!chunks[i].get(PySequence_Fast_GET_ITEM(sequence, i))) {
            Py_DECREF(sequence);
            return nullptr;
        }
    }
    Output out(digest_capacity);
    if (!out.ok()) {
        Py_DECREF(sequence);
        return PyErr_NoMemory();
    }
    CK_ULONG length = 0;
    CK_RV rv;
    in_session([&] {
        rv = p11->C_DigestInit(session, mechanism.get());
        for (const Buffer &chunk : chunks) {
            if (rv != CKR_OK) break;
            rv = p11->C_DigestUpdate(session, chunk.data(), chunk.size());
        }
        if (rv == CKR_OK) {
            length = out.capacity();
            rv = p11->C_DigestFinal(session, nullptr, &length);
            if (rv == CKR_OK) {
                CK_BYTE *buffer = out.reserve(length);
                rv = buffer == nullptr ? CKR_HOST_MEMORY
                                       : p11->C_DigestFinal(session, buffer, &length);
            }
        }
    });
    chunks.clear();
    Py_DECREF(sequence);
    if (rv != CKR_OK) return raise_rv("digest_stream", rv);
    return output_bytes(out, length);
}

// An operation with a key and an output: Init, then the single-part call in two (C_Encrypt,
// C_Sign). `args` start with the session and the key handles and the mechanism type.
template <typename Init, typename Step>
PyObject *key_output(const char *name, PyObject *const *args, PyObject *param, PyObject *input,
                     Init CK_FUNCTION_LIST::*init, Step CK_FUNCTION_LIST::*step) {
    CK_ULONG session, key;
    MechanismArgument mechanism;
    Buffer data;
    if (!provider_loaded() || !to_ulong(args[0], &session) || !to_ulong(args[1], &key) ||
        !mechanism.parse(args[2], param) || !data.get(input)) {
        return nullptr;
    }
    return single_part(
        name, crypt_capacity, session, data,
        [&] { return (p11->*init)(session, mechanism.get(), key); }, p11->*step);
}

// encrypt(session, key, mechanism, param, data) -> bytes
PyObject *encrypt(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (!check_count("encrypt", nargs, 5)) return nullptr;
    return key_output("encrypt", args, args[3], args[4], &CK_FUNCTION_LIST::C_EncryptInit,
                      &CK_FUNCTION_LIST::C_Encrypt);
}

// sign(session, key, mechanism, data) -> bytes
PyObject *sign(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (!check_count("sign", nargs, 4)) return nullptr;
    return key_output("sign", args, Py_None, args[3], &CK_FUNCTION_LIST::C_SignInit,
                      &CK_FUNCTION_LIST::C_Sign);
}

// verify(session, key, mechanism, data, signature) -> bool
PyObject *verify(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    CK_ULONG session, key;
    MechanismArgument mechanism;
    Buffer data, signature;
    if (!check_count("verify", nargs, 5) || !provider_loaded() || !to_ulong(args[0], &session) ||
        !to_ulong(args[1], &key) || !mechanism.parse(args[2], Py_None) || !data.get(args[3]) ||
        !signature.get(args[4])) {
        return nullptr;
    }
    CK_RV rv;
    in_session([&] {
        rv = p11->C_VerifyInit(session, mechanism.get(), key);
        if (rv == CKR_OK) {
            rv = p11->C_Verify(session, data.data(), data.size(), signature.data(),
                               signature.size());
        }
    });
    if (rv == CKR_SIGNATURE_INVALID) Py_RETURN_FALSE;
    if (rv != CKR_OK) return raise_rv("verify", rv);
    Py_RETURN_TRUE;
}

// wrap(session, wrapping_key, key, mechanism) -> bytes
PyObject *wrap(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    CK_ULONG session, wrapping_key, key;
    MechanismArgument mechanism;
    if (!check_count("wrap", nargs, 4) || !provider_loaded() || !to_ulong(args[0], &session) ||
        !to_ulong(args[1], &wrapping_key) || !to_ulong(args[2], &key) ||
        !mechanism.parse(args[3], Py_None)) {
        return nullptr;
    }
    Output out(crypt_capacity);
    if (!out.ok()) return PyErr_NoMemory();
    CK_ULONG length = 0;
    CK_RV rv;
    in_session([&] {
        rv = p11->C_WrapKey(session, mechanism.get(), wrapping_key, key, nullptr, &length);
        if (rv == CKR_OK) {
            CK_BYTE *buffer = out.reserve(length);
            rv = buffer == nullptr
                     ? CKR_HOST_MEMORY
                     : p11->C_WrapKey(session, mechanism.get(), wrapping_key, key, buffer, &length);
        }
    });
    if (rv != CKR_OK) return raise_rv("wrap", rv);
    return output_bytes(out, length);
}

// find(session, object_class, label) -> list of handles: the search with a template of the
// class (and the label, unless None), in batches of ten.
PyObject *find(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    CK_ULONG session, object_class;
    Buffer label;
    if (!check_count("find", nargs, 3) || !provider_loaded() || !to_ulong(args[0], &session) ||
        !to_ulong(args[1], &object_class) || (args[2] != Py_None && !label.get(args[2]))) {
        return nullptr;
    }
    CK_ATTRIBUTE search_template[] = {{CKA_CLASS, &object_class, sizeof object_class},
                                      {CKA_LABEL, label.data(), label.size()}};
    const CK_ULONG template_count = args[2] == Py_None ? 1 : 2;
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv;
    in_session([&] {
        rv = p11->C_FindObjectsInit(session, search_template, template_count);
        if (rv == CKR_OK) {
            for (;;) {
                CK_OBJECT_HANDLE batch[search_batch];
                CK_ULONG count = 0;
                rv = p11->C_FindObjects(session, batch, search_batch, &count);
                if (rv != CKR_OK || count == 0) break;
                found.insert(found.end(), batch, batch + std::min(count, search_batch));
            }
            const CK_RV final_rv = p11->C_FindObjectsFinal(session);
            if (rv == CKR_OK) rv = final_rv;
        }
    });
    if (rv != CKR_OK) return raise_rv("find", rv);
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(found.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < found.size(); ++i) {
        PyObject *handle = PyLong_FromUnsignedLong(found[i]);
        if (handle == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), handle);
    }
    return list;
}

// classify(session, object) -> int: the read of class and capabilities keyward makes for every
// object it hands out; returns the class.
PyObject *classify(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    CK_ULONG session, object;
    if (!check_count("classify", nargs, 2) || !provider_loaded() || !to_ulong(args[0], &session) ||
        !to_ulong(args[1], &object)) {
        return nullptr;
    }
    AttributeRead values;
    CK_RV rv;
    in_session([&] { rv = values.read_object(session, object); });
    if (rv != CKR_OK) return raise_rv("classify", rv);
    CK_OBJECT_CLASS object_class = 0;
    const CK_ATTRIBUTE *entry = values.find(CKA_CLASS);
    if (entry != nullptr && entry->ulValueLen == sizeof object_class)
        std::memcpy(&object_class, entry->pValue, sizeof object_class);
    return PyLong_FromUnsignedLong(object_class);
}

// read_label(session, object) -> bytes: the read of class and capabilities, then the label's.
PyObject *read_label(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    CK_ULONG session, object;
    if (!check_count("read_label", nargs, 2) || !provider_loaded() ||
        !to_ulong(args[0], &session) || !to_ulong(args[1], &object)) {
        return nullptr;
    }
    AttributeRead values;
    CK_RV rv;
    in_session([&] {
        rv = values.read_object(session, object);
        if (rv == CKR_OK) rv = values.read(session, object, &CKA_LABEL, 1);
    });
    if (rv != CKR_OK) return raise_rv("read_label", rv);
    const CK_ATTRIBUTE *label = values.find(CKA_LABEL);
    if (label == nullptr) return raise_rv("read_label", CKR_ATTRIBUTE_TYPE_INVALID);
    return PyBytes_FromStringAndSize(static_cast<const char *>(label->pValue),
                                     static_cast<Py_ssize_t>(label->ulValueLen));
}

// open_close(slot): a read-only session opened and closed again.
PyObject *open_close(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    CK_ULONG slot;
    if (!check_count("open_close", nargs, 1) || !provider_loaded() || !to_ulong(args[0], &slot)) {
        return nullptr;
    }
    CK_RV rv;
    without_gil([&] {
        CK_SESSION_HANDLE session = 0;
        rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        if (rv == CKR_OK) rv = p11->C_CloseSession(session);
    });
    if (rv != CKR_OK) return raise_rv("open_close", rv);
    Py_RETURN_NONE;
}

// load(path): the function list of the provider at `path`, already initialised by keyward.
PyObject *load(PyObject *, PyObject *path) {
    const char *name = PyUnicode_AsUTF8(path);
    if (name == nullptr) return nullptr;
    void *library = dlopen(name, RTLD_NOW | RTLD_LOCAL);  // kept open until the process ends
    if (library == nullptr) {
        PyErr_Format(PyExc_OSError, "cannot load %s: %s", name, dlerror());
        return nullptr;
    }
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST *list = nullptr;
    if (get_list == nullptr || get_list(&list) != CKR_OK || list == nullptr) {
        PyErr_Format(PyExc_OSError, "no function list in %s", name);
        return nullptr;
    }
    p11 = list;
    Py_RETURN_NONE;
}

#define FLOOR_FASTCALL(name, doc)                                                    \
    {                                                                                \
#name, reinterpret_cast < PyCFunction>(reinterpret_cast <void (*)()>(name)), \
            METH_FASTCALL, doc                                                       \
    }

PyMethodDef methods[] = {
    {"load", load, METH_O, "load(path): use the provider keyward loaded from this path"},
    FLOOR_FASTCALL(generate_random, "generate_random(session, length) -> bytes"),
    FLOOR_FASTCALL(digest, "digest(session, mechanism, data) -> bytes"),
    FLOOR_FASTCALL(digest_stream, "digest_stream(session, mechanism, chunks) -> bytes"),
    FLOOR_FASTCALL(encrypt, "encrypt(session, key, mechanism, param, data) -> bytes"),
    FLOOR_FASTCALL(sign, "sign(session, key, mechanism, data) -> bytes"),
    FLOOR_FASTCALL(verify, "verify(session, key, mechanism, data, signature) -> bool"),
    FLOOR_FASTCALL(wrap, "wrap(session, wrapping_key, key, mechanism) -> bytes"),
    FLOOR_FASTCALL(find, "find(session, object_class, label) -> list of handles"),
    FLOOR_FASTCALL(classify, "classify(session, object) -> object class"),
    FLOOR_FASTCALL(read_label, "read_label(session, object) -> bytes"),
    FLOOR_FASTCALL(open_close, "open_close(slot)"),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "keyward_floor",
                      "The least a binding does per benchmark operation (bench/floor).", -1,
                      methods};

}  // namespace

PyMODINIT_FUNC PyInit_keyward_floor() {
    return PyModule_Create(&module);
}
