#include "marshal/mechanism.h"

#include <cstdint>
#include <cstring>
#include <iterator>

namespace keyward {
namespace {

constexpr Py_ssize_t array_field_size = 16;  // CBC encrypt-data iv, CTR counter block

MechanismWithParam *as_mechanism(PyObject *self) noexcept {
    return reinterpret_cast<MechanismWithParam *>(self);
}

// What one initialisation builds: the CK_MECHANISM, its parameter block and the views pinning
// the buffers they point into. It is built apart from the object and moved into it once
// complete, so that the Python code run while building (a parameter's __iter__, a lookup in a
// default table) cannot free what is being filled, not even by initialising the same object
// again. Whatever is not moved into the object is freed with the parts.
struct MechanismParts {
    CK_MECHANISM mechanism{};
    void *param_block = nullptr;
    PyObject *pinned = nullptr;  // as MechanismWithParam::pinned

    MechanismParts() noexcept = default;
    MechanismParts(const MechanismParts &) = delete;
    MechanismParts &operator=(const MechanismParts &) = delete;
    ~MechanismParts() {
        PyMem_Free(param_block);
        Py_XDECREF(pinned);
    }
};

// Drops what a previous initialisation built (the initialiser may run more than once).
void reset_parameter(MechanismWithParam *self) noexcept {
    PyMem_Free(self->param_block);
    self->param_block = nullptr;
    Py_CLEAR(self->pinned);
    self->data = CK_MECHANISM{};
}

// Makes `parts` the object's mechanism; what the object held before is freed with `parts`.
void adopt_parts(MechanismWithParam *self, MechanismParts *parts) noexcept {
    self->data = parts->mechanism;
    std::swap(self->param_block, parts->param_block);
    std::swap(self->pinned, parts->pinned);
}

// Keeps `keeper` referenced for the life of the parts: the first one by itself, several in a
// list.
bool keep(MechanismParts *parts, PyObject *keeper) noexcept {
    if (parts->pinned == nullptr) {
        parts->pinned = Py_NewRef(keeper);
        return true;
    }
    if (!PyList_CheckExact(parts->pinned)) {
        PyObject *kept = PyList_New(1);
        if (kept == nullptr) return false;
        PyList_SET_ITEM(kept, 0, parts->pinned);
        parts->pinned = kept;
    }
    return PyList_Append(parts->pinned, keeper) == 0;
}

// Pins a bytes or bytearray object for the life of the mechanism and gives its address and
// length. TypeError for any other type.
bool pin_bytes(MechanismParts *parts, PyObject *object, CK_BYTE_PTR *data,
               CK_ULONG *length) noexcept {
    if (PyBytes_CheckExact(object)) {
        // Immutable: a reference keeps its bytes where they are.
        if (!keep(parts, object)) return false;
        *data = reinterpret_cast<CK_BYTE_PTR>(PyBytes_AS_STRING(object));
        *length = static_cast<CK_ULONG>(PyBytes_GET_SIZE(object));
        return true;
    }
    if (!PyBytes_Check(object) && !PyByteArray_Check(object)) {
        PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%.200s'",
                     Py_TYPE(object)->tp_name);
        return false;
    }
    // Through the buffer protocol, as the object exposes its bytes; a view of a bytearray stops
    // it from being resized (BufferError) while it is held.
    Ref view = Ref::steal(PyMemoryView_FromObject(object));
    if (!view || !keep(parts, view.get())) return false;
    const Py_buffer *buffer = PyMemoryView_GET_BUFFER(view.get());
    *data = static_cast<CK_BYTE_PTR>(buffer->buf);
    *length = static_cast<CK_ULONG>(buffer->len);
    return true;
}

// Like pin_bytes, but None gives a null pointer and length 0.
bool pin_optional_bytes(MechanismParts *parts, PyObject *object, CK_BYTE_PTR *data,
                        CK_ULONG *length) noexcept {
    if (object == Py_None) {
        *data = nullptr;
        *length = 0;
        return true;
    }
    return pin_bytes(parts, object, data, length);
}

void raise_not_enough_to_unpack(Py_ssize_t found) noexcept {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found,
                 found == 1 ? "" : "s");
}

void raise_too_many_to_unpack(Py_ssize_t expected) noexcept {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
}

// Unpacks `source` into exactly `count` values, as `a, b, c = source` does: tuples and lists by
// their length, anything else by iterating it.
bool unpack(PyObject *source, Py_ssize_t count, Ref *out) noexcept {
    if (PyTuple_Check(source) || PyList_Check(source)) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(source);
        if (size < count) {
            raise_not_enough_to_unpack(size);
            return false;
        }
        if (size > count) {
            raise_too_many_to_unpack(count);
            return false;
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            out[i] = Ref::borrow(PySequence_Fast_GET_ITEM(source, i));
        }
        return true;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(source));
    if (!iterator) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        out[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!out[i]) {
            if (!PyErr_Occurred()) raise_not_enough_to_unpack(i);
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        raise_too_many_to_unpack(count);
        return false;
    }
    return !PyErr_Occurred();
}

