"""Run the three benchmark drivers interleaved and write the table.

Called by ``make bench``, which builds the C++ driver and a release build of the fake provider,
installs keyward and PyKCS11 into .venv and makes a throwaway SoftHSM token. Each round runs
the C++ driver, keyward and PyKCS11 one after the other on SoftHSM, then the same three on the
fake provider in its zero-cost mode; every driver is a fresh process that makes its own keys.
The figure of a driver for an operation is the median, over the rounds, of the median batch
time within each round. Drivers run with the heap tunables of ``MALLOC_TUNABLES``; C and keyward
also run on SoftHSM without them (a third step of each round), so that the report shows whether
the environment changes the ratios.

Prints the tables and writes them, with the machine and the versions, to bench/RESULTS.md, and
the SoftHSM table as a chart to docs/images/bench-softhsm.svg (bench/chart.py); the raw
per-round figures go to the work directory as results.json.
"""

from __future__ import annotations

import argparse
import contextlib
import datetime
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time
import urllib.parse
from dataclasses import dataclass, field
from importlib import metadata
from pathlib import Path

from chart import CHART, write_chart
from harness import MALLOC_TUNABLES, source_commit

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
DRIVERS = ("c", "keyward", "pykcs11")
# keyward_floor (bench/floor): the least a binding does per operation; on the zero-cost provider
# only, where it shows how far keyward's own cost is above that of any binding.
ZERO_COST_DRIVERS = ("c", "floor", "keyward", "pykcs11")
DRIVER_NAMES = {
    "c": "C",
    "floor": "the floor extension",
    "keyward": "keyward",
    "pykcs11": "PyKCS11",
}
PROVIDER_NAMES = {
    "softhsm": "SoftHSM",
    "softhsm-untuned": "SoftHSM without GLIBC_TUNABLES",
    "zero-cost": "the zero-cost provider",
    "forwarded": "SoftHSM through p11-kit server",
}
# Each round runs these (provider, drivers) in turn. SoftHSM runs twice: with the heap
# tunables of MALLOC_TUNABLES, and in the environment as given, to show whether they matter.
# The forwarded token joins the round when p11-kit server starts.
ROUND = (
    ("softhsm", DRIVERS),
    ("softhsm-untuned", ("c", "keyward")),
    ("zero-cost", ZERO_COST_DRIVERS),
)

