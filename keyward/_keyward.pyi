"""Type declarations of the native module keyward._keyward.

The native classes take the companion classes of keyward.types as bases; the public methods
users call (``encrypt``, ``sign``, ``digest``, ``get_key`` ...) are declared there.
"""

from collections.abc import Callable, Generator, Iterable, Mapping
from threading import RLock as RLock
from typing import Any, Literal

from typing_extensions import disjoint_base

from . import types as types
from .attributes import AttributeMapper as AttributeMapper
from .constants import *  # noqa: F403
from .constants import Attribute, CancelStrategy, ObjectClass, SlotFlag, TokenFlag, UserType
from .defaults import *  # noqa: F403
from .exceptions import *  # noqa: F403
from .mechanisms import *  # noqa: F403
from .mechanisms import KeyType, Mechanism
from .types import PROTECTED_AUTH as PROTECTED_AUTH
from .types import _CK_MECHANISM_TYPE_to_enum as _CK_MECHANISM_TYPE_to_enum
from .types import _CK_UTF8CHAR_to_str as _CK_UTF8CHAR_to_str
from .types import _CK_VERSION_to_tuple as _CK_VERSION_to_tuple

Template = Mapping[Any, Any] | Iterable[tuple[Any, Any]]

@disjoint_base
class HasFuncList:
    def _library_path(self) -> str | None: ...
    def _library_arguments(self) -> dict[str, Any]: ...
    def _library_state(self) -> Literal["usable", "forked", "finalised", "unloaded"]: ...

@disjoint_base
class lib(HasFuncList):
    """Main entry point."""

    def __init__(
        self,
        so: str,
        init_reserved: str | bytes | None = None,
        after_fork: Literal["refuse", "finalize", "reuse"] = "refuse",
    ) -> None: ...
    def initialize(self) -> None: ...
    def finalize(self) -> None: ...
    def reinitialize(self) -> None: ...
    def unload(self) -> None: ...
    @property
    def so(self) -> str | None: ...
    @property
    def init_reserved(self) -> bytes | None: ...
    @property
    def after_fork(self) -> str: ...
    @property
    def manufacturer_id(self) -> str | None: ...
    @property
    def library_description(self) -> str | None: ...
    @property
    def initialized(self) -> bool: ...
    @property
    def cryptoki_version(self) -> tuple[int, int]: ...
    @property
    def library_version(self) -> tuple[int, int]: ...
    @property
    def interface_version(self) -> tuple[int, int] | None: ...
    @property
    def supports_encapsulation(self) -> bool: ...
    def get_slots(self, token_present: bool | int = False) -> list[Slot]: ...
    def get_tokens(
        self,
        token_label: str | None = None,
        token_serial: bytes | None = None,
        token_flags: TokenFlag | int | None = None,
        slot_flags: SlotFlag | int | None = None,
        mechanisms: Iterable[Mechanism] | None = None,
    ) -> Generator[Token]: ...
    def get_token(
        self,
        *,
        token_label: str | None = None,
        token_serial: bytes | None = None,
        token_flags: TokenFlag | int | None = None,
        slot_flags: SlotFlag | int | None = None,
        mechanisms: Iterable[Mechanism] | None = None,
    ) -> Token: ...
    def wait_for_slot_event(self, blocking: bool = True) -> Slot: ...

@disjoint_base
class Slot(HasFuncList, types.Slot):
    @property
    def slot_id(self) -> int: ...
    @property
    def slot_description(self) -> str | None: ...
    @property
    def manufacturer_id(self) -> str | None: ...
    @property
    def flags(self) -> SlotFlag: ...
    @property
    def hardware_version(self) -> tuple[int, int]: ...
    @property
    def firmware_version(self) -> tuple[int, int]: ...
    @property
    def cryptoki_version(self) -> tuple[int, int]: ...
    def get_token(self) -> Token: ...
    def get_mechanisms(self) -> set[Mechanism | int]: ...
    def get_mechanism_info(self, mechanism: Mechanism | int) -> types.MechanismInfo: ...
    def init_token(self, so_pin: str, label: str) -> None: ...
    def _identity(self) -> tuple[str, int]: ...

@disjoint_base
class Token(HasFuncList, types.Token):
    @property
    def slot(self) -> Slot: ...
    @property
    def label(self) -> str | None: ...
    @property
    def serial(self) -> bytes: ...
    @property
    def manufacturer_id(self) -> str | None: ...
    @property
    def model(self) -> str | None: ...
    @property
    def flags(self) -> TokenFlag: ...
    @property
    def hardware_version(self) -> tuple[int, int]: ...
    @property
    def firmware_version(self) -> tuple[int, int]: ...
    def open(
        self,
        rw: bool = False,
        user_pin: str | object | None = None,
        so_pin: str | object | None = None,
        user_type: UserType | int | None = None,
        attribute_mapper: AttributeMapper | None = None,
        cancel_strategy: CancelStrategy | int = ...,
    ) -> Session: ...
    def _identity(self) -> tuple[str, Slot]: ...

