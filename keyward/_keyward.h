// PKCS #11 declarations used by keyward: types, the constants the module needs, the structures it
// reads or fills, and the 2.40, 3.0 and 3.2 function tables.
//
// Written for keyward from the definitions of the standard. On Windows providers are built with
// 1-byte structure packing and a 32-bit CK_ULONG; everywhere else the platform's natural alignment
// and its `unsigned long` apply.
#ifndef KEYWARD_PKCS11_H
#define KEYWARD_PKCS11_H

#ifdef _WIN32
#pragma pack(push, keyward_cryptoki, 1)
// Every entry-point and callback type below uses this calling convention, so calls into a provider
// built on Windows agree on who cleans up the stack. Elsewhere it expands to nothing and the
// platform default applies. The 1-byte packing pushed just above stays in force for every
// structure until the matching pop at the end.
#define CK_CALL __cdecl
#else
#define CK_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------------
// Scalar types
// ---------------------------------------------------------------------------------------------
typedef unsigned char CK_BYTE;
// CK_CHAR, CK_UTF8CHAR and CK_BBOOL are all the same type as CK_BYTE. C++ overloads therefore
// cannot tell them apart, and a boolean attribute value is exactly one byte long.
typedef CK_BYTE CK_CHAR;
typedef CK_BYTE CK_UTF8CHAR;
typedef CK_BYTE CK_BBOOL;
// Every count, length, flag word, handle, return value and type selector below has this type, so
// its width sets the layout of nearly every structure. It is 4 bytes on Windows, where long is 32
// bits, and 8 bytes on 64-bit Linux or macOS.
typedef unsigned long CK_ULONG;
typedef long CK_LONG;
typedef CK_ULONG CK_FLAGS;

typedef CK_BYTE *CK_BYTE_PTR;
typedef CK_CHAR *CK_CHAR_PTR;
typedef CK_UTF8CHAR *CK_UTF8CHAR_PTR;
typedef CK_ULONG *CK_ULONG_PTR;
typedef CK_FLAGS *CK_FLAGS_PTR;
typedef void *CK_VOID_PTR;
// The pointer-to-pointer form is used where the callee hands a pointer back, as CK_CREATEMUTEX
// does with the mutex it creates.
typedef CK_VOID_PTR *CK_VOID_PTR_PTR;

// Every entry point returns one of the CKR_ values below. CKR_OK is zero, so any nonzero result is
// either a failure or a special status such as CKR_BUFFER_TOO_SMALL.
typedef CK_ULONG CK_RV;
typedef CK_ULONG CK_SLOT_ID;
typedef CK_SLOT_ID *CK_SLOT_ID_PTR;
// Session and object handles are plain numbers chosen by the provider. CK_INVALID_HANDLE (zero) is
// the one value that never names a live session or object.
typedef CK_ULONG CK_SESSION_HANDLE;
typedef CK_SESSION_HANDLE *CK_SESSION_HANDLE_PTR;
typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_OBJECT_HANDLE *CK_OBJECT_HANDLE_PTR;
typedef CK_ULONG CK_USER_TYPE;
typedef CK_ULONG CK_STATE;
typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_ULONG CK_KEY_TYPE;
typedef CK_ULONG CK_CERTIFICATE_TYPE;
typedef CK_ULONG CK_ATTRIBUTE_TYPE;
typedef CK_ULONG CK_MECHANISM_TYPE;
typedef CK_MECHANISM_TYPE *CK_MECHANISM_TYPE_PTR;
typedef CK_ULONG CK_NOTIFICATION;
// These selector types are also CK_ULONG, so the compiler accepts a key type where a mechanism is
// expected. Only the constant names keep them apart.
typedef CK_ULONG CK_RSA_PKCS_MGF_TYPE;
typedef CK_ULONG CK_RSA_PKCS_OAEP_SOURCE_TYPE;
typedef CK_ULONG CK_EC_KDF_TYPE;
typedef CK_ULONG CK_SESSION_VALIDATION_FLAGS_TYPE;

// These are plain integer macros. Stored into a CK_BBOOL they become the single byte 1 or 0, and
// the attribute carrying them gives ulValueLen as sizeof(CK_BBOOL), which is 1.
#define CK_TRUE 1
#define CK_FALSE 0
// All bits of an unsigned long are set, so this equals the largest CK_ULONG on each platform
// (0xFFFFFFFF on Windows). The standard uses it where a count or length cannot be reported, such
// as the memory fields of CK_TOKEN_INFO or an attribute's ulValueLen.
#define CK_UNAVAILABLE_INFORMATION (~0UL)
// In CK_TOKEN_INFO a maximum session count of zero means no limit, not that no sessions are
// allowed. Code reading ulMaxSessionCount must test for this before comparing counts.
#define CK_EFFECTIVELY_INFINITE 0UL
// Zero is reserved, so a zero-initialized handle variable reads as "no session or object" rather
// than as a real one.
#define CK_INVALID_HANDLE 0UL

