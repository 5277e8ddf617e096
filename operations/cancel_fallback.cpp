#include "operations/cancel_fallback.h"

#include "operations/key_operation.h"
#include "provider/provider_call.h"

#include <utility>

namespace keyward {
namespace {

// The C_SessionCancel flag of a key operation, found from its Init entry; 0 when the entry
// does not tell (a provider with one function behind several Init entries), since cancelling
// another kind could end an operation nested in this one.
CK_FLAGS key_operation_kind(const CK_FUNCTION_LIST *table, KeyInitFunction init) noexcept {
    const std::pair<KeyInitFunction, CK_FLAGS> kinds[] = {
        {table->C_EncryptInit, CKF_ENCRYPT},
        {table->C_DecryptInit, CKF_DECRYPT},
        {table->C_SignInit, CKF_SIGN},
        {table->C_VerifyInit, CKF_VERIFY},
    };
    CK_FLAGS kind = 0;
    for (const auto &[entry, flag] : kinds) {
        if (entry != init) continue;
        if (kind != 0) return 0;
        kind = flag;
    }
    return kind;
}

// `kind_of(base table)` gives the operation's C_SessionCancel flag; `cancel_with_init(tables,
// session)` makes its Init call with a null mechanism and returns the answer. The Init call is
// made only when C_SessionCancel is missing or did not answer CKR_OK.
template <typename Kind, typename CancelWithInit>
int end_by_fallbacks(PyObject *op, Kind kind_of, CancelWithInit cancel_with_init) noexcept {
    // Kept aside: the provider calls below run (and may be traced) with no exception set.
    PyObject *error = take_error();
    PyObject *session_object = as_operation(op)->session;
    if (session_object != nullptr && is_session(session_object)) {
        Session *session = reinterpret_cast<Session *>(session_object);
        const HasFuncList *tables = as_has_func_list(session);
        if (library_usable(tables)) {
            const CK_FUNCTION_LIST_3_0 *table_3_0 = tables->funclist_3_0;
            const CK_FLAGS kind = kind_of(tables->funclist);
            const bool cancelled =
                (kind != 0 && table_3_0 != nullptr && table_3_0->C_SessionCancel != nullptr &&
                 call_entry_rv(tables, table_3_0->C_SessionCancel, session->handle, kind) ==
                     CKR_OK) ||
                cancel_with_init(tables, session) == CKR_OK;
            if (cancelled) {
                Py_XDECREF(error);
                return 0;
            }
        }
    }
    restore_error(error);
    return -1;
}

}  // namespace

int end_key_operation_by_other_cancels(PyObject *op) noexcept {
    const KeyOperation *self = as_key_operation(op);
    return end_by_fallbacks(
        op, [&](const CK_FUNCTION_LIST *table) { return key_operation_kind(table, self->init_fn); },
        [&](const HasFuncList *tables, Session *session) -> CK_RV {
            if (self->init_fn == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
            return call_entry_rv(tables, self->init_fn, session->handle, CK_MECHANISM_PTR{nullptr},
                                 self->key);
        });
}

int end_digest_by_other_cancels(PyObject *op) noexcept {
    return end_by_fallbacks(
        op, [](const CK_FUNCTION_LIST *) { return CKF_DIGEST; },
        [](const HasFuncList *tables, Session *session) -> CK_RV {
            const CK_C_DigestInit init = tables->funclist->C_DigestInit;
            if (init == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
            return call_entry_rv(tables, init, session->handle, CK_MECHANISM_PTR{nullptr});
        });
}

}  // namespace keyward