@disjoint_base
class Session(HasFuncList, types.Session):
    @property
    def handle(self) -> int: ...
    @property
    def token(self) -> Token: ...
    @property
    def rw(self) -> bool: ...
    @property
    def user_type(self) -> UserType | int: ...
    def close(self) -> None: ...
    def _lend_state(self) -> Literal["free", "busy", "ended"]: ...
    def _session_state(self) -> int: ...
    def reaffirm_credentials(self, pin: str) -> None: ...
    def seed_random(self, seed: bytes | bytearray) -> None: ...
    def generate_random(self, nbits: int) -> bytes: ...
    def set_pin(self, old_pin: str, new_pin: str) -> None: ...
    def init_pin(self, pin: str) -> None: ...
    def create_object(self, attrs: Template) -> Object: ...
    def get_objects(
        self, attrs: Template | None = None, batch_size: int = 10
    ) -> Generator[Object]: ...
    def _digest(
        self,
        data: bytes | bytearray,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
    ) -> bytes: ...
    def _digest_generator(
        self,
        data: Iterable[bytes | bytearray | types.Key],
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
    ) -> bytes: ...
    def generate_key(
        self,
        key_type: KeyType,
        key_length: int | None = None,
        id: bytes | None = None,
        label: str | None = None,
        store: bool = False,
        capabilities: Any = None,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        template: Template | None = None,
    ) -> types.AnySecretKey: ...
    def _generate_keypair(
        self,
        key_type: KeyType,
        key_length: int | None = None,
        id: bytes | None = None,
        label: str | None = None,
        store: bool = False,
        capabilities: Any = None,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        public_template: Template | None = None,
        private_template: Template | None = None,
    ) -> tuple[types.AnyPublicKey, types.AnyPrivateKey]: ...
    def create_domain_parameters(
        self, key_type: KeyType, attrs: Template, local: bool = False, store: bool = False
    ) -> LocalDomainParameters | StoredDomainParameters: ...
    def generate_domain_parameters(
        self,
        key_type: KeyType,
        param_length: int,
        store: bool = False,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        template: Template | None = None,
    ) -> StoredDomainParameters: ...
    def _identity(self) -> tuple[str, Token, int]: ...

@disjoint_base
class AttributeList:
    """A list of CK_ATTRIBUTE objects."""

    def as_dict(self, attribute_mapper: AttributeMapper) -> dict[int, Any]: ...
    def get(self, item: Attribute | int, attribute_mapper: AttributeMapper) -> Any: ...

@disjoint_base
class MechanismWithParam:
    """Python wrapper for a Mechanism with its parameter"""

    def __init__(
        self,
        key_type: KeyType | None,
        mapping: Mapping[Any, Mechanism],
        mechanism: Mechanism | None = None,
        param: Any = None,
        /,
    ) -> None: ...

@disjoint_base
class OperationContext:
    def __init__(self, session: Session | None) -> None: ...
    def __enter__(self) -> OperationContext: ...
    def __exit__(self, exc_type: Any, exc_val: Any, exc_tb: Any) -> None: ...
    def _initiate(self) -> None: ...
    def _finalize(self, silent: bool = False) -> None: ...

@disjoint_base
class OperationWithBinaryOutput(OperationContext): ...

@disjoint_base
class SearchIter(OperationContext):
    """Iterate a search for objects on a session."""

    def __init__(self, session: Session, attrs: Template, batch_size: int) -> None: ...
    def __iter__(self) -> SearchIter: ...
    def __next__(self) -> Generator[Object]: ...
    def _batch_iter(self, results: Any, count: int) -> Generator[Object]: ...

class DigestOperation(OperationWithBinaryOutput):
    def ingest_chunks(self, chunks: Iterable[bytes | bytearray | types.Key]) -> None: ...

@disjoint_base
class KeyOperation(OperationWithBinaryOutput):
    def _cancel_operation(self, silent: bool) -> None: ...
    def unclean_shutdown(self) -> None: ...

@disjoint_base
class DataCryptOperation(KeyOperation):
    def update_chunks(self, chunks: Iterable[bytes | bytearray]) -> Generator[bytes]: ...

@disjoint_base
class SignOrVerifyOperation(KeyOperation):
    def ingest_chunks(self, chunks: Iterable[bytes | bytearray]) -> None: ...

class DataSignOperation(SignOrVerifyOperation): ...
class DataVerifyOperation(SignOrVerifyOperation): ...