// ---------------------------------------------------------------------------------------------
// Return values
// ---------------------------------------------------------------------------------------------
#define CKR_OK 0x00000000UL
#define CKR_CANCEL 0x00000001UL
#define CKR_HOST_MEMORY 0x00000002UL
#define CKR_SLOT_ID_INVALID 0x00000003UL
#define CKR_GENERAL_ERROR 0x00000005UL
#define CKR_FUNCTION_FAILED 0x00000006UL
#define CKR_ARGUMENTS_BAD 0x00000007UL
#define CKR_NO_EVENT 0x00000008UL
// C_Initialize returns CKR_NEED_TO_CREATE_THREADS or CKR_CANT_LOCK when it cannot honor the
// threading choices made in CK_C_INITIALIZE_ARGS.
#define CKR_NEED_TO_CREATE_THREADS 0x00000009UL
#define CKR_CANT_LOCK 0x0000000AUL
#define CKR_ATTRIBUTE_READ_ONLY 0x00000010UL
// C_GetAttributeValue returns CKR_ATTRIBUTE_SENSITIVE for values the token will not reveal, such
// as the value of a key with CKA_SENSITIVE true. It also sets that entry's ulValueLen to
// CK_UNAVAILABLE_INFORMATION.
#define CKR_ATTRIBUTE_SENSITIVE 0x00000011UL
#define CKR_ATTRIBUTE_TYPE_INVALID 0x00000012UL
#define CKR_ATTRIBUTE_VALUE_INVALID 0x00000013UL
#define CKR_ACTION_PROHIBITED 0x0000001BUL
#define CKR_DATA_INVALID 0x00000020UL
// CKR_DATA_LEN_RANGE rejects input of a length the mechanism cannot take. A short output buffer is
// reported separately, with CKR_BUFFER_TOO_SMALL.
#define CKR_DATA_LEN_RANGE 0x00000021UL
#define CKR_DEVICE_ERROR 0x00000030UL
#define CKR_DEVICE_MEMORY 0x00000031UL
#define CKR_DEVICE_REMOVED 0x00000032UL
#define CKR_ENCRYPTED_DATA_INVALID 0x00000040UL
#define CKR_ENCRYPTED_DATA_LEN_RANGE 0x00000041UL
#define CKR_FUNCTION_CANCELED 0x00000050UL
#define CKR_FUNCTION_NOT_PARALLEL 0x00000051UL
// Under the standard, providers fill the entries they do not implement with functions that return
// CKR_FUNCTION_NOT_SUPPORTED. Callers should therefore expect this code from any table entry.
#define CKR_FUNCTION_NOT_SUPPORTED 0x00000054UL
#define CKR_KEY_HANDLE_INVALID 0x00000060UL
#define CKR_KEY_SIZE_RANGE 0x00000062UL
#define CKR_KEY_TYPE_INCONSISTENT 0x00000063UL
#define CKR_KEY_NOT_NEEDED 0x00000064UL
#define CKR_KEY_CHANGED 0x00000065UL
#define CKR_KEY_NEEDED 0x00000066UL
#define CKR_KEY_INDIGESTIBLE 0x00000067UL
#define CKR_KEY_FUNCTION_NOT_PERMITTED 0x00000068UL
#define CKR_KEY_NOT_WRAPPABLE 0x00000069UL
#define CKR_KEY_UNEXTRACTABLE 0x0000006AUL
#define CKR_MECHANISM_INVALID 0x00000070UL
#define CKR_MECHANISM_PARAM_INVALID 0x00000071UL
#define CKR_OBJECT_HANDLE_INVALID 0x00000082UL
// CKR_OPERATION_ACTIVE answers an Init call made while an operation of the same kind is already
// running on the session. CKR_OPERATION_NOT_INITIALIZED answers an Update or Final call that had
// no Init before it.
#define CKR_OPERATION_ACTIVE 0x00000090UL
#define CKR_OPERATION_NOT_INITIALIZED 0x00000091UL
#define CKR_PIN_INCORRECT 0x000000A0UL
#define CKR_PIN_INVALID 0x000000A1UL
// CKR_PIN_LEN_RANGE means the PIN length fell outside the ulMinPinLen to ulMaxPinLen bounds
// reported in CK_TOKEN_INFO.
#define CKR_PIN_LEN_RANGE 0x000000A2UL
#define CKR_PIN_EXPIRED 0x000000A3UL
#define CKR_PIN_LOCKED 0x000000A4UL
#define CKR_SESSION_CLOSED 0x000000B0UL
#define CKR_SESSION_COUNT 0x000000B1UL
#define CKR_SESSION_HANDLE_INVALID 0x000000B3UL
// C_OpenSession returns CKR_SESSION_PARALLEL_NOT_SUPPORTED when CKF_SERIAL_SESSION is missing from
// its flags.
#define CKR_SESSION_PARALLEL_NOT_SUPPORTED 0x000000B4UL
#define CKR_SESSION_READ_ONLY 0x000000B5UL
#define CKR_SESSION_EXISTS 0x000000B6UL
#define CKR_SESSION_READ_ONLY_EXISTS 0x000000B7UL
#define CKR_SESSION_READ_WRITE_SO_EXISTS 0x000000B8UL
#define CKR_SIGNATURE_INVALID 0x000000C0UL
#define CKR_SIGNATURE_LEN_RANGE 0x000000C1UL
#define CKR_TEMPLATE_INCOMPLETE 0x000000D0UL
#define CKR_TEMPLATE_INCONSISTENT 0x000000D1UL
#define CKR_TOKEN_NOT_PRESENT 0x000000E0UL
#define CKR_TOKEN_NOT_RECOGNIZED 0x000000E1UL
#define CKR_TOKEN_WRITE_PROTECTED 0x000000E2UL
#define CKR_UNWRAPPING_KEY_HANDLE_INVALID 0x000000F0UL
#define CKR_UNWRAPPING_KEY_SIZE_RANGE 0x000000F1UL
#define CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT 0x000000F2UL
// The login errors track per-token state shared by all sessions of an application. A second
// C_Login for the same user gets CKR_USER_ALREADY_LOGGED_IN.
#define CKR_USER_ALREADY_LOGGED_IN 0x00000100UL
#define CKR_USER_NOT_LOGGED_IN 0x00000101UL
#define CKR_USER_PIN_NOT_INITIALIZED 0x00000102UL
#define CKR_USER_TYPE_INVALID 0x00000103UL
#define CKR_USER_ANOTHER_ALREADY_LOGGED_IN 0x00000104UL
#define CKR_USER_TOO_MANY_TYPES 0x00000105UL
#define CKR_WRAPPED_KEY_INVALID 0x00000110UL
#define CKR_WRAPPED_KEY_LEN_RANGE 0x00000112UL
#define CKR_WRAPPING_KEY_HANDLE_INVALID 0x00000113UL
#define CKR_WRAPPING_KEY_SIZE_RANGE 0x00000114UL
#define CKR_WRAPPING_KEY_TYPE_INCONSISTENT 0x00000115UL
#define CKR_RANDOM_SEED_NOT_SUPPORTED 0x00000120UL
#define CKR_RANDOM_NO_RNG 0x00000121UL
#define CKR_DOMAIN_PARAMS_INVALID 0x00000130UL
#define CKR_CURVE_NOT_SUPPORTED 0x00000140UL
// Functions with an output buffer and a length pointer write the required length and return this
// code when the buffer is too short. A null buffer instead returns CKR_OK with only the length
// filled in. For example, C_Sign with an RSA-2048 key and a 128-byte buffer reports 256.
#define CKR_BUFFER_TOO_SMALL 0x00000150UL
#define CKR_SAVED_STATE_INVALID 0x00000160UL
#define CKR_INFORMATION_SENSITIVE 0x00000170UL
#define CKR_STATE_UNSAVEABLE 0x00000180UL
// CKR_CRYPTOKI_NOT_INITIALIZED answers any call other than C_Initialize and the list functions
// made before initialization. CKR_CRYPTOKI_ALREADY_INITIALIZED answers a second C_Initialize in
// the same process.
#define CKR_CRYPTOKI_NOT_INITIALIZED 0x00000190UL
#define CKR_CRYPTOKI_ALREADY_INITIALIZED 0x00000191UL
#define CKR_MUTEX_BAD 0x000001A0UL
#define CKR_MUTEX_NOT_LOCKED 0x000001A1UL
#define CKR_NEW_PIN_MODE 0x000001B0UL
#define CKR_NEXT_OTP 0x000001B1UL
#define CKR_EXCEEDED_MAX_ITERATIONS 0x000001B5UL
#define CKR_FIPS_SELF_TEST_FAILED 0x000001B6UL
#define CKR_LIBRARY_LOAD_FAILED 0x000001B7UL
#define CKR_PIN_TOO_WEAK 0x000001B8UL
#define CKR_PUBLIC_KEY_INVALID 0x000001B9UL
#define CKR_FUNCTION_REJECTED 0x00000200UL
#define CKR_TOKEN_RESOURCE_EXCEEDED 0x00000201UL
#define CKR_OPERATION_CANCEL_FAILED 0x00000202UL
// CKR_KEY_EXHAUSTED is reported when a stateful signing key, such as an HSS or XMSS key, has no
// signatures left.
#define CKR_KEY_EXHAUSTED 0x00000203UL
// Values from this bit upward are provider-specific. Code that maps CKR_ values to messages needs
// a fallback for any value with the top bit set, such as 0x80000001.
#define CKR_VENDOR_DEFINED 0x80000000UL

