"""Where keyward's own time goes: each benchmark operation on the zero-cost fake provider,
under callgrind, as instructions (Ir) per operation and an estimate in nanoseconds.

Run by ``make bench-profile`` (which builds keyward with symbols into build/bench-profile and
the release fake provider)::

    python bench/profile.py --fake LIB --ops sha256_64:hook,open_close:native

For each operation it measures the time per operation without valgrind, then runs N operations
under callgrind (counting from the moment the fake provider enters zero-cost mode, so set-up
and imports are left out) and prints the extension's functions by inclusive cost, and the
functions that spend the most instructions themselves. Nanoseconds are estimated by sharing the
measured time in proportion to the instructions; instruction counts are the stable figure.
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import timeit
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

LINE = re.compile(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+(.+?)\s*$")


def loop_source(statement: str, n: int) -> str:
    return f"for _ in range({n}):\n    " + statement.replace("\n", "\n    ")


def child(args: argparse.Namespace) -> int:
    """Set up, switch the provider to zero-cost mode, run the operation; time it or not."""
    from bench_keyward import SEARCH_OBJECTS, STATEMENTS, prepare
    from harness import zero_cost

    setup = prepare(args.fake, "fake-token", "1234")
    statement, needs = STATEMENTS[(args.op, args.api)]
    make, _ = SEARCH_OBJECTS.get(args.op, (None, None))
    if make:
        make(setup)
    if needs in setup.missing:
        print(f"n/a: {setup.missing[needs]!r}")
        return 0
    ns = dict(setup.ns)
    exec(statement, ns)  # a first run outside the count: lazy imports, caches
    zero_cost(args.fake)  # callgrind starts counting here
    if args.time:
        timer = timeit.Timer(
            loop_source(statement, args.n),
            setup="gc.enable()",
            globals={"gc": __import__("gc"), **ns},
        )
        runs = [timer.timeit(1) * 1e9 / args.n for _ in range(5)]
        print(f"{statistics.median(runs):.1f}")
        return 0
    exec(compile(loop_source(statement, args.n), "<loop>", "exec"), ns)
    sys.stdout.flush()
    os._exit(0)  # no interpreter shutdown in the profile


def split_entry(text: str) -> tuple[str, str, bool]:
    """'file:keyward::f(args)'2 [lib]' -> ('file', 'keyward::f', recursive)."""
    text = re.sub(r"\s*\[[^\]]*\]$", "", text).strip()
    m = re.match(r"^(.*?[^:]):(?!:)(.*)$", text)
    file, name = (m.group(1), m.group(2)) if m else ("", text)
    recursive = re.search(r"'\d+$", name) is not None
    name = re.sub(r"'\d+$", "", name).strip()
    if name.endswith(")"):  # drop the parameter list
        depth = 0
        for i in range(len(name) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(name[i], 0)
            if depth == 0:
                name = name[:i]
                break
    return file, name.replace("(anonymous namespace)::", ""), recursive


def annotate(out_file: str, inclusive: bool) -> tuple[int, dict[str, int]]:
    """The program's total and the cost per function.

    Inclusive costs: the largest entry of the function (callgrind_annotate lists it once per
    source file its lines come from, each with the calls made from there), recursive entries
    left out. Self costs: added up over the files and recursion levels. Functions that were
    on the stack when counting began show the whole total and are left out.
    """
    command = [
        "callgrind_annotate",
        "--threshold=100",
        "--auto=no",
        f"--inclusive={'yes' if inclusive else 'no'}",
        out_file,
    ]
    text = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    totals = re.search(r"^\s*([\d,]+) \(\s*100.0%\)\s+PROGRAM TOTALS", text, re.M)
    total = int(totals.group(1).replace(",", "")) if totals else 0
    costs: dict[str, int] = {}
    for line in text.split("file:function", 1)[-1].splitlines():
        m = LINE.match(line)
        if not m:
            continue
        cost = int(m.group(1).replace(",", ""))
        _, name, recursive = split_entry(m.group(2))
        if cost >= 0.99 * total or (inclusive and recursive):
            continue
        costs[name] = max(costs.get(name, 0), cost) if inclusive else costs.get(name, 0) + cost
    return total, costs


def profile(args: argparse.Namespace, op: str, api: str) -> list[str]:
    """The report of one operation, as lines."""
    from harness import MALLOC_TUNABLES

    base = [sys.executable, __file__, "--child", "--fake", args.fake, "--op", op, "--api", api]
    env = {**os.environ, "GLIBC_TUNABLES": MALLOC_TUNABLES}
    timed = subprocess.run(
        [*base, "--n", str(args.time_n), "--time"], capture_output=True, text=True, env=env
    )
    first = (timed.stdout.strip().splitlines() or [""])[0]
    if timed.returncode != 0 or not first or first.startswith("n/a"):
        why = first or (timed.stderr.strip().splitlines() or ["failed"])[-1]
        return [f"== {op} ({api}): {why}", ""]
    ns_per_op = float(first)
    with tempfile.TemporaryDirectory() as work:
        out_file = str(Path(work) / "callgrind.out")
        subprocess.run(
            [
                "valgrind",
                "--tool=callgrind",
                "--zero-before=fake::set_zero_cost*",
                f"--callgrind-out-file={out_file}",
                *base,
                "--n",
                str(args.n),
            ],
            capture_output=True,
            text=True,
            check=True,
            env=env,
        )
        program_total, inclusive = annotate(out_file, True)
        _, exclusive = annotate(out_file, False)
    total = program_total / args.n
    ns_per_ir = ns_per_op / total if total else 0
    lines = [
        f"== {op} ({api}): {ns_per_op:,.0f} ns/op measured, {total:,.0f} Ir/op "
        f"(the loop included), ~{ns_per_ir * 1000:.0f} ps/Ir",
        "   extension functions, inclusive:",
    ]
    ours = sorted(
        ((c, f) for f, c in inclusive.items() if f.startswith("keyward::")), reverse=True
    )[: args.top]
    for cost, name in ours:
        per_op = cost / args.n
        lines.append(f"   {per_op:10,.0f} Ir {per_op * ns_per_ir:10,.0f} ns  {name}")
    lines.append("   most instructions spent in the function itself:")
    for cost, name in sorted(((c, f) for f, c in exclusive.items()), reverse=True)[: args.top]:
        per_op = cost / args.n
        lines.append(f"   {per_op:10,.0f} Ir {per_op * ns_per_ir:10,.0f} ns  {name}")
    lines.append("")
    return lines


def main() -> int:
    from bench_keyward import STATEMENTS

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fake", required=True, help="the fake provider (release build)")
    parser.add_argument(
        "--ops",
        default=",".join(f"{op}:{api}" for op, api in STATEMENTS),
        help="op:api pairs, comma-separated (apis: native, hook, public)",
    )
    parser.add_argument("--n", type=int, default=2000, help="operations under callgrind")
    parser.add_argument("--time-n", type=int, default=20000, help="operations timed")
    parser.add_argument("--top", type=int, default=15, help="functions listed per table")
    parser.add_argument("--output", type=Path, help="also write the report here (Markdown)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--time", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--op", help=argparse.SUPPRESS)
    parser.add_argument("--api", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args)
    report = []
    for pair in args.ops.split(","):
        op, _, api = pair.partition(":")
        # A search finds a thousand data objects, or a hundred keys.
        per_search = {"search_1000": 1000, "search_keys": 100}.get(op, 1)
        run_args = argparse.Namespace(
            **{
                **vars(args),
                "n": max(2, args.n // per_search),
                "time_n": max(5, args.time_n // per_search),
            }
        )
        lines = profile(run_args, op, api or "native")
        print("\n".join(lines), flush=True)
        report += lines
    if args.output:
        from harness import source_commit

        commit = source_commit()
        notes = BENCH / "profile_notes.md"
        args.output.write_text(
            "# Where keyward's own time goes\n\n"
            "Written by `make bench-profile` (bench/profile.py); do not edit by hand. Each "
            "operation runs on the fake provider in zero-cost mode, under callgrind, with "
            f"keyward at commit {commit} built with symbols. Ir: instructions per operation "
            "(stable); ns: the operation's measured time shared out in proportion to the "
            "instructions (an estimate). Inclusive costs count the functions a function "
            "calls; the second list is the instructions spent in each function itself. "
            "The analysis after the profile (what was changed, with its instruction counts, "
            "and why each missed target stays missed) is kept in bench/profile_notes.md.\n\n"
            "```\n"
            + "\n".join(report)
            + "\n```\n"
            + ("\n" + notes.read_text() if notes.exists() else "")
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