void raise_too_many_for_array() noexcept {
    PyErr_Format(PyExc_IndexError, "too many values found during array assignment, expected %zd",
                 array_field_size);
}

void raise_not_enough_for_array(Py_ssize_t found) noexcept {
    PyErr_Format(PyExc_IndexError,
                 "not enough values found during array assignment, expected %zd, got %zd",
                 array_field_size, found);
}

// Copies exactly 16 items of `source`, each converted to CK_BYTE, into `target`. A source whose
// length is known and wrong fails before any item is read.
bool copy_array_field(PyObject *source, CK_BYTE (&target)[array_field_size]) noexcept {
    const Py_ssize_t length = PyObject_Length(source);
    if (length < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
        PyErr_Clear();
    } else if (length < array_field_size) {
        raise_not_enough_for_array(length);
        return false;
    } else if (length > array_field_size) {
        raise_too_many_for_array();
        return false;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(source));
    if (!iterator) return false;
    CK_BYTE items[array_field_size];
    Py_ssize_t count = 0;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        if (count == array_field_size) {
            raise_too_many_for_array();
            return false;
        }
        if (!to_byte(item.get(), &items[count])) return false;
        ++count;
    }
    if (PyErr_Occurred()) return false;
    if (count < array_field_size) {
        raise_not_enough_for_array(count);
        return false;
    }
    std::memcpy(target, items, sizeof items);
    return true;
}

