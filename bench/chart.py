"""The SoftHSM table of bench/RESULTS.md as a bar chart (SVG) for the documentation.

One group of bars per operation: raw C, keyward (its public method) and PyKCS11, in
microseconds on a logarithmic axis, so that a 0.3 µs call and a 50 ms one share the page.
``make bench`` redraws it from the report it writes (bench/run.py); by hand:

    python bench/chart.py [bench/RESULTS.md] [docs/images/bench-softhsm.svg]
"""

from __future__ import annotations

import math
import re
import sys
from html import escape
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
REPORT = ROOT / "bench" / "RESULTS.md"
CHART = ROOT / "docs" / "images" / "bench-softhsm.svg"

# (name, colour) of each bar of a group, top to bottom.
SERIES = (("C", "#8c8c8c"), ("keyward", "#2b6cb0"), ("PyKCS11", "#dd8a2b"))

Row = tuple[str, list[float | None]]


def _number(cell: str) -> float | None:
    cell = cell.strip().replace(",", "")
    try:
        return float(cell)
    except ValueError:
        return None


def rows_from_report(text: str) -> list[Row]:
    """(operation, [C, keyward, PyKCS11] µs) of the report's SoftHSM table, keyward's
    public-method row of each operation (the hook rows left out)."""
    section = text.split("\n## SoftHSM\n", 1)[1].split("\n## ", 1)[0]
    rows: list[Row] = []
    for line in section.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) < 4 or not cells[1] or _number(cells[1]) is None and cells[1] != "n/a":
            continue
        label = cells[0]
        if "(`_" in label:
            continue
        name = re.sub(r" \(`\w+`\)$", "", label)
        pykcs11 = _number(cells[4]) if len(cells) > 4 else None
        rows.append((name, [_number(cells[1]), _number(cells[2]), pykcs11]))
    return rows


def _label(value: float) -> str:
    if value >= 1000:
        return f"{value:,.0f} µs"
    if value >= 10:
        return f"{value:.1f} µs"
    return f"{value:.2f} µs"


def svg(rows: list[Row], title: str) -> str:
    """A horizontal grouped bar chart of ``rows`` on a log axis of microseconds."""
    values = [v for _, figures in rows for v in figures if v] or [1.0]
    low = 10 ** math.floor(math.log10(min(values)))
    high = max(10 ** math.ceil(math.log10(max(values))), low * 10)
    name_width, plot_width, value_width = 330, 470, 80
    bar, gap, top = 9, 10, 56
    group = bar * len(SERIES) + gap
    height = top + group * len(rows) + 30
    width = name_width + plot_width + value_width

    def x(value: float) -> float:
        span = math.log10(high) - math.log10(low)
        return name_width + plot_width * (math.log10(value) - math.log10(low)) / span

    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="11">',
        f'<rect width="{width}" height="{height}" fill="white"/>',
        f'<text x="{name_width}" y="16" font-size="13" font-weight="bold">{escape(title)}</text>',
    ]
    for index, (name, colour) in enumerate(SERIES):
        left = name_width + index * 110
        out.append(f'<rect x="{left}" y="26" width="12" height="9" fill="{colour}"/>')
        out.append(f'<text x="{left + 16}" y="35">{name}</text>')
    decade = low
    while decade <= high:
        left = x(decade)
        out.append(
            f'<line x1="{left:.1f}" y1="{top - 6}" x2="{left:.1f}" y2="{height - 26}" '
            'stroke="#dddddd"/>'
        )
        text = f"{decade:g} µs" if decade < 1000 else f"{decade / 1000:g} ms"
        out.append(
            f'<text x="{left:.1f}" y="{height - 12}" text-anchor="middle" fill="#555555">'
            f"{text}</text>"
        )
        decade *= 10
    for row, (name, figures) in enumerate(rows):
        y0 = top + row * group
        out.append(
            f'<text x="{name_width - 8}" y="{y0 + bar * 2 - 1}" text-anchor="end">'
            f"{escape(name)}</text>"
        )
        for index, ((series, colour), value) in enumerate(zip(SERIES, figures, strict=True)):
            y = y0 + index * bar
            if value is None:
                out.append(
                    f'<text x="{name_width + 2}" y="{y + bar - 1}" font-size="9" '
                    f'fill="#777777">{series}: not measured</text>'
                )
                continue
            right = x(value)
            out.append(
                f'<rect x="{name_width}" y="{y}" width="{right - name_width:.1f}" '
                f'height="{bar - 1}" fill="{colour}">'
                f"<title>{series}: {_label(value)}</title></rect>"
            )
            out.append(
                f'<text x="{right + 3:.1f}" y="{y + bar - 1}" font-size="9">{_label(value)}</text>'
            )
    out.append("</svg>")
    return "\n".join(out) + "\n"


def write_chart(report: str, path: Path = CHART) -> None:
    """Draw the chart of a report's text into ``path``."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(svg(rows_from_report(report), "SoftHSM: time per operation (median, µs)"))


def main() -> int:
    report = Path(sys.argv[1]) if len(sys.argv) > 1 else REPORT
    path = Path(sys.argv[2]) if len(sys.argv) > 2 else CHART
    write_chart(report.read_text(), path)
    sys.stdout.write(f"wrote {path}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
