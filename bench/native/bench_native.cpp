// The raw C++ benchmark driver.
//
// Loads a PKCS #11 provider by path, logs into a token, makes the keys and data objects it
// needs (session objects, so that nothing is left on the token), and times each benchmark
// operation by calling the provider directly with exactly the calls keyward makes for it: the
// same mechanisms and sizes, the two-call sizing of outputs (first call with a null buffer and
// keyward's initial capacity as the length, second call with a buffer), searches in batches of
// ten with the combined read of the ten class and capability attributes per object.
//
// Every result is one JSON line on stdout:
//   {"driver": "c", "op": "sha256_64", "api": "c", "us": 6.31, "n": 3200, "batches": [...]}
// where "us" is the median of the timed batches, in microseconds per operation. An operation
// that fails prints {"driver": "c", "op": ..., "error": "..."} instead.
//
// Usage: bench_native --module PATH --token LABEL --pin PIN [--zero-cost] [--ops a,b,...]
//                     [--target-ms 20] [--batches 7] [--threads 1,2,4] [--thread-ops N]
#include "keyward/_keyward.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// keyward's initial output capacities: 8192 bytes for encryption and signing, 1024 for digests.
constexpr CK_ULONG crypt_buffer = 8192, digest_buffer = 1024;
// The attributes keyward reads together for every object it hands out, in its order.
constexpr CK_ATTRIBUTE_TYPE object_attributes[] = {
    CKA_CLASS, CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN,        CKA_VERIFY,
    CKA_WRAP,  CKA_UNWRAP,  CKA_DERIVE,  CKA_ENCAPSULATE, CKA_DECAPSULATE};
constexpr CK_ULONG search_batch = 10;
constexpr int shared_threads = 8;  // threads sharing one session
// The pooled rows: a service's threads sharing a few sessions.
constexpr int pool_threads = 16, pool_sessions = 4;
constexpr int data_objects = 1000;
// The key search: AES session keys that encrypt and decrypt, with this label.
constexpr int search_keys = 100;
constexpr char search_label[] = "bench-search-key";
// DER of the OID of the P-256 curve.
constexpr CK_BYTE p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

CK_BBOOL yes = CK_TRUE, no = CK_FALSE;

struct Options {
    std::string module, token, pin;
    bool zero_cost = false;
    std::vector<std::string> ops;
    double target_ms = 20;
    int batches = 7;
    std::vector<int> threads{1, 2, 4};
    unsigned long thread_ops = 0;  // signatures per thread; 0: about 150 ms worth
};

struct Context {
    CK_FUNCTION_LIST *p11 = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE aes = 0, aes_to_wrap = 0, rsa_public = 0, rsa_private = 0, ec_private = 0;
    std::vector<CK_BYTE> rsa_signature;  // of `message`, for the verify benchmark
};

const std::vector<CK_BYTE> message(32, 0x42);

// --- output ----------------------------------------------------------------------------------
void print_error(const std::string &op, const std::string &what) {
    std::printf("{\"driver\": \"c\", \"op\": \"%s\", \"error\": \"%s\"}\n", op.c_str(),
                what.c_str());
    std::fflush(stdout);
}

std::string rv_text(CK_RV rv) {
    char text[32];
    std::snprintf(text, sizeof text, "CKR 0x%lx", static_cast<unsigned long>(rv));
    return text;
}

void print_result(const std::string &op, unsigned long n, const std::vector<double> &batches,
                  const std::string &extra = "") {
    std::vector<double> sorted = batches;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::string list;
    for (double b : batches) {
        char item[32];
        std::snprintf(item, sizeof item, "%s%.4f", list.empty() ? "" : ", ", b);
        list += item;
    }
    std::printf(
        "{\"driver\": \"c\", \"op\": \"%s\", \"api\": \"c\", \"us\": %.4f, \"n\": %lu, "
        "\"batches\": [%s]%s}\n",
        op.c_str(), median, n, list.c_str(), extra.c_str());
    std::fflush(stdout);
}

// --- timing ----------------------------------------------------------------------------------
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times `n` runs of `step`; returns the seconds taken, or a negative value after a failure
// (reported as `*failure`).
double time_runs(const std::function<CK_RV()> &step, unsigned long n, CK_RV *failure) {
    const auto start = Clock::now();
    for (unsigned long i = 0; i < n; ++i) {
        if (CK_RV rv = step()) {
            *failure = rv;
            return -1;
        }
    }
    return seconds_since(start);
}

