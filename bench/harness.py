"""Timing and output shared by the Python benchmark drivers.

Each driver times its operations the way the C++ driver (bench/native) does: a batch is
calibrated to about ``--target-ms``, then ``--batches`` batches are timed and the median time
per operation is reported, one JSON line per operation on stdout::

    {"driver": "keyward", "op": "sha256_64", "api": "hook", "us": 6.9, "n": 2800, "batches": [...]}

An operation that cannot run prints ``{"driver": ..., "op": ..., "api": ..., "error": "..."}``
instead (the table shows it as n/a). Statements are timed with :mod:`timeit` (no call of a
Python function per operation) with the garbage collector left on, as programs run.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import statistics
import subprocess
import threading
import time
import timeit
from collections.abc import Callable, Iterable
from pathlib import Path
from typing import Any

# The same inputs as the C++ driver.
MESSAGE = b"\x42" * 32
B16 = b"\x11" * 16
B64 = b"\x22" * 64
B1K = b"\x33" * 1024
B64K = b"\x44" * 65536
B16M = b"\x77" * (16 << 20)
IV = b"\x55" * 16
NONCE = b"\x66" * 12
STREAM_CHUNKS = [B64K] * 16  # 1 MiB
DATA_OBJECTS = 1000
# The AES keys of the key search (session keys with ENCRYPT and DECRYPT, labelled SEARCH_LABEL),
# made just before it and destroyed after it.
SEARCH_KEYS = 100
SEARCH_LABEL = "bench-search-key"
CKA_ENCRYPT, CKA_DECRYPT = 0x104, 0x105
# DER of the OID of the P-256 curve.
P256 = bytes.fromhex("06082a8648ce3d030107")

# Every driver runs with the C library's heap never given back to the system: otherwise the
# provider's large temporary buffers (64 KiB and more) make the heap shrink and grow again,
# and the page faults that follow depend on the host process's heap layout, not on the binding
# (measured: C 64 KiB AES-CBC-PAD 190-215 µs with trimming, 96 µs without).
MALLOC_TUNABLES = (
    "glibc.malloc.trim_threshold=1073741824:glibc.malloc.top_pad=67108864:"
    "glibc.malloc.mmap_threshold=4194304"
)

OPERATIONS = (
    "random_32",
    "sha256_64",
    "aes_cbc_pad_16",
    "aes_cbc_pad_64k",
    "aes_cbc_pad_16m",
    "aes_gcm_1k",
    "rsa_sign_32",
    "ecdsa_sign_32",
    "rsa_verify_32",
    "sha256_stream_1m",
    "search_1000",
    "search_keys",
    "open_close",
    "enum_slots",
    "enum_tokens",
    "enum_mechanisms",
    "aes_wrap",
    "aes_ecb_16",
    "ec_keygen",
    "aes_cbc_pad_16_shared8",
    "rsa_sign_threads",
    "ecdsa_pool_16x4",
    "rsa_pool_8x4",
    "rsa_pool_8x1",
    "pool_borrow",
    "pool_borrow_16x4",
)
# A service's shape: POOL_THREADS threads sharing POOL_SESSIONS sessions.
POOL_THREADS, POOL_SESSIONS = 16, 4


def source_commit() -> str:
    """The commit measured, marked "+changes" when sources differ from it (the reports that the
    benchmarks write themselves do not count)."""
    root = Path(__file__).resolve().parent.parent

    def git(*args: str) -> str:
        return subprocess.run(
            ["git", "-C", str(root), *args], capture_output=True, text=True
        ).stdout.strip()

    commit = git("rev-parse", "--short", "HEAD") or "unknown"
    changed = git("status", "--porcelain", "--", ".", ":!bench/RESULTS.md", ":!bench/PROFILE.md")
    return commit + (" +changes" if changed else "")


def parse_args(description: str) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--module", required=True, help="provider library")
    parser.add_argument("--token", required=True, help="token label")
    parser.add_argument("--pin", required=True, help="user PIN")
    parser.add_argument(
        "--zero-cost",
        action="store_true",
        help="switch the fake provider to zero-cost mode after the set-up",
    )
    parser.add_argument("--ops", default="", help="comma-separated operations (default: all)")
    parser.add_argument("--target-ms", type=float, default=20.0, help="length of one batch")
    parser.add_argument("--batches", type=int, default=7, help="timed batches per operation")
    parser.add_argument("--threads", default="1,2,4", help="thread counts for rsa_sign_threads")
    parser.add_argument(
        "--thread-ops", type=int, default=0, help="signatures per thread (0: about 150 ms worth)"
    )
    args = parser.parse_args()
    args.ops = [op for op in args.ops.split(",") if op]
    args.threads = [int(t) for t in args.threads.split(",") if t]
    return args


def zero_cost(module: str) -> None:
    """Switch the fake provider loaded from ``module`` to its zero-cost mode (the library the
    driver loaded and the one ctypes loads from the same path are one instance): a search finds
    DATA_OBJECTS objects, or SEARCH_KEYS AES keys with ENCRYPT and DECRYPT when it asks for
    secret keys."""
    fake = ctypes.CDLL(module)
    fake.fake_set_zero_cost.argtypes = [ctypes.c_int, ctypes.c_ulong]
    fake.fake_set_zero_cost.restype = None
    fake.fake_set_zero_cost(1, DATA_OBJECTS)
    fake.fake_set_zero_cost_keys.argtypes = [
        ctypes.c_ulong,
        ctypes.POINTER(ctypes.c_ulong),
        ctypes.c_ulong,
    ]
    capabilities = (ctypes.c_ulong * 2)(CKA_ENCRYPT, CKA_DECRYPT)
    fake.fake_set_zero_cost_keys(SEARCH_KEYS, capabilities, 2)


class Runner:
    """Times statements and prints the results of one driver."""

    def __init__(self, driver: str, args: argparse.Namespace):
        self.driver = driver
        self.args = args

    def wanted(self, op: str) -> bool:
        return not self.args.ops or op in self.args.ops

    def emit(self, **fields: Any) -> None:
        print(json.dumps({"driver": self.driver, **fields}), flush=True)

    def error(self, op: str, api: str, error: BaseException | str) -> None:
        text = error if isinstance(error, str) else f"{type(error).__name__}: {error}"
        self.emit(op=op, api=api, error=text)

    def error_all(self, ops: Iterable[str], api: str, error: BaseException | str) -> None:
        """Report every wanted one of ``ops`` as failed with ``error`` (the driver's set-up
        failed)."""
        for op in ops:
            if self.wanted(op):
                self.error(op, api, error)

    def measure(
        self,
        op: str,
        api: str,
        statement: str,
        namespace: dict[str, Any],
        check: Callable[[], str | None] | None = None,
    ) -> None:
        """Time ``statement``, run with ``namespace`` as its globals.

        ``check``, if given, runs after a first run of the statement and returns an error text
        when the operation does not do what it should.
        """
        if not self.wanted(op):
            return
        timer = timeit.Timer(statement, setup="gc.enable()", globals={"gc": gc, **namespace})
        try:
            timer.timeit(1)
            problem = check() if check else None
        except Exception as exc:  # noqa: BLE001 - reported as n/a
            self.error(op, api, exc)
            return
        if problem:
            self.error(op, api, problem)
            return
        target = self.args.target_ms / 1000
        n = 1
        while True:
            t = timer.timeit(n)
            if t >= target / 4 or n >= 1 << 30:
                n = max(1, int(n * target / max(t, 1e-9)))
                break
            n *= 4
        batches = [timer.timeit(n) * 1e6 / n for _ in range(self.args.batches)]
        self.emit(
            op=op,
            api=api,
            us=round(statistics.median(batches), 4),
            n=n,
            batches=[round(b, 4) for b in batches],
        )

    def thread_scaling(
        self,
        api: str,
        make_signer: Callable[[], tuple[Callable[[], Any], Callable[[], None]]],
        sign_once: Callable[[], Any],
    ) -> None:
        """RSA signing on 1, 2, 4... threads, one session each.

        ``make_signer()`` runs in each thread before the start: it opens that thread's session
        and returns (sign one message, close the session).
        """
        if not self.wanted("rsa_sign_threads"):
            return
        per_thread = self.args.thread_ops
        if per_thread <= 0:
            start = time.perf_counter()
            for _ in range(10):
                sign_once()
            per_thread = max(10, int(0.15 / ((time.perf_counter() - start) / 10)))
        # The thread counts take turns within each batch, so that the runs a speed-up compares
        # are measured close together.
        runs: dict[int, list[float]] = {threads: [] for threads in self.args.threads}
        failure: list[BaseException] = []
        for _ in range(self.args.batches):
            for threads in self.args.threads:
                us = self._threaded_run(threads, per_thread, make_signer, failure)
                if failure:
                    self.error("rsa_sign_threads", api, failure[0])
                    return
                runs[threads].append(us)
        for threads, values in runs.items():
            self.emit(
                op="rsa_sign_threads",
                api=api,
                us=round(statistics.median(values), 4),
                n=per_thread * threads,
                batches=[round(r, 4) for r in values],
                threads=threads,
            )

    def shared_session(
        self, op: str, api: str, encrypt_once: Callable[[], Any], threads: int = 8
    ) -> None:
        """``encrypt_once`` called by ``threads`` threads at once, all on one session: aggregate
        µs per call, about one target batch per run."""
        if not self.wanted(op):
            return
        start = time.perf_counter()
        for _ in range(100):
            encrypt_once()
        one = (time.perf_counter() - start) / 100
        per_thread = max(10, int(self.args.target_ms / 1000 / one / threads))
        failure: list[BaseException] = []

        def make_worker() -> tuple[Callable[[], Any], Callable[[], None]]:
            return encrypt_once, lambda: None

        runs = []
        for _ in range(self.args.batches):
            runs.append(self._threaded_run(threads, per_thread, make_worker, failure))
            if failure:
                self.error(op, api, failure[0])
                return
        self.emit(
            op=op,
            api=api,
            us=round(statistics.median(runs), 4),
            n=per_thread * threads,
            batches=[round(r, 4) for r in runs],
        )

    def pooled(
        self, op: str, api: str, call: Callable[[], Any], threads: int, parallel: int = 0
    ) -> None:
        """``call`` made by ``threads`` threads at once (each call borrowing what it needs):
        the aggregate µs per call of each run, and ``<op>_p50`` and ``<op>_p99``, the median
        over the runs of the 50th and 99th percentile of one call's latency (its wait for a
        session included). ``parallel``: how many calls may run at once."""
        if not self.wanted(op):
            return
        start = time.perf_counter()
        for _ in range(20):
            call()
        one = (time.perf_counter() - start) / 20
        # About 100 ms per run, with ``parallel`` calls overlapping (default: one per session).
        overlap = parallel or min(threads, POOL_SESSIONS)
        per_thread = max(20, int(0.1 / one / threads * overlap))
        runs: list[float] = []
        p50: list[float] = []
        p99: list[float] = []
        for _ in range(self.args.batches):
            try:
                us, latencies = self._latency_run(threads, per_thread, call)
            except BaseException as exc:  # noqa: BLE001 - reported as n/a
                self.error(op, api, exc)
                return
            latencies.sort()
            runs.append(us)
            p50.append(latencies[len(latencies) // 2])
            p99.append(latencies[int(len(latencies) * 0.99)])
        for name, values in ((op, runs), (f"{op}_p50", p50), (f"{op}_p99", p99)):
            self.emit(
                op=name,
                api=api,
                us=round(statistics.median(values), 4),
                n=per_thread * threads,
                batches=[round(v, 4) for v in values],
            )

    @staticmethod
    def _latency_run(
        threads: int, per_thread: int, call: Callable[[], Any]
    ) -> tuple[float, list[float]]:
        """One run: aggregate µs per call, and every call's latency in µs."""
        start = threading.Barrier(threads + 1)
        latencies: list[list[float]] = [[] for _ in range(threads)]
        failure: list[BaseException] = []

        def work(own: list[float]) -> None:
            clock = time.perf_counter
            try:
                start.wait()
                for _ in range(per_thread):
                    begin = clock()
                    call()
                    own.append(clock() - begin)
            except BaseException as exc:  # noqa: BLE001 - raised by the caller
                failure.append(exc)

        workers = [threading.Thread(target=work, args=(own,)) for own in latencies]
        for w in workers:
            w.start()
        start.wait()
        begin = time.perf_counter()
        for w in workers:
            w.join()
        us = (time.perf_counter() - begin) * 1e6 / (per_thread * threads)
        if failure:
            raise failure[0]
        return us, [t * 1e6 for own in latencies for t in own]

    @staticmethod
    def _threaded_run(
        threads: int,
        per_thread: int,
        make_signer: Callable[[], tuple[Callable[[], Any], Callable[[], None]]],
        failure: list[BaseException],
    ) -> float:
        """One timed run on ``threads`` threads, each making ``per_thread`` calls of what
        ``make_signer`` gives it: aggregate µs per call."""
        start = threading.Barrier(threads + 1)
        done = threading.Barrier(threads + 1)

        def work() -> None:
            close = None
            try:
                sign, close = make_signer()
                start.wait()
                for _ in range(per_thread):
                    sign()
                done.wait()
            except BaseException as exc:  # noqa: BLE001 - reported by the caller
                failure.append(exc)
                start.abort()
                done.abort()
            finally:
                if close is not None:
                    close()

        workers = [threading.Thread(target=work) for _ in range(threads)]
        for w in workers:
            w.start()
        us = -1.0
        try:
            start.wait()
            begin = time.perf_counter()
            done.wait()
            us = (time.perf_counter() - begin) * 1e6 / (per_thread * threads)
        except threading.BrokenBarrierError:
            pass
        for w in workers:
            w.join()
        return us
