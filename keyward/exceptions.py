"""Exceptions raised by keyward.

:class:`PKCS11Error` is the base of every exception of the library. Each
error code (``CKR_*``) that a provider returns is raised as its own subclass,
whose class attribute :attr:`~PKCS11Error.rv` holds the code; codes without a
class of their own are raised as :class:`PKCS11Error` with a message that
shows the code in hexadecimal. The library's own lookups add
:class:`NoSuchToken`, :class:`MultipleTokensReturned`, :class:`NoSuchKey`
and :class:`MultipleObjectsReturned`.

An exception made without arguments explains itself:

>>> str(PinIncorrect())
'The PIN is incorrect. (CKR_PIN_INCORRECT, 0xa0)'
>>> str(PKCS11Error("Unmapped error code 0x1"))
'Unmapped error code 0x1'
"""

from __future__ import annotations

from .constants import ReturnValue

__all__ = [
    "PKCS11Error",
    "HostMemory",
    "SlotIDInvalid",
    "GeneralError",
    "FunctionFailed",
    "ArgumentsBad",
    "NoEvent",
    "AttributeReadOnly",
    "AttributeSensitive",
    "AttributeTypeInvalid",
    "AttributeValueInvalid",
    "DataInvalid",
    "DataLenRange",
    "DeviceError",
    "DeviceMemory",
    "DeviceRemoved",
    "EncryptedDataInvalid",
    "EncryptedDataLenRange",
    "FunctionCancelled",
    "FunctionNotSupported",
    "KeyHandleInvalid",
    "KeySizeRange",
    "KeyTypeInconsistent",
    "KeyNotNeeded",
    "KeyNeeded",
    "KeyIndigestible",
    "KeyNotWrappable",
    "KeyUnextractable",
    "MechanismInvalid",
    "MechanismParamInvalid",
    "ObjectHandleInvalid",
    "OperationActive",
    "OperationNotInitialized",
    "PinIncorrect",
    "PinInvalid",
    "PinLenRange",
    "PinExpired",
    "PinLocked",
    "SessionClosed",
    "SessionCount",
    "SessionHandleInvalid",
    "SessionReadOnly",
    "SessionExists",
    "SessionReadOnlyExists",
    "SessionReadWriteSOExists",
    "SignatureInvalid",
    "SignatureLenRange",
    "TemplateIncomplete",
    "TemplateInconsistent",
    "TokenNotPresent",
    "TokenNotRecognised",
    "TokenWriteProtected",
    "UnwrappingKeyHandleInvalid",
    "UnwrappingKeySizeRange",
    "UnwrappingKeyTypeInconsistent",
    "UserAlreadyLoggedIn",
    "UserNotLoggedIn",
    "UserPinNotInitialized",
    "AnotherUserAlreadyLoggedIn",
    "UserTooManyTypes",
    "WrappedKeyInvalid",
    "WrappedKeyLenRange",
    "WrappingKeyHandleInvalid",
    "WrappingKeySizeRange",
    "WrappingKeyTypeInconsistent",
    "RandomSeedNotSupported",
    "RandomNoRNG",
    "DomainParamsInvalid",
    "ExceededMaxIterations",
    "PinTooWeak",
    "PublicKeyInvalid",
    "FunctionRejected",
    "NoSuchToken",
    "MultipleTokensReturned",
    "NoSuchKey",
    "MultipleObjectsReturned",
]