# (op, title, keyward APIs to show in the table)
OPERATIONS = [
    ("random_32", "generate_random, 32 B", ("native",)),
    ("sha256_64", "SHA-256 of 64 B", ("hook", "public")),
    ("aes_cbc_pad_16", "AES-CBC-PAD encrypt, 16 B", ("hook", "public")),
    ("aes_cbc_pad_64k", "AES-CBC-PAD encrypt, 64 KiB", ("hook", "public")),
    ("aes_cbc_pad_16m", "AES-CBC-PAD encrypt, 16 MiB", ("hook", "public")),
    ("aes_cbc_pad_16_shared8", "AES-CBC-PAD encrypt, 16 B, 8 threads on one session", ("hook",)),
    ("aes_gcm_1k", "AES-GCM encrypt, 1 KiB", ("hook", "public")),
    ("rsa_sign_32", "RSA-2048 PKCS#1 sign, 32 B", ("hook", "public")),
    ("ecdsa_sign_32", "ECDSA P-256 sign, 32 B", ("hook", "public")),
    ("rsa_verify_32", "RSA-2048 PKCS#1 verify, 32 B", ("hook", "public")),
    ("sha256_stream_1m", "SHA-256 of 1 MiB in 64 KiB chunks", ("hook", "public")),
    ("search_1000", "get_objects, 1 000 data objects + 1 attribute each", ("native",)),
    ("search_keys", "get_objects, 100 AES keys", ("native",)),
    ("open_close", "open + close a session", ("native",)),
    ("enum_slots", "get_slots (slot list and each slot's information)", ("native",)),
    ("enum_tokens", "get_tokens, each token's label read", ("native",)),
    ("enum_mechanisms", "a token's mechanism list", ("native",)),
    ("aes_wrap", "AES key wrap (256-bit key)", ("native",)),
]
# keyward on the same SoftHSM token forwarded by `p11-kit server` over a Unix socket, through
# p11-kit-client.so: what forwarding costs. (op, title, api)
FORWARDED_OPERATIONS = [
    ("random_32", "generate_random, 32 B", "native"),
    ("sha256_64", "SHA-256 of 64 B", "hook"),
    ("aes_ecb_16", "AES-ECB encrypt, 16 B", "native"),
    ("aes_cbc_pad_16", "AES-CBC-PAD encrypt, 16 B", "hook"),
    ("rsa_sign_32", "RSA-2048 PKCS#1 sign, 32 B", "hook"),
    ("ecdsa_sign_32", "ECDSA P-256 sign, 32 B", "hook"),
    ("rsa_verify_32", "RSA-2048 PKCS#1 verify, 32 B", "hook"),
    ("sha256_stream_1m", "SHA-256 of 1 MiB in 64 KiB chunks", "hook"),
    ("ec_keygen", "EC P-256 key pair generation + destroy", "native"),
    ("open_close", "open + close a session", "native"),
]
HOOK_NAMES = {
    "sha256_64": ("_digest", "digest"),
    "aes_cbc_pad_16": ("_encrypt", "encrypt"),
    "aes_cbc_pad_64k": ("_encrypt", "encrypt"),
    "aes_cbc_pad_16m": ("_encrypt", "encrypt"),
    "aes_cbc_pad_16_shared8": ("_encrypt", "encrypt"),
    "aes_gcm_1k": ("_encrypt", "encrypt"),
    "rsa_sign_32": ("_sign", "sign"),
    "ecdsa_sign_32": ("_sign", "sign"),
    "rsa_verify_32": ("_verify", "verify"),
    "sha256_stream_1m": ("_digest_generator", "digest"),
}
# Ratio targets of keyward (native hook) against C; every other operation gets the default.
STRICT_OPS = ("aes_cbc_pad_64k", "sha256_stream_1m", "rsa_sign_32", "rsa_verify_32")
RATIO_TARGETS = {
    **{op: 1.03 for op in STRICT_OPS},
    "sha256_64": 1.3,
    "aes_cbc_pad_16": 1.10,
    "search_1000": 1.5,
    "search_keys": 1.3,
    "aes_cbc_pad_16m": 1.05,
    "aes_cbc_pad_16_shared8": 1.43,
}  # at least 0.7 x C's rate
# Also met in the environment as given, without the heap tunables.
UNTUNED_RATIO_TARGETS = {"rsa_sign_32": 1.03, "aes_cbc_pad_64k": 1.03}
# Plain enumeration is held against PyKCS11 only: the provider's answers cost next to nothing,
# so against C it measures the Python objects a binding returns.
NO_RATIO_TARGET = ("enum_slots", "enum_tokens", "enum_mechanisms")
# PyKCS11's key search returns handles and reads nothing: no faster-than line for it.
NOT_COMPARED_WITH_PYKCS11 = ("search_keys",)
# keyward's own cost on the zero-cost provider (keyward − C), in ns per operation.
OWN_COST_TARGETS_NS = {
    ("sha256_64", "hook"): 450,
    ("aes_cbc_pad_16", "hook"): 450,
    ("rsa_sign_32", "hook"): 450,
    ("ecdsa_sign_32", "hook"): 450,
    ("open_close", "native"): 400,
    ("search_1000", "native"): 1000 * 1000,
}  # 1 µs per data object
DEFAULT_RATIO_TARGET = 1.15
PUBLIC_OVERHEAD_TARGET_US = 0.25
# A stream's public method also checks each chunk it hands on (16 here): its own limit.
PUBLIC_OVERHEAD_TARGETS_US = {"sha256_stream_1m": 1.0}
THREAD_SPEEDUP_TARGET = 0.9
# A service's rows: pooled keys on SoftHSM, the pool's own cost on the zero-cost provider.
POOLED_OPS = ("ecdsa_pool_16x4", "rsa_pool_8x4", "rsa_pool_8x1")
POOL_COST_OPS = ("pool_borrow", "pool_borrow_16x4")
POOLED_TO_C_TARGET = 0.9  # keyward's throughput over C's
POOLED_TO_PYKCS11_TARGET = 2.5  # keyward's throughput over PyKCS11's
RSA_POOL_SPEEDUP_TARGET = 2.5  # a pool of 4 over one session, 8 threads
POOL_BORROW_TARGET_US = 1.0


@dataclass
class Figures:
    """Per-round figures of one (provider, driver, op, api[, threads]): the median of each
    round and the batches it came from."""

    values: list[float] = field(default_factory=list)
    errors: list[str] = field(default_factory=list)
    batches: list[list[float]] = field(default_factory=list)

    @property
    def median(self) -> float | None:
        return statistics.median(self.values) if self.values else None


Key = tuple[str, str, str, str, int]  # provider, driver, op, api, threads


def run_driver(command: list[str], log, tuned: bool) -> tuple[list[dict], str | None]:
    """Run one driver, with the heap tunables or without any; its JSON lines, and an error
    text if it failed as a whole."""
    env = dict(os.environ)
    env.pop("GLIBC_TUNABLES", None)
    if tuned:
        env["GLIBC_TUNABLES"] = MALLOC_TUNABLES
    proc = subprocess.run(command, capture_output=True, text=True, cwd=BENCH, env=env)
    log.write(f"$ {' '.join(command)}\n{proc.stderr}")
    lines = []
    for line in proc.stdout.splitlines():
        try:
            lines.append(json.loads(line))
        except json.JSONDecodeError:
            log.write(f"(not JSON) {line}\n")
    if proc.returncode != 0:
        tail = proc.stderr.strip().splitlines()[-1:] or [f"exit code {proc.returncode}"]
        return lines, f"driver failed: {tail[0]}"
    return lines, None


