"""Many threads at once on SoftHSM: threads with a session each and threads sharing one session
get right answers and nothing crashes, with the GIL or without it (free-threaded builds).

The work runs in a child (threads_stress.py), so that a crash fails this test only. It runs
for KEYWARD_STRESS_SECONDS (3 by default; ``make soak`` runs it for a minute): a shared pool
of output arrays without a lock gave wrong results and crashed within 10 s of this."""

import json
import os
from pathlib import Path

import pytest
from conftest import TOKEN_LABELS, USER_PIN

SECONDS = float(os.environ.get("KEYWARD_STRESS_SECONDS", "3"))


@pytest.mark.parametrize("threads", [8, 16])
def test_threads_on_own_and_shared_sessions_get_right_answers(softhsm_tokens, run_python, threads):
    here = str(Path(__file__).parent)
    run = run_python(
        f"""
        import sys
        sys.path.insert(0, {here!r})
        import threads_stress
        threads_stress.main({softhsm_tokens.module!r}, {TOKEN_LABELS[0]!r}, {USER_PIN!r},
                            {threads}, {SECONDS / 2})
        """,
        timeout=SECONDS * 4 + 120,
    )
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout.splitlines()[-1])
    assert report["wrong"] == []
    # Every thread, those sharing a session too, got its turn.
    assert len(report["counts"]) == threads
    assert all(count > 0 for count in report["counts"].values()), report["counts"]
