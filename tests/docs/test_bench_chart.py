"""The documentation's benchmark chart is drawn from bench/RESULTS.md as committed."""

from __future__ import annotations

import importlib.util
import sys
import xml.dom.minidom

from conftest import ROOT


def load_chart():
    path = ROOT / "bench" / "chart.py"
    spec = importlib.util.spec_from_file_location("bench_chart", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


def test_the_chart_shows_the_committed_results(tmp_path):
    chart = load_chart()
    report = (ROOT / "bench" / "RESULTS.md").read_text()
    rows = dict(chart.rows_from_report(report))
    # keyward's public-method row of each operation, C and PyKCS11 beside it; n/a left empty.
    assert all(len(figures) == 3 for figures in rows.values()) and rows["open + close a session"][0]
    assert not any("(`_" in name for name in rows)
    drawn = tmp_path / "chart.svg"
    chart.write_chart(report, drawn)
    xml.dom.minidom.parse(str(drawn))
    assert chart.CHART.read_text() == drawn.read_text(), (
        "docs/images/bench-softhsm.svg is not drawn from bench/RESULTS.md: run "
        "python bench/chart.py"
    )


def test_a_run_without_pykcs11_or_with_gaps_still_draws():
    chart = load_chart()
    report = (
        "# Benchmarks\n\n## SoftHSM\n\n| operation | C µs | keyward µs | keyward/C |\n"
        "|---|---:|---:|---:|\n| open + close a session | 0.45 | 0.85 | 1.90 |\n"
        "| AES (`_encrypt`) | 1 | 2 | 2 |\n| AES (`encrypt`) | n/a | n/a | n/a |\n\n## Next\n"
    )
    rows = chart.rows_from_report(report)
    assert rows == [("open + close a session", [0.45, 0.85, None]), ("AES", [None, None, None])]
    drawing = chart.svg(rows, "title")
    xml.dom.minidom.parseString(drawing)
    assert drawing.count("not measured") == 4
    assert "not measured" in chart.svg([("nothing", [None, None, None])], "empty")
