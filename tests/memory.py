"""Memory growth of a repeated step, for the leak tests.

Imported from the tests directory, which conftest puts on sys.path: ``from memory import
traced_growth``.
"""

from __future__ import annotations

import gc
import tracemalloc
from collections.abc import Callable


def traced_growth(step: Callable[[], object], *, warmup: int = 200, count: int = 2000) -> int:
    """Bytes still allocated after ``count`` more calls of ``step`` than before them.

    ``step`` runs ``warmup`` times before tracing starts and ``warmup`` times again under
    tracing, so that the interpreter's caches, free lists and lazily made objects are in place
    before the measurement; cyclic garbage is collected before each reading. What remains is
    what the ``count`` calls kept: a leak of a few bytes a call shows as thousands.
    """
    for _ in range(warmup):
        step()
    gc.collect()
    tracemalloc.start()
    try:
        for _ in range(warmup):
            step()
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(count):
            step()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