// Allocates the parameter structure as the parts' `param_block` (zeroed), so that it is freed
// with them even if filling it fails.
template <typename Structure>
Structure *allocate_block(MechanismParts *parts) noexcept {
    void *block = PyMem_Calloc(1, sizeof(Structure));
    if (block == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    parts->param_block = block;
    return static_cast<Structure *>(block);
}

// `DEFAULT_MECHANISM_PARAMS[Mechanism.<name>]`, a new reference.
PyObject *default_parameter(PyObject *mechanism_class, PyObject *name) noexcept {
    Ref member = Ref::steal(PyObject_GetAttr(mechanism_class, name));
    if (!member) return nullptr;
    Ref defaults = Ref::steal(module_global(interned<"DEFAULT_MECHANISM_PARAMS">()));
    if (!defaults) return nullptr;
    return PyObject_GetItem(defaults.get(), member.get());
}

// Each builder fills the parameter for one row of the table of mechanisms and returns the
// parameter length to store, or false with an exception set.

bool build_derivation_string(MechanismParts *parts, PyObject *param, CK_ULONG *length) noexcept {
    auto *block = allocate_block<CK_KEY_DERIVATION_STRING_DATA>(parts);
    if (block == nullptr || !pin_bytes(parts, param, &block->pData, &block->ulLen)) return false;
    *length = sizeof *block;
    return true;
}

bool build_oaep(MechanismParts *parts, PyObject *mechanism, PyObject *param,
                CK_ULONG *length) noexcept {
    auto *block = allocate_block<CK_RSA_PKCS_OAEP_PARAMS>(parts);
    if (block == nullptr) return false;
    block->source = CKZ_DATA_SPECIFIED;
    Ref source = Ref::borrow(param);
    if (param == Py_None) {
        Ref defaults = Ref::steal(module_global(interned<"DEFAULT_MECHANISM_PARAMS">()));
        if (!defaults) return false;
        source = Ref::steal(PyObject_GetItem(defaults.get(), mechanism));
        if (!source) return false;
    }
    Ref items[3];
    if (!unpack(source.get(), 3, items)) return false;
    CK_BYTE_PTR source_data = nullptr;
    if (!to_ulong(items[0].get(), &block->hashAlg) || !to_ulong(items[1].get(), &block->mgf) ||
        !pin_optional_bytes(parts, items[2].get(), &source_data, &block->ulSourceDataLen)) {
        return false;
    }
    block->pSourceData = source_data;
    *length = sizeof *block;
    return true;
}

bool build_pss(MechanismParts *parts, PyObject *mechanism_class, PyObject *param,
               CK_ULONG *length) noexcept {
    auto *block = allocate_block<CK_RSA_PKCS_PSS_PARAMS>(parts);
    if (block == nullptr) return false;
    Ref source = Ref::borrow(param);
    if (param == Py_None) {
        // Every member of the family takes the default of the plain PSS mechanism.
        source = Ref::steal(default_parameter(mechanism_class, interned<"RSA_PKCS_PSS">()));
        if (!source) return false;
    }
    Ref items[3];
    if (!unpack(source.get(), 3, items) || !to_ulong(items[0].get(), &block->hashAlg) ||
        !to_ulong(items[1].get(), &block->mgf) || !to_ulong(items[2].get(), &block->sLen)) {
        return false;
    }
    *length = sizeof *block;
    return true;
}

bool build_eddsa(MechanismParts *parts, PyObject *param, CK_ULONG *length) noexcept {
    auto *block = allocate_block<CK_EDDSA_PARAMS>(parts);
    if (block == nullptr) return false;
    Ref items[2];
    if (!unpack(param, 2, items) || !to_byte(items[0].get(), &block->phFlag, "CK_BBOOL") ||
        !pin_optional_bytes(parts, items[1].get(), &block->pContextData,
                            &block->ulContextDataLen)) {
        return false;
    }
    *length = sizeof *block;
    return true;
}

bool build_ecdh(MechanismParts *parts, PyObject *param, CK_ULONG *length) noexcept {
    auto *block = allocate_block<CK_ECDH1_DERIVE_PARAMS>(parts);
    if (block == nullptr) return false;
    Ref items[3];
    if (!unpack(param, 3, items) || !to_ulong(items[0].get(), &block->kdf) ||
        !pin_optional_bytes(parts, items[1].get(), &block->pSharedData, &block->ulSharedDataLen) ||
        !pin_bytes(parts, items[2].get(), &block->pPublicData, &block->ulPublicDataLen)) {
        return false;
    }
    *length = sizeof *block;
    return true;
}

bool build_cbc_encrypt_data(MechanismParts *parts, PyObject *param, CK_ULONG *length) noexcept {
    auto *block = allocate_block<CK_AES_CBC_ENCRYPT_DATA_PARAMS>(parts);
    if (block == nullptr) return false;
    Ref items[2];
    if (!unpack(param, 2, items)) return false;
    Ref iv = Ref::steal(PySequence_GetSlice(items[0].get(), 0, array_field_size));
    if (!iv || !copy_array_field(iv.get(), block->iv) ||
        !pin_bytes(parts, items[1].get(), &block->pData, &block->length)) {
        return false;
    }
    *length = sizeof *block;
    return true;
}

bool build_gcm(MechanismParts *parts, PyObject *param, CK_ULONG *length) noexcept {
    Ref gcm_params = Ref::steal(module_global(interned<"GCMParams">()));
    if (!gcm_params) return false;
    const int is_gcm = PyObject_IsInstance(param, gcm_params.get());
    if (is_gcm < 0) return false;
    if (!is_gcm) {
        PyErr_SetNone(PyExc_TypeError);
        return false;
    }
    auto *block = allocate_block<CK_GCM_PARAMS>(parts);
    if (block == nullptr) return false;
    Ref nonce = Ref::steal(PyObject_GetAttr(param, interned<"nonce">()));
    if (!nonce || !pin_bytes(parts, nonce.get(), &block->pIv, &block->ulIvLen)) return false;
    block->ulIvBits = 8 * block->ulIvLen;
    Ref aad = Ref::steal(PyObject_GetAttr(param, interned<"aad">()));
    if (!aad || !pin_optional_bytes(parts, aad.get(), &block->pAAD, &block->ulAADLen)) return false;
    Ref tag_bits = Ref::steal(PyObject_GetAttr(param, interned<"tag_bits">()));
    if (!tag_bits || !to_ulong(tag_bits.get(), &block->ulTagBits)) return false;
    *length = sizeof *block;
    return true;
}

bool build_ctr(MechanismParts *parts, PyObject *param, CK_ULONG *length) noexcept {
    auto *block = allocate_block<CK_AES_CTR_PARAMS>(parts);
    if (block == nullptr) return false;
    Ref ctr_params = Ref::steal(module_global(interned<"CTRParams">()));
    if (!ctr_params) return false;
    const int is_ctr = PyObject_IsInstance(param, ctr_params.get());
    if (is_ctr < 0) return false;
    if (!is_ctr) {
        PyErr_SetNone(PyExc_TypeError);
        return false;
    }
    Ref nonce_object = Ref::steal(PyObject_GetAttr(param, interned<"nonce">()));
    if (!nonce_object) return false;
    ByteView nonce;
    if (!nonce.acquire(nonce_object.get(), "CTRParams.nonce")) return false;
    const Py_ssize_t nonce_length = nonce.size();
    // The counter occupies the bits that the nonce leaves free.
    if (nonce_length > array_field_size) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s", "CK_ULONG");
        return false;
    }
    block->ulCounterBits = static_cast<CK_ULONG>(128 - 8 * nonce_length);
    // Counter block: the nonce, zero bytes up to byte 15, then a counter starting at 1.
    const Py_ssize_t zeros = std::max<Py_ssize_t>(array_field_size - 1 - nonce_length, 0);
    if (nonce_length + zeros + 1 > array_field_size) {
        raise_too_many_for_array();
        return false;
    }
    std::memcpy(block->cb, nonce.data(), static_cast<std::size_t>(nonce_length));
    std::memset(block->cb + nonce_length, 0, static_cast<std::size_t>(zeros));
    block->cb[array_field_size - 1] = 0x01;
    *length = sizeof *block;
    return true;
}

