// Cryptographic operations with trivial deterministic transforms, so tests can check outputs:
//
//   key byte      the first byte of the key's CKA_VALUE, or the low byte of its handle when the
//                 key has no value;
//   encrypt       ciphertext = plaintext XOR key byte (every byte); decrypt is the same;
//   digest        a 16-byte fold: d[i] = i, then for the j-th input byte b (counted across
//                 update calls) d[j % 16] = (d[j % 16] * 31 + b) mod 256; C_DigestKey folds
//                 the key's value;
//   sign          the fold of the data XOR key byte; verify recomputes and compares (the
//                 ML-DSA and SLH-DSA mechanisms sign as described in pq_sign.cpp);
//   wrap          the key's value XOR the wrapping key's byte; unwrap reverses it;
//   derive        the fold of the base key's value XOR 0x5A, repeated to CKA_VALUE_LEN;
//   generate      values from the same counter as C_GenerateRandom, CKA_VALUE_LEN long
//                 (16 bytes without it); both halves of a key pair share one value, their seed;
//                 an ML-KEM pair (CKM_ML_KEM_KEY_PAIR_GEN) needs CKA_PARAMETER_SET 1, 2 or 3
//                 (ML-KEM-512, -768, -1024) in the public template and gets CKA_KEY_TYPE
//                 CKK_ML_KEM, the parameter set on both halves, and CKA_ENCAPSULATE (public) and
//                 CKA_DECAPSULATE (private) false unless the templates set them;
//   encapsulate   (CKM_ML_KEM, a key with CKA_ENCAPSULATE true) ciphertext byte i =
//                 seed[i mod len(seed)] XOR ((n * 31 + i) mod 256), n counting the
//                 encapsulations since the reset, as long as the parameter set's ciphertext
//                 (768, 1088, 1568 bytes); the new secret key's CKA_VALUE, CKA_VALUE_LEN bytes
//                 (32 without it), is byte j = fold(ciphertext)[j mod 16] XOR
//                 seed[j mod len(seed)] XOR (j / 16) mod 256, computed from the bytes actually
//                 written; decapsulate (CKA_DECAPSULATE true) computes the same from the given
//                 ciphertext, which must have the parameter set's length.
//
// Each session has one operation of each kind (encrypt, decrypt, digest, sign, verify). An Init
// while that kind is active answers CKR_OPERATION_ACTIVE; other calls without one answer
// CKR_OPERATION_NOT_INITIALIZED. An Init with a null mechanism ends the active operation of its
// kind and answers CKR_OK. A call that produces its output, or fails with anything but
// CKR_BUFFER_TOO_SMALL, ends the operation; a size query does not. An injected code ends the
// operation unless it is CKR_OK or CKR_BUFFER_TOO_SMALL; an injected code on an Init call
// changes nothing (so an injected CKR_OPERATION_CANCEL_FAILED leaves the operation active).
#include "fake.h"

#include <cstring>