// ---------------------------------------------------------------------------------------------
// Flags, user types and other values the module uses
// ---------------------------------------------------------------------------------------------
// CK_C_INITIALIZE_ARGS.flags
#define CKF_LIBRARY_CANT_CREATE_OS_THREADS 0x00000001UL
// With CKF_OS_LOCKING_OK set and all four mutex callbacks null, the provider uses native OS locks.
// CKF_LIBRARY_CANT_CREATE_OS_THREADS forbids the provider from starting threads of its own.
#define CKF_OS_LOCKING_OK 0x00000002UL
// C_OpenSession flags
#define CKF_RW_SESSION 0x00000002UL
// The standard requires CKF_SERIAL_SESSION on every C_OpenSession call. Add CKF_RW_SESSION only
// for sessions that change token objects. Bit values repeat across flag words: CKF_RW_SESSION,
// CKF_REMOVABLE_DEVICE and CKF_WRITE_PROTECTED are all 2, so a flag means something only in the
// field it was defined for.
#define CKF_SERIAL_SESSION 0x00000004UL
// C_WaitForSlotEvent flags
#define CKF_DONT_BLOCK 0x00000001UL
// CK_SLOT_INFO.flags
#define CKF_TOKEN_PRESENT 0x00000001UL
// If CKF_TOKEN_PRESENT is clear, C_GetTokenInfo for that slot fails with CKR_TOKEN_NOT_PRESENT. A
// removable slot can change this bit between calls.
#define CKF_REMOVABLE_DEVICE 0x00000002UL
#define CKF_HW_SLOT 0x00000004UL
// CK_TOKEN_INFO.flags (those the tests and fake provider use)
#define CKF_RNG 0x00000001UL
// A write-protected token refuses object creation and changes with CKR_TOKEN_WRITE_PROTECTED.
#define CKF_WRITE_PROTECTED 0x00000002UL
// When CKF_LOGIN_REQUIRED is set, operations on private objects need a successful C_Login first.
#define CKF_LOGIN_REQUIRED 0x00000004UL
#define CKF_USER_PIN_INITIALIZED 0x00000008UL
// When the PIN is entered on the device itself, C_Login is called with a null pPin and a length of
// 0.
#define CKF_PROTECTED_AUTHENTICATION_PATH 0x00000100UL
#define CKF_TOKEN_INITIALIZED 0x00000400UL
// CK_INTERFACE.flags
#define CKF_INTERFACE_FORK_SAFE 0x00000001UL

// CKU_SO and CKU_USER are the two persistent roles of a token. CKU_CONTEXT_SPECIFIC
// re-authenticates for a single operation on a key that demands it, and follows the matching Init
// call.
#define CKU_SO 0UL
#define CKU_USER 1UL
#define CKU_CONTEXT_SPECIFIC 2UL

// Source of the OAEP encoding parameter
#define CKZ_DATA_SPECIFIED 0x00000001UL

// ---------------------------------------------------------------------------------------------
// Structures
// ---------------------------------------------------------------------------------------------
typedef struct CK_VERSION {
    // Versions compare by major, then minor. A table that reports {3, 0} has the 3.0 layout but
    // none of the 3.2 entries.
    CK_BYTE major;
    CK_BYTE minor;
} CK_VERSION;
typedef CK_VERSION *CK_VERSION_PTR;

typedef struct CK_INFO {
    CK_VERSION cryptokiVersion;
    // Fixed-width text fields in these structures are padded with spaces and have no terminating
    // NUL. Copy them using their array size and trim them; never read them as C strings.
    CK_UTF8CHAR manufacturerID[32];
    // Layout example: on 64-bit Linux, flags starts at offset 40 after 6 padding bytes and
    // sizeof(CK_INFO) is 88. On Windows with 1-byte packing, flags sits at offset 34 and the whole
    // structure is 72 bytes.
    CK_FLAGS flags;
    CK_UTF8CHAR libraryDescription[32];
    CK_VERSION libraryVersion;
} CK_INFO;
typedef CK_INFO *CK_INFO_PTR;

typedef struct CK_SLOT_INFO {
    CK_UTF8CHAR slotDescription[64];
    CK_UTF8CHAR manufacturerID[32];
    CK_FLAGS flags;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
} CK_SLOT_INFO;
typedef CK_SLOT_INFO *CK_SLOT_INFO_PTR;

typedef struct CK_TOKEN_INFO {
    CK_UTF8CHAR label[32];
    CK_UTF8CHAR manufacturerID[32];
    CK_UTF8CHAR model[16];
    // serialNumber is plain CK_CHAR rather than UTF-8, with the same space padding and no
    // terminator.
    CK_CHAR serialNumber[16];
    CK_FLAGS flags;
    // The session counts and memory figures may hold CK_UNAVAILABLE_INFORMATION, and the maximum
    // counts may also hold CK_EFFECTIVELY_INFINITE. Check for both values before doing arithmetic
    // with any of these fields.
    CK_ULONG ulMaxSessionCount;
    CK_ULONG ulSessionCount;
    CK_ULONG ulMaxRwSessionCount;
    CK_ULONG ulRwSessionCount;
    // These two fields bound the PIN length in bytes. A PIN outside them yields CKR_PIN_LEN_RANGE.
    CK_ULONG ulMaxPinLen;
    CK_ULONG ulMinPinLen;
    CK_ULONG ulTotalPublicMemory;
    CK_ULONG ulFreePublicMemory;
    CK_ULONG ulTotalPrivateMemory;
    CK_ULONG ulFreePrivateMemory;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
    // utcTime is 16 characters with no terminator. It is meaningful only for tokens that keep a
    // clock.
    CK_CHAR utcTime[16];
} CK_TOKEN_INFO;
typedef CK_TOKEN_INFO *CK_TOKEN_INFO_PTR;

typedef struct CK_SESSION_INFO {
    CK_SLOT_ID slotID;
    CK_STATE state;
    // flags repeats the C_OpenSession flags, so a CKF_RW_SESSION bit here shows whether the
    // session may change token objects.
    CK_FLAGS flags;
    // ulDeviceError is a device-specific error code, not a CKR_ value.
    CK_ULONG ulDeviceError;
} CK_SESSION_INFO;
typedef CK_SESSION_INFO *CK_SESSION_INFO_PTR;

typedef struct CK_ATTRIBUTE {
    CK_ATTRIBUTE_TYPE type;
    // pValue points at ulValueLen bytes owned by the caller. In C_GetAttributeValue a null pValue
    // asks the provider to store the needed length in ulValueLen. A second call with a buffer of
    // that size then fetches the value.
    CK_VOID_PTR pValue;
    CK_ULONG ulValueLen;
} CK_ATTRIBUTE;
typedef CK_ATTRIBUTE *CK_ATTRIBUTE_PTR;

// The date is eight ASCII digits, year then month then day, with no terminator. Because every
// field is a byte array, the structure is 8 bytes under any packing.
typedef struct CK_DATE {
    CK_CHAR year[4];
    CK_CHAR month[2];
    CK_CHAR day[2];
} CK_DATE;

