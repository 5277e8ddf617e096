// The one way keyward calls its provider. Every call: the library held for the length of the
// call and counted as in flight (a finalisation waits for it), the entry checked
// (FunctionNotSupported when the provider left it empty), the interpreter lock released around
// the call only, and the CK_RV mapped to an exception in one place
// (provider/return_values.cpp). Each call is traced when tracing is on (provider/tracing.h).
//
// The caller holds the interpreter lock.
#ifndef KEYWARD_PROVIDER_CALL_H
#define KEYWARD_PROVIDER_CALL_H

#include "provider/has_func_list.h"
#include "provider/tracing.h"

namespace keyward {

// Runs `calls()`, provider calls through `tables` that touch no Python object, with the
// interpreter lock released, as calls in flight of the library (CallsInFlight): another thread
// finalising or unloading the `lib` meanwhile waits for them to return before the provider is
// finalised or its code unloaded. Returns what `calls()` returns, or CKR_REFUSED_BY_KEYWARD
// without calling when the library can no longer be used (finalised, unloaded, or of a fork()
// parent).
template <typename Calls>
[[nodiscard]] inline CK_RV call_in_flight(const HasFuncList *tables, Calls &&calls) noexcept {
    CallsInFlight in_flight(tables->funclist != nullptr ? tables->library : nullptr);
    if (!in_flight.taken()) [[unlikely]]
        return refuse_call(tables);
    GilRelease released;
    return calls();
}

// The traced form of a call: `name` null names it from `tables` when the record is emitted
// (once the call is no longer in flight: the logging handlers may finalise the library).
template <typename Fn, typename... Args>
CK_RV traced_call(const HasFuncList *tables, const char *name, Fn fn, Args... args) noexcept {
    CallTrace trace;
    const CK_RV rv =
        call_in_flight(tables, [&]() noexcept { return trace.record(name, fn, args...); });
    trace.emit(tables);
    return rv;
}

// Calls `fn`, an entry of `tables` already looked up (operations keep theirs from setup), with
// the interpreter lock released, and returns its CK_RV as the provider gave it, or
// CKR_REFUSED_BY_KEYWARD when the library can no longer be used (call_in_flight).
template <typename Fn, typename... Args>
[[nodiscard]] inline CK_RV call_entry_rv(const HasFuncList *tables, Fn fn, Args... args) noexcept {
    if (tracing_enabled()) [[unlikely]]
        return traced_call(tables, nullptr, fn, args...);
    return call_in_flight(tables, [&]() noexcept { return fn(args...); });
}

// The name of the entry of `tables` that holds `fn` (an entry kept at setup), for an error.
template <typename Fn>
const char *entry_name_of(const HasFuncList *tables, Fn fn) noexcept {
    return entry_name_of(tables, reinterpret_cast<void (*)()>(fn));
}

// call_entry_rv with the CK_RV mapped: 0, or -1 with the mapped exception set, naming the call.
template <typename Fn, typename... Args>
[[nodiscard]] inline int call_entry(const HasFuncList *tables, Fn fn, Args... args) noexcept {
    const CK_RV rv = call_entry_rv(tables, fn, args...);
    return rv == CKR_OK ? 0 : raise_rv(rv, entry_name_of(tables, fn));
}

// The entry `member` of one of `tables`' function lists, checked: null with an exception set
// when the library is gone (PKCS11Error saying why) or the provider left the entry empty
// (FunctionNotSupported). The 3.x lists must be present (callers check the version first).
template <typename Table, typename Fn>
[[nodiscard]] inline Fn checked_entry(const HasFuncList *tables, Fn Table::*member) noexcept {
    if (!library_loaded(tables)) return nullptr;
    const Table *table;
    if constexpr (std::is_same_v<Table, CK_FUNCTION_LIST>) {
        table = tables->funclist;
    } else if constexpr (std::is_same_v<Table, CK_FUNCTION_LIST_3_0>) {
        table = tables->funclist_3_0;
    } else {
        static_assert(std::is_same_v<Table, CK_FUNCTION_LIST_3_2>);
        table = tables->funclist_3_2;
    }
    Fn function = table->*member;
    if (function == nullptr) raise_rv(CKR_FUNCTION_NOT_SUPPORTED, entry_name(member));
    return function;
}

// call_entry_rv for an entry looked up by name: the trace names it exactly.
template <typename Table, typename Fn, typename... Args>
[[nodiscard]] inline CK_RV call_member_rv(const HasFuncList *tables, Fn Table::*member, Fn fn,
                                          Args... args) noexcept {
    if (tracing_enabled()) [[unlikely]] {
        return traced_call(tables, entry_name(member), fn, args...);
    }
    return call_entry_rv(tables, fn, args...);
}

// Looks up and calls the entry `member`, for a caller that must look at the CK_RV itself
// (two-call sizing, answers that are not errors). False with an exception set when the call
// could not be made; true with the provider's answer in `*rv` otherwise.
template <typename Table, typename Fn, typename... Args>
[[nodiscard]] inline bool call_provider_rv(const HasFuncList *tables, CK_RV *rv, Fn Table::*member,
                                           Args... args) noexcept {
    Fn function = checked_entry(tables, member);
    if (function == nullptr) return false;
    *rv = call_member_rv(tables, member, function, args...);
    return true;
}

// Looks up and calls the entry `member`: 0 for CKR_OK, -1 with an exception set otherwise
// (library gone, entry empty, or the mapped CK_RV, naming the call).
template <typename Table, typename Fn, typename... Args>
[[nodiscard]] inline int call_provider(const HasFuncList *tables, Fn Table::*member,
                                       Args... args) noexcept {
    Fn function = checked_entry(tables, member);
    if (function == nullptr) return -1;
    return assert_rv(call_member_rv(tables, member, function, args...), entry_name(member));
}

// call_provider for the call a finalisation must not wait for: a blocking C_WaitForSlotEvent
// returns (CKR_CRYPTOKI_NOT_INITIALIZED) when the provider is finalised, and that is how a
// waiting thread is let go. It is not counted in flight; the owner is still kept for the call,
// so that the library stays mapped until it returns.
template <typename Table, typename Fn, typename... Args>
[[nodiscard]] inline int call_provider_not_waited_for(const HasFuncList *tables, Fn Table::*member,
                                                      Args... args) noexcept {
    Fn function = checked_entry(tables, member);
    if (function == nullptr) return -1;
    Ref keep = Ref::borrow(tables->library);
    CallTrace trace;
    const bool traced = tracing_enabled();
    CK_RV rv;
    {
        GilRelease released;
        rv = traced ? trace.record(entry_name(member), function, args...) : function(args...);
    }
    trace.emit(tables);
    return assert_rv(rv, entry_name(member));
}

}  // namespace keyward

#endif  // KEYWARD_PROVIDER_CALL_H
