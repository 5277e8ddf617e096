"""Python control of the scripted test provider built from tests/fake_provider.

The provider is a shared library that keyward loads like any PKCS #11 provider; tests load the
same file with ctypes and steer it through its ``fake_*`` control functions. Both loads share
one instance, because the dynamic loader hands out the library already loaded from that path.

Calls through ``ctypes.CDLL`` release the GIL, so a thread blocked in the provider never stops
other Python threads.

Log entries look like::

    C_Login session=1 user_type=1 pin=31323334 pin_len=4 gil=0 rv=0x0

the function name, its arguments as ``key=value`` (handles, counts and lengths in decimal;
flags, types, mechanisms and return codes in hex; byte strings in hex or ``null``; pointers
``set`` or ``null``; templates as ``{0xTYPE=HEX,...}``), ``gil`` (whether the calling thread
held the GIL: 1, 0, or ? outside Python), then ``rv`` and what the call handed back
(``ret_len``, ``ret_session``, ``ret_key`` ...), plus ``injected=1`` when the return code came
from :meth:`FakeProvider.set_rv`. See README.md for the keys of each function.
"""

from __future__ import annotations

import ctypes
import re
import time
from collections.abc import Iterable, Mapping

CK_ULONG = ctypes.c_ulong
CK_BYTE_P = ctypes.POINTER(ctypes.c_ubyte)

USER_PIN = "1234"
SO_PIN = "5678"

# Attribute states for set_attribute_state.
NORMAL, SENSITIVE, UNAVAILABLE, OVERLONG = 0, 1, 2, 3

FOLD_SIZE = 16


class CK_ATTRIBUTE(ctypes.Structure):
    _fields_ = [("type", CK_ULONG), ("pValue", ctypes.c_void_p), ("ulValueLen", CK_ULONG)]


def ulong(value: int) -> bytes:
    """A CK_ULONG attribute value as the provider receives, stores and logs it."""
    return bytes(CK_ULONG(value))


# --- the provider's deterministic transforms, for checking outputs ----------------------------
def xor(data: bytes, key_byte: int) -> bytes:
    """Encryption and decryption of the provider: every byte XOR the key byte."""
    return bytes(b ^ key_byte for b in data)


def fold(data: bytes) -> bytes:
    """The provider's 16-byte digest."""
    d = list(range(FOLD_SIZE))
    for j, b in enumerate(data):
        d[j % FOLD_SIZE] = (d[j % FOLD_SIZE] * 31 + b) & 0xFF
    return bytes(d)


def signature(data: bytes, key_byte: int) -> bytes:
    """The provider's signature: the fold of the data XOR the key byte."""
    return xor(fold(data), key_byte)


def pq_signature(
    data: bytes,
    key_byte: int,
    context: bytes | None = None,
    hash: int | None = None,
    randomness: bytes = bytes(16),
) -> bytes:
    """The provider's ML-DSA / SLH-DSA signature: ``randomness`` (zeros unless signed with
    CKH_HEDGE_REQUIRED) followed by fold(P + data) XOR key byte XOR randomness, where P is the
    context length, the context and, for the pre-hash mechanisms, ``hash`` as 4 bytes
    little-endian."""
    context = context or b""
    prefix = bytes([len(context)]) + context
    if hash is not None:
        prefix += int(hash).to_bytes(4, "little")
    tag = bytes(b ^ key_byte ^ r for b, r in zip(fold(prefix + data), randomness))
    return randomness + tag


#: Ciphertext length of each ML-KEM parameter set (CKA_PARAMETER_SET 1, 2, 3).
KEM_CIPHERTEXT_LENGTHS = {1: 768, 2: 1088, 3: 1568}


def kem_ciphertext(seed: bytes, counter: int, parameter_set: int) -> bytes:
    """The ciphertext of the provider's ``counter``-th encapsulation (0 after a reset) under a
    key pair whose halves share the CKA_VALUE ``seed``."""
    length = KEM_CIPHERTEXT_LENGTHS[parameter_set]
    return bytes(seed[i % len(seed)] ^ ((counter * 31 + i) & 0xFF) for i in range(length))