// pParameter points at the structure the mechanism expects, for example a CK_GCM_PARAMS for
// CKM_AES_GCM, and ulParameterLen is its sizeof under this header's packing. Mechanisms without
// parameters take null and 0.
typedef struct CK_MECHANISM {
    CK_MECHANISM_TYPE mechanism;
    CK_VOID_PTR pParameter;
    CK_ULONG ulParameterLen;
} CK_MECHANISM;
typedef CK_MECHANISM *CK_MECHANISM_PTR;

typedef struct CK_MECHANISM_INFO {
    // The unit of the key size bounds depends on the mechanism: bits for RSA and EC, bytes for
    // AES.
    CK_ULONG ulMinKeySize;
    CK_ULONG ulMaxKeySize;
    // flags holds capability bits such as CKF_ENCRYPT and CKF_SIGN, which are the same values as
    // the C++ constants near the end of this header.
    CK_FLAGS flags;
} CK_MECHANISM_INFO;
typedef CK_MECHANISM_INFO *CK_MECHANISM_INFO_PTR;

// The notify callback receives the application pointer that was passed to C_OpenSession. It uses
// CK_CALL like the entry points so the provider can call back across the module boundary.
typedef CK_RV(CK_CALL *CK_NOTIFY)(CK_SESSION_HANDLE hSession, CK_NOTIFICATION event,
                                  CK_VOID_PTR pApplication);
// These callbacks let the application supply its own locking to C_Initialize. CreateMutex returns
// the new mutex through its pointer-to-pointer argument, and the other three callbacks receive
// that same pointer.
typedef CK_RV(CK_CALL *CK_CREATEMUTEX)(CK_VOID_PTR_PTR ppMutex);
typedef CK_RV(CK_CALL *CK_DESTROYMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV(CK_CALL *CK_LOCKMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV(CK_CALL *CK_UNLOCKMUTEX)(CK_VOID_PTR pMutex);

// Either all four mutex callbacks are set or all are null, and pReserved must be null.
// C_Initialize also accepts a null pointer in place of this structure.
typedef struct CK_C_INITIALIZE_ARGS {
    CK_CREATEMUTEX CreateMutex;
    CK_DESTROYMUTEX DestroyMutex;
    CK_LOCKMUTEX LockMutex;
    CK_UNLOCKMUTEX UnlockMutex;
    CK_FLAGS flags;
    CK_VOID_PTR pReserved;
} CK_C_INITIALIZE_ARGS;
typedef CK_C_INITIALIZE_ARGS *CK_C_INITIALIZE_ARGS_PTR;

typedef struct CK_INTERFACE {
    // pInterfaceName is a NUL-terminated string, unlike the space-padded fields above.
    CK_CHAR_PTR pInterfaceName;
    // pFunctionList is untyped. Its leading CK_VERSION tells which of the three table structures
    // below it actually points at, and only then may the caller cast it.
    CK_VOID_PTR pFunctionList;
    // flags may carry CKF_INTERFACE_FORK_SAFE. The flags argument of C_GetInterface asks for an
    // interface that has those bits.
    CK_FLAGS flags;
} CK_INTERFACE;
typedef CK_INTERFACE *CK_INTERFACE_PTR;
typedef CK_INTERFACE_PTR *CK_INTERFACE_PTR_PTR;

// Opaque here: the module never calls the asynchronous functions.
typedef struct CK_ASYNC_DATA CK_ASYNC_DATA;
// Only a pointer is usable here, because the structure has no definition and so its size and
// fields are unknown.
typedef CK_ASYNC_DATA *CK_ASYNC_DATA_PTR;

// Mechanism parameter structures
typedef struct CK_KEY_DERIVATION_STRING_DATA {
    // pData and ulLen give the input bytes of derivation mechanisms such as
    // CKM_AES_ECB_ENCRYPT_DATA. The bytes remain owned by the caller.
    CK_BYTE_PTR pData;
    CK_ULONG ulLen;
} CK_KEY_DERIVATION_STRING_DATA;

typedef struct CK_RSA_PKCS_OAEP_PARAMS {
    // hashAlg is a digest mechanism such as CKM_SHA256. mgf is the standard's mask-generation
    // selector, normally the one built on the same hash.
    CK_MECHANISM_TYPE hashAlg;
    CK_RSA_PKCS_MGF_TYPE mgf;
    // With source set to CKZ_DATA_SPECIFIED, pSourceData and ulSourceDataLen carry the OAEP label.
    // A null pointer with length 0 means an empty label.
    CK_RSA_PKCS_OAEP_SOURCE_TYPE source;
    CK_VOID_PTR pSourceData;
    CK_ULONG ulSourceDataLen;
} CK_RSA_PKCS_OAEP_PARAMS;

typedef struct CK_RSA_PKCS_PSS_PARAMS {
    CK_MECHANISM_TYPE hashAlg;
    CK_RSA_PKCS_MGF_TYPE mgf;
    // sLen is the salt length in bytes, commonly the hash length, for example 32 for SHA-256.
    CK_ULONG sLen;
} CK_RSA_PKCS_PSS_PARAMS;

typedef struct CK_EDDSA_PARAMS {
    // phFlag chooses the prehash variant, and the length field comes before the pointer. On 64-bit
    // Linux, 7 padding bytes follow phFlag, giving offsets 0, 8 and 16 and a size of 24. On 64-bit
    // Windows with 1-byte packing the offsets are 0, 1 and 5 and the size is 13.
    CK_BBOOL phFlag;
    CK_ULONG ulContextDataLen;
    CK_BYTE_PTR pContextData;
} CK_EDDSA_PARAMS;

typedef struct CK_ECDH1_DERIVE_PARAMS {
    // kdf selects how the raw shared secret becomes key material. pSharedData is extra input to
    // the KDF and pPublicData is the other party's public value, each with its byte length.
    CK_EC_KDF_TYPE kdf;
    CK_ULONG ulSharedDataLen;
    CK_BYTE_PTR pSharedData;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pPublicData;
} CK_ECDH1_DERIVE_PARAMS;

typedef struct CK_AES_CBC_ENCRYPT_DATA_PARAMS {
    // The 16-byte IV is stored inline rather than by pointer. pData and length describe the data
    // whose encryption becomes the derived key.
    CK_BYTE iv[16];
    CK_BYTE_PTR pData;
    CK_ULONG length;
} CK_AES_CBC_ENCRYPT_DATA_PARAMS;

typedef struct CK_GCM_PARAMS {
    // ulIvLen counts bytes while ulIvBits and ulTagBits count bits, so a 12-byte IV with a 16-byte
    // tag is given as 12, 96 and 128. pAAD may be null when ulAADLen is 0.
    CK_BYTE_PTR pIv;
    CK_ULONG ulIvLen;
    CK_ULONG ulIvBits;
    CK_BYTE_PTR pAAD;
    CK_ULONG ulAADLen;
    CK_ULONG ulTagBits;
} CK_GCM_PARAMS;

typedef struct CK_AES_CTR_PARAMS {
    // ulCounterBits says how many low-order bits of the 16-byte cb block form the incrementing
    // counter. With 32, the last 4 bytes count and the first 12 stay fixed.
    CK_ULONG ulCounterBits;
    CK_BYTE cb[16];
} CK_AES_CTR_PARAMS;

// Context of the ML-DSA and SLH-DSA signatures (3.2): whether the token may or must sign with
// fresh randomness, and the context string bound into the signature.
typedef CK_ULONG CK_HEDGE_TYPE;

typedef struct CK_SIGN_ADDITIONAL_CONTEXT {
    CK_HEDGE_TYPE hedgeVariant;
    // FIPS 204 and FIPS 205 limit the context string to 255 bytes. A null pointer with length 0
    // gives the empty context.
    CK_BYTE_PTR pContext;
    CK_ULONG ulContextLen;
} CK_SIGN_ADDITIONAL_CONTEXT;

// The same for the pre-hash variants, which also name the hash the caller computed.
typedef struct CK_HASH_SIGN_ADDITIONAL_CONTEXT {
    CK_HEDGE_TYPE hedgeVariant;
    CK_BYTE_PTR pContext;
    CK_ULONG ulContextLen;
    CK_MECHANISM_TYPE hash;
} CK_HASH_SIGN_ADDITIONAL_CONTEXT;

// ---------------------------------------------------------------------------------------------
// Functions
// ---------------------------------------------------------------------------------------------
struct CK_FUNCTION_LIST;
// The table type is declared before its definition because C_GetFunctionList's pointer type,
// generated below, needs CK_FUNCTION_LIST_PTR_PTR before the table can be laid out from those
// types.
typedef struct CK_FUNCTION_LIST CK_FUNCTION_LIST;
typedef CK_FUNCTION_LIST *CK_FUNCTION_LIST_PTR;
typedef CK_FUNCTION_LIST_PTR *CK_FUNCTION_LIST_PTR_PTR;

// One function-pointer type per entry point, named CK_<function>.
#define CK_ENTRY(name, params) typedef CK_RV(CK_CALL *CK_##name) params;

// Version 2.40
CK_ENTRY(C_Initialize, (CK_VOID_PTR pInitArgs))
CK_ENTRY(C_Finalize, (CK_VOID_PTR pReserved))
CK_ENTRY(C_GetInfo, (CK_INFO_PTR pInfo))
CK_ENTRY(C_GetFunctionList, (CK_FUNCTION_LIST_PTR_PTR ppFunctionList))
CK_ENTRY(C_GetSlotList, (CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount))
CK_ENTRY(C_GetSlotInfo, (CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo))
CK_ENTRY(C_GetTokenInfo, (CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo))
CK_ENTRY(C_GetMechanismList,
         (CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount))
CK_ENTRY(C_GetMechanismInfo,
         (CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo))
CK_ENTRY(C_InitToken,
         (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel))
CK_ENTRY(C_InitPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen))
CK_ENTRY(C_SetPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                    CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen))
CK_ENTRY(C_OpenSession, (CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                         CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession))
CK_ENTRY(C_CloseSession, (CK_SESSION_HANDLE hSession))
CK_ENTRY(C_CloseAllSessions, (CK_SLOT_ID slotID))
CK_ENTRY(C_GetSessionInfo, (CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo))
CK_ENTRY(C_GetOperationState, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                               CK_ULONG_PTR pulOperationStateLen))
CK_ENTRY(C_SetOperationState,
         (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen,
          CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey))
