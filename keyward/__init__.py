"""keyward: use smart cards, HSMs and software tokens from Python.

keyward loads any PKCS #11 provider library and gives a Pythonic API over
it: find a token, open a session, then find, generate and use keys.

>>> import keyward                                                 # doctest: +SKIP
>>> lib = keyward.lib("/usr/lib/softhsm/libsofthsm2.so")           # doctest: +SKIP
>>> token = lib.get_token(token_label="demo")                      # doctest: +SKIP
>>> with token.open(rw=True, user_pin="1234") as session:          # doctest: +SKIP
...     key = session.generate_key(keyward.KeyType.AES, 256, label="k")
...     ciphertext = key.encrypt(b"hello")
...     assert key.decrypt(ciphertext) == b"hello"

The package exports ``lib`` and the classes it makes (:class:`Slot`, :class:`Token`,
:class:`Session`), the enumerations (:class:`Attribute`,
:class:`Mechanism`, :class:`KeyType`, :class:`ObjectClass`, ...), the
mechanism parameters (:class:`GCMParams`, :class:`CTRParams`,
:class:`SignContextParams`, :class:`HashSignContextParams`), the sentinels
:data:`PROTECTED_AUTH` and :data:`DEFAULT`, every exception class, and
PKCS #11 URIs (:class:`PKCS11URI`, :func:`open_session`; see
:mod:`keyward.uri`, and :mod:`keyward.modules` for finding providers). The
base classes live in :mod:`keyward.types`, the default tables in
:mod:`keyward.defaults`, value conversion in :mod:`keyward.attributes`.
"""

from __future__ import annotations

# The companion modules come first: the native module imports them while it
# initialises.
from . import (  # noqa: F401
    attributes,
    constants,
    defaults,
    exceptions,
    mechanisms,
    modules,  # noqa: F401
    types,
)
from .constants import *  # noqa: F403
from .defaults import DEFAULT
from .exceptions import *  # noqa: F403
from .mechanisms import *  # noqa: F403
from .types import PROTECTED_AUTH
from .uri import PKCS11URI, URIError, find_object, find_objects, open_session

try:
    from . import _keyward
except ModuleNotFoundError as exc:
    if exc.name != f"{__name__}._keyward":
        raise
    raise ImportError(
        "The native module keyward._keyward is not built. Build and install "
        "the package from the source checkout with `pip install .` (or run "
        "`make test`, which builds it and runs the test suite)."
    ) from exc

from . import (  # noqa: E402
    pool,  # noqa: F401  (Token.pool's SessionPool and PoolTimeout)
    tracing,  # noqa: E402,F401  (provider calls to the "keyward" logger at DEBUG)
)

# The native classes programs name in annotations (``def f(session: keyward.Session)``).
from ._keyward import Session, Slot, Token  # noqa: E402


# The provider library class: ``keyward.lib(path)`` loads a PKCS #11 library. The native type
# does the work; this subclass adds what the pure-Python side knows (the URI).
class lib(_keyward.lib):
    __doc__ = _keyward.lib.__doc__
    __slots__ = ()

    @property
    def uri(self) -> PKCS11URI:
        """The library's PKCS #11 URI (library-description,
        library-manufacturer, library-version)."""
        return PKCS11URI.for_library(self)


__version__ = "0.1.0"

__all__ = [
    "lib",
    "Slot",
    "Token",
    "Session",
    "DEFAULT",
    "PROTECTED_AUTH",
    "PKCS11URI",
    "URIError",
    "open_session",
    "find_objects",
    "find_object",
    "__version__",
    *constants.__all__,
    *mechanisms.__all__,
    *exceptions.__all__,
]