def driver_command(args, driver: str, provider: str) -> list[str]:
    ops = args.ops
    if provider.startswith("softhsm"):
        common = ["--module", args.softhsm, "--token", args.token, "--pin", args.pin]
        if provider == "softhsm-untuned":
            common += ["--threads", ""]  # thread scaling is measured once, with the tunables
            # So are the pooled rows.
            ops = ",".join(
                op for op, _, _ in OPERATIONS if not args.ops or op in args.ops.split(",")
            )
    elif provider == "forwarded":
        common = [
            "--module",
            args.forwarded_client,
            "--token",
            args.token,
            "--pin",
            args.pin,
            "--threads",
            "",
        ]
        ops = ops or ",".join(op for op, _, _ in FORWARDED_OPERATIONS)
    else:
        common = [
            "--module",
            args.fake,
            "--token",
            "fake-token",
            "--pin",
            "1234",
            "--zero-cost",
            "--threads",
            "",
        ]
        # The zero-cost table has only the main operations, and the pool's own cost.
        ops = ",".join(
            op
            for op in [*(op for op, _, _ in OPERATIONS), *POOL_COST_OPS]
            if not args.ops or op in args.ops.split(",")
        )
    common += ["--target-ms", str(args.target_ms), "--batches", str(args.batches)]
    if ops:
        common += ["--ops", ops]
    if driver == "c":
        return [args.native, *common]
    if driver == "floor":
        return [sys.executable, str(BENCH / "bench_floor.py"), *common]
    return [sys.executable, str(BENCH / f"bench_{driver}.py"), *common]


def find_p11kit_client() -> str | None:
    """p11-kit's client module: the usual places, then the Debian package's files."""
    import glob

    for pattern in (
        "/usr/lib/*-linux-gnu/pkcs11/p11-kit-client.so",
        "/usr/lib64/pkcs11/p11-kit-client.so",
        "/usr/lib/pkcs11/p11-kit-client.so",
        "/usr/local/lib/pkcs11/p11-kit-client.so",
    ):
        for path in sorted(glob.glob(pattern)):
            return path
    listing = (
        subprocess.run(
            ["dpkg", "-L", "p11-kit-modules"], capture_output=True, text=True, check=False
        )
        if shutil.which("dpkg")
        else None
    )
    for line in listing.stdout.splitlines() if listing else []:
        if line.endswith("/p11-kit-client.so"):
            return line
    return None


@contextlib.contextmanager
def forwarded_token(args, log):
    """`p11-kit server` exporting the SoftHSM token on a socket in the work directory, with
    P11_KIT_SERVER_ADDRESS set for the drivers; yields False when p11-kit is missing."""
    p11_kit = shutil.which("p11-kit")
    args.forwarded_client = find_p11kit_client()
    if args.no_forwarded or p11_kit is None or args.forwarded_client is None:
        if not args.no_forwarded:
            print(
                "p11-kit server or p11-kit-client.so not found: no forwarded rows", file=sys.stderr
            )
        yield False
        return
    socket = args.work / "p11-kit.sock"
    socket.unlink(missing_ok=True)
    token_uri = f"pkcs11:token={urllib.parse.quote(args.token, safe='')}"
    server = subprocess.Popen(
        [p11_kit, "server", "-f", "--provider", args.softhsm, "-n", str(socket), token_uri],
        stdout=log,
        stderr=log,
    )
    try:
        deadline = time.monotonic() + 20
        while not socket.exists() and server.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        if not socket.exists():
            print(
                "p11-kit server did not start (see drivers.log): no forwarded rows", file=sys.stderr
            )
            yield False
            return
        previous = os.environ.get("P11_KIT_SERVER_ADDRESS")
        os.environ["P11_KIT_SERVER_ADDRESS"] = f"unix:path={socket}"
        try:
            yield True
        finally:
            if previous is None:
                os.environ.pop("P11_KIT_SERVER_ADDRESS", None)
            else:
                os.environ["P11_KIT_SERVER_ADDRESS"] = previous
    finally:
        server.terminate()
        server.wait(timeout=10)


def collect(args) -> dict[Key, Figures]:
    results: dict[Key, Figures] = {}
    args.work.mkdir(parents=True, exist_ok=True)
    with open(args.work / "drivers.log", "w") as log, forwarded_token(args, log) as forwarded:
        rounds = ROUND + ((("forwarded", ("keyward",)),) if forwarded else ())
        for round_ in range(1, args.rounds + 1):
            for provider, drivers in rounds:
                for driver in drivers:
                    start = time.perf_counter()
                    lines, failure = run_driver(
                        driver_command(args, driver, provider),
                        log,
                        tuned=provider != "softhsm-untuned",
                    )
                    for line in lines:
                        key = (
                            provider,
                            driver,
                            line["op"],
                            line.get("api", driver),
                            line.get("threads", 0),
                        )
                        figures = results.setdefault(key, Figures())
                        if "error" in line:
                            figures.errors.append(line["error"])
                        else:
                            figures.values.append(line["us"])
                            figures.batches.append(line.get("batches", []))
                    if failure:
                        results.setdefault(
                            (provider, driver, "*", "*", 0), Figures()
                        ).errors.append(failure)
                    print(
                        f"round {round_}/{args.rounds}: {provider:15} {driver:8} "
                        f"{time.perf_counter() - start:5.1f} s"
                        + (f"  ({failure})" if failure else ""),
                        file=sys.stderr,
                    )
    raw = [
        {
            "provider": k[0],
            "driver": k[1],
            "op": k[2],
            "api": k[3],
            "threads": k[4],
            "values": f.values,
            "errors": f.errors,
            "batches": f.batches,
        }
        for k, f in results.items()
    ]
    (args.work / "results.json").write_text(json.dumps(raw, indent=1))
    (args.work / "commit.txt").write_text(source_commit())
    return results