// Whether `param` is an instance of the companion class `class_name`; if not, TypeError naming
// the class the mechanism needs.
bool require_parameter_class(PyObject *param, PyObject *class_name) noexcept {
    Ref parameter_class = Ref::steal(module_global(class_name));
    if (!parameter_class) return false;
    const int is_instance = PyObject_IsInstance(param, parameter_class.get());
    if (is_instance < 0) return false;
    if (!is_instance) {
        PyErr_Format(PyExc_TypeError, "`mechanism_param` of this mechanism must be %U, not %.200s",
                     class_name, Py_TYPE(param)->tp_name);
        return false;
    }
    return true;
}

// Reads the hedge and the context of a SignContextParams or HashSignContextParams.
bool read_sign_context(MechanismParts *parts, PyObject *param, CK_HEDGE_TYPE *hedge,
                       CK_BYTE_PTR *context, CK_ULONG *context_length) noexcept {
    Ref hedge_value = Ref::steal(PyObject_GetAttr(param, interned<"hedge">()));
    if (!hedge_value || !to_ulong(hedge_value.get(), hedge)) return false;
    Ref context_value = Ref::steal(PyObject_GetAttr(param, interned<"context">()));
    return context_value && pin_optional_bytes(parts, context_value.get(), context, context_length);
}

// Allocates the context structure of a signature and fills its hedge and context from
// `param`, which must be an instance of the companion class `class_name`; null on failure.
template <typename Structure>
Structure *sign_context_block(MechanismParts *parts, PyObject *param,
                              PyObject *class_name) noexcept {
    if (!require_parameter_class(param, class_name)) return nullptr;
    auto *block = allocate_block<Structure>(parts);
    if (block == nullptr || !read_sign_context(parts, param, &block->hedgeVariant, &block->pContext,
                                               &block->ulContextLen)) {
        return nullptr;
    }
    return block;
}

bool build_sign_context(MechanismParts *parts, PyObject *param, CK_ULONG *length) noexcept {
    auto *block = sign_context_block<CK_SIGN_ADDITIONAL_CONTEXT>(parts, param,
                                                                 interned<"SignContextParams">());
    if (block == nullptr) return false;
    *length = sizeof *block;
    return true;
}

bool build_hash_sign_context(MechanismParts *parts, PyObject *param, CK_ULONG *length) noexcept {
    if (param == Py_None) {
        // Without the parameter that names the hash, providers sign as the pure mechanism: a
        // signature that no verifier of the pre-hash scheme accepts.
        PyErr_SetString(PyExc_TypeError,
                        "`mechanism_param` of this mechanism must be HashSignContextParams naming "
                        "the hash of the data, e.g. HashSignContextParams(Mechanism.SHA256); "
                        "for a signature of the message itself use ML_DSA or SLH_DSA");
        return false;
    }
    auto *block = sign_context_block<CK_HASH_SIGN_ADDITIONAL_CONTEXT>(
        parts, param, interned<"HashSignContextParams">());
    if (block == nullptr) return false;
    Ref hash = Ref::steal(PyObject_GetAttr(param, interned<"hash">()));
    if (!hash || !to_ulong(hash.get(), &block->hash, "CK_MECHANISM_TYPE")) return false;
    *length = sizeof *block;
    return true;
}

// The rows of the table of parameters, in the order their tests are tried.
enum class Row {
    derivation_string,
    raw_bytes,
    oaep,
    pss,
    eddsa,
    ecdh,
    cbc_encrypt_data,
    gcm,
    ctr,
    sign_context,
    hash_sign_context,
    none,
    unexpected,
};

// Rows chosen by comparing the mechanism with a member of `Mechanism`. This table is the one
// statement of their order: every way of choosing a row below follows it (first_member_row).
struct MemberRow {
    Row row;
    PyObject *(*member_name)() noexcept;
    CK_MECHANISM_TYPE standard_value;
};