class PKCS11Error(Exception):
    """A PKCS #11 operation failed.

    Subclasses stand for one provider error code each, kept in the class
    attribute :attr:`rv`. Made with a message, ``str()`` is that message;
    made without one, ``str()`` is the first line of the class docstring
    followed by the name and hexadecimal value of the code.

    >>> try:
    ...     raise SignatureInvalid()
    ... except PKCS11Error as exc:
    ...     hex(exc.rv)
    '0xc0'
    """

    #: The CK_RV this class stands for, or None for errors of the library itself.
    rv: int | None = None

    #: The provider call that answered :attr:`rv` (``"C_Sign"``), set on the
    #: instance when keyward raises it for a provider's answer; None otherwise.
    function: str | None = None

    def __str__(self) -> str:
        if self.args:
            return super().__str__()
        return _describe(type(self))

    # The notes shown under the traceback (PEP 678) begin with the provider call, made when
    # they are first read: raising costs nothing more when the error is caught.
    @property  # type: ignore[misc]
    def __notes__(self) -> list[str]:
        notes: list[str] | None = self.__dict__.get("__notes__")
        if notes is None:
            if self.function is None:
                raise AttributeError("__notes__")
            notes = self.__dict__["__notes__"] = [f"from the provider call {self.function}"]
        return notes

    @__notes__.setter
    def __notes__(self, notes: list[str]) -> None:
        self.__dict__["__notes__"] = notes


def _describe(cls: type[PKCS11Error]) -> str:
    """First docstring line of ``cls``, followed by its code when it has one."""
    doc = (cls.__doc__ or cls.__name__).strip().splitlines()[0].strip()
    if cls.rv is None:
        return doc
    try:
        name = "CKR_" + ReturnValue(cls.rv).name
    except ValueError:
        return f"{doc} ({hex(cls.rv)})"
    return f"{doc} ({name}, {hex(cls.rv)})"


class HostMemory(PKCS11Error):
    """The provider ran out of host memory."""

    rv = 0x00000002


class SlotIDInvalid(PKCS11Error):
    """The slot ID does not name a slot of this provider."""

    rv = 0x00000003


class GeneralError(PKCS11Error):
    """The provider hit an unrecoverable error.

    The token may need to be reset or the library reloaded.
    """

    rv = 0x00000005


class FunctionFailed(PKCS11Error):
    """The provider could not carry out the request.

    Some providers also answer this when an attribute cannot be read.
    """

    rv = 0x00000006


class ArgumentsBad(PKCS11Error):
    """The arguments passed are not acceptable.

    Also raised by keyward itself, with a message, before any provider call.
    """

    rv = 0x00000007


class NoEvent(PKCS11Error):
    """No slot event is pending.

    Returned by a non-blocking wait for a slot event.
    """

    rv = 0x00000008


class AttributeReadOnly(PKCS11Error):
    """The attribute cannot be set or changed."""

    rv = 0x00000010


class AttributeSensitive(PKCS11Error):
    """The attribute is sensitive and its value cannot be revealed.

    Sensitive key material leaves the token only wrapped under another key.
    """

    rv = 0x00000011


class AttributeTypeInvalid(PKCS11Error):
    """The object has no such attribute, or the provider does not know it."""

    rv = 0x00000012


class AttributeValueInvalid(PKCS11Error):
    """An attribute value in the template is not valid for it."""

    rv = 0x00000013


class DataInvalid(PKCS11Error):
    """The input data is not valid for this mechanism."""

    rv = 0x00000020


class DataLenRange(PKCS11Error):
    """The input data has a length this mechanism does not accept.

    Block modes without padding need whole blocks; RSA limits the message size.
    """

    rv = 0x00000021


class DeviceError(PKCS11Error):
    """The token or slot reported a device error."""

    rv = 0x00000030


class DeviceMemory(PKCS11Error):
    """The token has not enough memory for the request."""

    rv = 0x00000031


class DeviceRemoved(PKCS11Error):
    """The token was removed during the call."""

    rv = 0x00000032


class EncryptedDataInvalid(PKCS11Error):
    """The ciphertext is not valid.

    The key, the IV or the parameters may be wrong, or the data damaged or
    badly padded.
    """

    rv = 0x00000040


class EncryptedDataLenRange(PKCS11Error):
    """The ciphertext has a length this mechanism cannot decrypt.

    It was probably cut short or belongs to another mechanism.
    """

    rv = 0x00000041


class FunctionCancelled(PKCS11Error):
    """The operation was cancelled, for example on the token's PIN pad."""

    rv = 0x00000050