# --- formatting ------------------------------------------------------------------------------
def fmt(value: float | None, digits: int = 2) -> str:
    """Two decimals for small figures, fewer for large ones; ``digits=0`` for whole numbers."""
    if value is None:
        return "n/a"
    if digits == 0 or abs(value) >= 1000:
        return f"{value:,.0f}"
    if abs(value) >= 100:
        return f"{value:.1f}"
    return f"{value:.{digits}f}"


def ratio(a: float | None, b: float | None) -> float | None:
    return None if a is None or b is None or b == 0 else a / b


def keyward_label(op: str, title: str, api: str) -> str:
    if api == "native":
        return title
    hook, public = HOOK_NAMES[op]
    return f"{title} (`{hook}`)" if api == "hook" else f"{title} (`{public}`)"


class Report:
    def __init__(self, results: dict[Key, Figures], with_pykcs11: bool):
        self.results = results
        self.with_pykcs11 = with_pykcs11
        self.missing: dict[str, set[str]] = {}  # reason -> what it kept from being measured

    def figure(
        self, provider: str, driver: str, op: str, api: str, threads: int = 0
    ) -> float | None:
        f = self.results.get((provider, driver, op, api, threads))
        if f is None or f.median is None:
            errors = [
                *(f.errors if f else []),
                *self.results.get((provider, driver, op, api, 0), Figures()).errors,
                *self.results.get((provider, driver, "*", "*", 0), Figures()).errors,
            ]
            label = f"`{op}`" + (f" ({api})" if driver == "keyward" else "")
            reason = f"{DRIVER_NAMES[driver]} on {PROVIDER_NAMES[provider]}: " + (
                errors[0] if errors else "not run"
            )
            self.missing.setdefault(reason, set()).add(label)
            return None
        return f.median

    def softhsm_table(self) -> list[str]:
        head = "| operation | C µs | keyward µs | keyward/C |"
        rule = "|---|---:|---:|---:|"
        if self.with_pykcs11:
            head += " PyKCS11 µs | PyKCS11/C |"
            rule += "---:|---:|"
        rows = [head, rule]
        for op, title, apis in OPERATIONS:
            c = self.figure("softhsm", "c", op, "c")
            p = self.figure("softhsm", "pykcs11", op, "pykcs11") if self.with_pykcs11 else None
            for api in apis:
                k = self.figure("softhsm", "keyward", op, api)
                row = (
                    f"| {keyward_label(op, title, api)} | {fmt(c)} | {fmt(k)} | "
                    f"{fmt(ratio(k, c))} |"
                )
                if self.with_pykcs11:
                    row += f" {fmt(p)} | {fmt(ratio(p, c))} |"
                rows.append(row)
        return rows

    def untuned_table(self) -> list[str]:
        """keyward/C on SoftHSM without the heap tunables, beside the ratio with them."""
        rows = [
            "| operation | C µs | keyward µs | keyward/C | keyward/C with the tunables |",
            "|---|---:|---:|---:|---:|",
        ]
        for op, title, apis in OPERATIONS:
            c = self.figure("softhsm-untuned", "c", op, "c")
            tuned_c = self.figure("softhsm", "c", op, "c")
            for api in apis:
                k = self.figure("softhsm-untuned", "keyward", op, api)
                tuned_k = self.figure("softhsm", "keyward", op, api)
                rows.append(
                    f"| {keyward_label(op, title, api)} | {fmt(c)} | {fmt(k)} | "
                    f"{fmt(ratio(k, c))} | {fmt(ratio(tuned_k, tuned_c))} |"
                )
        return rows

    def zero_cost_table(self) -> list[str]:
        head = "| operation | C ns | floor ns | keyward ns | keyward − C ns | keyward − floor ns |"
        rule = "|---|---:|---:|---:|---:|---:|"
        if self.with_pykcs11:
            head += " PyKCS11 ns | PyKCS11 − C ns |"
            rule += "---:|---:|"
        rows = [head, rule]

        def ns(value: float | None) -> float | None:
            return None if value is None else value * 1000

        def diff(a: float | None, b: float | None) -> float | None:
            return None if a is None or b is None else a - b

        for op, title, apis in OPERATIONS:
            c = ns(self.figure("zero-cost", "c", op, "c"))
            floor = ns(self.figure("zero-cost", "floor", op, "floor"))
            p = (
                ns(self.figure("zero-cost", "pykcs11", op, "pykcs11"))
                if self.with_pykcs11
                else None
            )
            for api in apis:
                k = ns(self.figure("zero-cost", "keyward", op, api))
                row = (
                    f"| {keyward_label(op, title, api)} | {fmt(c, 0)} | {fmt(floor, 0)} | "
                    f"{fmt(k, 0)} | {fmt(diff(k, c), 0)} | {fmt(diff(k, floor), 0)} |"
                )
                if self.with_pykcs11:
                    row += f" {fmt(p, 0)} | {fmt(diff(p, c), 0)} |"
                rows.append(row)
        return rows

    def forwarded_table(self) -> list[str]:
        rows = [
            "| operation | keyward local µs | keyward forwarded µs | forwarded − local µs | "
            "forwarded / local |",
            "|---|---:|---:|---:|---:|",
        ]
        for op, title, api in FORWARDED_OPERATIONS:
            local = self.figure("softhsm", "keyward", op, api)
            remote = self.figure("forwarded", "keyward", op, api)
            extra = None if local is None or remote is None else remote - local
            rows.append(
                f"| {keyward_label(op, title, api)} | {fmt(local)} | {fmt(remote)} | "
                f"{fmt(extra)} | {fmt(ratio(remote, local))} |"
            )
        return rows

    def thread_counts(self) -> list[int]:
        return sorted({k[4] for k in self.results if k[2] == "rsa_sign_threads" and k[4]})

    def speedup(self, driver: str, api: str, threads: int) -> float | None:
        """The median, over every batch of every round, of the batch's 1-thread µs/signature
        over its n-thread one: the drivers measure the thread counts in turn within a batch,
        and the machine's speed may change between batches."""
        if (
            self.figure("softhsm", driver, "rsa_sign_threads", api, 1) is None
            or self.figure("softhsm", driver, "rsa_sign_threads", api, threads) is None
        ):
            return None
        one = self.results[("softhsm", driver, "rsa_sign_threads", api, 1)].batches
        many = self.results[("softhsm", driver, "rsa_sign_threads", api, threads)].batches
        pairs = [a / b for r1, rn in zip(one, many) for a, b in zip(r1, rn) if b > 0]
        return statistics.median(pairs) if pairs else None

    def thread_table(self) -> list[str]:
        rows = [
            "Speed-up: the median, over all batches, of a batch's µs/signature on 1 thread "
            "over that on n threads (the thread counts take turns within each batch).",
            "",
            "| threads | C µs/signature | C speed-up | keyward µs/signature | "
            "keyward speed-up | keyward speed-up / C speed-up |",
            "|---:|---:|---:|---:|---:|---:|",
        ]
        for t in self.thread_counts():
            c = self.figure("softhsm", "c", "rsa_sign_threads", "c", t)
            k = self.figure("softhsm", "keyward", "rsa_sign_threads", "hook", t)
            cs, ks = self.speedup("c", "c", t), self.speedup("keyward", "hook", t)
            rows.append(
                f"| {t} | {fmt(c)} | {fmt(cs)} | {fmt(k)} | {fmt(ks)} | {fmt(ratio(ks, cs))} |"
            )
        return rows

    def throughput(self, driver: str, op: str, api: str) -> float | None:
        """Operations per second from an aggregate µs per operation."""
        us = self.figure("softhsm", driver, op, api)
        return None if us is None or us <= 0 else 1e6 / us

    def service_table(self) -> list[str]:
        drivers = [("c", "c", "C, 4 sessions on a free list")]
        drivers.append(("keyward", "pooled", "keyward, `pool.get_key(...)`, pool of 4"))
        if self.with_pykcs11:
            drivers.append(("pykcs11", "pykcs11", "PyKCS11, 4 sessions in a `queue.Queue`"))
        rows = [
            "16 threads sign 32 bytes with ECDSA P-256 (CKM_ECDSA), sharing 4 sessions. "
            "Latency is one signature's, its wait for a session included: the median over the "
            "runs of each run's percentile.",
            "",
            "| driver | signatures/s | × C | p50 µs | p99 µs |",
            "|---|---:|---:|---:|---:|",
        ]
        c_rate = self.throughput("c", "ecdsa_pool_16x4", "c")
        for driver, api, title in drivers:
            rate = self.throughput(driver, "ecdsa_pool_16x4", api)
            p50 = self.figure("softhsm", driver, "ecdsa_pool_16x4_p50", api)
            p99 = self.figure("softhsm", driver, "ecdsa_pool_16x4_p99", api)
            rows.append(
                f"| {title} | {fmt(rate, 0)} | {fmt(ratio(rate, c_rate))} | {fmt(p50)} | "
                f"{fmt(p99)} |"
            )
        four = self.throughput("keyward", "rsa_pool_8x4", "pooled")
        one = self.throughput("keyward", "rsa_pool_8x1", "pooled")
        borrow = self.figure("zero-cost", "keyward", "pool_borrow", "pool")
        borrow16 = self.figure("zero-cost", "keyward", "pool_borrow_16x4", "pool")
        waits = self.figure("zero-cost", "keyward", "pool_borrow_16x4_free_waits", "pool")
        rows += [
            "",
            "| keyward | figure |",
            "|---|---:|",
            f"| RSA-2048 PKCS#1 signatures/s, 8 threads, pool of 4 | {fmt(four, 0)} |",
            f"| RSA-2048 PKCS#1 signatures/s, 8 threads, pool of 1 | {fmt(one, 0)} |",
            f"| pool of 4 over pool of 1 | {fmt(ratio(four, one))} |",
            f"| `with pool.session(): pass`, 1 thread, zero-cost provider, µs | {fmt(borrow)} |",
            f"| the same, 16 threads on 4 sessions, aggregate µs | {fmt(borrow16)} |",
            f"| waits begun while a session was free (16 threads) | {fmt(waits, 0)} |",
        ]
        return rows

    def service_targets(self) -> list[str]:
        c = self.throughput("c", "ecdsa_pool_16x4", "c")
        k = self.throughput("keyward", "ecdsa_pool_16x4", "pooled")
        p = self.throughput("pykcs11", "ecdsa_pool_16x4", "pykcs11")
        four = self.throughput("keyward", "rsa_pool_8x4", "pooled")
        one = self.throughput("keyward", "rsa_pool_8x1", "pooled")
        borrow = self.figure("zero-cost", "keyward", "pool_borrow", "pool")
        waits = self.figure("zero-cost", "keyward", "pool_borrow_16x4_free_waits", "pool")
        lines = []
        r = ratio(k, c)
        lines.append(
            self.verdict(
                f"16 threads × ECDSA P-256 through a pool of 4: keyward ≥ {POOLED_TO_C_TARGET} × "
                "C's signatures/s",
                r,
                r is not None and r >= POOLED_TO_C_TARGET,
                f"{fmt(r)} ({fmt(k, 0)} against {fmt(c, 0)})",
            )
        )
        if self.with_pykcs11:
            r = ratio(k, p)
            lines.append(
                self.verdict(
                    f"the same: keyward ≥ {POOLED_TO_PYKCS11_TARGET} × PyKCS11's signatures/s",
                    r,
                    r is not None and r >= POOLED_TO_PYKCS11_TARGET,
                    f"{fmt(r)} ({fmt(k, 0)} against {fmt(p, 0)})",
                )
            )
        r = ratio(four, one)
        lines.append(
            self.verdict(
                f"RSA-2048 signing, 8 threads: a pool of 4 ≥ {RSA_POOL_SPEEDUP_TARGET} × one "
                "session's signatures/s",
                r,
                r is not None and r >= RSA_POOL_SPEEDUP_TARGET,
                fmt(r),
            )
        )
        lines.append(
            self.verdict(
                f"the pool's own cost per borrow and return ≤ {POOL_BORROW_TARGET_US:g} µs",
                borrow,
                borrow is not None and borrow <= POOL_BORROW_TARGET_US,
                f"{fmt(borrow)} µs",
            )
        )
        lines.append(
            self.verdict(
                "16 threads: no thread waits while a session is free",
                waits,
                waits == 0,
                f"{fmt(waits, 0)} waits",
            )
        )
        return lines

    def targets(self) -> list[str]:
        """One line per target: met, missed, or not measurable yet."""
        lines = []
        titles = {op: title for op, title, _ in OPERATIONS}
        for op, title, apis in OPERATIONS:
            if op in NO_RATIO_TARGET:
                continue
            c = self.figure("softhsm", "c", op, "c")
            api = apis[0]
            k = self.figure("softhsm", "keyward", op, api)
            limit = RATIO_TARGETS.get(op, DEFAULT_RATIO_TARGET)
            r = ratio(k, c)
            shown = fmt(r)
            own_k = self.figure("zero-cost", "keyward", op, api)
            own_c = self.figure("zero-cost", "c", op, "c")
            if c is not None and own_k is not None and own_c is not None:
                # What the ratio allows keyward at this provider's speed, against what keyward
                # itself costs (both in ns).
                shown += (
                    f" (allows {fmt((limit - 1) * c * 1000, 0)} ns over C here; "
                    f"keyward's own cost: {fmt((own_k - own_c) * 1000, 0)} ns)"
                )
            lines.append(
                self.verdict(
                    f"{title}: keyward/C ≤ {limit}", r, r is not None and r <= limit, shown
                )
            )
        for op, limit in UNTUNED_RATIO_TARGETS.items():
            c = self.figure("softhsm-untuned", "c", op, "c")
            k = self.figure("softhsm-untuned", "keyward", op, "hook")
            r = ratio(k, c)
            lines.append(
                self.verdict(
                    f"{titles[op]}: keyward/C ≤ {limit} without GLIBC_TUNABLES",
                    r,
                    r is not None and r <= limit,
                    fmt(r),
                )
            )
        for op, title, apis in OPERATIONS:
            if not self.with_pykcs11:
                break
            if op in NOT_COMPARED_WITH_PYKCS11:
                continue
            p = self.figure("softhsm", "pykcs11", op, "pykcs11")
            k = max(
                (
                    v
                    for v in (self.figure("softhsm", "keyward", op, a) for a in apis)
                    if v is not None
                ),
                default=None,
            )
            ok = k is not None and p is not None and k < p
            lines.append(
                self.verdict(
                    f"{title}: keyward faster than PyKCS11",
                    None if k is None or p is None else k,
                    ok,
                    f"{fmt(k)} µs against {fmt(p)} µs",
                )
            )
        for (op, api), limit in OWN_COST_TARGETS_NS.items():
            k = self.figure("zero-cost", "keyward", op, api)
            c = self.figure("zero-cost", "c", op, "c")
            floor = self.figure("zero-cost", "floor", op, "floor")
            own = None if k is None or c is None else (k - c) * 1000
            floor_own = "n/a" if floor is None or c is None else fmt((floor - c) * 1000, 0)
            lines.append(
                self.verdict(
                    f"{keyward_label(op, titles[op], api)}: "
                    f"keyward's own cost ≤ {fmt(limit, 0)} ns",
                    own,
                    own is not None and own <= limit,
                    f"{fmt(own, 0)} ns (the floor extension's: {floor_own} ns)",
                )
            )
        for op, title, apis in OPERATIONS:
            if "public" not in apis:
                continue
            # Measured where the provider costs nothing: on SoftHSM the provider's own
            # variation between the two runs is larger than the difference.
            hook = self.figure("zero-cost", "keyward", op, "hook")
            public = self.figure("zero-cost", "keyward", op, "public")
            extra = None if hook is None or public is None else public - hook
            soft_hook = self.figure("softhsm", "keyward", op, "hook")
            soft_public = self.figure("softhsm", "keyward", op, "public")
            on_softhsm = (
                ""
                if soft_hook is None or soft_public is None
                else f" (on SoftHSM: {fmt(soft_public - soft_hook)} µs)"
            )
            limit = PUBLIC_OVERHEAD_TARGETS_US.get(op, PUBLIC_OVERHEAD_TARGET_US)
            lines.append(
                self.verdict(
                    f"{title}: `{HOOK_NAMES[op][1]}` adds ≤ {limit:g} µs "
                    f"over `{HOOK_NAMES[op][0]}`",
                    extra,
                    extra is not None and extra <= limit,
                    f"{fmt(extra)} µs on the zero-cost provider{on_softhsm}",
                )
            )
        counts = self.thread_counts()
        if counts:
            top = counts[-1]
            cs, ks = self.speedup("c", "c", top), self.speedup("keyward", "hook", top)
            r = ratio(ks, cs)
            lines.append(
                self.verdict(
                    f"{top}-thread RSA signing: keyward speed-up ≥ {THREAD_SPEEDUP_TARGET} × C's",
                    r,
                    r is not None and r >= THREAD_SPEEDUP_TARGET,
                    f"{fmt(ks)} against {fmt(cs)} ({fmt(r)})",
                )
            )
        return lines + self.service_targets()

    @staticmethod
    def verdict(what: str, value: float | None, ok: bool, shown: str) -> str:
        if value is None:
            return f"- n/a — {what} (not measured yet)"
        return f"- {'met' if ok else '**missed**'} — {what}: {shown}"