// Calibrates a batch to about `target_ms`, then times the batches; prints the median.
void measure(const Options &options, const std::string &op, const std::function<CK_RV()> &step) {
    CK_RV failure = CKR_OK;
    if (time_runs(step, 1, &failure) < 0) return print_error(op, rv_text(failure));
    const double target = options.target_ms / 1000.0;
    unsigned long n = 1;
    for (;;) {
        const double t = time_runs(step, n, &failure);
        if (t < 0) return print_error(op, rv_text(failure));
        if (t >= target / 4 || n >= (1ul << 30)) {
            n = std::max(1ul, static_cast<unsigned long>(n * target / std::max(t, 1e-9)));
            break;
        }
        n *= 4;
    }
    std::vector<double> batches;
    for (int b = 0; b < options.batches; ++b) {
        const double t = time_runs(step, n, &failure);
        if (t < 0) return print_error(op, rv_text(failure));
        batches.push_back(t * 1e6 / n);
    }
    print_result(op, n, batches);
}

// --- the provider ----------------------------------------------------------------------------
bool load(const Options &options, Context &ctx, void **library) {
    *library = dlopen(options.module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (*library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", options.module.c_str(), dlerror());
        return false;
    }
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(*library, "C_GetFunctionList"));
    if (get_list == nullptr || get_list(&ctx.p11) != CKR_OK) {
        std::fprintf(stderr, "no function list in %s\n", options.module.c_str());
        return false;
    }
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    if (CK_RV rv = ctx.p11->C_Initialize(&args)) {
        std::fprintf(stderr, "C_Initialize: %s\n", rv_text(rv).c_str());
        return false;
    }
    return true;
}

bool find_token(const Options &options, Context &ctx) {
    CK_ULONG count = 0;
    if (ctx.p11->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) return false;
    std::vector<CK_SLOT_ID> slots(count);
    if (ctx.p11->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) return false;
    std::string label = options.token;
    label.resize(32, ' ');
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO info;
        if (ctx.p11->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
        if (std::memcmp(info.label, label.data(), 32) == 0) {
            ctx.slot = slots[i];
            return true;
        }
    }
    std::fprintf(stderr, "no token labelled \"%s\"\n", options.token.c_str());
    return false;
}

CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) {
    return {type, const_cast<void *>(value), length};
}

CK_ATTRIBUTE flag(CK_ATTRIBUTE_TYPE type, bool value) {
    return attr(type, value ? &yes : &no, sizeof(CK_BBOOL));
}

bool check(CK_RV rv, const char *what) {
    if (rv != CKR_OK) std::fprintf(stderr, "%s: %s\n", what, rv_text(rv).c_str());
    return rv == CKR_OK;
}

