// A toy ML-DSA / SLH-DSA signature, so that the parameters keyward builds for these mechanisms,
// its default templates and its errors can be tested without a post-quantum provider:
//
//   key pair      CKM_ML_DSA_KEY_PAIR_GEN needs CKA_PARAMETER_SET 1 to 3 in the public template,
//                 CKM_SLH_DSA_KEY_PAIR_GEN 1 to 12 (CKR_TEMPLATE_INCOMPLETE without it,
//                 CKR_ATTRIBUTE_VALUE_INVALID for another value); both halves get the key type
//                 (CKK_ML_DSA, CKK_SLH_DSA) and the parameter set;
//   mechanisms    CKM_ML_DSA, CKM_HASH_ML_DSA and CKM_HASH_ML_DSA_<hash> with an ML-DSA key,
//                 their SLH_DSA counterparts with an SLH-DSA key (else
//                 CKR_KEY_TYPE_INCONSISTENT). The parameter is optional, or a
//                 CK_SIGN_ADDITIONAL_CONTEXT; CKM_HASH_ML_DSA and CKM_HASH_SLH_DSA need a
//                 CK_HASH_SIGN_ADDITIONAL_CONTEXT. A parameter of another size, a hedge other
//                 than 0 to 2 or a context longer than 255 bytes: CKR_MECHANISM_PARAM_INVALID;
//   signature     32 bytes, r || t: r is 16 bytes from the C_GenerateRandom counter when signing
//                 with CKH_HEDGE_REQUIRED, zeros otherwise; t = fold(P || data) XOR key byte XOR
//                 r, with P = the context length (one byte), the context, and for the
//                 pre-hash mechanisms the hash mechanism as 4 bytes little-endian. Verification
//                 takes r from the signature (CKR_SIGNATURE_LEN_RANGE unless 32 bytes).
#include "fake.h"

#include <cstring>