class FunctionNotSupported(PKCS11Error):
    """The provider does not offer this function."""

    rv = 0x00000054


class KeyHandleInvalid(PKCS11Error):
    """The key handle is not valid: the key may have been destroyed."""

    rv = 0x00000060


class KeySizeRange(PKCS11Error):
    """The key size is outside the range this mechanism accepts.

    See the slot's mechanism information for the supported key lengths.
    """

    rv = 0x00000062


class KeyTypeInconsistent(PKCS11Error):
    """The key type does not fit this mechanism."""

    rv = 0x00000063


class KeyNotNeeded(PKCS11Error):
    """A key was given where none is needed."""

    rv = 0x00000064


class KeyNeeded(PKCS11Error):
    """The operation needs a key that was not given."""

    rv = 0x00000066


class KeyIndigestible(PKCS11Error):
    """The key cannot be digested.

    Only secret keys whose value the token may use can be digested.
    """

    rv = 0x00000067


class KeyNotWrappable(PKCS11Error):
    """The key cannot be wrapped with this wrapping key or mechanism."""

    rv = 0x00000069


class KeyUnextractable(PKCS11Error):
    """The key is not extractable, so it cannot be wrapped."""

    rv = 0x0000006A


class MechanismInvalid(PKCS11Error):
    """The mechanism is not supported for this operation or key.

    Slot.get_mechanisms() lists what the token offers.
    """

    rv = 0x00000070


class MechanismParamInvalid(PKCS11Error):
    """The mechanism parameter is not valid for this mechanism."""

    rv = 0x00000071


class ObjectHandleInvalid(PKCS11Error):
    """The object handle is not valid: the object may have been destroyed."""

    rv = 0x00000082


class OperationActive(PKCS11Error):
    """Another operation of this kind is already active in this session.

    Finish or close the other operation (for example a search or a generator) first.
    """

    rv = 0x00000090


class OperationNotInitialized(PKCS11Error):
    """No operation of this kind is active in this session."""

    rv = 0x00000091


class PinIncorrect(PKCS11Error):
    """The PIN is incorrect.

    Repeated wrong PINs may lock the token.
    """

    rv = 0x000000A0


class PinInvalid(PKCS11Error):
    """The new PIN contains characters the token does not accept."""

    rv = 0x000000A1


class PinLenRange(PKCS11Error):
    """The PIN is too long or too short for this token."""

    rv = 0x000000A2


class PinExpired(PKCS11Error):
    """The PIN has expired and must be changed before use."""

    rv = 0x000000A3


class PinLocked(PKCS11Error):
    """The PIN is locked after too many wrong attempts.

    The security officer can set a new user PIN.
    """

    rv = 0x000000A4


class SessionClosed(PKCS11Error):
    """The session was closed during the call."""

    rv = 0x000000B0


class SessionCount(PKCS11Error):
    """The token cannot open any more sessions.

    Close sessions that are no longer needed.
    """

    rv = 0x000000B1


class SessionHandleInvalid(PKCS11Error):
    """The session handle is not valid: the session is closed."""

    rv = 0x000000B3


class SessionReadOnly(PKCS11Error):
    """The session is read-only.

    Open it with rw=True to create, change or destroy token objects.
    """

    rv = 0x000000B5


class SessionExists(PKCS11Error):
    """A session with the token is already open."""

    rv = 0x000000B6


class SessionReadOnlyExists(PKCS11Error):
    """A read-only session exists, so the security officer cannot log in."""

    rv = 0x000000B7


class SessionReadWriteSOExists(PKCS11Error):
    """A read-write security officer session exists, so no read-only session can be opened."""

    rv = 0x000000B8


class SignatureInvalid(PKCS11Error):
    """The signature is not valid."""

    rv = 0x000000C0


class SignatureLenRange(PKCS11Error):
    """The signature has the wrong length, so it cannot be valid."""

    rv = 0x000000C1


class TemplateIncomplete(PKCS11Error):
    """The template lacks attributes that the object needs."""

    rv = 0x000000D0


