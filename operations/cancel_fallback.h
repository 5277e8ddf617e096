// The last ways to end an operation whose own final call could not be made: the provider
// announced an output that no buffer can hold, so the finish-and-discard ending failed and the
// provider still runs the operation. Left so, every later operation of its kind on the session
// would fail with OperationActive.
#ifndef KEYWARD_CANCEL_FALLBACK_H
#define KEYWARD_CANCEL_FALLBACK_H

#include "keyward/pyhelpers.h"

namespace keyward {

// Called with the failed ending's exception set, for a key operation (encryption, decryption,
// signing, verification) or a digest. Tries C_SessionCancel for the operation's kind when the
// provider offers the 3.0 table (and its Init entry tells the kind), then the operation's Init
// call with a null mechanism, which ends the active operation of its kind. 0 with the exception
// dropped when one of them answered CKR_OK; otherwise -1 with the exception kept.
int end_key_operation_by_other_cancels(PyObject *op) noexcept;
int end_digest_by_other_cancels(PyObject *op) noexcept;

}  // namespace keyward

#endif  // KEYWARD_CANCEL_FALLBACK_H