namespace fake {

namespace {

using Lock = std::unique_lock<std::mutex>;

// The width of every fold: digests and non-post-quantum signatures are 16 bytes, and
// check_signature refuses a signature of any other length.
constexpr std::size_t fold_size = 16;

// Only a finished answer or a size refusal keeps an operation; every other code, CKR_ARGUMENTS_BAD
// included, ends it.
bool ends_operation(CK_RV rv) {
    return rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL;
}

// Used when begin gives an injected code to a call that is not an Init. A session that no longer
// exists is passed over.
void end_after_injected(CK_SESSION_HANDLE handle, OpKind kind, CK_RV rv) {
    if (Session *session = find_session(handle); session && ends_operation(rv))
        session->op(kind) = Operation{};
}

// Logs whether a buffer was given and the room the caller offered before the call; a null out_len
// is logged as "null" and never dereferenced.
void log_output(Call &call, const void *out, CK_ULONG_PTR out_len) {
    call.ptr("out", out);
    if (out_len == nullptr)
        call.text("out_len", "null");
    else
        call.num("out_len", *out_len);
}

void log_input(Call &call, const void *data, CK_ULONG length) {
    call.bytes("data", data, length).num("data_len", length);
}

// A key without CKA_VALUE gives an empty value, which folds, wraps or derives as zero bytes.
Bytes value_of(const Object &object) {
    const Bytes *value = object.find(CKA_VALUE);
    return value ? *value : Bytes();
}

// The largest key value the fake makes; an absurd CKA_VALUE_LEN gets CKR_HOST_MEMORY, as from a
// provider that cannot allocate it, rather than aborting the process.
constexpr CK_ULONG largest_key_value = 1 << 20;

// The stored value is read only when it is exactly one CK_ULONG wide; a missing value or one of
// any other width gives `fallback`, so a 4-byte length on a platform with an 8-byte CK_ULONG falls
// back.
CK_ULONG value_len(const Object &object, CK_ULONG fallback) {
    const Bytes *len = object.find(CKA_VALUE_LEN);
    if (len == nullptr || len->size() != sizeof(CK_ULONG)) return fallback;
    CK_ULONG n;
    std::memcpy(&n, len->data(), sizeof n);
    return n;
}

// A value the template gave is kept; the default is written only when the attribute is absent.
void set_default(Object &object, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    if (object.find(type)) return;
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    object.set(type, std::move(bytes));
}

// The same width rule as value_len, for any attribute.
CK_ULONG ulong_value(const Object &object, CK_ATTRIBUTE_TYPE type, CK_ULONG fallback) {
    const Bytes *value = object.find(type);
    if (value == nullptr || value->size() != sizeof(CK_ULONG)) return fallback;
    CK_ULONG n;
    std::memcpy(&n, value->data(), sizeof n);
    return n;
}

// True when the first byte is non-zero; a missing or empty value counts as false, so a key whose
// templates never set the capability cannot be used for it.
bool is_true(const Object &object, CK_ATTRIBUTE_TYPE type) {
    const Bytes *value = object.find(type);
    return value && !value->empty() && (*value)[0] != 0;
}

void set_default_bool(Object &object, CK_ATTRIBUTE_TYPE type, bool value) {
    if (!object.find(type)) object.set(type, Bytes{value ? CK_BYTE{CK_TRUE} : CK_BYTE{CK_FALSE}});
}

// Checks the mechanism and the key of an encapsulation or decapsulation: the key must allow
// the operation (`capability`) and name a known parameter set. Sets the key's seed and the
// parameter set's ciphertext length.
CK_RV kem_key(CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE capability,
              Bytes *seed, CK_ULONG *ciphertext_length) {
    // The checks run in this order, so the first failure decides the code: null mechanism, a
    // mechanism other than CKM_ML_KEM, an unknown key, a key without the capability.
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != CKM_ML_KEM) return CKR_MECHANISM_INVALID;
    Object *key = find_object(handle);
    if (key == nullptr) return CKR_KEY_HANDLE_INVALID;
    if (!is_true(*key, capability)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    *ciphertext_length = kem_ciphertext_length(ulong_value(*key, CKA_PARAMETER_SET, 0));
    *seed = value_of(*key);
    // An unknown or missing parameter set gives length 0 and a key without CKA_VALUE gives no
    // seed; both answer CKR_KEY_TYPE_INCONSISTENT. A non-empty seed is needed because
    // kem_ciphertext and kem_secret index it modulo its size.
    if (*ciphertext_length == 0 || seed->empty()) return CKR_KEY_TYPE_INCONSISTENT;
    return CKR_OK;
}

// The new secret key of an encapsulation or decapsulation: the caller's template with the
// class and a value length (32 bytes by default, at most 4096) filled in.
CK_RV secret_template(const CK_ATTRIBUTE *attrs, CK_ULONG count, Object &object, CK_ULONG *length) {
    // read_template's own code is returned unchanged, before any length is looked at.
    if (CK_RV rv = read_template(attrs, count, object)) return rv;
    *length = value_len(object, 32);
    // A CKA_VALUE_LEN above 4096 is refused; without one the length is 32.
    if (*length > 4096) return CKR_ATTRIBUTE_VALUE_INVALID;
    set_default(object, CKA_CLASS, CKO_SECRET_KEY);
    // The length is stored on the key when the template lacked it, so the new key reports how long
    // its value is.
    set_default(object, CKA_VALUE_LEN, *length);
    return CKR_OK;
}

// The active operation of `kind` on the session, or the code for its absence.
CK_RV active(CK_SESSION_HANDLE handle, OpKind kind, Operation **op) {
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return rv;
    *op = &session->op(kind);
    // *op points at the session's slot even when it is inactive; only the returned code tells the
    // two apart.
    return (*op)->active ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}

// Shared by every Init call; `key` is null for C_DigestInit, which takes no key. The arguments are
// logged before begin, so even an injected answer shows what was asked.
CK_RV init(const char *function, OpKind kind, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
           const CK_OBJECT_HANDLE *key) {
    Lock lock(world_mutex());
    Call call(function);
    call.num("session", handle).mechanism(mechanism);
    if (key) call.num("key", *key);
    // Returns before session_or_error and before the slot is touched, so the operation stays
    // exactly as it was.
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    Operation &op = session->op(kind);
    // The cancelled= output tells a test whether there was an operation to end; the slot is reset
    // either way.
    if (mechanism == nullptr) {
        call.out_text("cancelled", op.active ? "1" : "0");
        op = Operation{};
        return call.ret(CKR_OK);
    }
    // Checked only after the cancel case, so a null mechanism can end an active operation while a
    // real mechanism cannot replace it.
    if (op.active) return call.ret(CKR_OPERATION_ACTIVE);
    // The new operation is built aside and stored only at the end, so a bad key or a failing
    // pq_start leaves the slot as it was, inactive.
    Operation started;
    if (key) {
        Object *object = find_object(*key);
        if (object == nullptr) return call.ret(CKR_KEY_HANDLE_INVALID);
        started.key = *key;
        started.key_byte = key_byte(*key, *object);
    }
    started.active = true;
    started.mechanism = mechanism->mechanism;
    // The fold starts as fold_of gives it for no input: bytes 0, 1, ..., 15.
    started.fold = fold_of(nullptr, 0);
    if (key && (kind == OpKind::sign || kind == OpKind::verify) &&
        is_pq_signature(mechanism->mechanism)) {
        // find_object cannot be null here: the same handle was found above.
        if (CK_RV rv = pq_start(started, kind, *mechanism, *find_object(*key))) return call.ret(rv);
    }
    op = std::move(started);
    return call.ret(CKR_OK);
}

// The output a single-part call or a final call produces for `data` (or, for a final call,
// from the operation's accumulated state).
Bytes single_output(OpKind kind, const Operation &op, const CK_BYTE *data, CK_ULONG length) {
    // Encrypt and decrypt XOR each byte with the key byte, so key byte 0x5A turns 0x01 into 0x5B;
    // a digest is the fold of the data; sign and verify XOR that fold with the key byte unless the
    // operation is post-quantum.
    switch (kind) {
        case OpKind::encrypt:
        case OpKind::decrypt:
            return xor_bytes(data, length, op.key_byte);
        case OpKind::digest:
            return fold_of(data, length);
        default: {
            if (op.post_quantum) return pq_signature(op, data, length);
            Bytes fold = fold_of(data, length);
            return xor_bytes(fold.data(), fold.size(), op.key_byte);
        }
    }
}

Bytes final_output(OpKind kind, const Operation &op) {
    switch (kind) {
        case OpKind::encrypt:
        case OpKind::decrypt:
            // Encrypt and decrypt updates already returned every byte, so a final call has nothing
            // left and answers with an empty output.
            return {};
        case OpKind::digest:
            // A digest is the state the update calls accumulated.
            return op.fold;
        default:
            if (op.post_quantum) return pq_signature(op, nullptr, 0);
            return xor_bytes(op.fold.data(), op.fold.size(), op.key_byte);
    }
}

// Flow shared by the single-part calls: log the arguments, let an injected code answer first, then
// require an active operation of `kind` before producing output.
CK_RV single(const char *function, OpKind kind, CK_SESSION_HANDLE handle, CK_BYTE_PTR data,
             CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    Lock lock(world_mutex());
    Call call(function);
    call.num("session", handle);
    log_input(call, data, length);
    log_output(call, out, out_len);
    if (auto rv = call.begin()) {
        // An injected code ends the operation only when ends_operation says so, as a real failure
        // with that code would.
        end_after_injected(handle, kind, *rv);
        return call.ret(*rv);
    }
    Operation *op;
    if (CK_RV rv = active(handle, kind, &op)) return call.ret(rv);
    CK_RV rv = CKR_ARGUMENTS_BAD;
    bool written = false;
    // Null data with a non-zero length leaves rv as CKR_ARGUMENTS_BAD, which ends the operation
    // below; null data with length 0 is an empty input.
    if (data != nullptr || length == 0)
        rv = write_output(call, single_output(kind, *op, data, length), out, out_len, &written);
    // A size query (null out) or a too-small buffer leaves the operation active for the second
    // call; a write or any other failure ends it.
    if (written || ends_operation(rv)) *op = Operation{};
    return call.ret(rv);
}

// Each part is XORed on its own, so the output of an update is exactly as long as its part, and a
// successful update never ends the operation, even after writing.
CK_RV update_with_output(const char *function, OpKind kind, CK_SESSION_HANDLE handle,
                         CK_BYTE_PTR part, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    Lock lock(world_mutex());
    Call call(function);
    call.num("session", handle);
    log_input(call, part, length);
    log_output(call, out, out_len);
    if (auto rv = call.begin()) {
        end_after_injected(handle, kind, *rv);
        return call.ret(*rv);
    }
    Operation *op;
    if (CK_RV rv = active(handle, kind, &op)) return call.ret(rv);
    CK_RV rv = CKR_ARGUMENTS_BAD;
    bool written = false;
    if (part != nullptr || length == 0)
        rv = write_output(call, xor_bytes(part, length, op->key_byte), out, out_len, &written);
    // Only a failure ends the operation here; a too-small buffer keeps it for a retry.
    if (ends_operation(rv)) *op = Operation{};
    return call.ret(rv);
}

// Continues the fold where the last update stopped, counting bytes across calls in op->folded, so
// byte j of the whole input lands in d[j % 16] whichever update carried it.
CK_RV update_fold(const char *function, OpKind kind, CK_SESSION_HANDLE handle, CK_BYTE_PTR part,
                  CK_ULONG length) {
    Lock lock(world_mutex());
    Call call(function);
    call.num("session", handle);
    log_input(call, part, length);
    if (auto rv = call.begin()) {
        end_after_injected(handle, kind, *rv);
        return call.ret(*rv);
    }
    Operation *op;
    if (CK_RV rv = active(handle, kind, &op)) return call.ret(rv);
    // A null part with a non-zero length ends the operation before anything is folded.
    if (part == nullptr && length != 0) {
        *op = Operation{};
        return call.ret(CKR_ARGUMENTS_BAD);
    }
    fold_into(op->fold, op->folded, part, length);
    return call.ret(CKR_OK);
}

// Writes the output of the accumulated state under the same two-call rules as a single call: a
// size query or a too-small buffer keeps the operation.
CK_RV finish(const char *function, OpKind kind, CK_SESSION_HANDLE handle, CK_BYTE_PTR out,
             CK_ULONG_PTR out_len) {
    Lock lock(world_mutex());
    Call call(function);
    call.num("session", handle);
    log_output(call, out, out_len);
    if (auto rv = call.begin()) {
        end_after_injected(handle, kind, *rv);
        return call.ret(*rv);
    }
    Operation *op;
    if (CK_RV rv = active(handle, kind, &op)) return call.ret(rv);
    bool written = false;
    CK_RV rv = write_output(call, final_output(kind, *op), out, out_len, &written);
    if (written || ends_operation(rv)) *op = Operation{};
    return call.ret(rv);
}

CK_RV check_signature(const Operation &op, const Bytes &fold, CK_BYTE_PTR signature,
                      CK_ULONG length) {
    if (signature == nullptr) return CKR_ARGUMENTS_BAD;
    // The length is checked before the comparison, so memcmp reads exactly 16 bytes from each
    // side.
    if (length != fold_size) return CKR_SIGNATURE_LEN_RANGE;
    Bytes expected = xor_bytes(fold.data(), fold.size(), op.key_byte);
    // A difference in any byte answers CKR_SIGNATURE_INVALID.
    return std::memcmp(expected.data(), signature, length) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

}  // namespace

// `data` is read for `length` bytes only, so a null `data` with length 0 is never read.
Bytes xor_bytes(const CK_BYTE *data, CK_ULONG length, CK_BYTE key) {
    Bytes out(length);
    for (CK_ULONG i = 0; i < length; ++i) out[i] = data[i] ^ key;
    return out;
}

// Byte j becomes d[j % 16] * 31 + b, truncated to a byte. From the starting state d[i] = i, input
// {1, 2} gives d[0] = 0*31+1 = 1 and d[1] = 1*31+2 = 33; a 17th byte folds into d[0] again.
// `count` is advanced so the next call continues at the right position.
void fold_into(Bytes &state, CK_ULONG &count, const CK_BYTE *data, CK_ULONG length) {
    for (CK_ULONG i = 0; i < length; ++i, ++count) {
        CK_BYTE &d = state[count % fold_size];
        d = static_cast<CK_BYTE>(d * 31 + data[i]);
    }
}

// The state starts as 0, 1, ..., 15 and folds `data` from position 0; with no input it stays that
// starting state.
Bytes fold_of(const CK_BYTE *data, CK_ULONG length) {
    Bytes state(fold_size);
    for (std::size_t i = 0; i < fold_size; ++i) state[i] = static_cast<CK_BYTE>(i);
    CK_ULONG count = 0;
    fold_into(state, count, data, length);
    return state;
}

CK_BYTE key_byte(CK_OBJECT_HANDLE handle, const Object &key) {
    const Bytes *value = key.find(CKA_VALUE);
    // An empty or missing CKA_VALUE falls back to the handle's low byte, so handle 0x1234 without
    // a value gives key byte 0x34.
    return value && !value->empty() ? (*value)[0] : static_cast<CK_BYTE>(handle & 0xFF);
}

CK_ULONG kem_ciphertext_length(CK_ULONG parameter_set) {
    // Any value other than 1, 2 or 3 gives 0, which callers treat as an unknown parameter set.
    switch (parameter_set) {
        case 1:
            return 768;
        case 2:
            return 1088;
        case 3:
            return 1568;
        default:
            return 0;
    }
}

// Byte i is the seed byte at i modulo the seed's size XOR the low byte of counter*31 + i. With
// seed {0x10} and counter 0, byte 1 is 0x11; with counter 1 it is 0x10 XOR 0x20 = 0x30.
Bytes kem_ciphertext(const Bytes &seed, CK_ULONG counter, CK_ULONG length) {
    Bytes out(length);
    for (CK_ULONG i = 0; i < length; ++i)
        out[i] = seed[i % seed.size()] ^ static_cast<CK_BYTE>(counter * 31 + i);
    return out;
}

// Byte j mixes fold byte j % 16, seed byte j modulo the seed's size and j / 16, which grows by one
// every 16 bytes; byte 17 is fold[1] XOR seed[17 % len] XOR 1. Encapsulation and decapsulation
// agree whenever they fold the same ciphertext with the same seed.
Bytes kem_secret(const Bytes &ciphertext, const Bytes &seed, CK_ULONG length) {
    Bytes fold = fold_of(ciphertext.data(), ciphertext.size());
    Bytes out(length);
    for (CK_ULONG j = 0; j < length; ++j)
        out[j] = fold[j % fold_size] ^ seed[j % seed.size()] ^ static_cast<CK_BYTE>(j / fold_size);
    return out;
}

// --- encryption ---------------------------------------------------------------------------
CK_RV C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    // The key handle is passed by address so that init can log it and look it up; C_DigestInit
    // passes null instead.
    return init("C_EncryptInit", OpKind::encrypt, h, m, &key);
}
CK_RV C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                CK_ULONG_PTR out_len) {
    return single("C_Encrypt", OpKind::encrypt, h, data, len, out, out_len);
}
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR part, CK_ULONG len, CK_BYTE_PTR out,
                      CK_ULONG_PTR out_len) {
    return update_with_output("C_EncryptUpdate", OpKind::encrypt, h, part, len, out, out_len);
}
CK_RV C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return finish("C_EncryptFinal", OpKind::encrypt, h, out, out_len);
}

