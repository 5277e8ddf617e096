// The function tables and the library's exports.
//
// Every table entry is set: the functions no test needs are stubs that log the call and answer
// CKR_FUNCTION_NOT_SUPPORTED (or an injected code).
#include "fake.h"

#include <algorithm>

namespace fake {

namespace {

// Holds a string literal, terminator included, as a class-type template argument, so each stub
// carries its own function name.
template <std::size_t N>
struct Name {
    char text[N];
    constexpr Name(const char (&value)[N]) { std::copy_n(value, N, text); }
};

// Only declared; the specialization below matches the function-pointer types of the table entries.
template <typename Function, Name N>
struct Stub;

// Unpacks the parameter types of a CK_ function-pointer type, so entry has exactly the signature
// its table slot expects and ignores its arguments.
template <Name N, typename... Args>
struct Stub<CK_RV (*)(Args...), N> {
    // Takes the world mutex and logs through Call like the implemented functions, so stubs can be
    // counted and given codes the same way.
    static CK_RV entry(Args...) {
        std::unique_lock<std::mutex> lock(world_mutex());
        Call call(N.text);
        if (auto rv = call.begin()) return call.ret(*rv);
        return call.ret(CKR_FUNCTION_NOT_SUPPORTED);
    }
};

}  // namespace

// Defines a constant in namespace fake with the function's own name and pointer type, so the table
// lists below can name stubs and real functions alike.
#define FAKE_STUB(name) constexpr CK_##name name = &Stub<CK_##name, Name(#name)>::entry;
FAKE_STUB(C_InitToken)
FAKE_STUB(C_GetOperationState)
FAKE_STUB(C_SetOperationState)
FAKE_STUB(C_SignRecoverInit)
FAKE_STUB(C_SignRecover)
FAKE_STUB(C_VerifyRecoverInit)
FAKE_STUB(C_VerifyRecover)
FAKE_STUB(C_DigestEncryptUpdate)
FAKE_STUB(C_DecryptDigestUpdate)
FAKE_STUB(C_SignEncryptUpdate)
FAKE_STUB(C_DecryptVerifyUpdate)
FAKE_STUB(C_GetFunctionStatus)
FAKE_STUB(C_CancelFunction)
FAKE_STUB(C_LoginUser)
FAKE_STUB(C_MessageEncryptInit)
FAKE_STUB(C_EncryptMessage)
FAKE_STUB(C_EncryptMessageBegin)
FAKE_STUB(C_EncryptMessageNext)
FAKE_STUB(C_MessageEncryptFinal)
FAKE_STUB(C_MessageDecryptInit)
FAKE_STUB(C_DecryptMessage)
FAKE_STUB(C_DecryptMessageBegin)
FAKE_STUB(C_DecryptMessageNext)
FAKE_STUB(C_MessageDecryptFinal)
FAKE_STUB(C_MessageSignInit)
FAKE_STUB(C_SignMessage)
FAKE_STUB(C_SignMessageBegin)
FAKE_STUB(C_SignMessageNext)
FAKE_STUB(C_MessageSignFinal)
FAKE_STUB(C_MessageVerifyInit)
FAKE_STUB(C_VerifyMessage)
FAKE_STUB(C_VerifyMessageBegin)
FAKE_STUB(C_VerifyMessageNext)
FAKE_STUB(C_MessageVerifyFinal)
FAKE_STUB(C_VerifySignatureInit)
FAKE_STUB(C_VerifySignature)
FAKE_STUB(C_VerifySignatureUpdate)
FAKE_STUB(C_VerifySignatureFinal)
FAKE_STUB(C_GetSessionValidationFlags)
FAKE_STUB(C_AsyncComplete)
FAKE_STUB(C_AsyncGetID)
FAKE_STUB(C_AsyncJoin)
FAKE_STUB(C_WrapKeyAuthenticated)
FAKE_STUB(C_UnwrapKeyAuthenticated)
#undef FAKE_STUB

#define FAKE_ENTRY(name) name,
namespace {
// Each table starts with its version and then lists its entries in the order the list macros give;
// 3.0 and 3.2 extend the 2.40 list, so the shared entries keep their positions.
constexpr CK_FUNCTION_LIST full_240 = {{2, 40}, CK_FUNCTIONS_2_40(FAKE_ENTRY)};
constexpr CK_FUNCTION_LIST_3_0 full_30 = {
    {3, 0}, CK_FUNCTIONS_2_40(FAKE_ENTRY) CK_FUNCTIONS_3_0_ADDED(FAKE_ENTRY)};
constexpr CK_FUNCTION_LIST_3_2 full_32 = {{3, 2},
                                          CK_FUNCTIONS_2_40(FAKE_ENTRY)
                                              CK_FUNCTIONS_3_0_ADDED(FAKE_ENTRY)
                                                  CK_FUNCTIONS_3_2_ADDED(FAKE_ENTRY)};
}  // namespace
#undef FAKE_ENTRY

// What the library hands out: the full tables, unless a test emptied an entry.
CK_FUNCTION_LIST table_240 = full_240;
// Mutable copies handed to callers; the constexpr originals stay intact for restoring.
CK_FUNCTION_LIST_3_0 table_30 = full_30;
CK_FUNCTION_LIST_3_2 table_32 = full_32;

// The 2.40 functions are changed in all three tables, the 3.0 additions in the 3.0 and 3.2 tables,
// and the 3.2 additions only in the 3.2 table; a name that matches no function changes nothing.
void set_table_entry(const std::string &name, bool present) {
#define FAKE_IN_ALL(entry)                                    \
    if (name == #entry) {                                     \
        table_240.entry = present ? full_240.entry : nullptr; \
        table_30.entry = present ? full_30.entry : nullptr;   \
        table_32.entry = present ? full_32.entry : nullptr;   \
    }
#define FAKE_IN_3X(entry)                                   \
    if (name == #entry) {                                   \
        table_30.entry = present ? full_30.entry : nullptr; \
        table_32.entry = present ? full_32.entry : nullptr; \
    }
#define FAKE_IN_32(entry) \
    if (name == #entry) table_32.entry = present ? full_32.entry : nullptr;
    CK_FUNCTIONS_2_40(FAKE_IN_ALL)
    CK_FUNCTIONS_3_0_ADDED(FAKE_IN_3X)
    CK_FUNCTIONS_3_2_ADDED(FAKE_IN_32)
#undef FAKE_IN_ALL
#undef FAKE_IN_3X
#undef FAKE_IN_32
}

// Puts back every entry removed by set_table_entry.
void restore_table_entries() {
    table_240 = full_240;
    table_30 = full_30;
    table_32 = full_32;
}

}  // namespace fake

// Exported C symbol that only forwards to the implementation in namespace fake.
FAKE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    return fake::C_GetFunctionList(list);
}

#ifndef FAKE_ONLY_240
FAKE_EXPORT CK_RV C_GetInterfaceList(CK_INTERFACE_PTR list, CK_ULONG_PTR count) {
    return fake::C_GetInterfaceList(list, count);
}

FAKE_EXPORT CK_RV C_GetInterface(CK_UTF8CHAR_PTR name, CK_VERSION_PTR version,
                                 CK_INTERFACE_PTR_PTR interface, CK_FLAGS flags) {
    return fake::C_GetInterface(name, version, interface, flags);
}
#endif
