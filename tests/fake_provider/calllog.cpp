// The call log, injected return codes and the two-call output helper.
#include "fake.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace fake {

namespace {

// Longest byte string written to the log as hex; longer ones are cut and marked with "...".
constexpr std::size_t max_logged_bytes = 65536;

// 32 characters hold any 64-bit value, in decimal (20 digits) or as 0x and 16 hex digits, plus the
// terminator.
std::string format_ulong(const char *format, CK_ULONG value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// A null pointer logs "null" whatever the length; a non-null pointer with length 0 logs an empty
// value.
std::string hex_or_null(const void *data, CK_ULONG length) {
    return data == nullptr ? std::string("null") : to_hex(data, length);
}

// Decoded fields of the parameter structures that contain pointers (and of a few that do not),
// so tests can check what the caller built. Only a parameter of exactly the structure's size
// is decoded; anything else is logged as raw bytes only.
void decode_parameter(Call &call, const CK_MECHANISM &m) {
    const void *p = m.pParameter;
    const CK_ULONG n = m.ulParameterLen;
    switch (m.mechanism) {
        case CKM_AES_GCM:
            // The size check comes before the cast, so a parameter of any other length is never
            // read as this structure.
            if (n == sizeof(CK_GCM_PARAMS)) {
                auto *g = static_cast<const CK_GCM_PARAMS *>(p);
                call.bytes("gcm.iv", g->pIv, g->ulIvLen)
                    .num("gcm.iv_len", g->ulIvLen)
                    .num("gcm.iv_bits", g->ulIvBits)
                    .bytes("gcm.aad", g->pAAD, g->ulAADLen)
                    .num("gcm.aad_len", g->ulAADLen)
                    .num("gcm.tag_bits", g->ulTagBits);
            }
            break;
        case CKM_RSA_PKCS_OAEP:
            if (n == sizeof(CK_RSA_PKCS_OAEP_PARAMS)) {
                auto *o = static_cast<const CK_RSA_PKCS_OAEP_PARAMS *>(p);
                call.hex("oaep.hash", o->hashAlg)
                    .hex("oaep.mgf", o->mgf)
                    .hex("oaep.source", o->source)
                    .bytes("oaep.source_data", o->pSourceData, o->ulSourceDataLen)
                    .num("oaep.source_len", o->ulSourceDataLen);
            }
            break;
        case CKM_RSA_PKCS_PSS:
        case CKM_SHA1_RSA_PKCS_PSS:
        case CKM_SHA224_RSA_PKCS_PSS:
        case CKM_SHA256_RSA_PKCS_PSS:
        case CKM_SHA384_RSA_PKCS_PSS:
        case CKM_SHA512_RSA_PKCS_PSS:
            if (n == sizeof(CK_RSA_PKCS_PSS_PARAMS)) {
                auto *s = static_cast<const CK_RSA_PKCS_PSS_PARAMS *>(p);
                call.hex("pss.hash", s->hashAlg).hex("pss.mgf", s->mgf).num("pss.slen", s->sLen);
            }
            break;
        case CKM_EDDSA:
            if (n == sizeof(CK_EDDSA_PARAMS)) {
                auto *e = static_cast<const CK_EDDSA_PARAMS *>(p);
                call.num("eddsa.ph", e->phFlag)
                    .bytes("eddsa.context", e->pContextData, e->ulContextDataLen)
                    .num("eddsa.context_len", e->ulContextDataLen);
            }
            break;
        case CKM_ECDH1_DERIVE:
        case CKM_ECDH1_COFACTOR_DERIVE:
            if (n == sizeof(CK_ECDH1_DERIVE_PARAMS)) {
                auto *e = static_cast<const CK_ECDH1_DERIVE_PARAMS *>(p);
                call.hex("ecdh.kdf", e->kdf)
                    .bytes("ecdh.shared", e->pSharedData, e->ulSharedDataLen)
                    .num("ecdh.shared_len", e->ulSharedDataLen)
                    .bytes("ecdh.public", e->pPublicData, e->ulPublicDataLen)
                    .num("ecdh.public_len", e->ulPublicDataLen);
            }
            break;
        case CKM_AES_CBC_ENCRYPT_DATA:
            if (n == sizeof(CK_AES_CBC_ENCRYPT_DATA_PARAMS)) {
                auto *c = static_cast<const CK_AES_CBC_ENCRYPT_DATA_PARAMS *>(p);
                call.bytes("cbcdata.iv", c->iv, sizeof c->iv)
                    .bytes("cbcdata.data", c->pData, c->length)
                    .num("cbcdata.len", c->length);
            }
            break;
        case CKM_AES_ECB_ENCRYPT_DATA:
            if (n == sizeof(CK_KEY_DERIVATION_STRING_DATA)) {
                auto *s = static_cast<const CK_KEY_DERIVATION_STRING_DATA *>(p);
                call.bytes("ecbdata.data", s->pData, s->ulLen).num("ecbdata.len", s->ulLen);
            }
            break;
        case CKM_AES_CTR:
            if (n == sizeof(CK_AES_CTR_PARAMS)) {
                auto *c = static_cast<const CK_AES_CTR_PARAMS *>(p);
                call.num("ctr.counter_bits", c->ulCounterBits).bytes("ctr.cb", c->cb, sizeof c->cb);
            }
            break;
        default:
            decode_pq_parameter(call, m);
            break;
    }
}

}  // namespace

// Two lowercase digits per byte, high nibble first, for at most max_logged_bytes bytes. For
// example {0x0A, 0xFF} gives "0aff", and 70000 bytes give 131072 digits followed by "...". The
// reserve counts the three characters of that marker.
std::string to_hex(const void *data, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    auto *bytes = static_cast<const CK_BYTE *>(data);
    const std::size_t shown = length > max_logged_bytes ? max_logged_bytes : length;
    std::string out;
    out.reserve(shown * 2 + 3);
    for (std::size_t i = 0; i < shown; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    if (shown < length) out += "...";
    return out;
}

// Whether the calling thread holds the Python GIL: "1", "0", or "?" outside an interpreter.
std::string gil_state() {
    using Check = int (*)();
    // Looked up once per process through RTLD_DEFAULT, so a process without the Python runtime
    // loaded finds nothing and every later call answers "?".
    static Check check = reinterpret_cast<Check>(dlsym(RTLD_DEFAULT, "PyGILState_Check"));
    if (check == nullptr) return "?";
    return check() ? "1" : "0";
}

std::string format_template(const CK_ATTRIBUTE *attrs, CK_ULONG count) {
    // A null template with count 0 is an empty template, "{}"; with a non-zero count it logs
    // "null". One attribute of type 0x3 holding 0x01 logs as "{0x3=01}".
    if (attrs == nullptr) return count == 0 ? "{}" : "null";
    std::string out = "{";
    for (CK_ULONG i = 0; i < count; ++i) {
        if (i) out += ',';
        out += format_ulong("0x%lx", attrs[i].type) + '=' +
               hex_or_null(attrs[i].pValue, attrs[i].ulValueLen);
    }
    return out + '}';
}

// The entry starts as the function name; num, hex, bytes, ptr, text, mechanism and tmpl append "
// key=value" to it until begin puts it in the log.
Call::Call(const char *function) : function_(function), entry_(function) {}

Call &Call::num(const char *key, CK_ULONG value) {
    entry_ += std::string(" ") + key + '=' + format_ulong("%lu", value);
    return *this;
}

Call &Call::hex(const char *key, CK_ULONG value) {
    entry_ += std::string(" ") + key + '=' + format_ulong("0x%lx", value);
    return *this;
}

Call &Call::bytes(const char *key, const void *data, CK_ULONG length) {
    entry_ += std::string(" ") + key + '=' + hex_or_null(data, length);
    return *this;
}

Call &Call::ptr(const char *key, const void *pointer) {
    // Only whether the pointer is set is logged, never what it points to.
    entry_ += std::string(" ") + key + '=' + (pointer ? "set" : "null");
    return *this;
}

Call &Call::text(const char *key, const std::string &value) {
    entry_ += std::string(" ") + key + '=' + value;
    return *this;
}

Call &Call::mechanism(const CK_MECHANISM *m) {
    if (m == nullptr) return text("mech", "null");
    hex("mech", m->mechanism);
    // A null parameter logs "null" for its bytes while its stated length is still logged on its
    // own, so a null pointer with a non-zero length stays visible.
    bytes("mech_param", m->pParameter, m->pParameter ? m->ulParameterLen : 0);
    num("mech_param_len", m->ulParameterLen);
    // Fields are decoded only when the world asks for it and there is a parameter to read.
    if (m->pParameter != nullptr && world().decode_params) decode_parameter(*this, *m);
    return *this;
}

Call &Call::tmpl(const char *key, const CK_ATTRIBUTE *attrs, CK_ULONG count) {
    // The count is logged under the key with "_count" appended, before the template itself, for
    // example template_count=1 template={0x3=01}.
    num((std::string(key) + "_count").c_str(), count);
    return text(key, format_template(attrs, count));
}

std::optional<CK_RV> Call::begin() {
    World &w = world();
    // The entry is pushed only while logging is on. Its index and the log's generation are kept so
    // that ret can append to this same entry later, even if other calls were logged in between.
    if (w.logging) {
        entry_ += " gil=" + gil_state();
        w.log.push_back(entry_);
        index_ = w.log.size() - 1;
        generation_ = w.log_generation;
        logged_ = true;
    }
    // wait_if_held runs after the entry is logged and before any injected code is chosen.
    wait_if_held(function_);

    std::optional<CK_RV> fired;
    auto rules = w.rv_rules.find(function_);
    if (rules == w.rv_rules.end()) return fired;
    auto &list = rules->second;
    // A rule with remaining 0 fires on every call and stays. Any other rule counts down on each
    // call, fires on the call that brings it to 0 and is then erased; remaining 2 passes the first
    // call and fires on the second. Every rule counts down even when an earlier one already fired,
    // and the first to fire in list order gives the code.
    for (auto rule = list.begin(); rule != list.end();) {
        if (rule->remaining == 0) {
            if (!fired) fired = rule->rv;
            ++rule;
        } else if (--rule->remaining == 0) {
            if (!fired) fired = rule->rv;
            rule = list.erase(rule);
        } else {
            ++rule;
        }
    }
    // Goes into out_, so the marker appears after rv= when ret appends.
    if (fired) out_ += " injected=1";
    return fired;
}

Call &Call::out_num(const char *key, CK_ULONG value) {
    out_ += std::string(" ") + key + '=' + format_ulong("%lu", value);
    return *this;
}

Call &Call::out_text(const char *key, const std::string &value) {
    out_ += std::string(" ") + key + '=' + value;
    return *this;
}

CK_RV Call::ret(CK_RV rv) {
    World &w = world();
    // Appends rv and the outputs only to an entry this call logged, in a log not replaced since
    // (same generation) and still long enough; otherwise rv is returned untouched.
    if (logged_ && generation_ == w.log_generation && index_ < w.log.size())
        w.log[index_] += format_ulong(" rv=0x%lx", rv) + out_;
    return rv;
}

CK_RV write_output(Call &call, const Bytes &natural, CK_BYTE_PTR out, CK_ULONG_PTR out_len,
                   bool *written, Bytes *output) {
    *written = false;
    // `written` stays false on every path but the completed write at the end; a null out_len is
    // refused before anything is read.
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    CK_ULONG announce = natural.size(), count = natural.size();
    auto override_ = world().lengths.find(call.function());
    // A test may override both the length announced to a size query and the count actually
    // written, for example announce 32 but write 40.
    if (override_ != world().lengths.end()) {
        announce = override_->second.announce;
        count = override_->second.written;
    }
    // A size query writes no output and leaves `written` false.
    if (out == nullptr) {
        *out_len = announce;
        call.out_num("ret_len", announce);
        return CKR_OK;
    }
    // With a natural output of 16 bytes and *out_len 8, *out_len becomes 16 and the call answers
    // CKR_BUFFER_TOO_SMALL.
    if (*out_len < count) {
        // Like a real provider, the refusal tells how much room the output needs.
        *out_len = count;
        call.out_num("ret_len", count);
        return CKR_BUFFER_TOO_SMALL;
    }
    // Past the natural output a longer write is filled with 0xA5.
    Bytes bytes(count);
    // With count 20 and a 16-byte natural output, bytes 16 to 19 are 0xA5.
    for (CK_ULONG i = 0; i < count; ++i) bytes[i] = i < natural.size() ? natural[i] : 0xA5;
    if (count != 0) std::memcpy(out, bytes.data(), count);
    // A caller that passes `output` receives the bytes exactly as written, padding included.
    if (output != nullptr) {
        *output = std::move(bytes);
    } else if (!bytes.empty()) {
        // The fake keeps no copy of what it wrote, so that tests can tell whether the caller's
        // own copies are wiped.
        explicit_bzero(bytes.data(), bytes.size());
    }
    // A reported-length override changes only what *out_len says afterwards, not how many bytes
    // were written.
    auto reported = world().reported_lengths.find(call.function());
    *out_len = reported != world().reported_lengths.end() ? reported->second : count;
    call.out_num("ret_len", *out_len);
    *written = true;
    return CKR_OK;
}

}  // namespace fake