// Session keys, gone when the process ends.
bool make_keys(Context &ctx) {
    CK_FUNCTION_LIST &p = *ctx.p11;
    const CK_ULONG aes_length = 32;
    CK_MECHANISM aes_gen{CKM_AES_KEY_GEN, nullptr, 0};
    CK_ATTRIBUTE aes[] = {
        flag(CKA_TOKEN, false),    flag(CKA_PRIVATE, true),
        flag(CKA_SENSITIVE, true), flag(CKA_ENCRYPT, true),
        flag(CKA_DECRYPT, true),   flag(CKA_WRAP, true),
        flag(CKA_UNWRAP, true),    attr(CKA_VALUE_LEN, &aes_length, sizeof aes_length)};
    if (!check(p.C_GenerateKey(ctx.session, &aes_gen, aes, std::size(aes), &ctx.aes), "AES key"))
        return false;
    CK_ATTRIBUTE wrapped[] = {flag(CKA_TOKEN, false), flag(CKA_PRIVATE, true),
                              flag(CKA_EXTRACTABLE, true),
                              attr(CKA_VALUE_LEN, &aes_length, sizeof aes_length)};
    if (!check(
            p.C_GenerateKey(ctx.session, &aes_gen, wrapped, std::size(wrapped), &ctx.aes_to_wrap),
            "AES key to wrap"))
        return false;

    const CK_ULONG bits = 2048;
    const CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_MECHANISM rsa_gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE rsa_public[] = {flag(CKA_TOKEN, false), flag(CKA_VERIFY, true),
                                 attr(CKA_MODULUS_BITS, &bits, sizeof bits),
                                 attr(CKA_PUBLIC_EXPONENT, exponent, sizeof exponent)};
    CK_ATTRIBUTE rsa_private[] = {flag(CKA_TOKEN, false), flag(CKA_PRIVATE, true),
                                  flag(CKA_SENSITIVE, true), flag(CKA_SIGN, true),
                                  attr(CKA_LABEL, "bench-rsa", 9)};
    if (!check(p.C_GenerateKeyPair(ctx.session, &rsa_gen, rsa_public, std::size(rsa_public),
                                   rsa_private, std::size(rsa_private), &ctx.rsa_public,
                                   &ctx.rsa_private),
               "RSA key pair"))
        return false;

    CK_MECHANISM ec_gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE ec_public[] = {flag(CKA_TOKEN, false), flag(CKA_VERIFY, true),
                                attr(CKA_EC_PARAMS, p256, sizeof p256)};
    CK_ATTRIBUTE ec_private[] = {flag(CKA_TOKEN, false), flag(CKA_PRIVATE, true),
                                 flag(CKA_SENSITIVE, true), flag(CKA_SIGN, true)};
    CK_OBJECT_HANDLE ec_public_handle;
    if (!check(
            p.C_GenerateKeyPair(ctx.session, &ec_gen, ec_public, std::size(ec_public), ec_private,
                                std::size(ec_private), &ec_public_handle, &ctx.ec_private),
            "EC key pair"))
        return false;

    CK_MECHANISM sign{CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG length = 0;
    if (!check(p.C_SignInit(ctx.session, &sign, ctx.rsa_private), "C_SignInit") ||
        !check(p.C_Sign(ctx.session, const_cast<CK_BYTE *>(message.data()), message.size(), nullptr,
                        &length),
               "C_Sign"))
        return false;
    ctx.rsa_signature.resize(length);
    if (!check(p.C_Sign(ctx.session, const_cast<CK_BYTE *>(message.data()), message.size(),
                        ctx.rsa_signature.data(), &length),
               "C_Sign"))
        return false;
    ctx.rsa_signature.resize(length);

    return true;
}

// The objects the search benchmark finds; made just before it and destroyed right after, since
// a provider's session calls may take longer with many objects around.
bool make_data_objects(Context &ctx, std::vector<CK_OBJECT_HANDLE> &handles) {
    const CK_ULONG data_class = CKO_DATA;
    for (int i = 0; i < data_objects; ++i) {
        char label[32];
        const int n = std::snprintf(label, sizeof label, "bench-data-%04d", i);
        CK_ATTRIBUTE data[] = {attr(CKA_CLASS, &data_class, sizeof data_class),
                               flag(CKA_TOKEN, false), attr(CKA_LABEL, label, n)};
        CK_OBJECT_HANDLE handle;
        if (!check(ctx.p11->C_CreateObject(ctx.session, data, std::size(data), &handle),
                   "data object"))
            return false;
        handles.push_back(handle);
    }
    return true;
}

// The keys the key search finds, made and destroyed like the data objects.
bool make_search_keys(Context &ctx, std::vector<CK_OBJECT_HANDLE> &handles) {
    const CK_ULONG length = 32;
    CK_MECHANISM aes_gen{CKM_AES_KEY_GEN, nullptr, 0};
    CK_ATTRIBUTE key[] = {flag(CKA_TOKEN, false),
                          flag(CKA_PRIVATE, true),
                          flag(CKA_SENSITIVE, true),
                          flag(CKA_ENCRYPT, true),
                          flag(CKA_DECRYPT, true),
                          attr(CKA_LABEL, search_label, std::strlen(search_label)),
                          attr(CKA_VALUE_LEN, &length, sizeof length)};
    for (int i = 0; i < search_keys; ++i) {
        CK_OBJECT_HANDLE handle;
        if (!check(ctx.p11->C_GenerateKey(ctx.session, &aes_gen, key, std::size(key), &handle),
                   "search key"))
            return false;
        handles.push_back(handle);
    }
    return true;
}

void destroy_objects(Context &ctx, const std::vector<CK_OBJECT_HANDLE> &handles) {
    for (CK_OBJECT_HANDLE handle : handles) ctx.p11->C_DestroyObject(ctx.session, handle);
}

// --- the operations, call for call as keyward makes them ---------------------------------------

// An output buffer as keyward's operations keep one: an initial capacity, replaced by one of
// exactly the reported length when the provider asks for more.
class OutputBuffer {
public:
    explicit OutputBuffer(CK_ULONG capacity)
        : data_(static_cast<CK_BYTE *>(std::malloc(capacity))), capacity_(capacity) {}
    ~OutputBuffer() { std::free(data_); }
    OutputBuffer(const OutputBuffer &) = delete;
    OutputBuffer &operator=(const OutputBuffer &) = delete;

    CK_ULONG capacity() const { return capacity_; }
    CK_BYTE *reserve(CK_ULONG length) {
        if (length > capacity_) {
            std::free(data_);
            data_ = static_cast<CK_BYTE *>(std::malloc(length));
            capacity_ = length;
        }
        return data_;
    }

private:
    CK_BYTE *data_;
    CK_ULONG capacity_;
};

// Two-call sizing of an input-to-output call (C_Encrypt, C_Digest, C_Sign, ...).
template <typename Function>
CK_RV two_calls(Function fn, CK_SESSION_HANDLE session, const CK_BYTE *data, CK_ULONG length,
                OutputBuffer &out) {
    CK_ULONG size = out.capacity();
    auto *in = const_cast<CK_BYTE *>(data);
    if (CK_RV rv = fn(session, in, length, nullptr, &size)) return rv;
    CK_BYTE *buffer = out.reserve(size);
    return fn(session, in, length, buffer, &size);
}

// The same for an output-only call (C_DigestFinal, ...).
template <typename Function>
CK_RV two_calls_final(Function fn, CK_SESSION_HANDLE session, OutputBuffer &out) {
    CK_ULONG size = out.capacity();
    if (CK_RV rv = fn(session, nullptr, &size)) return rv;
    CK_BYTE *buffer = out.reserve(size);
    return fn(session, buffer, &size);
}

CK_RV generate_random(Context &ctx) {
    CK_BYTE buffer[32];
    return ctx.p11->C_GenerateRandom(ctx.session, buffer, sizeof buffer);
}

CK_RV digest(Context &ctx, const std::vector<CK_BYTE> &data) {
    CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
    OutputBuffer out(digest_buffer);
    if (CK_RV rv = ctx.p11->C_DigestInit(ctx.session, &mech)) return rv;
    return two_calls(ctx.p11->C_Digest, ctx.session, data.data(), data.size(), out);
}

CK_RV digest_stream(Context &ctx, const std::vector<CK_BYTE> &chunk, int chunks) {
    CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
    OutputBuffer out(digest_buffer);
    if (CK_RV rv = ctx.p11->C_DigestInit(ctx.session, &mech)) return rv;
    for (int i = 0; i < chunks; ++i) {
        CK_RV rv =
            ctx.p11->C_DigestUpdate(ctx.session, const_cast<CK_BYTE *>(chunk.data()), chunk.size());
        if (rv) return rv;
    }
    return two_calls_final(ctx.p11->C_DigestFinal, ctx.session, out);
}

CK_RV encrypt(Context &ctx, CK_MECHANISM &mech, const std::vector<CK_BYTE> &data) {
    OutputBuffer out(crypt_buffer);
    if (CK_RV rv = ctx.p11->C_EncryptInit(ctx.session, &mech, ctx.aes)) return rv;
    return two_calls(ctx.p11->C_Encrypt, ctx.session, data.data(), data.size(), out);
}

CK_RV sign(CK_FUNCTION_LIST &p, CK_SESSION_HANDLE session, CK_MECHANISM_TYPE type,
           CK_OBJECT_HANDLE key) {
    CK_MECHANISM mech{type, nullptr, 0};
    OutputBuffer out(crypt_buffer);
    if (CK_RV rv = p.C_SignInit(session, &mech, key)) return rv;
    return two_calls(p.C_Sign, session, message.data(), message.size(), out);
}

CK_RV verify(Context &ctx) {
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    if (CK_RV rv = ctx.p11->C_VerifyInit(ctx.session, &mech, ctx.rsa_public)) return rv;
    return ctx.p11->C_Verify(ctx.session, const_cast<CK_BYTE *>(message.data()), message.size(),
                             ctx.rsa_signature.data(), ctx.rsa_signature.size());
}

// One attribute read as keyward does it: a size query for every entry, a value buffer for
// each entry the provider can return, then the value read of those entries.
CK_RV read_attributes(Context &ctx, CK_OBJECT_HANDLE object, const CK_ATTRIBUTE_TYPE *types,
                      CK_ULONG count) {
    CK_ATTRIBUTE request[std::size(object_attributes)];
    for (CK_ULONG i = 0; i < count; ++i) request[i] = {types[i], nullptr, 0};
    const CK_RV first = ctx.p11->C_GetAttributeValue(ctx.session, object, request, count);
    CK_ULONG kept = 0;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (request[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
            if (first == CKR_OK) return CKR_FUNCTION_FAILED;
            continue;
        }
        request[kept] = request[i];
        request[kept].pValue = std::malloc(request[i].ulValueLen ? request[i].ulValueLen : 1);
        ++kept;
    }
    CK_RV rv = first;
    if (kept > 0) rv = ctx.p11->C_GetAttributeValue(ctx.session, object, request, kept);
    for (CK_ULONG i = 0; i < kept; ++i) std::free(request[i].pValue);
    return rv;
}

// get_objects with `tmpl`, as keyward iterates it: per object found, the read of class and
// capabilities keyward makes for every object it hands out, then the label's read when
// `read_label` (the attribute the benchmark's caller reads). Fails unless `expected` are found.
CK_RV search_and_read(Context &ctx, CK_ATTRIBUTE *tmpl, CK_ULONG count_in_template, long expected,
                      bool read_label) {
    CK_FUNCTION_LIST &p = *ctx.p11;
    if (CK_RV rv = p.C_FindObjectsInit(ctx.session, tmpl, count_in_template)) return rv;
    CK_RV result = CKR_OK;
    long seen = 0;
    for (;;) {
        CK_OBJECT_HANDLE batch[search_batch];
        CK_ULONG count = 0;
        if ((result = p.C_FindObjects(ctx.session, batch, search_batch, &count))) break;
        if (count == 0) break;
        for (CK_ULONG i = 0; i < count && result == CKR_OK; ++i) {
            result =
                read_attributes(ctx, batch[i], object_attributes, std::size(object_attributes));
            if (result == CKR_ATTRIBUTE_TYPE_INVALID || result == CKR_ATTRIBUTE_SENSITIVE)
                result = CKR_OK;  // keyward keeps the readable ones
            if (result == CKR_OK && read_label)
                result = read_attributes(ctx, batch[i], &CKA_LABEL, 1);
            ++seen;
        }
        if (result) break;
    }
    const CK_RV final_rv = p.C_FindObjectsFinal(ctx.session);
    if (result == CKR_OK && seen != expected) return CKR_GENERAL_ERROR;
    return result ? result : final_rv;
}

// get_objects over the data objects, reading each one's label.
CK_RV search(Context &ctx) {
    const CK_ULONG data_class = CKO_DATA;
    CK_ATTRIBUTE tmpl[] = {attr(CKA_CLASS, &data_class, sizeof data_class)};
    return search_and_read(ctx, tmpl, std::size(tmpl), data_objects, true);
}

// get_objects over the search keys by class and label, reading nothing more.
CK_RV search_keys_by_label(Context &ctx) {
    const CK_ULONG secret_key = CKO_SECRET_KEY;
    CK_ATTRIBUTE tmpl[] = {attr(CKA_CLASS, &secret_key, sizeof secret_key),
                           attr(CKA_LABEL, search_label, std::strlen(search_label))};
    return search_and_read(ctx, tmpl, std::size(tmpl), search_keys, false);
}

CK_RV open_close(Context &ctx) {
    CK_SESSION_HANDLE session;
    if (CK_RV rv = ctx.p11->C_OpenSession(ctx.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session))
        return rv;
    return ctx.p11->C_CloseSession(session);
}

// slot.get_mechanisms(): the mechanism list in two calls.
CK_RV mechanism_list(CK_FUNCTION_LIST &p, CK_SLOT_ID slot) {
    CK_ULONG count = 0;
    if (CK_RV rv = p.C_GetMechanismList(slot, nullptr, &count)) return rv;
    std::vector<CK_MECHANISM_TYPE> mechanisms(count);
    return p.C_GetMechanismList(slot, mechanisms.data(), &count);
}

// lib.get_slots(): the slot list in two calls, then each slot's information; with `tokens`,
// lib.get_tokens(): then each slot's token information and, where there is a token, its
// mechanism list in two calls.
CK_RV enumerate(Context &ctx, bool tokens) {
    CK_FUNCTION_LIST &p = *ctx.p11;
    CK_ULONG count = 0;
    if (CK_RV rv = p.C_GetSlotList(CK_FALSE, nullptr, &count)) return rv;
    std::vector<CK_SLOT_ID> slots(count);
    if (CK_RV rv = p.C_GetSlotList(CK_FALSE, slots.data(), &count)) return rv;
    slots.resize(count);
    for (CK_SLOT_ID slot : slots) {
        CK_SLOT_INFO info;
        if (CK_RV rv = p.C_GetSlotInfo(slot, &info)) return rv;
    }
    if (!tokens) return CKR_OK;
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info;
        const CK_RV rv = p.C_GetTokenInfo(slot, &info);
        if (rv == CKR_TOKEN_NOT_PRESENT) continue;
        if (rv) return rv;
        if (CK_RV list_rv = mechanism_list(p, slot)) return list_rv;
    }
    return CKR_OK;
}