// --- decryption ---------------------------------------------------------------------------
CK_RV C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    return init("C_DecryptInit", OpKind::decrypt, h, m, &key);
}
CK_RV C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                CK_ULONG_PTR out_len) {
    return single("C_Decrypt", OpKind::decrypt, h, data, len, out, out_len);
}
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR part, CK_ULONG len, CK_BYTE_PTR out,
                      CK_ULONG_PTR out_len) {
    return update_with_output("C_DecryptUpdate", OpKind::decrypt, h, part, len, out, out_len);
}
CK_RV C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return finish("C_DecryptFinal", OpKind::decrypt, h, out, out_len);
}

// --- digesting ----------------------------------------------------------------------------
CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m) {
    return init("C_DigestInit", OpKind::digest, h, m, nullptr);
}
CK_RV C_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
               CK_ULONG_PTR out_len) {
    return single("C_Digest", OpKind::digest, h, data, len, out, out_len);
}
CK_RV C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR part, CK_ULONG len) {
    return update_fold("C_DigestUpdate", OpKind::digest, h, part, len);
}
CK_RV C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return finish("C_DigestFinal", OpKind::digest, h, out, out_len);
}

CK_RV C_DigestKey(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE key) {
    Lock lock(world_mutex());
    Call call("C_DigestKey");
    call.num("session", handle).num("key", key);
    // Folds the key's value into the active digest as more input; an unknown key ends the
    // operation, and a key without a value folds nothing.
    if (auto rv = call.begin()) {
        end_after_injected(handle, OpKind::digest, *rv);
        return call.ret(*rv);
    }
    Operation *op;
    if (CK_RV rv = active(handle, OpKind::digest, &op)) return call.ret(rv);
    Object *object = find_object(key);
    if (object == nullptr) {
        *op = Operation{};
        return call.ret(CKR_KEY_HANDLE_INVALID);
    }
    Bytes value = value_of(*object);
    fold_into(op->fold, op->folded, value.data(), value.size());
    return call.ret(CKR_OK);
}