constexpr MemberRow member_rows[] = {
    {Row::derivation_string, &interned<"AES_ECB_ENCRYPT_DATA">, CKM_AES_ECB_ENCRYPT_DATA},
    {Row::oaep, &interned<"RSA_PKCS_OAEP">, CKM_RSA_PKCS_OAEP},
    {Row::pss, &interned<"RSA_PKCS_PSS">, CKM_RSA_PKCS_PSS},
    {Row::pss, &interned<"SHA1_RSA_PKCS_PSS">, CKM_SHA1_RSA_PKCS_PSS},
    {Row::pss, &interned<"SHA224_RSA_PKCS_PSS">, CKM_SHA224_RSA_PKCS_PSS},
    {Row::pss, &interned<"SHA256_RSA_PKCS_PSS">, CKM_SHA256_RSA_PKCS_PSS},
    {Row::pss, &interned<"SHA384_RSA_PKCS_PSS">, CKM_SHA384_RSA_PKCS_PSS},
    {Row::pss, &interned<"SHA512_RSA_PKCS_PSS">, CKM_SHA512_RSA_PKCS_PSS},
    {Row::eddsa, &interned<"EDDSA">, CKM_EDDSA},
    {Row::ecdh, &interned<"ECDH1_DERIVE">, CKM_ECDH1_DERIVE},
    {Row::ecdh, &interned<"ECDH1_COFACTOR_DERIVE">, CKM_ECDH1_COFACTOR_DERIVE},
    {Row::cbc_encrypt_data, &interned<"AES_CBC_ENCRYPT_DATA">, CKM_AES_CBC_ENCRYPT_DATA},
    {Row::gcm, &interned<"AES_GCM">, CKM_AES_GCM},
    {Row::ctr, &interned<"AES_CTR">, CKM_AES_CTR},
    {Row::sign_context, &interned<"ML_DSA">, CKM_ML_DSA},
    {Row::sign_context, &interned<"SLH_DSA">, CKM_SLH_DSA},
    {Row::hash_sign_context, &interned<"HASH_ML_DSA">, CKM_HASH_ML_DSA},
    {Row::hash_sign_context, &interned<"HASH_SLH_DSA">, CKM_HASH_SLH_DSA},
    {Row::sign_context, &interned<"HASH_ML_DSA_SHA224">, CKM_HASH_ML_DSA_SHA224},
    {Row::sign_context, &interned<"HASH_ML_DSA_SHA256">, CKM_HASH_ML_DSA_SHA256},
    {Row::sign_context, &interned<"HASH_ML_DSA_SHA384">, CKM_HASH_ML_DSA_SHA384},
    {Row::sign_context, &interned<"HASH_ML_DSA_SHA512">, CKM_HASH_ML_DSA_SHA512},
    {Row::sign_context, &interned<"HASH_ML_DSA_SHA3_224">, CKM_HASH_ML_DSA_SHA3_224},
    {Row::sign_context, &interned<"HASH_ML_DSA_SHA3_256">, CKM_HASH_ML_DSA_SHA3_256},
    {Row::sign_context, &interned<"HASH_ML_DSA_SHA3_384">, CKM_HASH_ML_DSA_SHA3_384},
    {Row::sign_context, &interned<"HASH_ML_DSA_SHA3_512">, CKM_HASH_ML_DSA_SHA3_512},
    {Row::sign_context, &interned<"HASH_ML_DSA_SHAKE128">, CKM_HASH_ML_DSA_SHAKE128},
    {Row::sign_context, &interned<"HASH_ML_DSA_SHAKE256">, CKM_HASH_ML_DSA_SHAKE256},
    {Row::sign_context, &interned<"HASH_SLH_DSA_SHA224">, CKM_HASH_SLH_DSA_SHA224},
    {Row::sign_context, &interned<"HASH_SLH_DSA_SHA256">, CKM_HASH_SLH_DSA_SHA256},
    {Row::sign_context, &interned<"HASH_SLH_DSA_SHA384">, CKM_HASH_SLH_DSA_SHA384},
    {Row::sign_context, &interned<"HASH_SLH_DSA_SHA512">, CKM_HASH_SLH_DSA_SHA512},
    {Row::sign_context, &interned<"HASH_SLH_DSA_SHA3_224">, CKM_HASH_SLH_DSA_SHA3_224},
    {Row::sign_context, &interned<"HASH_SLH_DSA_SHA3_256">, CKM_HASH_SLH_DSA_SHA3_256},
    {Row::sign_context, &interned<"HASH_SLH_DSA_SHA3_384">, CKM_HASH_SLH_DSA_SHA3_384},
    {Row::sign_context, &interned<"HASH_SLH_DSA_SHA3_512">, CKM_HASH_SLH_DSA_SHA3_512},
    {Row::sign_context, &interned<"HASH_SLH_DSA_SHAKE128">, CKM_HASH_SLH_DSA_SHAKE128},
    {Row::sign_context, &interned<"HASH_SLH_DSA_SHAKE256">, CKM_HASH_SLH_DSA_SHAKE256},
};

constexpr std::size_t member_count = std::size(member_rows);

// The raw-bytes test comes before the member row at this position: a derivation string wins
// even over raw bytes, raw bytes win over every other mechanism.
constexpr std::size_t raw_bytes_position = 1;

// Rows whose test holds only when there is a parameter: without one, these mechanisms take none.
// The pre-hash signatures (hash_sign_context) always need theirs: their builder refuses None.
constexpr bool only_with_parameter(Row row) noexcept {
    return row == Row::eddsa || row == Row::sign_context;
}

// Whether the test of member row `i` can hold for `param`.
bool row_applies(std::size_t i, PyObject *param) noexcept {
    return param != Py_None || !only_with_parameter(member_rows[i].row);
}