CK_RV wrap(Context &ctx) {
    CK_MECHANISM mech{CKM_AES_KEY_WRAP, nullptr, 0};
    CK_ULONG length = 0;
    if (CK_RV rv =
            ctx.p11->C_WrapKey(ctx.session, &mech, ctx.aes, ctx.aes_to_wrap, nullptr, &length))
        return rv;
    auto *buffer = static_cast<CK_BYTE *>(std::malloc(length ? length : 1));
    CK_RV rv = ctx.p11->C_WrapKey(ctx.session, &mech, ctx.aes, ctx.aes_to_wrap, buffer, &length);
    std::free(buffer);
    return rv;
}

// One timed run of `threads` threads each making `per_thread` calls of `step(thread index)`:
// aggregate µs per call, or a negative value after a failure (reported as `*failure`).
double threaded_run(int threads, unsigned long per_thread, const std::function<CK_RV(int)> &step,
                    CK_RV *failure) {
    std::atomic<CK_RV> first_failure{CKR_OK};
    std::barrier start(threads + 1);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (unsigned long i = 0; i < per_thread; ++i) {
                if (CK_RV rv = step(t)) {
                    first_failure = rv;
                    return;
                }
            }
        });
    }
    start.arrive_and_wait();
    const auto begin = Clock::now();
    for (auto &w : workers) w.join();
    const double us = seconds_since(begin) * 1e6 / (per_thread * threads);
    *failure = first_failure;
    return *failure ? -1 : us;
}