// --- signing ------------------------------------------------------------------------------
CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    return init("C_SignInit", OpKind::sign, h, m, &key);
}
CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
             CK_ULONG_PTR out_len) {
    return single("C_Sign", OpKind::sign, h, data, len, out, out_len);
}
CK_RV C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR part, CK_ULONG len) {
    return update_fold("C_SignUpdate", OpKind::sign, h, part, len);
}
CK_RV C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return finish("C_SignFinal", OpKind::sign, h, out, out_len);
}

// --- verification -------------------------------------------------------------------------
CK_RV C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    return init("C_VerifyInit", OpKind::verify, h, m, &key);
}
CK_RV C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR part, CK_ULONG len) {
    return update_fold("C_VerifyUpdate", OpKind::verify, h, part, len);
}

CK_RV C_Verify(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
               CK_ULONG signature_length) {
    Lock lock(world_mutex());
    Call call("C_Verify");
    call.num("session", handle);
    log_input(call, data, length);
    call.bytes("signature", signature, signature_length).num("signature_len", signature_length);
    if (auto rv = call.begin()) {
        end_after_injected(handle, OpKind::verify, *rv);
        return call.ret(*rv);
    }
    Operation *op;
    if (CK_RV rv = active(handle, OpKind::verify, &op)) return call.ret(rv);
    CK_RV rv = CKR_ARGUMENTS_BAD;
    // Null data with a non-zero length answers CKR_ARGUMENTS_BAD; whatever the answer, the
    // operation ends below, as there is no output to size.
    if (data != nullptr || length == 0) {
        rv = op->post_quantum
                 ? pq_verify(*op, data, length, signature, signature_length)
                 : check_signature(*op, fold_of(data, length), signature, signature_length);
    }
    *op = Operation{};
    return call.ret(rv);
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG signature_length) {
    Lock lock(world_mutex());
    Call call("C_VerifyFinal");
    call.num("session", handle)
        .bytes("signature", signature, signature_length)
        .num("signature_len", signature_length);
    if (auto rv = call.begin()) {
        end_after_injected(handle, OpKind::verify, *rv);
        return call.ret(*rv);
    }
    Operation *op;
    if (CK_RV rv = active(handle, OpKind::verify, &op)) return call.ret(rv);
    // Checks against the fold accumulated by the updates; the operation ends whatever the answer.
    CK_RV rv = op->post_quantum ? pq_verify(*op, nullptr, 0, signature, signature_length)
                                : check_signature(*op, op->fold, signature, signature_length);
    *op = Operation{};
    return call.ret(rv);
}