// The row when no member test holds (a bytes `param` has been taken before).
Row row_without_member(PyObject *param) noexcept {
    return param == Py_None ? Row::none : Row::unexpected;
}

// The first row whose test holds, trying the member rows in table order with `matches(i)`
// (1: the mechanism is the member of row i, 0: not, -1: error). False with an exception set
// if a comparison failed.
template <typename Matches>
bool first_member_row(PyObject *param, Matches matches, Row *row) noexcept {
    for (std::size_t i = 0; i < member_count; ++i) {
        if (i == raw_bytes_position && PyBytes_Check(param)) {
            *row = Row::raw_bytes;
            return true;
        }
        if (!row_applies(i, param)) continue;
        const int is = matches(i);
        if (is < 0) return false;
        if (is) {
            *row = member_rows[i].row;
            return true;
        }
    }
    *row = row_without_member(param);
    return true;
}

// Position in member_rows of each standard value, indexed by the value itself: the values lie
// in two small windows (the PKCS #1 / hash-and-sign / post-quantum codes below 0x100, the EC
// and AES ones from 0x1000), so a lookup is one load. A value names at most one row, so the
// position found is the row first_member_row would reach, without the loop.
constexpr CK_MECHANISM_TYPE low_window = 0x100, high_window_start = 0x1000, high_window = 0x200;
using Position = std::uint8_t;
static_assert(member_count < 0xFF, "positions are stored in a byte");

struct StandardPositions {
    Position low[low_window];
    Position high[high_window];
};

constexpr StandardPositions standard_positions = [] {
    StandardPositions positions{};
    for (auto &position : positions.low) position = member_count;
    for (auto &position : positions.high) position = member_count;
    for (std::size_t i = 0; i < member_count; ++i) {
        const CK_MECHANISM_TYPE value = member_rows[i].standard_value;
        // A throw is not a constant expression: a value outside both windows, or one that
        // names two rows, stops the build.
        if (value >= low_window && value - high_window_start >= high_window) {
            throw "a member row's standard value lies outside both windows";
        }
        Position &slot =
            value < low_window ? positions.low[value] : positions.high[value - high_window_start];
        if (slot != member_count) throw "two member rows with one standard value";
        slot = static_cast<Position>(i);
    }
    return positions;
}();

// Position in member_rows of the row whose standard value is `value`, or member_count.
std::size_t standard_position(CK_MECHANISM_TYPE value) noexcept {
    if (value < low_window) return standard_positions.low[value];
    if (value - high_window_start < high_window) {
        return standard_positions.high[value - high_window_start];
    }
    return member_count;
}

// first_member_row for a `Mechanism` whose members have the standard values, by lookup.
Row standard_member_row(CK_MECHANISM_TYPE value, PyObject *param) noexcept {
    const std::size_t position = standard_position(value);
    if (position >= raw_bytes_position && PyBytes_Check(param)) return Row::raw_bytes;
    if (position < member_count && row_applies(position, param)) {
        return member_rows[position].row;
    }
    return row_without_member(param);
}

