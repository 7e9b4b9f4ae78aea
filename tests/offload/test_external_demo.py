"""The external-analysis sections of the demo app run against the local platform."""

from __future__ import annotations

from plinth.local import demo_external
from plinth.local.testing import app_context


def test_demo_sections_run_and_the_large_result_round_trips(local_platform, capsys, monkeypatch):
    monkeypatch.setattr(demo_external, "LARGE_RESULT_BYTES", 600_000)
    local_platform.reset()
    with app_context(local_platform):
        failed = demo_external.main(local_platform)
    out = capsys.readouterr().out
    assert failed == 0, out
    assert "echo worker: 3 spans, sum 43.0 m, mean 14.333 m" in out
    assert "-> ExecutionError: Error removing files, please check worker permissions" in out
    assert "result kept as _StreamedDict" in out
    assert "SHA-256 matches what the worker encoded: True" in out
