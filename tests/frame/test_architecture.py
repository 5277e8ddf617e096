"""ARCHITECTURE.md stays a true map, as far as a program can tell: every file it names exists,
every function it places in a file is in that file, and every fast path of its table is marked
where it is declared."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGE = (ROOT / "ARCHITECTURE.md").read_text()
SOURCE_SUFFIXES = (".cpp", ".h", ".py", ".md")
MARKER = re.compile(r"(Cache|Caches|Fast path) \(bench")


def named_files(text):
    """The backticked paths of the page (`operations/binary_output.cpp`, `keyward/types.py`)."""
    return sorted(
        {
            name
            for name in re.findall(r"`([\w./-]+)`", text)
            if "/" in name and name.endswith(SOURCE_SUFFIXES) and "*" not in name
        }
    )


def placed_names(text):
    """(name, file) for each name the page places in a file: "`name` (`file`)" and
    "`file`, `name`", with "in `file`" and "(`file`: `name`" forms too."""
    pairs = set()
    for name, path in re.findall(r"`(\w+)`\s+\((?:in\s+)?`([\w./-]+\.(?:cpp|h|py))`", text):
        pairs.add((name, path))
    for name, path in re.findall(r"`(\w+)`\s+in\s+`([\w./-]+\.(?:cpp|h|py))`", text):
        pairs.add((name, path))
    for path, name in re.findall(r"`([\w./-]+\.(?:cpp|h|py))`[,:]\s+`(\w+)`", text):
        pairs.add((name, path))
    return sorted(pairs)


def fast_path_rows():
    table = PAGE[PAGE.index("## Fast paths and caches") :]
    rows = [line for line in table.splitlines() if line.startswith("| ") and "---" not in line]
    return [row.split(" | ")[1] for row in rows[1:]]  # the "where" cells, header skipped


@pytest.mark.parametrize("path", named_files(PAGE))
def test_every_named_file_exists(path):
    assert (ROOT / path).is_file(), f"ARCHITECTURE.md names {path}, which does not exist"


@pytest.mark.parametrize(("name", "path"), placed_names(PAGE), ids=lambda value: value)
def test_every_placed_name_is_in_its_file(name, path):
    text = (ROOT / path).read_text()
    assert re.search(rf"\b{name}\b", text), f"ARCHITECTURE.md places {name} in {path}"


def test_the_fast_path_table_is_read_whole():
    assert len(fast_path_rows()) == 18


@pytest.mark.parametrize("where", fast_path_rows())
def test_every_fast_path_is_marked(where):
    names = [path for path in re.findall(r"`([\w./-]+\.(?:cpp|h|py))`", where)]
    assert names, f"no file in {where!r}"
    for path in names:
        assert MARKER.search((ROOT / path).read_text()), f"{path} has no fast path marker"


def test_each_marked_file_has_a_marker_per_row():
    rows_per_file = {}
    for where in fast_path_rows():
        # The first file of a row is where the fast path is declared.
        first = re.search(r"`([\w./-]+\.(?:cpp|h|py))`", where).group(1)
        rows_per_file[first] = rows_per_file.get(first, 0) + 1
    for path, rows in rows_per_file.items():
        markers = len(MARKER.findall((ROOT / path).read_text()))
        assert markers >= rows, f"{path}: {rows} fast paths on the page, {markers} marked"