// --- cancelling ---------------------------------------------------------------------------
// C_SessionCancel ends the active operations of the kinds named in `flags` (CKF_ENCRYPT,
// CKF_DECRYPT, CKF_DIGEST, CKF_SIGN, CKF_VERIFY; other bits are ignored) and answers CKR_OK.
CK_RV C_SessionCancel(CK_SESSION_HANDLE handle, CK_FLAGS flags) {
    Lock lock(world_mutex());
    Call call("C_SessionCancel");
    call.num("session", handle).hex("flags", flags);
    // An injected code answers before any operation is touched.
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    constexpr std::pair<CK_FLAGS, OpKind> kinds[] = {
        {CKF_ENCRYPT, OpKind::encrypt}, {CKF_DECRYPT, OpKind::decrypt},
        {CKF_DIGEST, OpKind::digest},   {CKF_SIGN, OpKind::sign},
        {CKF_VERIFY, OpKind::verify},
    };
    std::string cancelled;
    // Logs one digit per named kind in flag order, 1 if an operation was active; CKF_ENCRYPT |
    // CKF_SIGN with only signing active logs "01". Every named kind is reset, active or not.
    for (const auto &[flag, kind] : kinds) {
        if (!(flags & flag)) continue;
        cancelled += session->op(kind).active ? '1' : '0';
        session->op(kind) = Operation{};
    }
    // Flags naming none of the five kinds log "none" and still answer CKR_OK.
    call.out_text("cancelled", cancelled.empty() ? "none" : cancelled);
    return call.ret(CKR_OK);
}

