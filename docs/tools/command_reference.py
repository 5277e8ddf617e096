"""Write docs/reference/command.rst, the reference of the ``keyward`` command, from its parser.

Run ``python docs/tools/command_reference.py`` after changing the command's options; the doc
tests check that the committed page is what this writes.
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

PAGE = Path(__file__).resolve().parents[1] / "reference" / "command.rst"
WIDTH = 100

HEADER = """\
The ``keyward`` command
=======================

.. This page is written by docs/tools/command_reference.py from the command's parser: change
   the parser, then run that script.

Every command and option, as ``keyward COMMAND --help`` prints them. The guide shows the
command at work: :doc:`../guide/command`, :doc:`../guide/preparing`, :doc:`../guide/openssl`.
"""


def _literal(text: str) -> str:
    lines = [f"    {line}".rstrip() for line in text.rstrip("\n").splitlines()]
    return "::\n\n" + "\n".join(lines) + "\n"


def reference() -> str:
    """The page's text."""
    # argparse wraps help to the terminal's width: fix it, so the page is the same everywhere.
    os.environ["COLUMNS"] = str(WIDTH + 2)
    from keyward.cli import build_parser

    parser = build_parser()
    subparsers = next(
        action for action in parser._actions if isinstance(action, argparse._SubParsersAction)
    )
    summaries = {action.dest: action.help for action in subparsers._choices_actions}
    parts = [HEADER, _literal(parser.format_help())]
    for name, sub in subparsers.choices.items():
        title = f"keyward {name}"
        parts.append(
            f"{title}\n{'-' * len(title)}\n\n{summaries[name]}.\n\n{_literal(sub.format_help())}"
        )
    return "\n".join(parts)


def main() -> int:
    PAGE.write_text(reference())
    sys.stdout.write(f"wrote {PAGE}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
