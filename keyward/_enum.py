"""Base classes for the integer enumerations of :mod:`keyward`.

PKCS #11 values are plain ``CK_ULONG`` integers. The enumerations stay
integers (they compare equal to their values and pack as ``CK_ULONG``) but
print by name, so that ``print(key.key_type)`` shows ``KeyType.AES`` and
``print(token.flags)`` shows ``RNG|LOGIN_REQUIRED``.
"""

from __future__ import annotations

import enum

__all__: list[str] = []


class CKEnum(enum.IntEnum):
    """An integer enumeration of PKCS #11 values that prints by name.

    Calling the class with a value it does not know raises
    :class:`ValueError`; code that reads values from a provider falls back
    to the plain int in that case (vendor-defined values).
    """

    def __str__(self) -> str:
        return f"{type(self).__name__}.{self.name}"


class CKFlag(enum.IntFlag):
    """An integer bit-flag enumeration that prints as ``NAME|NAME``.

    Unknown (vendor or future) bits are kept, and printed in hexadecimal.
    """

    def __str__(self) -> str:
        value = int(self)
        if value == 0:
            return "0"
        names = []
        known = 0
        for member in type(self):
            bit = int(member)
            # Only single-bit members name themselves; skip aliases.
            if bit and bit & (bit - 1) == 0 and value & bit and not known & bit:
                names.append(str(member.name))
                known |= bit
        rest = value & ~known
        if rest:
            names.append(hex(rest))
        return "|".join(names)