@disjoint_base
class ObjectHandleWrapper(HasFuncList):
    """Class implementing generic operations on PKCS#11 objects."""

    @property
    def session(self) -> Session: ...
    @property
    def handle(self) -> int: ...
    def __getitem__(self, key: Attribute | int, /) -> Any: ...
    def __setitem__(self, key: Attribute | int, value: Any, /) -> None: ...
    def destroy(self) -> None: ...
    def copy(self, attrs: Template) -> int: ...
    def identity(self) -> tuple[str, Session, int]: ...

class Object(types.Object):
    """Expand Object with an implementation."""

    wrapper: ObjectHandleWrapper
    def __init__(self, wrapper: ObjectHandleWrapper) -> None: ...
    def __getitem__(self, item: Attribute | int, /) -> Any: ...
    def __setitem__(self, key: Attribute | int, value: Any, /) -> None: ...
    def get_attributes(self, keys: Iterable[Attribute | int]) -> dict[int, Any]: ...
    @property
    def session(self) -> Session: ...
    @property
    def handle(self) -> int: ...
    def copy(self, attrs: Template) -> Object: ...
    def destroy(self) -> None: ...
    def _identity(self) -> tuple[str, tuple[str, Session, int]]: ...

class SecretKey(types.SecretKey): ...
class PublicKey(types.PublicKey): ...
class PrivateKey(types.PrivateKey): ...

class GenerateWithParametersMixin(types.DomainParameters):
    def generate_keypair(
        self,
        id: bytes | None = None,
        label: str | None = None,
        store: bool = False,
        capabilities: Any = None,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        public_template: Template | None = None,
        private_template: Template | None = None,
    ) -> tuple[types.AnyPublicKey, types.AnyPrivateKey]: ...

class LocalDomainParameters(GenerateWithParametersMixin, types.LocalDomainParameters): ...
class StoredDomainParameters(GenerateWithParametersMixin): ...
class Certificate(types.Certificate): ...

class EncryptMixin(types.EncryptMixin):
    """Expand EncryptMixin with an implementation."""

    def _encrypt(
        self,
        data: bytes | bytearray,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        buffer_size: int = 8192,
    ) -> bytes: ...
    def _encrypt_generator(
        self,
        data: Iterable[bytes | bytearray],
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        buffer_size: int = 8192,
    ) -> Generator[bytes]: ...

class DecryptMixin(types.DecryptMixin):
    """Expand DecryptMixin with an implementation."""

    def _decrypt(
        self,
        data: bytes | bytearray,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        pin: str | None = None,
        buffer_size: int = 8192,
    ) -> bytes: ...
    def _decrypt_generator(
        self,
        data: Iterable[bytes | bytearray],
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        pin: str | None = None,
        buffer_size: int = 8192,
    ) -> Generator[bytes]: ...

class SignMixin(types.SignMixin):
    """Expand SignMixin with an implementation."""

    def _sign(
        self,
        data: bytes | bytearray,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        pin: str | None = None,
        buffer_size: int = 8192,
    ) -> bytes: ...
    def _sign_generator(
        self,
        data: Iterable[bytes | bytearray],
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
        pin: str | None = None,
        buffer_size: int = 8192,
    ) -> bytes: ...

class VerifyMixin(types.VerifyMixin):
    """Expand VerifyMixin with an implementation."""

    def _verify(
        self,
        data: bytes | bytearray,
        signature: bytes | bytearray,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
    ) -> None: ...
    def _verify_generator(
        self,
        data: Iterable[bytes | bytearray],
        signature: bytes | bytearray,
        mechanism: Mechanism | None = None,
        mechanism_param: Any = None,
    ) -> None: ...

# The native mixins implement the methods that the companion mixins declare for type checkers.
class WrapMixin(types.WrapMixin):
    """Expand WrapMixin with an implementation."""

class UnwrapMixin(types.UnwrapMixin):
    """Expand UnwrapMixin with an implementation."""

class DeriveMixin(types.DeriveMixin):
    """Expand DeriveMixin with an implementation."""

class EncapsulateMixin(types.EncapsulateMixin):
    """Expand EncapsulateMixin with an implementation (ML-KEM)."""

class DecapsulateMixin(types.DecapsulateMixin):
    """Expand DecapsulateMixin with an implementation (ML-KEM)."""

def merge_templates(
    default_template: Mapping[Any, Any], *templates: Mapping[Any, Any] | None
) -> dict[Any, Any]: ...
def _set_provider_tracing(emitter: Callable[[str, str, int, int], object] | None, /) -> None: ...

_CLASS_MAP: dict[ObjectClass, type]
__test__: dict[str, Any]