// The value of an int whose equality is int equality (no __eq__ of its own), when it fits a
// CK_MECHANISM_TYPE: comparing such values is what comparing the objects does.
bool plain_int_value(PyObject *object, CK_MECHANISM_TYPE *out) noexcept {
    if (!PyLong_Check(object) || Py_TYPE(object)->tp_richcompare != PyLong_Type.tp_richcompare) {
        return false;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (overflow != 0 || value < 0 || static_cast<unsigned long long>(value) > ULONG_MAX) {
        return false;
    }
    *out = static_cast<CK_MECHANISM_TYPE>(value);
    return true;
}

// The values of the members of member_rows in one `Mechanism` class, read once for each class
// object the module's `Mechanism` name has held: members of an enumeration cannot be
// reassigned, so they stay right for as long as that name holds the same class. The class is
// held here so that its identity cannot pass to another object.
struct MemberValues {
    PyObject *mechanism_class = nullptr;
    // Every member is an enumeration member that is a plain int (see plain_int_value), so
    // that the rows can be chosen from the values alone.
    bool usable = false;
    // ...and each has its value in the standard, which are all distinct.
    bool standard = false;
    CK_MECHANISM_TYPE values[member_count] = {};
};

// Cache (bench: every row that builds a mechanism, e.g. sha256_64, aes_gcm_1k, rsa_sign_32):
// enumeration members cannot be rebound, so a class's values hold while `Mechanism` names it.
MemberValues cached_members;

// Reads the member values of `mechanism_class` into the cache. A class whose members cannot
// be compared as values is marked unusable: its rows are chosen by comparing the objects.
void read_member_values(PyObject *mechanism_class) noexcept {
    MemberValues fresh;
    fresh.mechanism_class = Py_NewRef(mechanism_class);
    const int enumeration = is_enumeration(mechanism_class);
    fresh.usable = enumeration > 0;
    fresh.standard = fresh.usable;
    for (std::size_t i = 0; fresh.usable && i < member_count; ++i) {
        Ref member = Ref::steal(PyObject_GetAttr(mechanism_class, member_rows[i].member_name()));
        fresh.usable = member && plain_int_value(member.get(), &fresh.values[i]);
        fresh.standard = fresh.standard && fresh.values[i] == member_rows[i].standard_value;
    }
    // The comparisons redo whatever failed here, and raise what it raises.
    if (PyErr_Occurred()) PyErr_Clear();
    std::swap(cached_members, fresh);
    Py_XDECREF(fresh.mechanism_class);
}

// Chooses the row from the integer value of the mechanism when the cached member values of
// the current `Mechanism` class allow it. False when the objects must be compared instead.
bool choose_row_by_value(PyObject *mechanism_class, PyObject *mechanism, PyObject *param,
                         Row *row) noexcept {
    CK_MECHANISM_TYPE value = 0;
    if (!plain_int_value(mechanism, &value)) return false;
    if (cached_members.mechanism_class != mechanism_class) read_member_values(mechanism_class);
    if (!cached_members.usable) return false;
    if (cached_members.standard) {
        *row = standard_member_row(value, param);
        return true;
    }
    // Members with other values (a replaced `Mechanism`), maybe shared: the tests in order.
    return first_member_row(
        param, [value](std::size_t i) { return value == cached_members.values[i] ? 1 : 0; }, row);
}

// Compares `mechanism` with the member `Mechanism.<name>`: 1 equal, 0 not, -1 error.
int mechanism_is(PyObject *mechanism_class, PyObject *mechanism, PyObject *name) noexcept {
    Ref member = Ref::steal(PyObject_GetAttr(mechanism_class, name));
    if (!member) return -1;
    return PyObject_RichCompareBool(mechanism, member.get(), Py_EQ);
}

// The first row whose test holds; false with an exception set if a comparison failed.
bool choose_row(PyObject *mechanism_class, PyObject *mechanism, PyObject *param,
                Row *row) noexcept {
    if (choose_row_by_value(mechanism_class, mechanism, param, row)) return true;
    return first_member_row(
        param,
        [&](std::size_t i) {
            return mechanism_is(mechanism_class, mechanism, member_rows[i].member_name());
        },
        row);
}

// Builds the parameter for `mechanism` by the first row whose test holds and points the parts'
// CK_MECHANISM at it.
bool build_parameter(MechanismParts *parts, PyObject *mechanism_class, PyObject *mechanism,
                     PyObject *param) noexcept {
    Row row;
    if (!choose_row(mechanism_class, mechanism, param, &row)) return false;
    CK_MECHANISM *data = &parts->mechanism;
    CK_ULONG length = 0;
    bool built = false;
    switch (row) {
        case Row::derivation_string:
            built = build_derivation_string(parts, param, &length);
            break;
        case Row::raw_bytes: {
            // The bytes are the parameter itself.
            CK_BYTE_PTR raw = nullptr;
            if (!pin_bytes(parts, param, &raw, &length)) return false;
            data->pParameter = raw;
            data->ulParameterLen = length;
            return true;
        }
        case Row::oaep:
            built = build_oaep(parts, mechanism, param, &length);
            break;
        case Row::pss:
            built = build_pss(parts, mechanism_class, param, &length);
            break;
        case Row::eddsa:
            built = build_eddsa(parts, param, &length);
            break;
        case Row::ecdh:
            built = build_ecdh(parts, param, &length);
            break;
        case Row::cbc_encrypt_data:
            built = build_cbc_encrypt_data(parts, param, &length);
            break;
        case Row::gcm:
            built = build_gcm(parts, param, &length);
            break;
        case Row::ctr:
            built = build_ctr(parts, param, &length);
            break;
        case Row::sign_context:
            built = build_sign_context(parts, param, &length);
            break;
        case Row::hash_sign_context:
            built = build_hash_sign_context(parts, param, &length);
            break;
        case Row::none:
            data->pParameter = nullptr;
            data->ulParameterLen = 0;
            return true;
        case Row::unexpected:
            raise_module_error(interned<"ArgumentsBad">(),
                               "Unexpected argument to mechanism_param");
            return false;
    }
    if (!built) return false;
    data->pParameter = parts->param_block;
    data->ulParameterLen = length;
    return true;
}

PyObject *mechanism_new(PyTypeObject *type, PyObject *, PyObject *kwargs) noexcept {
    // Every caller passes its arguments positionally; keywords are refused here already.
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t position = 0;
        PyDict_Next(kwargs, &position, &key, &value);
        PyErr_Format(PyExc_TypeError, "__new__() got an unexpected keyword argument '%S'", key);
        return nullptr;
    }
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    MechanismWithParam *mechanism = as_mechanism(self.get());
    mechanism->data = CK_MECHANISM{};
    mechanism->param_block = nullptr;
    mechanism->param_object = Py_NewRef(Py_None);
    mechanism->pinned = nullptr;
    return self.release();
}