// RSA signing on `sessions.size()` threads, one session each.
double signing_run(Context &ctx, const std::vector<CK_SESSION_HANDLE> &sessions,
                   unsigned long per_thread, CK_RV *failure) {
    return threaded_run(
        static_cast<int>(sessions.size()), per_thread,
        [&](int t) { return sign(*ctx.p11, sessions[t], CKM_RSA_PKCS, ctx.rsa_private); }, failure);
}

// 16-byte AES-CBC-PAD encryptions by `threads` threads on the driver's one session, each
// operation (init and single-part call) under one mutex, as keyward's session lock serialises
// them.
double shared_session_run(Context &ctx, CK_MECHANISM &mech, const std::vector<CK_BYTE> &data,
                          int threads, unsigned long per_thread, CK_RV *failure) {
    std::mutex session_lock;
    return threaded_run(
        threads, per_thread,
        [&](int) {
            std::lock_guard hold(session_lock);
            return encrypt(ctx, mech, data);
        },
        failure);
}

void shared_session(const Options &options, Context &ctx, CK_MECHANISM &mech,
                    const std::vector<CK_BYTE> &data) {
    const char *op = "aes_cbc_pad_16_shared8";
    CK_RV failure = CKR_OK;
    // About one target batch per run, from a single-thread estimate.
    const auto estimate_start = Clock::now();
    for (int i = 0; i < 100; ++i) {
        if ((failure = encrypt(ctx, mech, data))) return print_error(op, rv_text(failure));
    }
    const double one = seconds_since(estimate_start) / 100;
    const unsigned long per_thread = std::max(
        10ul, static_cast<unsigned long>(options.target_ms / 1000.0 / one / shared_threads));
    std::vector<double> runs;
    for (int batch = 0; batch < options.batches; ++batch) {
        const double us = shared_session_run(ctx, mech, data, shared_threads, per_thread, &failure);
        if (us < 0) return print_error(op, rv_text(failure));
        runs.push_back(us);
    }
    print_result(op, per_thread * shared_threads, runs);
}

