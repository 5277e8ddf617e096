"""Threads table: 64-byte SHA-256 digests from 1 to 16 threads, keyward beside the C driver.

For each provider (the fake provider's zero-cost mode, then SoftHSM) and each thread count,
two layouts: a session per thread ("own") and one session shared by every thread ("shared",
which keyward's session lock serialises, as a mutex does in the C driver). keyward runs in the
interpreter running this script (``make bench BENCH_PYTHON=...``), so that a table for a
free-threaded interpreter without the GIL and one for a GIL build sit side by side: each run
replaces the section of its own interpreter in the output file and keeps the others.

    python bench/threads.py --native build/bench-native/bench_native --fake FAKE.so \\
        --softhsm SOFTHSM.so --token LABEL --pin PIN [--threads 1,2,4,8,16] [--output F]

``--driver`` runs the keyward side alone (one JSON line per measurement), in a child.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import sysconfig
import threading
import time
from pathlib import Path

from harness import B64, MALLOC_TUNABLES, zero_cost

BENCH = Path(__file__).resolve().parent
FAKE_TOKEN, FAKE_PIN = "fake-token", "1234"
SECTION_MARK = "## "


def interpreter_label() -> str:
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    build = "free-threaded" if free_threaded else "GIL build"
    return f"Python {platform.python_version()} ({build}, GIL {'on' if gil else 'off'})"


def timed_run(prepare, threads: int, per_thread: int) -> float:
    """Digests per second of ``threads`` threads each making ``per_thread`` digests on the
    session ``prepare()`` gives it in its own thread (with what to do after the timed part).

    The loop keeps what it uses in locals: without the GIL, each read of a shared object
    through a global or a closure cell is a count on it, a write every thread contends for."""
    from keyward import Mechanism

    start, end = threading.Barrier(threads + 1), threading.Barrier(threads + 1)

    def work() -> None:
        session, after = prepare()
        digest, data, mechanism = session.digest, bytes(bytearray(B64)), Mechanism.SHA256
        start.wait()
        for _ in range(per_thread):
            digest(data, mechanism=mechanism)
        end.wait()
        after()

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for worker in workers:
        worker.start()
    start.wait()
    began = time.perf_counter()
    end.wait()
    elapsed = time.perf_counter() - began
    for worker in workers:
        worker.join()
    return threads * per_thread / elapsed


def driver(args: argparse.Namespace) -> None:
    import keyward

    lib = keyward.lib(args.module)
    if args.zero_cost:
        zero_cost(args.module)
    token = lib.get_token(token_label=args.token)
    shared_session = token.open()

    def own():
        # Each thread opens its session, as a program giving threads a session each does.
        session = token.open()
        return session, session.close

    def shared():
        return shared_session, lambda: None

    one = 1 / timed_run(shared, 1, 200)
    per_thread = max(10, int(args.target_ms / 1000 / one))
    runs: dict[tuple[int, str], list[float]] = {}
    for _ in range(args.batches):
        for threads in args.threads:
            for kind, prepare in (("own", own), ("shared", shared)):
                runs.setdefault((threads, kind), []).append(timed_run(prepare, threads, per_thread))
    for (threads, kind), rates in runs.items():
        print(
            json.dumps(
                {
                    "driver": "keyward",
                    "threads": threads,
                    "sessions": kind,
                    "per_s": statistics.median(rates),
                }
            )
        )
    shared_session.close()


def driver_options(args: argparse.Namespace, module: str, token: str, zero: bool) -> list[str]:
    """The options both drivers take: provider, token, thread counts and batch sizes."""
    options = ["--module", module, "--token", token, "--threads", ",".join(map(str, args.threads))]
    options += ["--batches", str(args.batches), "--target-ms", str(args.target_ms)]
    return options + ["--zero-cost"] if zero else options


def driver_environment() -> dict[str, str]:
    return {**os.environ, "GLIBC_TUNABLES": MALLOC_TUNABLES}


def run_c(args: argparse.Namespace, module: str, token: str, pin: str, zero: bool) -> dict:
    command = [args.native, "--pin", pin, "--ops", "sha256_64_threads"]
    command += driver_options(args, module, token, zero)
    output = subprocess.run(
        command, capture_output=True, text=True, env=driver_environment(), check=False
    ).stdout
    rows = {}
    for line in output.splitlines():
        row = json.loads(line)
        if "us" in row:
            rows[row["threads"], row["sessions"]] = 1e6 / row["us"]
    return rows


def run_keyward(args: argparse.Namespace, module: str, token: str, zero: bool) -> dict:
    command = [sys.executable, __file__, "--driver"]
    command += driver_options(args, module, token, zero)
    result = subprocess.run(
        command, capture_output=True, text=True, env=driver_environment(), check=False
    )
    if result.returncode != 0:
        print(result.stderr, file=sys.stderr)
    rows = {}
    for line in result.stdout.splitlines():
        row = json.loads(line)
        rows[row["threads"], row["sessions"]] = row["per_s"]
    return rows


def rate(value: float | None, base: float | None) -> str:
    if value is None:
        return "n/a"
    text = f"{value / 1e3:,.0f} k/s"
    return f"{text} ({value / base:.2f}×)" if base else text


def table(title: str, c_rows: dict, keyward_rows: dict, counts: list[int]) -> list[str]:
    lines = [
        f"### {title}",
        "",
        "| threads | C own | keyward own | C shared | keyward shared |",
        "|---:|---:|---:|---:|---:|",
    ]
    for threads in counts:
        cells = []
        for kind in ("own", "shared"):
            for rows in (c_rows, keyward_rows):
                cells.append(rate(rows.get((threads, kind)), rows.get((1, kind))))
        lines.append(f"| {threads} | {cells[0]} | {cells[1]} | {cells[2]} | {cells[3]} |")
    return [*lines, ""]


def write_section(output: Path, label: str, body: list[str]) -> None:
    """Replaces the section of this interpreter in ``output``, keeping the others."""
    header = [
        "# Threads",
        "",
        "64-byte SHA-256 digests per second over all threads (speed-up against one thread in",
        "brackets), written by `bench/threads.py` (`make bench`, `make bench-threads`). Own: a",
        "session per thread. Shared: one session for all, which keyward's session lock (a mutex",
        "in the C driver) serialises. One section per interpreter.",
        "",
    ]
    sections: dict[str, list[str]] = {}
    if output.exists():
        current = None
        for line in output.read_text().splitlines():
            if line.startswith(SECTION_MARK):
                current = line[len(SECTION_MARK) :]
                sections[current] = []
            elif current is not None:
                sections[current].append(line)
    sections[label] = body
    text = header
    for name in sorted(sections):
        text += [f"{SECTION_MARK}{name}", *sections[name]]
    output.write_text("\n".join(text).rstrip("\n") + "\n")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", action="store_true", help="run the keyward side only")
    parser.add_argument("--module", help="provider of the keyward side (--driver)")
    parser.add_argument("--zero-cost", action="store_true")
    parser.add_argument("--native", help="the C driver")
    parser.add_argument("--fake", help="the fake provider (release build)")
    parser.add_argument("--softhsm", help="the SoftHSM provider library")
    parser.add_argument("--token", help="token label (SoftHSM's; the fake's for --driver)")
    parser.add_argument("--pin", help="its user PIN")
    parser.add_argument("--threads", default="1,2,4,8,16")
    parser.add_argument("--batches", type=int, default=5)
    parser.add_argument("--target-ms", type=float, default=100.0)
    parser.add_argument("--output", type=Path, default=BENCH / "THREADS.md")
    args = parser.parse_args()
    args.threads = [int(t) for t in args.threads.split(",") if t]
    if args.driver:
        driver(args)
        return
    label = interpreter_label()
    body = ["", f"{platform.machine()}, {os.cpu_count()} CPUs; {time.strftime('%Y-%m-%d')}.", ""]
    providers = [
        ("zero-cost fake provider", args.fake, FAKE_TOKEN, FAKE_PIN, True),
        ("SoftHSM", args.softhsm, args.token, args.pin, False),
    ]
    for title, module, token, pin, zero in providers:
        c_rows = run_c(args, module, token, pin, zero)
        keyward_rows = run_keyward(args, module, token, zero)
        body += table(title, c_rows, keyward_rows, args.threads)
    print(f"{SECTION_MARK}{label}")
    print("\n".join(body))
    write_section(args.output, label, body)


if __name__ == "__main__":
    main()