CK_ENTRY(C_Login, (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                   CK_ULONG ulPinLen))
CK_ENTRY(C_Logout, (CK_SESSION_HANDLE hSession))
CK_ENTRY(C_CreateObject, (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                          CK_OBJECT_HANDLE_PTR phObject))
CK_ENTRY(C_CopyObject,
         (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
          CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject))
CK_ENTRY(C_DestroyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject))
CK_ENTRY(C_GetObjectSize,
         (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize))
CK_ENTRY(C_GetAttributeValue, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))
CK_ENTRY(C_SetAttributeValue, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))
CK_ENTRY(C_FindObjectsInit,
         (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))
CK_ENTRY(C_FindObjects, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                         CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount))
CK_ENTRY(C_FindObjectsFinal, (CK_SESSION_HANDLE hSession))
CK_ENTRY(C_EncryptInit,
         (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))
CK_ENTRY(C_Encrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                     CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen))
CK_ENTRY(C_EncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                           CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))
CK_ENTRY(C_EncryptFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                          CK_ULONG_PTR pulLastEncryptedPartLen))
CK_ENTRY(C_DecryptInit,
         (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))
CK_ENTRY(C_Decrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                     CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen))
CK_ENTRY(C_DecryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                           CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen))
CK_ENTRY(C_DecryptFinal,
         (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen))
CK_ENTRY(C_DigestInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism))
CK_ENTRY(C_Digest, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen))
CK_ENTRY(C_DigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))
CK_ENTRY(C_DigestKey, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey))
CK_ENTRY(C_DigestFinal,
         (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen))
CK_ENTRY(C_SignInit,
         (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))
CK_ENTRY(C_Sign, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                  CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen))
CK_ENTRY(C_SignUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))
CK_ENTRY(C_SignFinal,
         (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen))
CK_ENTRY(C_SignRecoverInit,
         (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))
CK_ENTRY(C_SignRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                         CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen))
CK_ENTRY(C_VerifyInit,
         (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))
CK_ENTRY(C_Verify, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen))
CK_ENTRY(C_VerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))
CK_ENTRY(C_VerifyFinal,
         (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen))
CK_ENTRY(C_VerifyRecoverInit,
         (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))
CK_ENTRY(C_VerifyRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                           CK_ULONG ulSignatureLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen))
CK_ENTRY(C_DigestEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                 CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))
CK_ENTRY(C_DecryptDigestUpdate,
         (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
          CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen))
CK_ENTRY(C_SignEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                               CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))
CK_ENTRY(C_DecryptVerifyUpdate,
         (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
          CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen))
CK_ENTRY(C_GenerateKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey))
CK_ENTRY(C_GenerateKeyPair,
         (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
          CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
          CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
          CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey))
CK_ENTRY(C_WrapKey,
         (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
          CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen))
CK_ENTRY(C_UnwrapKey,
         (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
          CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
          CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey))
CK_ENTRY(C_DeriveKey,
         (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey))
CK_ENTRY(C_SeedRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen))
CK_ENTRY(C_GenerateRandom,
         (CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen))
CK_ENTRY(C_GetFunctionStatus, (CK_SESSION_HANDLE hSession))
CK_ENTRY(C_CancelFunction, (CK_SESSION_HANDLE hSession))
CK_ENTRY(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved))

// Version 3.0
CK_ENTRY(C_GetInterfaceList, (CK_INTERFACE_PTR pInterfacesList, CK_ULONG_PTR pulCount))
CK_ENTRY(C_GetInterface, (CK_UTF8CHAR_PTR pInterfaceName, CK_VERSION_PTR pVersion,
                          CK_INTERFACE_PTR_PTR ppInterface, CK_FLAGS flags))
CK_ENTRY(C_LoginUser, (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                       CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pUsername, CK_ULONG ulUsernameLen))
CK_ENTRY(C_SessionCancel, (CK_SESSION_HANDLE hSession, CK_FLAGS flags))
CK_ENTRY(C_MessageEncryptInit,
         (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))
