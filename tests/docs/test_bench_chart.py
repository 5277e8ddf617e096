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