// --- keys ---------------------------------------------------------------------------------
CK_RV C_GenerateKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR attrs,
                    CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    Lock lock(world_mutex());
    Call call("C_GenerateKey");
    call.num("session", handle).mechanism(mechanism).tmpl("template", attrs, count).ptr("key", key);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    // Only the mechanism's presence is checked; its type does not change the key that is made.
    if (mechanism == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    Object object;
    if (CK_RV rv = read_template(attrs, count, object)) return call.ret(rv);
    set_default(object, CKA_CLASS, CKO_SECRET_KEY);
    // CKA_VALUE_LEN sets the value's length, 16 bytes without it; the limit is checked before
    // next_random is asked for that many bytes.
    const CK_ULONG length = value_len(object, 16);
    if (length > largest_key_value) return call.ret(CKR_HOST_MEMORY);
    object.set(CKA_VALUE, next_random(length));
    // Generated keys carry CKA_LOCAL true, set after the template was read.
    object.set(CKA_LOCAL, Bytes{CK_TRUE});
    if (CK_RV rv = store_object(*session, std::move(object), key)) return call.ret(rv);
    return call.out_num("ret_key", *key).ret(CKR_OK);
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                        CK_ATTRIBUTE_PTR public_attrs, CK_ULONG public_count,
                        CK_ATTRIBUTE_PTR private_attrs, CK_ULONG private_count,
                        CK_OBJECT_HANDLE_PTR public_key, CK_OBJECT_HANDLE_PTR private_key) {
    Lock lock(world_mutex());
    Call call("C_GenerateKeyPair");
    call.num("session", handle)
        .mechanism(mechanism)
        .tmpl("public", public_attrs, public_count)
        .tmpl("private", private_attrs, private_count)
        .ptr("public_key", public_key)
        .ptr("private_key", private_key);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    // Both handle pointers are required here, while C_GenerateKey leaves its `key` pointer to
    // store_object.
    if (mechanism == nullptr || public_key == nullptr || private_key == nullptr)
        return call.ret(CKR_ARGUMENTS_BAD);
    Object pub, priv;
    if (CK_RV rv = read_template(public_attrs, public_count, pub)) return call.ret(rv);
    if (CK_RV rv = read_template(private_attrs, private_count, priv)) return call.ret(rv);
    // An ML-KEM pair takes its parameter set from the public template only and copies it onto the
    // private half, replacing any the private template gave.
    if (mechanism->mechanism == CKM_ML_KEM_KEY_PAIR_GEN) {
        // A missing parameter set answers CKR_TEMPLATE_INCOMPLETE; a present but unknown one, such
        // as 4, answers CKR_ATTRIBUTE_VALUE_INVALID.
        if (pub.find(CKA_PARAMETER_SET) == nullptr) return call.ret(CKR_TEMPLATE_INCOMPLETE);
        const CK_ULONG parameter_set = ulong_value(pub, CKA_PARAMETER_SET, 0);
        if (kem_ciphertext_length(parameter_set) == 0) return call.ret(CKR_ATTRIBUTE_VALUE_INVALID);
        set_default(pub, CKA_KEY_TYPE, CKK_ML_KEM);
        set_default(priv, CKA_KEY_TYPE, CKK_ML_KEM);
        priv.set(CKA_PARAMETER_SET, *pub.find(CKA_PARAMETER_SET));
        set_default_bool(pub, CKA_ENCAPSULATE, false);
        set_default_bool(priv, CKA_DECAPSULATE, false);
    } else if (CK_RV rv = pq_key_pair(mechanism->mechanism, pub, priv)) {
        return call.ret(rv);
    }
    set_default(pub, CKA_CLASS, CKO_PUBLIC_KEY);
    set_default(priv, CKA_CLASS, CKO_PRIVATE_KEY);
    // Both halves get the same 16 random bytes, so their key byte and KEM seed match across the
    // pair.
    Bytes value = next_random(16);
    pub.set(CKA_VALUE, value);
    priv.set(CKA_VALUE, value);
    pub.set(CKA_LOCAL, Bytes{CK_TRUE});
    priv.set(CKA_LOCAL, Bytes{CK_TRUE});
    CK_OBJECT_HANDLE pub_handle;
    if (CK_RV rv = store_object(*session, std::move(pub), &pub_handle)) return call.ret(rv);
    // If the private half cannot be stored the public one is removed again, so a failed call
    // leaves no half-made pair; the public handle reaches the caller only after both are stored.
    if (CK_RV rv = store_object(*session, std::move(priv), private_key)) {
        world().objects.erase(pub_handle);
        return call.ret(rv);
    }
    *public_key = pub_handle;
    call.out_num("ret_public", *public_key).out_num("ret_private", *private_key);
    return call.ret(CKR_OK);
}