CK_ENTRY(C_EncryptMessage,
         (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,
          CK_BYTE_PTR pAssociatedData, CK_ULONG ulAssociatedDataLen, CK_BYTE_PTR pPlaintext,
          CK_ULONG ulPlaintextLen, CK_BYTE_PTR pCiphertext, CK_ULONG_PTR pulCiphertextLen))
CK_ENTRY(C_EncryptMessageBegin,
         (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,
          CK_BYTE_PTR pAssociatedData, CK_ULONG ulAssociatedDataLen))
CK_ENTRY(C_EncryptMessageNext,
         (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,
          CK_BYTE_PTR pPlaintextPart, CK_ULONG ulPlaintextPartLen, CK_BYTE_PTR pCiphertextPart,
          CK_ULONG_PTR pulCiphertextPartLen, CK_FLAGS flags))
CK_ENTRY(C_MessageEncryptFinal, (CK_SESSION_HANDLE hSession))
CK_ENTRY(C_MessageDecryptInit,
         (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))
CK_ENTRY(C_DecryptMessage,
         (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,
          CK_BYTE_PTR pAssociatedData, CK_ULONG ulAssociatedDataLen, CK_BYTE_PTR pCiphertext,
          CK_ULONG ulCiphertextLen, CK_BYTE_PTR pPlaintext, CK_ULONG_PTR pulPlaintextLen))
CK_ENTRY(C_DecryptMessageBegin,
         (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,
          CK_BYTE_PTR pAssociatedData, CK_ULONG ulAssociatedDataLen))
CK_ENTRY(C_DecryptMessageNext,
         (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,
          CK_BYTE_PTR pCiphertextPart, CK_ULONG ulCiphertextPartLen, CK_BYTE_PTR pPlaintextPart,
          CK_ULONG_PTR pulPlaintextPartLen, CK_FLAGS flags))
CK_ENTRY(C_MessageDecryptFinal, (CK_SESSION_HANDLE hSession))
CK_ENTRY(C_MessageSignInit,
         (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))
CK_ENTRY(C_SignMessage, (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                         CK_ULONG ulParameterLen, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                         CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen))
CK_ENTRY(C_SignMessageBegin,
         (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen))
CK_ENTRY(C_SignMessageNext, (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                             CK_ULONG ulParameterLen, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen))
CK_ENTRY(C_MessageSignFinal, (CK_SESSION_HANDLE hSession))
CK_ENTRY(C_MessageVerifyInit,
         (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))
CK_ENTRY(C_VerifyMessage,
         (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,
          CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen))
CK_ENTRY(C_VerifyMessageBegin,
         (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen))
CK_ENTRY(C_VerifyMessageNext,
         (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,
          CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen))
CK_ENTRY(C_MessageVerifyFinal, (CK_SESSION_HANDLE hSession))

// Version 3.2
CK_ENTRY(C_EncapsulateKey,
         (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hPublicKey,
          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_BYTE_PTR pCiphertext,
          CK_ULONG_PTR pulCiphertextLen, CK_OBJECT_HANDLE_PTR phKey))
CK_ENTRY(C_DecapsulateKey,
         (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hPrivateKey,
          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_BYTE_PTR pCiphertext,
          CK_ULONG ulCiphertextLen, CK_OBJECT_HANDLE_PTR phKey))
CK_ENTRY(C_VerifySignatureInit,
         (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey,
          CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen))
CK_ENTRY(C_VerifySignature, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen))
CK_ENTRY(C_VerifySignatureUpdate,
         (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))
CK_ENTRY(C_VerifySignatureFinal, (CK_SESSION_HANDLE hSession))
CK_ENTRY(C_GetSessionValidationFlags,
         (CK_SESSION_HANDLE hSession, CK_SESSION_VALIDATION_FLAGS_TYPE type, CK_FLAGS_PTR pFlags))
CK_ENTRY(C_AsyncComplete,
         (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pFunctionName, CK_ASYNC_DATA_PTR pResult))
CK_ENTRY(C_AsyncGetID,
         (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pFunctionName, CK_ULONG_PTR pulID))
CK_ENTRY(C_AsyncJoin, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pFunctionName, CK_ULONG ulID,
                       CK_BYTE_PTR pData, CK_ULONG ulData))
CK_ENTRY(C_WrapKeyAuthenticated,
         (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
          CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pAssociatedData, CK_ULONG ulAssociatedDataLen,
          CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen))
CK_ENTRY(C_UnwrapKeyAuthenticated,
         (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
          CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
          CK_ULONG ulAttributeCount, CK_BYTE_PTR pAssociatedData, CK_ULONG ulAssociatedDataLen,
          CK_OBJECT_HANDLE_PTR phKey))

#undef CK_ENTRY

// Entry lists in table order: 68 entries in 2.40, 24 more in 3.0, 12 more in 3.2.
// Laid out by hand: clang-format would break the entries apart.
// clang-format off
#define CK_FUNCTIONS_2_40(X)                                                                   \
    X(C_Initialize) X(C_Finalize) X(C_GetInfo) X(C_GetFunctionList) X(C_GetSlotList)            \
    X(C_GetSlotInfo) X(C_GetTokenInfo) X(C_GetMechanismList) X(C_GetMechanismInfo)              \
    X(C_InitToken) X(C_InitPIN) X(C_SetPIN) X(C_OpenSession) X(C_CloseSession)                 \
    X(C_CloseAllSessions) X(C_GetSessionInfo) X(C_GetOperationState) X(C_SetOperationState)    \
    X(C_Login) X(C_Logout) X(C_CreateObject) X(C_CopyObject) X(C_DestroyObject)                \
    X(C_GetObjectSize) X(C_GetAttributeValue) X(C_SetAttributeValue) X(C_FindObjectsInit)      \
    X(C_FindObjects) X(C_FindObjectsFinal) X(C_EncryptInit) X(C_Encrypt) X(C_EncryptUpdate)    \
    X(C_EncryptFinal) X(C_DecryptInit) X(C_Decrypt) X(C_DecryptUpdate) X(C_DecryptFinal)       \
    X(C_DigestInit) X(C_Digest) X(C_DigestUpdate) X(C_DigestKey) X(C_DigestFinal)              \
    X(C_SignInit) X(C_Sign) X(C_SignUpdate) X(C_SignFinal) X(C_SignRecoverInit)                \
    X(C_SignRecover) X(C_VerifyInit) X(C_Verify) X(C_VerifyUpdate) X(C_VerifyFinal)            \
    X(C_VerifyRecoverInit) X(C_VerifyRecover) X(C_DigestEncryptUpdate)                         \
    X(C_DecryptDigestUpdate) X(C_SignEncryptUpdate) X(C_DecryptVerifyUpdate) X(C_GenerateKey)  \
    X(C_GenerateKeyPair) X(C_WrapKey) X(C_UnwrapKey) X(C_DeriveKey) X(C_SeedRandom)            \
    X(C_GenerateRandom) X(C_GetFunctionStatus) X(C_CancelFunction) X(C_WaitForSlotEvent)