def kem_secret(ciphertext: bytes, seed: bytes, length: int = 32) -> bytes:
    """The CKA_VALUE of the secret key that encapsulating (or decapsulating) ``ciphertext``
    under the key pair with ``seed`` creates."""
    digest = fold(ciphertext)
    return bytes(
        digest[j % FOLD_SIZE] ^ seed[j % len(seed)] ^ ((j // FOLD_SIZE) & 0xFF)
        for j in range(length)
    )


# --- log entries -------------------------------------------------------------------------------
_FIELD = re.compile(r'(\S+?)=("[^"]*"|\S*)')


class Entry(dict):
    """One log entry: ``entry.function`` and its ``key=value`` fields as strings.

    Text arguments keep their quotes (``name="PKCS 11"``), so a null pointer (``null``) and
    the text "null" stay apart.
    """

    def __init__(self, text: str):
        self.function, _, fields = text.partition(" ")
        self.text = text
        super().__init__(_FIELD.findall(fields))

    def num(self, key: str) -> int:
        """A numeric field (decimal or 0x hex)."""
        return int(self[key], 0)

    def data(self, key: str) -> bytes | None:
        """A byte-string field; None for ``null``."""
        value = self[key]
        return None if value == "null" else bytes.fromhex(value)

    def template(self, key: str = "template") -> list[tuple[int, bytes | str | None]]:
        """A template field as (type, value) pairs.

        A value is bytes for hex, None for ``null``, or the text itself for the other forms
        (``buf/16``, ``null/0``, ``len/5``, ``unavail``).
        """
        value = self[key]
        if value == "null":
            return None
        pairs = []
        for item in filter(None, value.strip("{}").split(",")):
            type_, _, raw = item.partition("=")
            if raw == "null":
                parsed = None
            else:
                try:
                    parsed = bytes.fromhex(raw)
                except ValueError:
                    parsed = raw
            pairs.append((int(type_, 0), parsed))
        return pairs

    @property
    def rv(self) -> int:
        return int(self["rv"], 0)

    def __repr__(self) -> str:
        return f"Entry({self.text!r})"


def called_without_gil(entries: Iterable[Entry]) -> bool:
    """True when the entries hold at least one call and none of them held the Python GIL."""
    entries = list(entries)
    return bool(entries) and all(entry["gil"] == "0" for entry in entries)


def _field(value: bytes | str | None, width: int) -> bytes | None:
    """A fixed-width text field: exact bytes, padded with blanks when shorter."""
    if value is None:
        return None
    if isinstance(value, str):
        value = value.encode()
    if len(value) > width:
        raise ValueError(f"field longer than {width} bytes: {value!r}")
    return value.ljust(width, b" ")


def _version(version, index):
    return -1 if version is None else version[index]


class FakeProvider:
    """Control of one loaded copy of the fake provider.

    :param path: the library to control (the same path keyward loads).
    :param path_240: the build without C_GetInterface, kept here for tests that want it.
    """

    USER_PIN = USER_PIN
    SO_PIN = SO_PIN

    def __init__(self, path, path_240=None):
        self.path = str(path)
        self.path_240 = None if path_240 is None else str(path_240)
        self._lib = ctypes.CDLL(self.path)
        self._declare(self._lib)

    @staticmethod
    def _declare(lib):
        ul, p, s, i, l = CK_ULONG, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_long
        signatures = {
            "fake_reset": ([], None),
            "fake_hold": ([s, ul], i),
            "fake_release": ([s], i),
            "fake_held": ([s], i),
            "fake_set_rv": ([s, ul, ul], i),
            "fake_clear_rv": ([s], i),
            "fake_set_lengths": ([s, ul, ul], i),
            "fake_clear_lengths": ([s], i),
            "fake_set_reported_length": ([s, ul], i),
            "fake_set_info": ([s, s, i, i, i, i, l], None),
            "fake_clear_slots": ([], None),
            "fake_add_slot": ([ul, s, s, ul, i, i, i, i], i),
            "fake_set_slot_flags": ([ul, ul], i),
            "fake_set_token": ([ul, s, s, s, s, ul, i, i, i, i], i),
            "fake_remove_token": ([ul], i),
            "fake_restart_token": ([ul], i),
            "fake_set_pins": ([ul, s, s], i),
            "fake_set_max_sessions": ([ul, ul], i),
            "fake_reuse_session_handles": ([i], None),
            "fake_logged_in": ([ul], l),
            "fake_set_mechanisms": ([ul, ctypes.POINTER(ul), ul], i),
            "fake_set_mechanism_info": ([ul, ul, ul, ul, ul], i),
            "fake_grow_slot_list": ([ul], None),
            "fake_set_interfaces": ([i, i], None),
            "fake_set_entry": ([s, i], i),
            "fake_set_decode_params": ([i], None),
            "fake_post_slot_event": ([ul], None),
            "fake_waiters": ([], i),
            "fake_set_wait_timeout": ([ctypes.c_ulong], None),
            "fake_log_size": ([], ul),
            "fake_log_entry": ([ul], s),
            "fake_log_clear": ([], None),
            "fake_set_logging": ([i], None),
            "fake_set_zero_cost": ([i, ul], None),
            "fake_set_zero_cost_keys": ([ul, ctypes.POINTER(ul), ul], i),
            "fake_is_initialized": ([], i),
            "fake_session_count": ([], ul),
            "fake_operation_active": ([ul, s], i),
            "fake_add_object": ([ctypes.POINTER(CK_ATTRIBUTE), ul], ul),
            "fake_remove_object": ([ul], i),
            "fake_objects": ([ctypes.POINTER(ul), ul], ul),
            "fake_get_attribute": ([ul, ul, p, ul], l),
            "fake_set_attribute": ([ul, ul, s, ul], i),
            "fake_set_attribute_state": ([ul, ul, i], i),
        }
        for name, (argtypes, restype) in signatures.items():
            function = getattr(lib, name)
            function.argtypes = argtypes
            function.restype = restype

    def _check(self, result, what):
        if result != 0:
            raise ValueError(f"fake provider refused {what}")

    # --- world ---------------------------------------------------------------------------------
    def reset(self):
        """Back to the default world (see README.md); also releases blocked waiters."""
        self._lib.fake_reset()

    def set_rv(self, function: str, rv: int, nth: int = 0):
        """Make ``function`` return ``rv`` before doing anything: on every call (nth=0) or only
        on its nth call from now (1-based)."""
        self._check(self._lib.fake_set_rv(function.encode(), rv, nth), f"set_rv({function})")

    def clear_rv(self, function: str | None = None):
        self._check(self._lib.fake_clear_rv(function and function.encode()), "clear_rv")

    def hold(self, function: str, nth: int = 1):
        """Hold the nth call of ``function`` from now (1: the next) inside the provider, after
        it is logged and before it does anything, until :meth:`release` (or a reset)."""
        self._check(self._lib.fake_hold(function.encode(), nth), f"hold({function})")

    def release(self, function: str):
        """Let the held call of ``function`` (and every later one) go on."""
        self._check(self._lib.fake_release(function.encode()), f"release({function})")

    def wait_for_held(self, function: str, timeout: float = 10.0) -> bool:
        """Wait until a call of ``function`` is held; False on time-out."""
        deadline = time.monotonic() + timeout
        while self._lib.fake_held(function.encode()) < 1:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.002)
        return True

    def set_lengths(self, function: str, announce: int, written: int | None = None):
        """Length overrides of a two-call output function: the size query reports
        ``announce``; the second call needs room for and writes ``written`` bytes
        (default: ``announce``), padding past the natural output with 0xA5."""
        written = announce if written is None else written
        self._check(
            self._lib.fake_set_lengths(function.encode(), announce, written),
            f"set_lengths({function})",
        )

    def set_reported_length(self, function: str, reported: int):
        """After writing its output, a two-call output function reports ``reported`` as the
        output length instead of the number of bytes written (which may be fewer). C_FindObjects
        likewise reports ``reported`` handles found, whatever it wrote."""
        self._check(
            self._lib.fake_set_reported_length(function.encode(), reported),
            f"set_reported_length({function})",
        )

    def clear_lengths(self, function: str | None = None):
        """Drop the length overrides (set_lengths and set_reported_length)."""
        self._check(self._lib.fake_clear_lengths(function and function.encode()), "clear_lengths")

    def set_info(
        self,
        manufacturer_id=None,
        library_description=None,
        cryptoki_version=None,
        library_version=None,
        flags=None,
    ):
        """Change CK_INFO. Text fields are raw bytes (or str) padded with blanks to 32 bytes."""
        self._lib.fake_set_info(
            _field(manufacturer_id, 32),
            _field(library_description, 32),
            _version(cryptoki_version, 0),
            _version(cryptoki_version, 1),
            _version(library_version, 0),
            _version(library_version, 1),
            -1 if flags is None else flags,
        )

    def clear_slots(self):
        """Remove every slot (and every session)."""
        self._lib.fake_clear_slots()

    def add_slot(
        self,
        slot_id: int,
        description=b"",
        manufacturer_id=b"",
        flags=0,
        hardware_version=(0, 0),
        firmware_version=(0, 0),
    ):
        """Add an empty slot, or replace the slot with this id (closing its sessions)."""
        self._check(
            self._lib.fake_add_slot(
                slot_id,
                _field(description, 64),
                _field(manufacturer_id, 32),
                flags,
                *hardware_version,
                *firmware_version,
            ),
            "add_slot",
        )

    def set_slot_flags(self, slot_id: int, flags: int):
        self._check(self._lib.fake_set_slot_flags(slot_id, flags), "set_slot_flags")

    def set_token(
        self,
        slot_id: int,
        label=b"",
        manufacturer_id=b"",
        model=b"",
        serial=b"",
        flags=0x40D,
        hardware_version=(0, 0),
        firmware_version=(0, 0),
    ):
        """Put a token in a slot (closing the slot's sessions); the slot gets
        CKF_TOKEN_PRESENT. The default flags are RNG, LOGIN_REQUIRED, USER_PIN_INITIALIZED and
        TOKEN_INITIALIZED; the PINs are USER_PIN and SO_PIN."""
        self._check(
            self._lib.fake_set_token(
                slot_id,
                _field(label, 32),
                _field(manufacturer_id, 32),
                _field(model, 16),
                _field(serial, 16),
                flags,
                *hardware_version,
                *firmware_version,
            ),
            "set_token",
        )

    def remove_token(self, slot_id: int):
        self._check(self._lib.fake_remove_token(slot_id), "remove_token")

    def restart_token(self, slot_id: int):
        """The token restarts: its sessions are gone (CKR_SESSION_HANDLE_INVALID), its login
        ends, and every object gets a new handle."""
        self._check(self._lib.fake_restart_token(slot_id), "restart_token")

    def set_pins(self, slot_id: int, user: str | None = None, so: str | None = None):
        self._check(
            self._lib.fake_set_pins(slot_id, user and user.encode(), so and so.encode()), "set_pins"
        )

    def set_max_sessions(self, slot_id: int, count: int):
        """At most ``count`` open sessions on the token (0: no limit); then CKR_SESSION_COUNT."""
        self._check(self._lib.fake_set_max_sessions(slot_id, count), "set_max_sessions")

    def reuse_session_handles(self, reuse: bool = True):
        """Give each new session the lowest handle not in use (a closed session's handle comes
        back), as many providers do; off after reset()."""
        self._lib.fake_reuse_session_handles(int(reuse))

    def logged_in(self, slot_id: int) -> int | None:
        """The user type logged in on the slot's token, or None."""
        user = self._lib.fake_logged_in(slot_id)
        return None if user < 0 else user

    def set_mechanisms(self, slot_id: int, mechanisms: Iterable[int]):
        """The slot's mechanism list, reported as given (duplicates included)."""
        values = [int(m) for m in mechanisms]
        array = (CK_ULONG * max(1, len(values)))(*values)
        self._check(self._lib.fake_set_mechanisms(slot_id, array, len(values)), "set_mechanisms")

    def set_mechanism_info(
        self, slot_id: int, mechanism: int, min_key_size=0, max_key_size=0, flags=0
    ):
        self._check(
            self._lib.fake_set_mechanism_info(
                slot_id, int(mechanism), min_key_size, max_key_size, flags
            ),
            "set_mechanism_info",
        )

    def grow_slot_list(self, count: int):
        """Right after the next size query of C_GetSlotList, add ``count`` empty slots."""
        self._lib.fake_grow_slot_list(count)

    def set_interfaces(self, v3_0: bool = True, v3_2: bool = True):
        """Which interfaces C_GetInterface and C_GetInterfaceList offer."""
        self._lib.fake_set_interfaces(int(v3_0), int(v3_2))

    def set_entry(self, function: str, present: bool):
        """Empty (``present`` False) or restore the entry ``function`` in every function table
        that has it, as a provider that leaves an entry null does. A reset restores all."""
        self._check(
            self._lib.fake_set_entry(function.encode(), int(present)), f"set_entry({function})"
        )

    def set_decode_params(self, on: bool):
        """Whether mechanism parameter structures are decoded into the log (default on).
        Turn it off before passing raw bytes exactly the size of a structure with pointers."""
        self._lib.fake_set_decode_params(int(on))

    def post_slot_event(self, slot_id: int):
        """Queue a slot event; a thread blocked in C_WaitForSlotEvent returns with it."""
        self._lib.fake_post_slot_event(slot_id)

    def waiters(self) -> int:
        """Threads blocked in C_WaitForSlotEvent right now."""
        return self._lib.fake_waiters()

    def wait_for_waiters(self, count: int = 1, timeout: float = 10.0) -> bool:
        """Wait until ``count`` threads block in C_WaitForSlotEvent; False on time-out."""
        deadline = time.monotonic() + timeout
        while self.waiters() < count:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.005)
        return True

    def set_wait_timeout(self, milliseconds: int):
        """The last-resort time-out of a blocking C_WaitForSlotEvent (default 60 s)."""
        self._lib.fake_set_wait_timeout(milliseconds)

    # --- log -----------------------------------------------------------------------------------
    def log(self) -> list[str]:
        entries = []
        for index in range(self._lib.fake_log_size()):
            text = self._lib.fake_log_entry(index)
            if text is not None:
                entries.append(text.decode())
        return entries

    def calls(self) -> list[str]:
        """The names of the functions called, in order."""
        return [line.split(" ", 1)[0] for line in self.log()]

    def entries(self, function: str | None = None) -> list[Entry]:
        """Parsed log entries, all or those of one function."""
        parsed = [Entry(line) for line in self.log()]
        return [e for e in parsed if function is None or e.function == function]

    def clear_log(self):
        self._lib.fake_log_clear()

    def set_logging(self, on: bool):
        """Stop (or resume) logging calls, for loops whose memory use is measured."""
        self._lib.fake_set_logging(int(on))

    def set_zero_cost(self, on: bool, search_results: int = 0):
        """Let the calls that benchmarks time answer at once, unlogged (see zero_cost.cpp);
        each search then finds ``search_results`` objects. Off again: the scripted world."""
        self._lib.fake_set_zero_cost(int(on), search_results)

    def set_zero_cost_keys(self, found: int, capabilities: Iterable[int]):
        """In zero-cost mode, a search for CKO_SECRET_KEY finds ``found`` secret keys
        that read as having the ``capabilities`` (attribute types, at most 16); until the
        mode ends."""
        types = list(capabilities)
        array = (ctypes.c_ulong * max(1, len(types)))(*types)
        if self._lib.fake_set_zero_cost_keys(found, array, len(types)) != 0:
            raise ValueError("at most 16 capabilities")

    # --- objects and state ---------------------------------------------------------------------
    def add_object(self, attrs: Mapping[int, bytes] | Iterable[tuple[int, bytes]]) -> int:
        """Add an object with raw attribute values; returns its handle."""
        items = list(attrs.items() if isinstance(attrs, Mapping) else attrs)
        buffers = [ctypes.create_string_buffer(bytes(v), max(1, len(v))) for _, v in items]
        array = (CK_ATTRIBUTE * max(1, len(items)))()
        for entry, (type_, value), buffer in zip(array, items, buffers):
            entry.type = int(type_)
            entry.pValue = ctypes.cast(buffer, ctypes.c_void_p)
            entry.ulValueLen = len(value)
        handle = self._lib.fake_add_object(array, len(items))
        if handle == 0:
            raise ValueError("fake provider refused add_object")
        return handle

    def remove_object(self, handle: int):
        self._check(self._lib.fake_remove_object(handle), "remove_object")

    def objects(self) -> list[int]:
        count = self._lib.fake_objects(None, 0)
        array = (CK_ULONG * max(1, count))()
        count = min(count, self._lib.fake_objects(array, count))
        return list(array[:count])

    def attribute(self, handle: int, type_: int) -> bytes | None:
        """An object's raw attribute value, or None when it has no such attribute."""
        length = self._lib.fake_get_attribute(handle, int(type_), None, 0)
        if length < 0:
            return None
        buffer = ctypes.create_string_buffer(max(1, length))
        self._lib.fake_get_attribute(handle, int(type_), buffer, length)
        return buffer.raw[:length]

    def set_attribute(self, handle: int, type_: int, value: bytes):
        self._check(
            self._lib.fake_set_attribute(handle, int(type_), bytes(value), len(value)),
            "set_attribute",
        )

    def set_attribute_state(self, handle: int, type_: int, state: int):
        """NORMAL, SENSITIVE (CK_UNAVAILABLE_INFORMATION with CKR_ATTRIBUTE_SENSITIVE),
        UNAVAILABLE (CK_UNAVAILABLE_INFORMATION while the call answers CKR_OK) or OVERLONG (the
        value is written, but its length is reported 64 bytes longer than it is)."""
        self._check(
            self._lib.fake_set_attribute_state(handle, int(type_), state), "set_attribute_state"
        )

    def session_count(self) -> int:
        return self._lib.fake_session_count()

    def is_initialized(self) -> bool:
        return bool(self._lib.fake_is_initialized())

    def operation_active(self, session: int, kind: str) -> bool:
        """Whether an operation ("encrypt", "decrypt", "digest", "sign", "verify", "find") is
        active on a session."""
        result = self._lib.fake_operation_active(session, kind.encode())
        if result < 0:
            raise ValueError(f"no session {session} or unknown kind {kind!r}")
        return bool(result)
