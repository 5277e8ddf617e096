// Provider-call tracing: when the "keyward" logger is enabled for DEBUG, every provider call
// made through provider/provider_call.h is reported to it (keyward.tracing) with the function,
// a short summary of its arguments, the CK_RV and the time it took.
//
// While tracing is off a call costs one relaxed load of `tracing_flag`, which keyward.tracing
// sets whenever the logging configuration changes. The summary never shows what a buffer holds:
// handles, mechanism types, counts and lengths only, and not even the length of a PIN.
//
// A record is taken without the interpreter lock (timing, arguments, answer) and handed to
// Python once the lock is back, by `CallTrace::emit`.
#ifndef KEYWARD_TRACING_H
#define KEYWARD_TRACING_H

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>
#include <type_traits>

#include "provider/has_func_list.h"

namespace keyward {

// Fast path (bench: every row, one relaxed load per provider call while tracing is off):
// keyward.tracing sets it whenever logging changes a level.
extern std::atomic<bool> tracing_flag;

inline bool tracing_enabled() noexcept {
    return tracing_flag.load(std::memory_order_relaxed);
}

// The entry names in table order (2.40, then what 3.0 and 3.2 added); `entry_count` of them.
extern const char *const entry_names[];
extern const std::size_t entry_count;

// The name of the entry `member` of a function table.
template <typename Table, typename Fn>
const char *entry_name(Fn Table::*member) noexcept {
    // The tables share their layout up to their length: an entry's place gives its name.
    static const Table probe{};
    const auto offset = reinterpret_cast<const char *>(&(probe.*member)) -
                        reinterpret_cast<const char *>(&probe.C_Initialize);
    const auto index = static_cast<std::size_t>(offset) / sizeof(CK_C_Initialize);
    return index < entry_count ? entry_names[index] : "C_?";
}

// The name of the entry of `tables` that holds `function` (the first one, should a provider
// fill several entries with one function), or "C_?".
const char *entry_name_of(const HasFuncList *tables, void (*function)()) noexcept;

namespace trace_detail {

enum class Kind { number, bytes, mechanism, attributes, ulong_pointer, pointer };

template <typename T>
constexpr Kind kind_of() {
    if constexpr (std::is_integral_v<T>) {
        return Kind::number;
    } else if constexpr (std::is_same_v<T, CK_BYTE_PTR> || std::is_same_v<T, const CK_BYTE *>) {
        return Kind::bytes;
    } else if constexpr (std::is_same_v<T, CK_MECHANISM_PTR> ||
                         std::is_same_v<T, const CK_MECHANISM *>) {
        return Kind::mechanism;
    } else if constexpr (std::is_same_v<T, CK_ATTRIBUTE_PTR>) {
        return Kind::attributes;
    } else if constexpr (std::is_same_v<T, CK_ULONG_PTR>) {
        return Kind::ulong_pointer;
    } else {
        return Kind::pointer;
    }
}

template <std::size_t I, typename Tuple>
constexpr Kind kind_at() {
    if constexpr (I < std::tuple_size_v<Tuple>) {
        return kind_of<std::tuple_element_t<I, Tuple>>();
    } else {
        return Kind::pointer;
    }
}

inline void append_number(std::string &out, unsigned long long value, bool hex) {
    char text[24];
    std::snprintf(text, sizeof text, hex ? "0x%llx" : "%llu", value);
    out += text;
}

// Appends argument I of `arguments`. A CK_ULONG pointer is a single value the provider answers
// in (a length, a count, a new handle) and is shown as what it holds after the call, unless it
// is an array: one followed by its count and not by a byte buffer's length. Byte buffers show
// as `buf` or `null`, their length beside them; with `secret`, both are hidden.
template <std::size_t I, typename Tuple>
void append_argument(std::string &out, const Tuple &arguments, bool secret) {
    using T = std::tuple_element_t<I, Tuple>;
    const T &value = std::get<I>(arguments);
    if (I > 0) out += ", ";
    constexpr Kind kind = kind_of<T>();
    if constexpr (kind == Kind::number) {
        constexpr bool after_bytes = I > 0 && kind_at<I - 1, Tuple>() == Kind::bytes;
        if (secret && after_bytes) {
            out += "hidden";
        } else {
            append_number(out, static_cast<unsigned long long>(value), false);
        }
    } else if constexpr (kind == Kind::bytes) {
        out += secret ? "hidden" : (value == nullptr ? "null" : "buf");
    } else if constexpr (kind == Kind::mechanism) {
        if (value == nullptr) {
            out += "mech=null";
        } else {
            out += "mech=";
            append_number(out, value->mechanism, true);
        }
    } else if constexpr (kind == Kind::attributes) {
        out += value == nullptr ? "null" : "template";
    } else if constexpr (kind == Kind::ulong_pointer) {
        constexpr Kind next = kind_at<I + 1, Tuple>();
        constexpr bool array = (next == Kind::number || next == Kind::ulong_pointer) &&
                               !(I > 0 && kind_at<I - 1, Tuple>() == Kind::bytes);
        if (value == nullptr) {
            out += "null";
        } else if (array) {
            out += "buf";
        } else {
            out += "*";
            append_number(out, static_cast<unsigned long long>(*value), false);
        }
    } else {
        out += value == nullptr ? "null" : "ptr";
    }
}

template <typename Tuple, std::size_t... I>
void append_arguments(std::string &out, const Tuple &arguments, bool secret,
                      std::index_sequence<I...>) {
    (append_argument<I>(out, arguments, secret), ...);
}

}  // namespace trace_detail

// The calls whose byte arguments are PINs.
bool has_secret_arguments(const char *name) noexcept;

// One provider call, recorded without the interpreter lock and emitted with it. A record whose
// name is null is resolved at emit time from the function and the tables.
class CallTrace {
public:
    // Makes the call and records it (the caller has released the interpreter lock, or will
    // not touch Python objects until `emit`).
    template <typename Fn, typename... Args>
    CK_RV record(const char *name, Fn fn, Args... args) noexcept {
        const auto start = std::chrono::steady_clock::now();
        const CK_RV rv = fn(args...);
        nanoseconds_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        rv_ = rv;
        name_ = name;
        function_ = reinterpret_cast<void (*)()>(fn);
        try {
            const auto arguments = std::make_tuple(args...);
            trace_detail::append_arguments(arguments_, arguments,
                                           name != nullptr && has_secret_arguments(name),
                                           std::index_sequence_for<Args...>{});
            recorded_ = true;
        } catch (...) {
            // Out of memory for the summary: the call stands, untraced.
        }
        return rv;
    }