#define CK_FUNCTIONS_3_0_ADDED(X)                                                              \
    X(C_GetInterfaceList) X(C_GetInterface) X(C_LoginUser) X(C_SessionCancel)                  \
    X(C_MessageEncryptInit) X(C_EncryptMessage) X(C_EncryptMessageBegin)                       \
    X(C_EncryptMessageNext) X(C_MessageEncryptFinal) X(C_MessageDecryptInit)                   \
    X(C_DecryptMessage) X(C_DecryptMessageBegin) X(C_DecryptMessageNext)                       \
    X(C_MessageDecryptFinal) X(C_MessageSignInit) X(C_SignMessage) X(C_SignMessageBegin)       \
    X(C_SignMessageNext) X(C_MessageSignFinal) X(C_MessageVerifyInit) X(C_VerifyMessage)       \
    X(C_VerifyMessageBegin) X(C_VerifyMessageNext) X(C_MessageVerifyFinal)

#define CK_FUNCTIONS_3_2_ADDED(X)                                                              \
    X(C_EncapsulateKey) X(C_DecapsulateKey) X(C_VerifySignatureInit) X(C_VerifySignature)      \
    X(C_VerifySignatureUpdate) X(C_VerifySignatureFinal) X(C_GetSessionValidationFlags)        \
    X(C_AsyncComplete) X(C_AsyncGetID) X(C_AsyncJoin) X(C_WrapKeyAuthenticated)                \
    X(C_UnwrapKeyAuthenticated)

// clang-format on
#define CK_TABLE_ENTRY(name) CK_##name name;

// The function tables: a CK_VERSION, then one pointer per entry in table order.
struct CK_FUNCTION_LIST {
    // version is the first member of all three tables, so any table pointer can be read through
    // CK_FUNCTION_LIST to learn its version. Members added in 3.0 or 3.2 may be read only once
    // that version shows they are present.
    CK_VERSION version;
    // Each list entry expands to one member of type CK_<name>, in list order. Providers fill the
    // table by position, so reordering, adding or dropping an entry shifts every later member and
    // breaks calls into any provider.
    CK_FUNCTIONS_2_40(CK_TABLE_ENTRY)
};

// This table starts with exactly the CK_FUNCTION_LIST members and then appends the 3.0 entries, so
// its prefix can be read as a 2.40 table.
typedef struct CK_FUNCTION_LIST_3_0 {
    CK_VERSION version;
    CK_FUNCTIONS_2_40(CK_TABLE_ENTRY)
    CK_FUNCTIONS_3_0_ADDED(CK_TABLE_ENTRY)
} CK_FUNCTION_LIST_3_0;
typedef CK_FUNCTION_LIST_3_0 *CK_FUNCTION_LIST_3_0_PTR;

// The 3.2 table extends the 3.0 layout in the same way. Only a table whose version is 3.2 or newer
// has the trailing members.
typedef struct CK_FUNCTION_LIST_3_2 {
    CK_VERSION version;
    CK_FUNCTIONS_2_40(CK_TABLE_ENTRY)
    CK_FUNCTIONS_3_0_ADDED(CK_TABLE_ENTRY)
    CK_FUNCTIONS_3_2_ADDED(CK_TABLE_ENTRY)
} CK_FUNCTION_LIST_3_2;
typedef CK_FUNCTION_LIST_3_2 *CK_FUNCTION_LIST_3_2_PTR;

#undef CK_TABLE_ENTRY

#ifdef __cplusplus
}

// ---------------------------------------------------------------------------------------------
// Attribute types, object classes, key types and mechanisms that keyward's own code names (the
// module, the native benchmark driver). Constants rather than macros, so that a test component
// may declare the same names for itself in its own namespace.
// ---------------------------------------------------------------------------------------------
inline constexpr CK_ATTRIBUTE_TYPE CKA_CLASS = 0x00000000UL;
// These constants exist only for C++, because they follow the end of the extern "C" block inside
// the __cplusplus section; C sources that include this header see none of them. As inline
// constexpr variables they need C++17 and have one definition across all translation units.
inline constexpr CK_ATTRIBUTE_TYPE CKA_TOKEN = 0x00000001UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PRIVATE = 0x00000002UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_LABEL = 0x00000003UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_KEY_TYPE = 0x00000100UL;
// CKA_SENSITIVE and CKA_EXTRACTABLE decide whether a key's value may leave the token through
// C_GetAttributeValue or C_WrapKey.
inline constexpr CK_ATTRIBUTE_TYPE CKA_SENSITIVE = 0x00000103UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_ENCRYPT = 0x00000104UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_DECRYPT = 0x00000105UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_WRAP = 0x00000106UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_UNWRAP = 0x00000107UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SIGN = 0x00000108UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_VERIFY = 0x0000010AUL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_DERIVE = 0x0000010CUL;
// CKA_MODULUS_BITS gives the RSA key size in bits, for example 2048. CKA_PUBLIC_EXPONENT holds the
// exponent as big-endian bytes.
inline constexpr CK_ATTRIBUTE_TYPE CKA_MODULUS_BITS = 0x00000121UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PUBLIC_EXPONENT = 0x00000122UL;
// CKA_VALUE_LEN counts bytes, so an AES-256 key made with CKM_AES_KEY_GEN takes 32.
inline constexpr CK_ATTRIBUTE_TYPE CKA_VALUE_LEN = 0x00000161UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_EXTRACTABLE = 0x00000162UL;
// CKA_EC_PARAMS holds the DER-encoded curve parameters that CKM_EC_KEY_PAIR_GEN reads from the
// public-key template.
inline constexpr CK_ATTRIBUTE_TYPE CKA_EC_PARAMS = 0x00000180UL;
// These two attributes permit a key to be used with C_EncapsulateKey and C_DecapsulateKey, as
// ML-KEM keys are.
inline constexpr CK_ATTRIBUTE_TYPE CKA_ENCAPSULATE = 0x00000633UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_DECAPSULATE = 0x00000634UL;

// CKO_DATA is zero, the same number as CKA_CLASS and CKK_RSA. Because all of these types are
// aliases of CK_ULONG, only the names distinguish them.
inline constexpr CK_OBJECT_CLASS CKO_DATA = 0x00000000UL;
inline constexpr CK_OBJECT_CLASS CKO_SECRET_KEY = 0x00000004UL;

// The kinds of operation C_SessionCancel ends (the mechanism flags of those operations)
inline constexpr CK_FLAGS CKF_ENCRYPT = 0x00000100UL;
// These bits combine: CKF_ENCRYPT | CKF_SIGN is 0x900 and asks C_SessionCancel to end both an
// active encryption and an active signing. They reuse numbers from other flag words, for example
// 0x100 is also CKF_PROTECTED_AUTHENTICATION_PATH.
inline constexpr CK_FLAGS CKF_DECRYPT = 0x00000200UL;
inline constexpr CK_FLAGS CKF_DIGEST = 0x00000400UL;
inline constexpr CK_FLAGS CKF_SIGN = 0x00000800UL;
inline constexpr CK_FLAGS CKF_VERIFY = 0x00002000UL;