// RSA signing on each thread count, one session per thread. The thread counts take turns
// within each batch, so that the runs a speed-up compares are measured close together.
void thread_scaling(const Options &options, Context &ctx, unsigned long per_thread) {
    const int most = *std::max_element(options.threads.begin(), options.threads.end());
    std::vector<CK_SESSION_HANDLE> sessions(most);
    for (auto &s : sessions) {
        CK_RV rv = ctx.p11->C_OpenSession(ctx.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                          nullptr, &s);
        if (rv) return print_error("rsa_sign_threads", rv_text(rv));
    }
    std::vector<std::vector<double>> runs(options.threads.size());
    CK_RV failure = CKR_OK;
    for (int batch = 0; batch < options.batches && !failure; ++batch) {
        for (std::size_t i = 0; i < options.threads.size() && !failure; ++i) {
            const std::vector<CK_SESSION_HANDLE> used(sessions.begin(),
                                                      sessions.begin() + options.threads[i]);
            runs[i].push_back(signing_run(ctx, used, per_thread, &failure));
        }
    }
    for (auto s : sessions) ctx.p11->C_CloseSession(s);
    if (failure) return print_error("rsa_sign_threads", rv_text(failure));
    for (std::size_t i = 0; i < options.threads.size(); ++i) {
        char extra[64];
        std::snprintf(extra, sizeof extra, ", \"threads\": %d", options.threads[i]);
        print_result("rsa_sign_threads", per_thread * options.threads[i], runs[i], extra);
    }
}