// The initialiser's work once its arguments are known (`mechanism` and `param` may be None).
int initialize_mechanism(PyObject *self_object, PyObject *key_type, PyObject *mapping,
                         PyObject *mechanism_argument, PyObject *param) noexcept {
    MechanismWithParam *self = as_mechanism(self_object);
    reset_parameter(self);
    replace_field(self->param_object, Py_NewRef(param));

    Ref mechanism = Ref::borrow(mechanism_argument);
    if (mechanism.get() == Py_None) {
        mechanism = Ref::steal(PyObject_GetItem(mapping, key_type));
        if (!mechanism) {
            if (PyErr_ExceptionMatches(PyExc_KeyError)) {
                raise_module_error_in_context(
                    interned<"ArgumentsBad">(),
                    "No default mechanism for this key type. Please specify `mechanism`.");
            }
            return -1;
        }
    }
    Ref mechanism_class = Ref::steal(module_global(interned<"Mechanism">()));
    if (!mechanism_class) return -1;
    const int is_mechanism_member = PyObject_IsInstance(mechanism.get(), mechanism_class.get());
    if (is_mechanism_member < 0) return -1;
    if (!is_mechanism_member) {
        raise_module_error(interned<"ArgumentsBad">(), "`mechanism` must be a Mechanism.");
        return -1;
    }
    MechanismParts parts;
    if (!build_parameter(&parts, mechanism_class.get(), mechanism.get(), param) ||
        !to_ulong(mechanism.get(), &parts.mechanism.mechanism, "CK_MECHANISM_TYPE")) {
        return -1;
    }
    adopt_parts(self, &parts);
    // The parameter the structure was built from (building may have re-entered this method).
    replace_field(self->param_object, Py_NewRef(param));
    return 0;
}

int mechanism_init(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    static const char *const names[] = {"key_type", "mapping", "mechanism", "param"};
    PyObject *arguments[4];
    if (!parse_tuple_arguments({"__init__", names, 4, 2}, args, kwargs, arguments)) return -1;
    return initialize_mechanism(self, arguments[0], arguments[1], or_none(arguments[2]),
                                or_none(arguments[3]));
}

int mechanism_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(as_mechanism(self)->param_object);
    Py_VISIT(as_mechanism(self)->pinned);
    return 0;
}

int mechanism_clear(PyObject *self) noexcept {
    replace_field(as_mechanism(self)->param_object, Py_NewRef(Py_None));
    Py_CLEAR(as_mechanism(self)->pinned);
    return 0;
}

void mechanism_dealloc(PyObject *self) noexcept {
    PyObject_GC_UnTrack(self);
    MechanismWithParam *mechanism = as_mechanism(self);
    PyMem_Free(mechanism->param_block);
    mechanism->param_block = nullptr;
    Py_CLEAR(mechanism->pinned);
    Py_CLEAR(mechanism->param_object);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef mechanism_methods[] = {
    KEYWARD_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject MechanismWithParam_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "keyward._keyward.MechanismWithParam",
    .tp_basicsize = sizeof(MechanismWithParam),
    .tp_dealloc = mechanism_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "\n    Python wrapper for a Mechanism with its parameter\n    ",
    .tp_traverse = mechanism_traverse,
    .tp_clear = mechanism_clear,
    .tp_methods = mechanism_methods,
    .tp_init = mechanism_init,
    .tp_new = mechanism_new,
};

PyObject *make_mechanism(PyObject *key_type, PyObject *mapping, PyObject *mechanism,
                         PyObject *param) noexcept {
    Ref cls = Ref::steal(module_global(interned<"MechanismWithParam">()));
    if (!cls) return nullptr;
    if (cls.get() == reinterpret_cast<PyObject *>(&MechanismWithParam_Type)) {
        // What calling the type does (allocation, then the initialiser), without packing the
        // arguments into a tuple to parse them again.
        Ref self = Ref::steal(mechanism_new(&MechanismWithParam_Type, nullptr, nullptr));
        if (!self || initialize_mechanism(self.get(), key_type, mapping, mechanism, param) < 0) {
            return nullptr;
        }
        return self.release();
    }
    PyObject *const arguments[] = {key_type, mapping, mechanism, param};
    Ref result = Ref::steal(PyObject_Vectorcall(cls.get(), arguments, 4, nullptr));
    if (!result) return nullptr;
    if (!is_mechanism(result.get())) {
        raise_expected("MechanismWithParam", result.get());
        return nullptr;
    }
    return result.release();
}

int setup_mechanism(PyObject *module) noexcept {
    return publish_type(module, &MechanismWithParam_Type, "MechanismWithParam");
}

}  // namespace keyward