inline constexpr CK_KEY_TYPE CKK_RSA = 0x00000000UL;
inline constexpr CK_KEY_TYPE CKK_DSA = 0x00000001UL;
inline constexpr CK_KEY_TYPE CKK_DH = 0x00000002UL;
inline constexpr CK_KEY_TYPE CKK_EC = 0x00000003UL;
inline constexpr CK_KEY_TYPE CKK_X9_42_DH = 0x00000004UL;
inline constexpr CK_KEY_TYPE CKK_KEA = 0x00000005UL;
inline constexpr CK_KEY_TYPE CKK_AES = 0x0000001FUL;
inline constexpr CK_KEY_TYPE CKK_GOSTR3410 = 0x00000030UL;
inline constexpr CK_KEY_TYPE CKK_GOSTR3411 = 0x00000031UL;
inline constexpr CK_KEY_TYPE CKK_EC_EDWARDS = 0x00000040UL;
inline constexpr CK_KEY_TYPE CKK_EC_MONTGOMERY = 0x00000041UL;
inline constexpr CK_KEY_TYPE CKK_HSS = 0x00000046UL;
inline constexpr CK_KEY_TYPE CKK_XMSS = 0x00000047UL;
inline constexpr CK_KEY_TYPE CKK_XMSSMT = 0x00000048UL;
inline constexpr CK_KEY_TYPE CKK_ML_KEM = 0x00000049UL;
inline constexpr CK_KEY_TYPE CKK_ML_DSA = 0x0000004AUL;
inline constexpr CK_KEY_TYPE CKK_SLH_DSA = 0x0000004BUL;

// Mechanism zero is RSA key-pair generation, so a zero-filled CK_MECHANISM is not an empty one.
// Set the mechanism field explicitly.
inline constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS_KEY_PAIR_GEN = 0x00000000UL;
inline constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS = 0x00000001UL;
// CKM_RSA_PKCS_OAEP takes CK_RSA_PKCS_OAEP_PARAMS. The PSS mechanisms take CK_RSA_PKCS_PSS_PARAMS:
// plain CKM_RSA_PKCS_PSS signs a digest the caller computed, while the SHA-prefixed variants hash
// the data themselves.
inline constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS_OAEP = 0x00000009UL;
inline constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS_PSS = 0x0000000DUL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA1_RSA_PKCS_PSS = 0x0000000EUL;
// CKM_ML_DSA and CKM_SLH_DSA take an optional CK_SIGN_ADDITIONAL_CONTEXT. CKM_HASH_ML_DSA and
// CKM_HASH_SLH_DSA take CK_HASH_SIGN_ADDITIONAL_CONTEXT, while the suffixed variants fix the hash
// in the mechanism itself.
inline constexpr CK_MECHANISM_TYPE CKM_ML_DSA = 0x0000001DUL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_ML_DSA = 0x0000001FUL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_ML_DSA_SHA224 = 0x00000023UL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_ML_DSA_SHA256 = 0x00000024UL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_ML_DSA_SHA384 = 0x00000025UL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_ML_DSA_SHA512 = 0x00000026UL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_ML_DSA_SHA3_224 = 0x00000027UL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_ML_DSA_SHA3_256 = 0x00000028UL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_ML_DSA_SHA3_384 = 0x00000029UL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_ML_DSA_SHA3_512 = 0x0000002AUL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_ML_DSA_SHAKE128 = 0x0000002BUL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_ML_DSA_SHAKE256 = 0x0000002CUL;
inline constexpr CK_MECHANISM_TYPE CKM_SLH_DSA = 0x0000002EUL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_SLH_DSA = 0x00000034UL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_SLH_DSA_SHA224 = 0x00000036UL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_SLH_DSA_SHA256 = 0x00000037UL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_SLH_DSA_SHA384 = 0x00000038UL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_SLH_DSA_SHA512 = 0x00000039UL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_SLH_DSA_SHA3_224 = 0x0000003AUL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_SLH_DSA_SHA3_256 = 0x0000003BUL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_SLH_DSA_SHA3_384 = 0x0000003CUL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_SLH_DSA_SHA3_512 = 0x0000003DUL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_SLH_DSA_SHAKE128 = 0x0000003EUL;
inline constexpr CK_MECHANISM_TYPE CKM_HASH_SLH_DSA_SHAKE256 = 0x0000003FUL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA256_RSA_PKCS_PSS = 0x00000043UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA384_RSA_PKCS_PSS = 0x00000044UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA512_RSA_PKCS_PSS = 0x00000045UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA224_RSA_PKCS_PSS = 0x00000047UL;
// CKM_SHA256 serves both as a digest mechanism for C_DigestInit and as the hashAlg value inside
// OAEP and PSS parameters.
inline constexpr CK_MECHANISM_TYPE CKM_SHA256 = 0x00000250UL;
inline constexpr CK_MECHANISM_TYPE CKM_EC_KEY_PAIR_GEN = 0x00001040UL;
inline constexpr CK_MECHANISM_TYPE CKM_ECDSA = 0x00001041UL;
// Both ECDH derivations take CK_ECDH1_DERIVE_PARAMS and are used with C_DeriveKey.
inline constexpr CK_MECHANISM_TYPE CKM_ECDH1_DERIVE = 0x00001050UL;
inline constexpr CK_MECHANISM_TYPE CKM_ECDH1_COFACTOR_DERIVE = 0x00001051UL;
// CKM_EDDSA takes an optional CK_EDDSA_PARAMS. Without one, the key's curve decides between plain
// Ed25519 and Ed448.
inline constexpr CK_MECHANISM_TYPE CKM_EDDSA = 0x00001057UL;
inline constexpr CK_MECHANISM_TYPE CKM_AES_KEY_GEN = 0x00001080UL;
// CKM_AES_CBC_PAD takes the 16-byte IV itself as its parameter and adds PKCS #7 padding. Output
// can therefore be up to 16 bytes longer than the input: 32 bytes in give 48 bytes out.
inline constexpr CK_MECHANISM_TYPE CKM_AES_CBC_PAD = 0x00001085UL;
// CKM_AES_CTR takes CK_AES_CTR_PARAMS and CKM_AES_GCM takes CK_GCM_PARAMS.
inline constexpr CK_MECHANISM_TYPE CKM_AES_CTR = 0x00001086UL;
inline constexpr CK_MECHANISM_TYPE CKM_AES_GCM = 0x00001087UL;
// CKM_AES_ECB_ENCRYPT_DATA takes CK_KEY_DERIVATION_STRING_DATA and the CBC variant takes
// CK_AES_CBC_ENCRYPT_DATA_PARAMS. Both are used with C_DeriveKey.
inline constexpr CK_MECHANISM_TYPE CKM_AES_ECB_ENCRYPT_DATA = 0x00001104UL;
inline constexpr CK_MECHANISM_TYPE CKM_AES_CBC_ENCRYPT_DATA = 0x00001105UL;
// The wrapped output of RFC 3394 key wrap is 8 bytes longer than its input, so a 32-byte AES key
// wraps to 40 bytes. The input must be a multiple of 8 bytes.
inline constexpr CK_MECHANISM_TYPE CKM_AES_KEY_WRAP = 0x00002109UL;
#endif

#ifdef _WIN32
#pragma pack(pop, keyward_cryptoki)
#endif

#endif  // KEYWARD_PKCS11_H
