"""Memory growth of a repeated step, for the leak tests, and a cap on the address space.

Imported from the tests directory, which conftest puts on sys.path: ``from memory import
traced_growth``.
"""

from __future__ import annotations

import gc
import math
import os
import resource
import sysconfig
import tracemalloc
from collections.abc import Callable, Iterator
from contextlib import contextmanager

# Steps between two collections. The free-threaded build's collector has no generations: each
# collection is a full one (milliseconds), so the loops collect every 50 steps there. The dead
# classes of 50 steps then wait in the subclass tables, which reach the size that holds them
# during the warm-up and keep it, so the growth measured is still only what the steps keep.
COLLECT_EVERY = 50 if sysconfig.get_config_var("Py_GIL_DISABLED") else 1


def collected_step(step: Callable[[], object], every: int = COLLECT_EVERY) -> Callable[[], None]:
    """``step`` followed by a collection of the young generation (after every ``every`` steps).

    Every object keyward makes has a class of its own, and a class is freed only by the cyclic
    collector. Between automatic collections hundreds of dead classes stay listed in their
    bases' subclass tables, which grow to hold them and keep that size (about 18 KB per base
    for the 400 classes the default thresholds let pile up). That memory follows when the
    collector happens to run, not what a step keeps, so the leak loops collect on a fixed
    schedule with automatic collection off: whatever a step leaks survives the collection and
    still counts.
    """
    steps = 0

    def run() -> None:
        nonlocal steps
        step()
        steps += 1
        if steps % every == 0:
            gc.collect(0)

    return run


def traced_growth(step: Callable[[], object], *, warmup: int = 200, count: int = 2000) -> int:
    """Bytes still allocated after ``count`` more calls of ``step`` than before them.

    ``step`` runs ``warmup`` times before tracing starts and ``warmup`` times again under
    tracing, so that the interpreter's caches, free lists and lazily made objects are in place
    before the measurement; cyclic garbage is collected after each call (see
    ``collected_step``) and before each reading. What remains is what the ``count`` calls kept:
    a leak of a few bytes a call shows as thousands. Collections come at a period that divides
    ``warmup``, so the warm-up has met the largest pile of dead classes the loop will see.
    """
    step = collected_step(step, math.gcd(warmup, COLLECT_EVERY))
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


@contextmanager
def address_space_capped(headroom: int = 16 << 30) -> Iterator[None]:
    """Lets the process map at most ``headroom`` bytes more than it has mapped now, in the block.

    An allocation the machine cannot back then fails at once with MemoryError whatever the
    allocator does with it: the free-threaded build's allocator reserves even 1 TiB without
    failing, and writing it would exhaust the machine's memory. The soft limit is put back
    afterwards (a process may raise it again up to the hard limit).
    """
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    cap = mapped + headroom
    if hard != resource.RLIM_INFINITY:
        cap = min(cap, hard)
    resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
