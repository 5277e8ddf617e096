"""Renders the provider tier's results file (provider -> operation -> outcome, and the fork()
measurements) as the guide's provider matrix page:
`python tests/providers/render_matrix.py RESULTS.json PAGE.rst`."""

from __future__ import annotations

import json
import sys
from pathlib import Path

ROWS = {
    "softhsm": "SoftHSM 2",
    "nss": "NSS softokn (``init_reserved``)",
    "nss-p11-kit": "NSS softokn through p11-kit-proxy (``x-init-reserved``)",
    "opencryptoki": "opencryptoki soft token (``pkcsslotd``)",
    "tpm2-pkcs11": "tpm2-pkcs11 on swtpm (tpm2-abrmd)",
    "nssckbi": "libnssckbi (NSS built-in roots)",
    "p11-kit-trust": "p11-kit-trust (system anchors)",
}

HEADER = """\
Provider matrix
===============

.. This page is written by `make test-providers` (tests/providers/render_matrix.py) from the
   outcome of its last run; do not edit it by hand.

`make test-providers` runs one operation set against each real provider a Linux user has,
installed from Debian's packages and started by the tests themselves: SoftHSM, NSS's software
token (loaded directly with its start-up string, see :ref:`start-up-arguments`, and through
p11-kit's proxy), opencryptoki's soft token with its slot daemon, tpm2-pkcs11 on the swtpm
simulator behind tpm2-abrmd, and the read-only certificate stores libnssckbi and p11-kit-trust.
Results are checked outside the provider: digests by :mod:`hashlib`, signatures by
``cryptography``, certificates by ``openssl verify``, URIs by GnuTLS's ``p11tool``.

**ok**: the operation works on that provider. **lacks ...**: the provider does not offer the
mechanism or feature named (a skip in the run, never a pass). **n/a**: the operation does not
apply to that row, for the reason given.
"""


# The columns in the order of the operation set; any other operation follows.
COLUMNS = [
    "discovery", "login", "random", "AES", "AES-GCM", "SHA-256", "RSA", "EC",
    "search by label", "certificate", ".uri = p11tool", "wrap/unwrap", "keyward command",
    "8 threads", "fork",
]  # fmt: skip


def cell(outcome: str) -> str:
    if outcome.startswith("lacks") and outcome.endswith(")"):
        # "lacks X (Provider)": the provider's name is the row already.
        return outcome.rsplit(" (", 1)[0]
    return outcome


FORK_HEADER = """\
fork()
------

What a child gets when it makes a new ``keyward.lib`` of a provider the parent had initialised,
and how the parent's next signature fares afterwards, for each ``after_fork`` choice (see
:ref:`processes`). *child's C_Initialize* is the provider's first answer in the child: a
provider that handles fork() itself answers CKR_OK and the choice does not arise.
"""


def short(outcome: str) -> str:
    if outcome == "ok":
        return "ok"
    if "kept the parent's initialisation" in outcome:
        return "refused (says why)"
    name, _, rest = outcome.partition(": ")
    code = rest.rsplit("(", 1)[-1].split(",")[0] if "(CKR_" in rest else ""
    return f"{name} ({code})" if code else name


def render_fork(measured: dict[str, dict]) -> list[str]:
    lines = [FORK_HEADER, ".. list-table::", "   :header-rows: 1", "   :stub-columns: 1", ""]
    lines += ["   * - provider", "     - child's C_Initialize"]
    for choice in ("refuse", "finalize", "reuse"):
        lines += [f"     - ``{choice!r}``: child", f"     - ``{choice!r}``: parent after"]
    for name in [n for n in ROWS if n in measured]:
        runs = measured[name]
        first = runs["refuse"]["calls"][0] if runs["refuse"]["calls"] else ""
        lines += [f"   * - {ROWS[name]}", f"     - {first.split(' -> ')[-1]}"]
        for choice in ("refuse", "finalize", "reuse"):
            lines.append(f"     - {short(runs[choice]['child'])}")
            lines.append(f"     - {short(runs[choice]['parent'])}")
    lines.append("")
    return lines


def render(document: dict[str, dict]) -> str:
    results: dict[str, dict[str, str]] = document["operations"]
    operations = [c for c in COLUMNS if any(c in row for row in results.values())]
    for row in results.values():
        for operation in sorted(row):
            if operation not in operations:
                operations.append(operation)
    lines = [HEADER]
    for title, names in (
        ("Tokens", [n for n in ROWS if n in results and n not in ("nssckbi", "p11-kit-trust")]),
        ("Certificate stores", [n for n in ("nssckbi", "p11-kit-trust") if n in results]),
    ):
        if not names:
            continue
        columns = [op for op in operations if any(op in results[n] for n in names)]
        lines += [title, "-" * len(title), ""]
        lines += [".. list-table::", "   :header-rows: 1", "   :stub-columns: 1", ""]
        lines.append("   * - provider")
        lines += [f"     - {column}" for column in columns]
        for name in names:
            lines.append(f"   * - {ROWS.get(name, name)}")
            for column in columns:
                lines.append(f"     - {cell(results[name].get(column, 'not run'))}")
        lines.append("")
    if document.get("fork"):
        lines += render_fork(document["fork"])
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    source, page = Path(argv[1]), Path(argv[2])
    if not source.is_file():
        print(f"render_matrix: {source} not found: run `make test-providers`", file=sys.stderr)
        return 1
    page.write_text(render(json.loads(source.read_text())))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