// ECDSA signing by `threads` threads sharing `free.size()` sessions on a free list under a mutex
// and condition variable, as a service shares a pool: one run's aggregate µs per signature, and
// each signature's latency (its wait for a session included) in µs in `latencies`.
double pooled_run(Context &ctx, std::vector<CK_SESSION_HANDLE> free, int threads,
                  unsigned long per_thread, std::vector<double> &latencies, CK_RV *failure) {
    std::mutex lock;
    std::condition_variable returned;
    std::vector<std::vector<double>> own(threads);
    for (auto &l : own) l.reserve(per_thread);
    const double us = threaded_run(
        threads, per_thread,
        [&](int t) {
            const auto begin = Clock::now();
            CK_SESSION_HANDLE session;
            {
                std::unique_lock hold(lock);
                returned.wait(hold, [&] { return !free.empty(); });
                session = free.back();
                free.pop_back();
            }
            const CK_RV rv = sign(*ctx.p11, session, CKM_ECDSA, ctx.ec_private);
            {
                std::lock_guard hold(lock);
                free.push_back(session);
            }
            returned.notify_one();
            own[t].push_back(seconds_since(begin) * 1e6);
            return rv;
        },
        failure);
    latencies.clear();
    for (const auto &l : own) latencies.insert(latencies.end(), l.begin(), l.end());
    std::sort(latencies.begin(), latencies.end());
    return us;
}

// The pooled rows: "ecdsa_pool_16x4" (aggregate µs per signature) with "_p50" and "_p99" (the
// median over the runs of a run's latency percentiles).
void pooled_signing(const Options &options, Context &ctx) {
    const char *op = "ecdsa_pool_16x4";
    std::vector<CK_SESSION_HANDLE> sessions(pool_sessions);
    for (auto &s : sessions) {
        if (CK_RV rv = ctx.p11->C_OpenSession(ctx.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s))
            return print_error(op, rv_text(rv));
    }
    // About 100 ms per run, from a single-thread estimate, as harness.Runner.pooled does.
    CK_RV failure = CKR_OK;
    const auto estimate_start = Clock::now();
    for (int i = 0; i < 20 && !failure; ++i)
        failure = sign(*ctx.p11, sessions[0], CKM_ECDSA, ctx.ec_private);
    const double one = seconds_since(estimate_start) / 20;
    const unsigned long per_thread =
        std::max(20ul, static_cast<unsigned long>(0.1 / one / pool_threads *
                                                  std::min(pool_threads, pool_sessions)));
    std::vector<double> runs, p50, p99, latencies;
    for (int batch = 0; batch < options.batches && !failure; ++batch) {
        const double us = pooled_run(ctx, sessions, pool_threads, per_thread, latencies, &failure);
        if (failure) break;
        runs.push_back(us);
        p50.push_back(latencies[latencies.size() / 2]);
        p99.push_back(latencies[static_cast<std::size_t>(latencies.size() * 0.99)]);
    }
    for (auto s : sessions) ctx.p11->C_CloseSession(s);
    if (failure) return print_error(op, rv_text(failure));
    const unsigned long n = per_thread * pool_threads;
    print_result(op, n, runs);
    print_result(std::string(op) + "_p50", n, p50);
    print_result(std::string(op) + "_p99", n, p99);
}

// --- main ------------------------------------------------------------------------------------
std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