class TemplateInconsistent(PKCS11Error):
    """The template has attributes that conflict with each other."""

    rv = 0x000000D1


class TokenNotPresent(PKCS11Error):
    """There is no token in the slot."""

    rv = 0x000000E0


class TokenNotRecognised(PKCS11Error):
    """The provider does not recognise the token in the slot."""

    rv = 0x000000E1


class TokenWriteProtected(PKCS11Error):
    """The token is write-protected."""

    rv = 0x000000E2


class UnwrappingKeyHandleInvalid(PKCS11Error):
    """The unwrapping key handle is not valid."""

    rv = 0x000000F0


class UnwrappingKeySizeRange(PKCS11Error):
    """The unwrapping key's size is outside the range this mechanism accepts."""

    rv = 0x000000F1


class UnwrappingKeyTypeInconsistent(PKCS11Error):
    """The unwrapping key's type does not fit this mechanism."""

    rv = 0x000000F2


class UserAlreadyLoggedIn(PKCS11Error):
    """The user is already logged in."""

    rv = 0x00000100


class UserNotLoggedIn(PKCS11Error):
    """The operation needs a logged-in user.

    Open the session with user_pin=... to log in.
    """

    rv = 0x00000101


class UserPinNotInitialized(PKCS11Error):
    """The user PIN has not been set yet.

    The security officer sets it with Session.init_pin().
    """

    rv = 0x00000102


class AnotherUserAlreadyLoggedIn(PKCS11Error):
    """Another user is already logged in to this token.

    Log out the other user (close its sessions) first.
    """

    rv = 0x00000104


class UserTooManyTypes(PKCS11Error):
    """The token cannot have this many different users logged in at once."""

    rv = 0x00000105


class WrappedKeyInvalid(PKCS11Error):
    """The wrapped key is not valid."""

    rv = 0x00000110


class WrappedKeyLenRange(PKCS11Error):
    """The wrapped key has a length this mechanism cannot unwrap."""

    rv = 0x00000112


class WrappingKeyHandleInvalid(PKCS11Error):
    """The wrapping key handle is not valid."""

    rv = 0x00000113


class WrappingKeySizeRange(PKCS11Error):
    """The wrapping key's size is outside the range this mechanism accepts."""

    rv = 0x00000114


class WrappingKeyTypeInconsistent(PKCS11Error):
    """The wrapping key's type does not fit this mechanism."""

    rv = 0x00000115


class RandomSeedNotSupported(PKCS11Error):
    """The token's random number generator does not accept a seed."""

    rv = 0x00000120


class RandomNoRNG(PKCS11Error):
    """The token has no random number generator."""

    rv = 0x00000121


class DomainParamsInvalid(PKCS11Error):
    """The domain parameters are not valid or not supported."""

    rv = 0x00000130


class ExceededMaxIterations(PKCS11Error):
    """The key or parameter generation needed more iterations than the token allows."""

    rv = 0x000001B5


class PinTooWeak(PKCS11Error):
    """The new PIN is too weak for the token's policy."""

    rv = 0x000001B8


class PublicKeyInvalid(PKCS11Error):
    """The public key is not valid."""

    rv = 0x000001B9


class FunctionRejected(PKCS11Error):
    """The token rejected the request, for example because the user declined it."""

    rv = 0x00000200


class NoSuchToken(PKCS11Error):
    """No token matches the given filters.

    Check the token label (``lib.get_tokens()`` lists the tokens present).
    """


class MultipleTokensReturned(PKCS11Error):
    """More than one token matches the given filters.

    Add a filter (for example the serial number) to single out one token.
    """


class NoSuchKey(PKCS11Error):
    """No key matches the given filters.

    Check the label, ID, key type and object class, and that the session is
    logged in: private objects are invisible to a session that is not.
    """


class MultipleObjectsReturned(PKCS11Error):
    """More than one object matches the given filters.

    Add a filter (for example the ID or the object class) to single out one.
    """