CK_RV C_WrapKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrapping,
                CK_OBJECT_HANDLE key, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    Lock lock(world_mutex());
    Call call("C_WrapKey");
    call.num("session", handle).mechanism(mechanism).num("wrapping_key", wrapping).num("key", key);
    log_output(call, out, out_len);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    if (mechanism == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    Object *wrapper = find_object(wrapping);
    if (wrapper == nullptr) return call.ret(CKR_WRAPPING_KEY_HANDLE_INVALID);
    Object *wrapped = find_object(key);
    if (wrapped == nullptr) return call.ret(CKR_KEY_HANDLE_INVALID);
    Bytes value = value_of(*wrapped);
    bool written;
    // The wrapped bytes are the key's value XOR the wrapping key's byte: value {0x01, 0x02} under
    // key byte 0x0F gives {0x0E, 0x0D}. The usual two-call rules of write_output apply.
    return call.ret(
        write_output(call, xor_bytes(value.data(), value.size(), key_byte(wrapping, *wrapper)), out,
                     out_len, &written));
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrapping,
                  CK_BYTE_PTR wrapped, CK_ULONG wrapped_length, CK_ATTRIBUTE_PTR attrs,
                  CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    Lock lock(world_mutex());
    Call call("C_UnwrapKey");
    call.num("session", handle)
        .mechanism(mechanism)
        .num("unwrapping_key", unwrapping)
        .bytes("wrapped", wrapped, wrapped_length)
        .num("wrapped_len", wrapped_length)
        .tmpl("template", attrs, count)
        .ptr("key", key);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    // A null wrapped buffer is refused even when its length is 0.
    if (mechanism == nullptr || wrapped == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    Object *unwrapper = find_object(unwrapping);
    if (unwrapper == nullptr) return call.ret(CKR_UNWRAPPING_KEY_HANDLE_INVALID);
    Object object;
    if (CK_RV rv = read_template(attrs, count, object)) return call.ret(rv);
    set_default(object, CKA_CLASS, CKO_SECRET_KEY);
    // XOR with the unwrapping key's byte reverses C_WrapKey when the same key is used on both
    // sides.
    object.set(CKA_VALUE, xor_bytes(wrapped, wrapped_length, key_byte(unwrapping, *unwrapper)));
    if (CK_RV rv = store_object(*session, std::move(object), key)) return call.ret(rv);
    return call.out_num("ret_key", *key).ret(CKR_OK);
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base,
                  CK_ATTRIBUTE_PTR attrs, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    Lock lock(world_mutex());
    Call call("C_DeriveKey");
    call.num("session", handle)
        .mechanism(mechanism)
        .num("base_key", base)
        .tmpl("template", attrs, count)
        .ptr("key", key);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    if (mechanism == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    Object *base_key = find_object(base);
    if (base_key == nullptr) return call.ret(CKR_KEY_HANDLE_INVALID);
    Object object;
    if (CK_RV rv = read_template(attrs, count, object)) return call.ret(rv);
    set_default(object, CKA_CLASS, CKO_SECRET_KEY);
    Bytes base_value = value_of(*base_key);
    Bytes fold = fold_of(base_value.data(), base_value.size());
    // The length comes from CKA_VALUE_LEN, 16 bytes without it, and is checked against the limit
    // before the buffer is made.
    const CK_ULONG length = value_len(object, fold_size);
    if (length > largest_key_value) return call.ret(CKR_HOST_MEMORY);
    Bytes derived(length);
    // The 16-byte fold repeats as often as needed. A base key with no value folds to 0, 1, ...,
    // 15, so the derived bytes start 0x5A, 0x5B.
    for (std::size_t i = 0; i < derived.size(); ++i) derived[i] = fold[i % fold_size] ^ 0x5A;
    object.set(CKA_VALUE, std::move(derived));
    if (CK_RV rv = store_object(*session, std::move(object), key)) return call.ret(rv);
    return call.out_num("ret_key", *key).ret(CKR_OK);
}

// --- key encapsulation --------------------------------------------------------------------
CK_RV C_EncapsulateKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                       CK_OBJECT_HANDLE public_key, CK_ATTRIBUTE_PTR attrs, CK_ULONG count,
                       CK_BYTE_PTR ciphertext, CK_ULONG_PTR ciphertext_length,
                       CK_OBJECT_HANDLE_PTR key) {
    Lock lock(world_mutex());
    Call call("C_EncapsulateKey");
    call.num("session", handle)
        .mechanism(mechanism)
        .num("public_key", public_key)
        .tmpl("template", attrs, count);
    log_output(call, ciphertext, ciphertext_length);
    call.ptr("key", key);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    Bytes seed;
    CK_ULONG length;
    if (CK_RV rv = kem_key(mechanism, public_key, CKA_ENCAPSULATE, &seed, &length))
        return call.ret(rv);
    Object object;
    CK_ULONG secret_length;
    if (CK_RV rv = secret_template(attrs, count, object, &secret_length)) return call.ret(rv);
    // A key handle pointer is needed only when ciphertext will actually be written; a size query
    // with a null `key` is allowed.
    if (ciphertext != nullptr && key == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    bool written;
    Bytes sent;
    // The ciphertext depends on the number of completed encapsulations, so two encapsulations with
    // one key give different ciphertexts.
    CK_RV rv = write_output(call, kem_ciphertext(seed, world().encapsulations, length), ciphertext,
                            ciphertext_length, &written, &sent);
    // A size query or a refused buffer returns here, before the counter moves or a key is made, so
    // the following real call produces the ciphertext that was sized.
    if (rv != CKR_OK || !written) return call.ret(rv);
    ++world().encapsulations;
    // The secret is computed from the bytes actually written, any 0xA5 padding from a length
    // override included, so decapsulating what the caller received gives the same value.
    object.set(CKA_VALUE, kem_secret(sent, seed, secret_length));
    if (CK_RV rv = store_object(*session, std::move(object), key)) return call.ret(rv);
    return call.out_num("ret_key", *key).ret(CKR_OK);
}

CK_RV C_DecapsulateKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                       CK_OBJECT_HANDLE private_key, CK_ATTRIBUTE_PTR attrs, CK_ULONG count,
                       CK_BYTE_PTR ciphertext, CK_ULONG ciphertext_length,
                       CK_OBJECT_HANDLE_PTR key) {
    Lock lock(world_mutex());
    Call call("C_DecapsulateKey");
    call.num("session", handle)
        .mechanism(mechanism)
        .num("private_key", private_key)
        .tmpl("template", attrs, count)
        .bytes("ciphertext", ciphertext, ciphertext_length)
        .num("ciphertext_len", ciphertext_length)
        .ptr("key", key);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    Bytes seed;
    CK_ULONG length;
    if (CK_RV rv = kem_key(mechanism, private_key, CKA_DECAPSULATE, &seed, &length))
        return call.ret(rv);
    // Both the ciphertext and the key pointer are required: decapsulation has no size query.
    if (ciphertext == nullptr || key == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    // The ciphertext must match the parameter set's length exactly, for example 1088 bytes for set
    // 2.
    if (ciphertext_length != length) return call.ret(CKR_ENCRYPTED_DATA_LEN_RANGE);
    Object object;
    CK_ULONG secret_length;
    if (CK_RV rv = secret_template(attrs, count, object, &secret_length)) return call.ret(rv);
    object.set(CKA_VALUE,
               kem_secret(Bytes(ciphertext, ciphertext + ciphertext_length), seed, secret_length));
    if (CK_RV rv = store_object(*session, std::move(object), key)) return call.ret(rv);
    return call.out_num("ret_key", *key).ret(CKR_OK);
}

}  // namespace fake