bool parse(int argc, char **argv, Options &options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--module")
            options.module = value();
        else if (arg == "--token")
            options.token = value();
        else if (arg == "--pin")
            options.pin = value();
        else if (arg == "--zero-cost")
            options.zero_cost = true;
        else if (arg == "--ops")
            options.ops = split(value());
        else if (arg == "--target-ms")
            options.target_ms = std::atof(value().c_str());
        else if (arg == "--batches")
            options.batches = std::atoi(value().c_str());
        else if (arg == "--thread-ops")
            options.thread_ops = std::strtoul(value().c_str(), nullptr, 10);
        else if (arg == "--threads") {
            options.threads.clear();
            for (const auto &t : split(value())) options.threads.push_back(std::atoi(t.c_str()));
            if (std::any_of(options.threads.begin(), options.threads.end(),
                            [](int t) { return t < 1; })) {
                std::fprintf(stderr, "--threads: counts from 1 up\n");
                return false;
            }
        } else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return false;
        }
    }
    if (options.module.empty() || options.token.empty() || options.batches < 1) {
        std::fprintf(stderr,
                     "usage: bench_native --module PATH --token LABEL --pin PIN "
                     "[--zero-cost] [--ops a,b] [--target-ms MS] [--batches N] "
                     "[--threads 1,2,4]\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parse(argc, argv, options)) return 2;
    auto wanted = [&](const char *op) {
        return options.ops.empty() ||
               std::find(options.ops.begin(), options.ops.end(), op) != options.ops.end();
    };

    Context ctx;
    void *library = nullptr;
    if (!load(options, ctx, &library) || !find_token(options, ctx)) return 1;
    CK_FUNCTION_LIST &p = *ctx.p11;
    if (!check(p.C_OpenSession(ctx.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                               &ctx.session),
               "C_OpenSession"))
        return 1;
    std::string pin = options.pin;
    if (!check(p.C_Login(ctx.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(pin.data()),
                         pin.size()),
               "C_Login") ||
        !make_keys(ctx))
        return 1;

    if (options.zero_cost) {
        using SetZeroCost = void (*)(int, CK_ULONG);
        auto set = reinterpret_cast<SetZeroCost>(dlsym(library, "fake_set_zero_cost"));
        if (set == nullptr) {
            std::fprintf(stderr, "--zero-cost needs the fake provider\n");
            return 1;
        }
        set(1, data_objects);
        using SetZeroCostKeys = int (*)(CK_ULONG, const CK_ATTRIBUTE_TYPE *, CK_ULONG);
        auto set_keys =
            reinterpret_cast<SetZeroCostKeys>(dlsym(library, "fake_set_zero_cost_keys"));
        const CK_ATTRIBUTE_TYPE capabilities[] = {CKA_ENCRYPT, CKA_DECRYPT};
        if (set_keys == nullptr || set_keys(search_keys, capabilities, 2) != 0) {
            std::fprintf(stderr, "the fake provider has no zero-cost keys\n");
            return 1;
        }
    }

    const std::vector<CK_BYTE> b16(16, 0x11), b64(64, 0x22), b1k(1024, 0x33), b64k(65536, 0x44),
        b16m(16 << 20, 0x77), iv(16, 0x55), nonce(12, 0x66);
    CK_MECHANISM cbc{CKM_AES_CBC_PAD, const_cast<CK_BYTE *>(iv.data()), 16};
    CK_GCM_PARAMS gcm_params{const_cast<CK_BYTE *>(nonce.data()), 12, 96, nullptr, 0, 128};
    CK_MECHANISM gcm{CKM_AES_GCM, &gcm_params, sizeof gcm_params};

    struct Benchmark {
        const char *op;
        std::function<CK_RV()> step;
    };
    const Benchmark benchmarks[] = {
        {"random_32", [&] { return generate_random(ctx); }},
        {"sha256_64", [&] { return digest(ctx, b64); }},
        {"aes_cbc_pad_16", [&] { return encrypt(ctx, cbc, b16); }},
        {"aes_cbc_pad_64k", [&] { return encrypt(ctx, cbc, b64k); }},
        {"aes_cbc_pad_16m", [&] { return encrypt(ctx, cbc, b16m); }},
        {"aes_gcm_1k", [&] { return encrypt(ctx, gcm, b1k); }},
        {"rsa_sign_32", [&] { return sign(p, ctx.session, CKM_RSA_PKCS, ctx.rsa_private); }},
        {"ecdsa_sign_32", [&] { return sign(p, ctx.session, CKM_ECDSA, ctx.ec_private); }},
        {"rsa_verify_32", [&] { return verify(ctx); }},
        {"sha256_stream_1m", [&] { return digest_stream(ctx, b64k, 16); }},
        {"search_1000", [&] { return search(ctx); }},
        {"search_keys", [&] { return search_keys_by_label(ctx); }},
        {"open_close", [&] { return open_close(ctx); }},
        {"enum_slots", [&] { return enumerate(ctx, false); }},
        {"enum_tokens", [&] { return enumerate(ctx, true); }},
        {"enum_mechanisms", [&] { return mechanism_list(p, ctx.slot); }},
        {"aes_wrap", [&] { return wrap(ctx); }},
    };
    for (const auto &b : benchmarks) {
        if (!wanted(b.op)) continue;
        const bool data_search = std::strcmp(b.op, "search_1000") == 0;
        const bool key_search = std::strcmp(b.op, "search_keys") == 0;
        if (!data_search && !key_search) {
            measure(options, b.op, b.step);
            continue;
        }
        std::vector<CK_OBJECT_HANDLE> found;
        if (data_search ? make_data_objects(ctx, found) : make_search_keys(ctx, found))
            measure(options, b.op, b.step);
        else
            print_error(b.op, "cannot make the objects to find");
        destroy_objects(ctx, found);
    }
    if (wanted("aes_cbc_pad_16_shared8")) shared_session(options, ctx, cbc, b16);
    if (wanted("ecdsa_pool_16x4") && !options.zero_cost) pooled_signing(options, ctx);
    if (wanted("rsa_sign_threads") && !options.threads.empty()) {
        unsigned long per_thread = options.thread_ops;
        if (per_thread == 0) {
            const auto start = Clock::now();
            for (int i = 0; i < 10; ++i) sign(p, ctx.session, CKM_RSA_PKCS, ctx.rsa_private);
            per_thread =
                std::max(10ul, static_cast<unsigned long>(0.15 / (seconds_since(start) / 10)));
        }
        thread_scaling(options, ctx, per_thread);
    }

    p.C_Logout(ctx.session);
    p.C_CloseSession(ctx.session);
    p.C_Finalize(nullptr);
    return 0;
}