# --- the machine -----------------------------------------------------------------------------
def command_output(*command: str) -> str:
    try:
        out = subprocess.run(command, capture_output=True, text=True, check=False)
        return (out.stdout or out.stderr).strip().splitlines()[0]
    except (OSError, IndexError):
        return "unknown"


def machine(args) -> list[str]:
    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    os_name = platform.platform()
    try:
        for line in Path("/etc/os-release").read_text().splitlines():
            if line.startswith("PRETTY_NAME="):
                os_name = line.split("=", 1)[1].strip('"')
    except OSError:
        pass

    def version(package: str) -> str:
        try:
            return metadata.version(package)
        except metadata.PackageNotFoundError:
            return "not installed"

    commit = (args.work / "commit.txt").read_text().strip() if args.report_only else source_commit()
    return [
        f"- Date: {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}",
        f"- CPU: {cpu}, {os.cpu_count()} logical cores; {platform.machine()}",
        f"- System: {os_name}, kernel {platform.release()}",
        f"- Python: {platform.python_version()} ({sys.executable})",
        f"- keyward: {version('keyward')}, commit {commit} (release build)",
        f"- SoftHSM: {command_output('softhsm2-util', '--version')} ({args.softhsm})",
        f"- PyKCS11: {version('PyKCS11')}",
        f"- C++ driver: {command_output('c++', '--version')}, -O3 (CMake Release)",
        f"- Rounds: {args.rounds}; batches per operation and round: {args.batches} of about "
        f"{args.target_ms:g} ms",
        f"- Every driver runs with GLIBC_TUNABLES={MALLOC_TUNABLES} (no heap trimming, so "
        "that the provider's page faults do not depend on the host process); C and keyward "
        "also run on SoftHSM without any GLIBC_TUNABLES (their own table)",
    ]


