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

The package exports ``lib``, the enumerations (:class:`Attribute`,
:class:`Mechanism`, :class:`KeyType`, :class:`ObjectClass`, ...), the
mechanism parameters (:class:`GCMParams`, :class:`CTRParams`,
:class:`SignContextParams`, :class:`HashSignContextParams`), the sentinels
:data:`PROTECTED_AUTH` and :data:`DEFAULT`, and every exception class. The
base classes live in :mod:`keyward.types`, the default tables in
:mod:`keyward.defaults`, value conversion in :mod:`keyward.attributes`.
"""

from __future__ import annotations

# The companion modules come first: the native module imports them while it
# initialises.
from . import attributes, constants, defaults, exceptions, mechanisms, types  # noqa: F401
from .constants import *  # noqa: F403
from .defaults import DEFAULT
from .exceptions import *  # noqa: F403
from .mechanisms import *  # noqa: F403
from .types import PROTECTED_AUTH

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

from . import pool  # noqa: E402,F401  (Token.pool's SessionPool and PoolTimeout)

#: The provider library class: ``keyward.lib(path)`` loads a PKCS #11 library.
lib = _keyward.lib

__version__ = "0.1.0"

__all__ = [
    "lib",
    "DEFAULT",
    "PROTECTED_AUTH",
    "__version__",
    *constants.__all__,
    *mechanisms.__all__,
    *exceptions.__all__,
]
