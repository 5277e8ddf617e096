"""The guide's shell examples run as shown: every ``.. code-block:: console`` with
``:class: runs`` is run, command by command, in one bash per page, and each command's output
(stdout and stderr) must match the lines under it (``...`` matches anything, as in doctests).

Each page gets a SoftHSM of its own with no token but the spare one ($SOFTHSM2_CONF in a
temporary directory, which is also the working directory), so a page starts by preparing its
token as a reader would. The pages name SoftHSM's module by its Debian path
(/usr/lib/softhsm/libsofthsm2.so); the test puts the path this run found in its place.
"""

from __future__ import annotations

import doctest
import os
import shlex
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from conftest import ROOT

DOCS_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
MARK = "@@keyward-doc-command-ended@@"

PAGES = sorted(
    page for page in (ROOT / "docs" / "guide").glob("*.rst") if ":class: runs" in page.read_text()
)


def console_examples(page: Path) -> list[tuple[str, str]]:
    """(command, expected output) of each ``$`` line of the page's runnable console blocks;
    a command continues over lines after one ending in a backslash, and over lines starting with
    bash's continuation prompt ``>``."""
    examples: list[tuple[str, str]] = []
    lines = page.read_text().splitlines()
    index = 0
    while index < len(lines):
        if lines[index].strip() != ".. code-block:: console":
            index += 1
            continue
        index += 1
        options = []
        while index < len(lines) and lines[index].strip().startswith(":"):
            options.append(lines[index].strip())
            index += 1
        raw = []
        while index < len(lines) and (not lines[index].strip() or lines[index][:1] == " "):
            raw.append(lines[index])
            index += 1
        block = textwrap.dedent("\n".join(raw)).splitlines()
        if ":class: runs" not in options:
            continue
        command: list[str] | None = None
        output: list[str] = []
        for line in block + ["$ "]:
            if line.startswith("$ "):
                if command is not None:
                    examples.append(("\n".join(command), "\n".join(output).strip("\n")))
                command, output = [line[2:]], []
            elif command is not None and not output and line.startswith("> "):
                command.append(line[2:])  # bash's prompt for the rest of a command
            elif command is not None and command[-1].endswith("\\") and not output:
                command.append(line)
            else:
                output.append(line)
    return [(command, want) for command, want in examples if command.strip()]


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.stem)
def test_console_examples(page: Path, softhsm_tokens, tmp_path):
    examples = console_examples(page)
    assert examples, f"{page.name} has no runnable console example"
    (tmp_path / "tokens").mkdir()
    (tmp_path / "softhsm2.conf").write_text(
        f"directories.tokendir = {tmp_path / 'tokens'}\nobjectstore.backend = file\n"
        "log.level = ERROR\n"
    )
    env = {
        name: value
        for name, value in os.environ.items()
        if not name.startswith(("KEYWARD_", "GNUTLS_", "P11_KIT_")) and name != "LD_PRELOAD"
    }
    env |= {"SOFTHSM2_CONF": str(tmp_path / "softhsm2.conf"), "HOME": str(tmp_path)}
    # `keyward` is this run's interpreter with the package (and the ASan runtime when this run
    # preloads it); the other tools run without it.
    preload = shlex.quote(os.environ.get("LD_PRELOAD", ""))
    script = [
        f'keyward() {{ LD_PRELOAD={preload} {shlex.quote(sys.executable)} -P -m keyward "$@"; }}'
    ]
    for command, _ in examples:
        script.append(f"{{ {command.replace(DOCS_MODULE, softhsm_tokens.module)}\n}} 2>&1")
        script.append(f"echo {MARK}")
    result = subprocess.run(
        ["bash", "-c", "\n".join(script)],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    outputs = result.stdout.split(f"{MARK}\n")
    checker = doctest.OutputChecker()
    failures = []
    for (command, want), got in zip(examples, outputs, strict=False):
        if not checker.check_output(want + "\n" if want else "", got, doctest.ELLIPSIS):
            failures.append(f"$ {command}\nexpected:\n{want}\ngot:\n{got}")
    assert len(outputs) == len(examples) + 1, result.stderr
    assert not failures, "\n\n".join(failures)


def test_the_runner_reads_commands_and_their_output(tmp_path):
    page = tmp_path / "page.rst"
    page.write_text(
        "Text\n\n.. code-block:: console\n   :class: runs\n\n"
        "   $ echo one \\\n       two\n   one two\n   $ true\n"
        "   $ for x in 1; do\n   >   echo $x; done\n   1\n\n"
        ".. code-block:: console\n\n   $ not run\n"
    )
    assert console_examples(page) == [
        ("echo one \\\n    two", "one two"),
        ("true", ""),
        ("for x in 1; do\n  echo $x; done", "1"),
    ]