def write_report(args, results: dict[Key, Figures]) -> str:
    pykcs11_errors = [e for k, f in results.items() if k[1] == "pykcs11" for e in f.errors]
    pykcs11_values = any(f.values for k, f in results.items() if k[1] == "pykcs11")
    with_pykcs11 = pykcs11_values or not any("ImportError" in e for e in pykcs11_errors)
    report = Report(results, with_pykcs11)
    soft = report.softhsm_table()
    untuned = report.untuned_table()
    zero = report.zero_cost_table()
    threads = report.thread_table()
    service = report.service_table()
    forwarded = report.forwarded_table() if any(k[0] == "forwarded" for k in results) else []
    targets = report.targets()
    out = [
        "# Benchmarks: keyward against raw C and PyKCS11",
        "",
        "Written by `make bench` (bench/run.py); do not edit by hand. Medians of the "
        "interleaved run: each figure is the median over the rounds of the median batch time "
        "of one driver process. keyward rows name the hook (`_encrypt`) or the public method "
        "(`encrypt`) timed; the C driver makes exactly keyward's provider calls.",
        "",
        "## Machine and versions",
        "",
        *machine(args),
        "",
        "## SoftHSM",
        "",
        *soft,
        "",
        "## SoftHSM without GLIBC_TUNABLES",
        "",
        "The same operations in the environment as given (no heap tunables), in the same "
        "rounds; the last column repeats the ratio measured with the tunables.",
        "",
        *untuned,
        "",
        "## The binding's own cost: the fake provider in zero-cost mode",
        "",
        "Every timed provider call answers at once (tests/fake_provider/zero_cost.cpp), so "
        "keyward − C is what keyward itself costs per operation, in nanoseconds. The floor "
        "column is keyward_floor (bench/floor), a minimal extension making the same provider "
        "calls in one Python call per operation (one per found object for the searches), "
        "without the interpreter lock and under one mutex, and returning one object: the "
        "least any binding pays; keyward − floor is what keyward's own design costs above it.",
        "",
        *zero,
        "",
        "## Thread scaling: RSA-2048 signing, one session per thread (SoftHSM)",
        "",
        *threads,
        "",
        "## A service: threads sharing pooled keys (SoftHSM; the pool's own cost on the "
        "zero-cost provider)",
        "",
        *service,
        "",
        *(
            [
                "## Forwarding: the same token through `p11-kit server` and p11-kit-client.so",
                "",
                "keyward on the SoftHSM token exported by `p11-kit server` on a Unix socket, "
                "against keyward on SoftHSM directly: what the socket and p11-kit's RPC add per "
                "operation. Operations the client does not forward (p11-kit 0.24: AES-CBC, the "
                'hashing RSA-PSS mechanisms, AES-GCM) are n/a, with the reason under "Not '
                'measured".',
                "",
                *forwarded,
                "",
            ]
            if forwarded
            else []
        ),
        "## Targets",
        "",
        *targets,
        "",
        "Where a target is missed, `make bench-profile` shows where keyward's own time goes, "
        "function by function (bench/PROFILE.md), followed by what has been done about it and "
        "why each remaining miss cannot be closed at this provider's speed.",
    ]
    if not with_pykcs11:
        out += ["", f"PyKCS11 is left out: it did not install ({pykcs11_errors[0]})."]
    if report.missing:
        out += ["", "## Not measured", ""]
        out += [
            f"- {why} — {', '.join(sorted(what))}" for why, what in sorted(report.missing.items())
        ]
    text = "\n".join(out) + "\n"
    args.output.write_text(text)
    write_chart(text, args.chart)
    return text


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--native", required=True, help="the C++ driver")
    parser.add_argument("--softhsm", required=True, help="the SoftHSM provider library")
    parser.add_argument("--token", required=True, help="label of the SoftHSM token")
    parser.add_argument("--pin", required=True, help="its user PIN")
    parser.add_argument("--fake", required=True, help="the fake provider (release build)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--batches", type=int, default=7)
    parser.add_argument("--target-ms", type=float, default=20.0)
    parser.add_argument("--ops", default="", help="only these operations (comma-separated)")
    parser.add_argument("--work", type=Path, default=BENCH / ".work")
    parser.add_argument("--output", type=Path, default=BENCH / "RESULTS.md")
    parser.add_argument(
        "--chart", type=Path, default=CHART, help="the SVG chart of the SoftHSM table (docs)"
    )
    parser.add_argument(
        "--no-forwarded",
        action="store_true",
        help="leave out the token forwarded by p11-kit server",
    )
    parser.add_argument(
        "--report-only",
        action="store_true",
        help="write the report from the work directory's results.json again",
    )
    args = parser.parse_args()
    if args.report_only:
        results = {
            (r["provider"], r["driver"], r["op"], r["api"], r["threads"]): Figures(
                r["values"], r["errors"], r.get("batches", [])
            )
            for r in json.loads((args.work / "results.json").read_text())
        }
    else:
        results = collect(args)
    print(write_report(args, results))
    print(f"Written to {args.output}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
