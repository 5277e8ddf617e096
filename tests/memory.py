"""Memory growth of a repeated step, for the leak tests.

Imported from the tests directory, which conftest puts on sys.path: ``from memory import
traced_growth``.
"""

from __future__ import annotations

import gc
import tracemalloc
from collections.abc import Callable


def collected_step(step: Callable[[], object]) -> Callable[[], None]:
    """``step`` followed by a collection of the young generation.

    Every object keyward makes has a class of its own, and a class is freed only by the cyclic
    collector. Between automatic collections hundreds of dead classes stay listed in their
    bases' subclass tables, which grow to hold them and keep that size (about 18 KB per base
    for the 400 classes the default thresholds let pile up). That memory follows when the
    collector happens to run, not what a step keeps, so the leak loops collect after each step
    with automatic collection off: whatever a step leaks survives the collection and still
    counts.
    """

    def run() -> None:
        step()
        gc.collect(0)

    return run


def traced_growth(step: Callable[[], object], *, warmup: int = 200, count: int = 2000) -> int:
    """Bytes still allocated after ``count`` more calls of ``step`` than before them.

    ``step`` runs ``warmup`` times before tracing starts and ``warmup`` times again under
    tracing, so that the interpreter's caches, free lists and lazily made objects are in place
    before the measurement; cyclic garbage is collected after each call (see
    ``collected_step``) and before each reading. What remains is what the ``count`` calls kept:
    a leak of a few bytes a call shows as thousands.
    """
    step = collected_step(step)
    automatic = gc.isenabled()
    gc.disable()
    try:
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
    finally:
        if automatic:
            gc.enable()
