"""The command line (serve, demo), the pytest fixture and the app-context helper."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys

import pytest
import requests

import plinth
from plinth.core import _Context
from plinth.local.testing import app_context

PYTHON_DIR = os.path.dirname(os.path.dirname(plinth.__file__))
SECTION_TITLES = [
    "Current user",
    "Workspaces",
    "Walking the entity tree",
    "A listing of several pages",
    "Revisions of an entity",
    "OAuth2 token rotation",
    "Permission errors",
]


def _python(code_or_args, **kwargs):
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    env.pop("PLINTH_API_ENDPOINT", None)
    args = [sys.executable, *code_or_args]
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=120, **kwargs)


def test_demo_without_the_client_shows_the_raw_http_flow():
    done = _python(
        [
            "-c",
            "import sys; sys.modules['plinth.portal_api'] = None; "
            "from plinth.local.__main__ import main; sys.exit(main(['demo']))",
        ]
    )
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "plinth.portal_api is not available" in out
    for title in SECTION_TITLES:
        assert f"== {title}" in out
    assert "!!" not in out
    assert "the server saw 2 requests" in out
    assert "228 beams in total" in out
    assert re.search(r"up: Floor P1-A0 < Building P1-A < Harbour Offices Phase 1; then 204", out)
    assert "ledgerleaf/rotate_access_token/ -> 403" in out and "willowbox/rotate_access_token/ -> 412" in out
    assert "nimbusfold/rotate_access_token/ -> 404" in out
    assert "Bob (personal token, privileged ignored) -> 403" in out
    assert "privileged=true -> 200 Harbour Offices Phase 2" in out


def test_demo_with_the_client_runs_every_section():
    pytest.importorskip("plinth.portal_api")
    done = _python(["-m", "plinth.local", "demo"])
    assert done.returncode == 0, done.stderr
    for title in ["Constructing the client", *SECTION_TITLES]:
        assert f"== {title}" in done.stdout
    failed = [line for line in done.stdout.splitlines() if "!!" in line]
    assert failed == [], done.stdout


def test_serve_prints_a_working_address_and_tokens():
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    process = subprocess.Popen(
        [sys.executable, "-m", "plinth.local", "serve", "--port", "0", "--bulk-entities", "120"],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        lines = []
        while not (lines and lines[-1].startswith("Press Ctrl-C")):
            line = process.stdout.readline()
            assert line, process.stderr.read()
            lines.append(line.strip())
        text = "\n".join(lines)
        url = re.search(r"serving at (http://127\.0\.0\.1:\d+/api/)", text).group(1)
        personal = re.search(r"personal access token \(Alice\):\s+(plnth\S+)", text).group(1)
        app = re.search(r"app token \(.*\):\s+(\S+)", text).group(1)
        assert requests.get(url + "workspaces/", headers={"Authorization": f"Bearer {personal}"}, timeout=10).status_code == 200
        roots = requests.get(url + "workspaces/1/entities/", headers={"Authorization": f"Bearer {app}"}, params={"entity_type": "Node"}, timeout=10)
        assert roots.json()["count"] == 120
    finally:
        if os.name == "posix":
            process.send_signal(signal.SIGINT)
        else:
            process.terminate()
        process.wait(timeout=30)
    if os.name == "posix":
        assert process.returncode == 0


def test_fixture_gives_a_usable_platform(local_platform):
    assert re.fullmatch(r"http://127\.0\.0\.1:\d+/api/", local_platform.url)
    assert local_platform.personal_token.startswith("plnth")
    assert not local_platform.app_token.startswith("plnth")
    local_platform.clear_requests()
    # The app token reaches the fixture's workspace.
    answer = requests.get(
        f"{local_platform.url}workspaces/{local_platform.workspace_id}/entities/",
        headers={"Authorization": f"Bearer {local_platform.app_token}"},
        timeout=10,
    )
    assert answer.status_code == 200
    assert local_platform.requests == [("GET", f"/api/workspaces/{local_platform.workspace_id}/entities/", {})]
    assert local_platform.state.workspaces[local_platform.workspace_id]["app"] is not None


def test_app_context_sets_and_restores_environment_and_context(local_platform, monkeypatch):
    monkeypatch.setenv("PLINTH_API_ENDPOINT", "https://elsewhere.example/api/")
    monkeypatch.setenv("API_HOST", "https://other.example/api/")
    monkeypatch.setattr(_Context, "job_token", "outer-token")
    monkeypatch.setattr(_Context, "workspace_id", 99)
    _Context.api_local_cache["stale"] = object()
    with app_context(local_platform, entity_id=2):
        assert os.environ["PLINTH_API_ENDPOINT"] == local_platform.url
        assert "API_HOST" not in os.environ
        assert (_Context.job_token, _Context.workspace_id, _Context.entity_id) == (local_platform.app_token, local_platform.workspace_id, 2)
        assert "stale" not in _Context.api_local_cache
        _Context.api_local_cache["inside"] = 1
    assert os.environ["PLINTH_API_ENDPOINT"] == "https://elsewhere.example/api/"
    assert os.environ["API_HOST"] == "https://other.example/api/"
    assert (_Context.job_token, _Context.workspace_id) == ("outer-token", 99)
    assert "inside" not in _Context.api_local_cache
    with app_context(local_platform, token=None, workspace_id=None):
        assert (_Context.job_token, _Context.workspace_id) == (None, None)