    // Hands the record to the "keyward" logger (the caller holds the interpreter lock). An
    // exception being raised is kept; one raised by logging is dropped.
    void emit(const HasFuncList *tables) noexcept;

private:
    bool recorded_ = false;
    const char *name_ = nullptr;
    void (*function_)() = nullptr;
    std::string arguments_;
    CK_RV rv_ = CKR_OK;
    long long nanoseconds_ = 0;
};

// The records of several calls made in one stretch without the interpreter lock (the provider's
// initialisation); calls past its room go unrecorded.
class CallTraceLog {
public:
    CallTrace *next() noexcept { return count_ < capacity ? &records_[count_++] : nullptr; }
    void emit(const HasFuncList *tables) noexcept {
        for (std::size_t i = 0; i < count_; ++i) records_[i].emit(tables);
    }

private:
    static constexpr std::size_t capacity = 4;
    CallTrace records_[capacity];
    std::size_t count_ = 0;
};

// Calls `fn`, recorded in `traces` as `name` unless `traces` is null (tracing off).
template <typename Fn, typename... Args>
CK_RV record_or_call(CallTraceLog *traces, const char *name, Fn fn, Args... args) noexcept {
    CallTrace *trace = traces != nullptr ? traces->next() : nullptr;
    return trace != nullptr ? trace->record(name, fn, args...) : fn(args...);
}

int setup_tracing(PyObject *module) noexcept;

}  // namespace keyward

#endif  // KEYWARD_TRACING_H
