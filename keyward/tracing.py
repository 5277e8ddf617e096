"""Provider-call tracing through the ``keyward`` logger.

When the ``keyward`` logger is enabled for DEBUG, keyward reports every call
it makes to the PKCS #11 provider as one log record: the function, a short
summary of its arguments, the provider's answer and the time the call took.

>>> import logging                                                 # doctest: +SKIP
>>> logging.basicConfig()                                          # doctest: +SKIP
>>> logging.getLogger("keyward").setLevel(logging.DEBUG)           # doctest: +SKIP
>>> session.generate_random(256)                                   # doctest: +SKIP
DEBUG:keyward:C_GenerateRandom(1, buf, 32) -> CKR_OK in 2.1 us

The summary shows handles, counts, lengths (``*N``: what the provider wrote
back), mechanism types (``mech=0x...``) and whether a buffer or template was
given (``buf``, ``template``, ``null``), never what a buffer holds: no data,
key material or signatures, and for the PIN functions not even the PIN's
length (``hidden``). Each record also carries the fields ``pkcs11_function``,
``pkcs11_arguments``, ``pkcs11_rv`` (the CK_RV as an int) and
``pkcs11_seconds`` for handlers and filters.

Tracing is off unless the logger is enabled for DEBUG; keyward then does no
logging at all, and a provider call costs a few nanoseconds more, not a log
call. keyward notices changes made through the logging API
(:meth:`logging.Logger.setLevel`, :func:`logging.disable`,
:func:`logging.basicConfig`, :mod:`logging.config`); after changing the
logging configuration by other means, call :func:`refresh`.

For what the provider itself saw (every argument and every byte), run the
program on OpenSC's ``pkcs11-spy`` wrapping the provider.
"""

from __future__ import annotations

import logging

from . import _keyward
from .constants import ReturnValue

__all__ = ["logger", "refresh"]

#: The logger that provider calls are traced to (at DEBUG).
logger = logging.getLogger("keyward")


def _rv_name(rv: int) -> str:
    try:
        return "CKR_" + ReturnValue(rv).name
    except ValueError:
        return hex(rv)


def _emit(function: str, arguments: str, rv: int, nanoseconds: int) -> None:
    logger.debug(
        "%s(%s) -> %s in %.1f us",
        function,
        arguments,
        _rv_name(rv),
        nanoseconds / 1000,
        extra={
            "pkcs11_function": function,
            "pkcs11_arguments": arguments,
            "pkcs11_rv": rv,
            "pkcs11_seconds": nanoseconds / 1e9,
        },
    )


def _wanted() -> bool:
    # What Logger.isEnabledFor(DEBUG) answers, less the logger's `disabled` attribute, which
    # logging.config flips without telling anyone: a disabled logger costs a dropped record,
    # never a lost one.
    return logger.manager.disable < logging.DEBUG and logger.getEffectiveLevel() <= logging.DEBUG


def refresh() -> None:
    """Turn tracing on or off to match the ``keyward`` logger's level now."""
    _keyward._set_provider_tracing(_emit if _wanted() else None)


def _follow_logging_changes() -> None:
    # Every change of a level through the logging API (Logger.setLevel on any logger,
    # logging.disable, and so basicConfig and logging.config) clears the manager's cache of
    # enabled levels: that is when the answer may change.
    manager = logging.Logger.manager
    clear_cache = getattr(manager, "_clear_cache", None)
    if clear_cache is None or getattr(clear_cache, "_keyward_follows", False):
        return

    def clear_cache_and_refresh() -> None:
        clear_cache()
        refresh()

    clear_cache_and_refresh._keyward_follows = True  # type: ignore[attr-defined]
    manager._clear_cache = clear_cache_and_refresh  # type: ignore[method-assign]


_follow_logging_changes()
refresh()