namespace fake {
namespace {

constexpr std::size_t half = 16;
constexpr CK_ULONG max_context = 255;

bool is_pre_hash(CK_MECHANISM_TYPE mechanism) {
    return mechanism == CKM_HASH_ML_DSA || mechanism == CKM_HASH_SLH_DSA;
}

bool is_slh_dsa(CK_MECHANISM_TYPE mechanism) {
    return mechanism == CKM_SLH_DSA || mechanism == CKM_HASH_SLH_DSA ||
           (mechanism >= CKM_HASH_SLH_DSA_SHA224 && mechanism <= CKM_HASH_SLH_DSA_SHAKE256);
}

CK_ULONG key_type_of(const Object &key) {
    const Bytes *value = key.find(CKA_KEY_TYPE);
    if (value == nullptr || value->size() != sizeof(CK_ULONG)) return ~CK_ULONG{0};
    CK_ULONG type;
    std::memcpy(&type, value->data(), sizeof type);
    return type;
}

CK_ULONG parameter_set_of(const Object &object) {
    const Bytes *value = object.find(CKA_PARAMETER_SET);
    if (value == nullptr || value->size() != sizeof(CK_ULONG)) return 0;
    CK_ULONG parameter_set;
    std::memcpy(&parameter_set, value->data(), sizeof parameter_set);
    return parameter_set;
}

void set_ulong(Object &object, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    object.set(type, std::move(bytes));
}

// The fields shared by both context structures, read from a parameter of the right size.
struct Context {
    CK_HEDGE_TYPE hedge = CKH_HEDGE_PREFERRED;
    const CK_BYTE *data = nullptr;
    CK_ULONG length = 0;
    bool has_hash = false;
    CK_MECHANISM_TYPE hash = 0;
};

CK_RV read_context(const CK_MECHANISM &mechanism, Context *context) {
    const void *p = mechanism.pParameter;
    const CK_ULONG n = mechanism.ulParameterLen;
    if (is_pre_hash(mechanism.mechanism)) {
        if (p == nullptr || n != sizeof(CK_HASH_SIGN_ADDITIONAL_CONTEXT))
            return CKR_MECHANISM_PARAM_INVALID;
        auto *c = static_cast<const CK_HASH_SIGN_ADDITIONAL_CONTEXT *>(p);
        *context = {c->hedgeVariant, c->pContext, c->ulContextLen, true, c->hash};
    } else if (p != nullptr || n != 0) {
        if (p == nullptr || n != sizeof(CK_SIGN_ADDITIONAL_CONTEXT))
            return CKR_MECHANISM_PARAM_INVALID;
        auto *c = static_cast<const CK_SIGN_ADDITIONAL_CONTEXT *>(p);
        *context = {c->hedgeVariant, c->pContext, c->ulContextLen, false, 0};
    }
    if (context->hedge > CKH_DETERMINISTIC_REQUIRED || context->length > max_context ||
        (context->data == nullptr && context->length != 0)) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    return CKR_OK;
}

// The tag half of a signature with random half `r` over the folded state plus `data`.
Bytes tag(const Operation &op, const CK_BYTE *data, CK_ULONG length, const CK_BYTE *r) {
    Bytes state = op.fold;
    CK_ULONG count = op.folded;
    fold_into(state, count, data, length);
    for (std::size_t i = 0; i < half; ++i) state[i] ^= op.key_byte ^ r[i];
    return state;
}

}  // namespace

bool is_pq_signature(CK_MECHANISM_TYPE mechanism) {
    return mechanism == CKM_ML_DSA || mechanism == CKM_HASH_ML_DSA ||
           (mechanism >= CKM_HASH_ML_DSA_SHA224 && mechanism <= CKM_HASH_ML_DSA_SHAKE256) ||
           is_slh_dsa(mechanism);
}

CK_RV pq_start(Operation &op, OpKind kind, const CK_MECHANISM &mechanism, const Object &key) {
    const CK_ULONG wanted = is_slh_dsa(mechanism.mechanism) ? CKK_SLH_DSA : CKK_ML_DSA;
    if (key_type_of(key) != wanted || parameter_set_of(key) == 0) return CKR_KEY_TYPE_INCONSISTENT;
    Context context;
    if (CK_RV rv = read_context(mechanism, &context)) return rv;
    Bytes prefix{static_cast<CK_BYTE>(context.length)};
    if (context.length != 0)
        prefix.insert(prefix.end(), context.data, context.data + context.length);
    if (context.has_hash) {
        for (int i = 0; i < 4; ++i) prefix.push_back(static_cast<CK_BYTE>(context.hash >> (8 * i)));
    }
    fold_into(op.fold, op.folded, prefix.data(), prefix.size());
    op.post_quantum = true;
    op.randomness = kind == OpKind::sign && context.hedge == CKH_HEDGE_REQUIRED ? next_random(half)
                                                                                : Bytes(half);
    return CKR_OK;
}

Bytes pq_signature(const Operation &op, const CK_BYTE *data, CK_ULONG length) {
    Bytes signature = op.randomness;
    Bytes t = tag(op, data, length, op.randomness.data());
    signature.insert(signature.end(), t.begin(), t.end());
    return signature;
}

CK_RV pq_verify(const Operation &op, const CK_BYTE *data, CK_ULONG length, const CK_BYTE *signature,
                CK_ULONG signature_length) {
    if (signature == nullptr) return CKR_ARGUMENTS_BAD;
    if (signature_length != 2 * half) return CKR_SIGNATURE_LEN_RANGE;
    Bytes expected = tag(op, data, length, signature);
    return std::memcmp(expected.data(), signature + half, half) == 0 ? CKR_OK
                                                                     : CKR_SIGNATURE_INVALID;
}

CK_RV pq_key_pair(CK_MECHANISM_TYPE mechanism, Object &pub, Object &priv) {
    CK_ULONG key_type, last_set;
    if (mechanism == CKM_ML_DSA_KEY_PAIR_GEN) {
        key_type = CKK_ML_DSA;
        last_set = 3;
    } else if (mechanism == CKM_SLH_DSA_KEY_PAIR_GEN) {
        key_type = CKK_SLH_DSA;
        last_set = 12;
    } else {
        return CKR_OK;
    }
    if (pub.find(CKA_PARAMETER_SET) == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    const CK_ULONG parameter_set = parameter_set_of(pub);
    if (parameter_set == 0 || parameter_set > last_set) return CKR_ATTRIBUTE_VALUE_INVALID;
    set_ulong(pub, CKA_KEY_TYPE, key_type);
    set_ulong(priv, CKA_KEY_TYPE, key_type);
    set_ulong(priv, CKA_PARAMETER_SET, parameter_set);
    return CKR_OK;
}

void decode_pq_parameter(Call &call, const CK_MECHANISM &m) {
    if (!is_pq_signature(m.mechanism) || m.pParameter == nullptr) return;
    if (is_pre_hash(m.mechanism)) {
        if (m.ulParameterLen != sizeof(CK_HASH_SIGN_ADDITIONAL_CONTEXT)) return;
        auto *c = static_cast<const CK_HASH_SIGN_ADDITIONAL_CONTEXT *>(m.pParameter);
        call.hex("hashctx.hedge", c->hedgeVariant)
            .bytes("hashctx.context", c->pContext, c->ulContextLen)
            .num("hashctx.context_len", c->ulContextLen)
            .hex("hashctx.hash", c->hash);
    } else if (m.ulParameterLen == sizeof(CK_SIGN_ADDITIONAL_CONTEXT)) {
        auto *c = static_cast<const CK_SIGN_ADDITIONAL_CONTEXT *>(m.pParameter);
        call.hex("ctx.hedge", c->hedgeVariant)
            .bytes("ctx.context", c->pContext, c->ulContextLen)
            .num("ctx.context_len", c->ulContextLen);
    }
}

}  // namespace fake
