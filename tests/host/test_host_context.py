"""App context from the environment, and the behaviour of the two HTTP sessions."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest
import requests

import plinth.core
from plinth.core import _Context

PYTHON_DIR = os.path.dirname(os.path.dirname(plinth.core.__file__))

READ_CONTEXT = (
    "import json; from plinth.core import _Context as C; "
    "print(json.dumps([C.job_token, C.workspace_id, C.entity_id]))"
)


def _context_in_fresh_process(env_vars):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PLINTH_")}
    env.update(env_vars)
    env["PYTHONPATH"] = PYTHON_DIR
    done = subprocess.run([sys.executable, "-c", READ_CONTEXT], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout), done.stderr


@pytest.mark.parametrize(
    "env_vars, expected",
    [
        ({}, [None, None, None]),
        ({"PLINTH_JOB_TOKEN": "job-abc", "PLINTH_WORKSPACE_ID": "12", "PLINTH_ENTITY_ID": "34"}, ["job-abc", 12, 34]),
        ({"PLINTH_JOB_TOKEN": "", "PLINTH_WORKSPACE_ID": " 7 "}, [None, 7, None]),
        ({"PLINTH_ENTITY_ID": "0"}, [None, None, 0]),
    ],
)
def test_context_is_read_from_environment_at_import(env_vars, expected):
    values, _ = _context_in_fresh_process(env_vars)
    assert values == expected


@pytest.mark.parametrize("name", ["PLINTH_WORKSPACE_ID", "PLINTH_ENTITY_ID"])
def test_malformed_id_is_ignored_with_a_warning_instead_of_breaking_import(name):
    values, stderr = _context_in_fresh_process({name: "12abc", "PLINTH_JOB_TOKEN": "t"})
    assert values[0] == "t"
    assert None in values[1:]
    assert "RuntimeWarning" in stderr and name in stderr


def test_context_attributes_are_plain_and_settable(monkeypatch):
    monkeypatch.setattr(_Context, "job_token", "job-xyz")
    monkeypatch.setattr(_Context, "workspace_id", 5)
    assert (_Context.job_token, _Context.workspace_id) == ("job-xyz", 5)
    # The cache is an ordered mapping evicting from the front.
    cache = _Context.api_local_cache
    saved = list(cache.items())
    cache.clear()
    try:
        cache["a"], cache["b"] = 1, 2
        assert cache.popitem(last=False) == ("a", 1)
    finally:
        cache.clear()
        cache.update(saved)


def test_retrying_session_retries_get_on_gateway_errors(scripted_server):
    scripted_server.script(503)
    scripted_server.script(502)
    scripted_server.script(200, b"ok")
    answer = _Context.session_with_retries.get(scripted_server.url("/thing"), timeout=10)
    assert (answer.status_code, answer.content) == (200, b"ok")
    assert [r[0] for r in scripted_server.received] == ["GET"] * 3


@pytest.mark.parametrize("method", ["post", "patch", "delete"])
def test_retrying_session_does_not_repeat_requests_with_side_effects(scripted_server, method):
    scripted_server.script(503)
    scripted_server.script(200)
    answer = getattr(_Context.session_with_retries, method)(scripted_server.url("/thing"), timeout=10)
    assert answer.status_code == 503
    assert len(scripted_server.received) == 1


def test_retrying_session_returns_last_answer_when_retries_run_out(scripted_server, monkeypatch):
    slept = []
    monkeypatch.setattr("urllib3.util.retry.time.sleep", slept.append)
    scripted_server.default = (503, {"Retry-After": "86400"}, b"busy")
    answer = _Context.session_with_retries.get(scripted_server.url("/thing"), timeout=10)
    # The status reaches the caller, to be mapped like any other, instead of an exception.
    assert answer.status_code == 503
    assert len(scripted_server.received) == 4
    # A server asking for a day's pause does not block the app for a day.
    assert slept and max(slept) <= 10


def test_plain_session_never_retries(scripted_server):
    scripted_server.script(503)
    scripted_server.script(200)
    assert _Context.session.get(scripted_server.url("/thing"), timeout=10).status_code == 503
    assert len(scripted_server.received) == 1


def test_retrying_session_retries_refused_connections(monkeypatch):
    slept = []
    monkeypatch.setattr("urllib3.util.retry.time.sleep", slept.append)
    # A port that nobody listens on: bind, read the port, close.
    import socket

    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    with pytest.raises(requests.ConnectionError):
        _Context.session_with_retries.post(f"http://127.0.0.1:{port}/", timeout=2)
    # Backoff sleeps happened between the attempts (nothing was sent, so POST is safe to retry).
    assert len(slept) >= 2
