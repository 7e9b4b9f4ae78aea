"""The client changing the local platform, end to end: writes, jobs, files, chat.

Each test runs app code (``plinth.portal_api``) against the running local platform,
without mocks.
"""

from __future__ import annotations

import hashlib
import io
import os
import subprocess
import sys
import threading
import time

import pytest
import requests

from plinth import portal_api
from plinth.core import DataResult, File, _Context, _MultipartEncoder
from plinth.errors import ComputeError, EntityCreateError, EntityDeleteError, EntityReviseError
from plinth.local.facts import TOKENS
from plinth.local.testing import app_context

API = portal_api.API

PROJECT = 2  # "Harbour Offices Phase 1"; its chat field has exchanges 1 to 4
RESTRICTED_PROJECT = 202  # restricted to Alice


@pytest.fixture
def app(platform):
    """Code inside Alice's app job in workspace 1."""
    with app_context(platform, token=TOKENS["alice_app"], workspace_id=1, entity_id=PROJECT):
        yield API()


@pytest.fixture
def bob(platform):
    """Code inside Bob's app job in workspace 1 (he may not read the restricted project)."""
    with app_context(platform, token=TOKENS["bob_app"], workspace_id=1):
        yield API()


# ---------------------------------------------------------------------------
# Writes
# ---------------------------------------------------------------------------


def test_create_revise_rename_delete(platform, app):
    beam = app.create_child_entity(PROJECT, "Beam", "Beam E2E", params={"profile": "IPE 300", "length": 6.0})
    assert (beam.name, beam.entity_type.name, beam.last_saved_params.length) == ("Beam E2E", "Beam", 6.0)
    revised = beam.set_params({"profile": "IPE 360", "length": 6.5})
    assert revised.last_saved_params.profile == "IPE 360"
    renamed = revised.rename("Beam E2E (checked)")
    assert renamed.name == "Beam E2E (checked)" and renamed.id == beam.id
    assert [r.params.length for r in renamed.revisions()] == [6.5, 6.5, 6.0]
    child = renamed.create_child("Document", "Calculation note")
    beam.delete()
    assert beam.id not in platform.state.entities and child.id not in platform.state.entities


@pytest.mark.parametrize(
    "action, error",
    [
        (lambda api: api.set_entity_params(RESTRICTED_PROJECT, {"status": "built"}), EntityReviseError),
        (lambda api: api.rename_entity(RESTRICTED_PROJECT, "Mine now"), EntityReviseError),
        (lambda api: api.delete_entity(RESTRICTED_PROJECT), EntityDeleteError),
        (lambda api: api.create_child_entity(RESTRICTED_PROJECT, "Document", "Sneaky"), EntityCreateError),
    ],
)
def test_writes_without_permission_raise_and_change_nothing(platform, bob, action, error):
    before = (len(platform.state.entities), sum(map(len, platform.state.revisions.values())))
    with pytest.raises(error, match="or you do not have permission"):
        action(bob)
    assert (len(platform.state.entities), sum(map(len, platform.state.revisions.values()))) == before
    assert platform.state.entities[RESTRICTED_PROJECT]["name"] == "Harbour Offices Phase 2"


def test_privileged_write_of_an_app_passes_the_restriction(platform, bob):
    revised = bob.set_entity_params(RESTRICTED_PROJECT, {"status": "built"}, privileged=True)
    assert revised.last_saved_params.status == "built"


def test_file_entity_upload_and_download(platform, app, tmp_path):
    offer = app.generate_upload_url("Attachment")
    source = tmp_path / "Level 2.pdf"
    source.write_bytes(b"%PDF drawing " * 5000)
    with open(source, "rb") as fh:
        encoder = _MultipartEncoder(offer["fields"], fh)
        requests.post(offer["url"], data=encoder, headers={"Content-Type": encoder.content_type}, timeout=10).raise_for_status()
    drawing = app.create_child_entity(PROJECT, "Attachment", "Drawing L2", filename=offer["filename"])
    with drawing.get_file().open_binary() as fh:
        assert fh.read() == source.read_bytes()
    with pytest.raises(ValueError, match="does not have a file"):
        app.get_entity_file(PROJECT)


# ---------------------------------------------------------------------------
# Computation jobs
# ---------------------------------------------------------------------------


@pytest.fixture
def methods(platform):
    gate = threading.Event()
    running = threading.Event()

    @platform.controller_method("Project")
    def quantities(params, job):
        job.progress("counting")
        return {"data": {"client": job.entity["properties"]["client"], "beams": params.beams * 3}, "note": "raw"}

    @platform.controller_method("Project")
    def explode(params, job):
        raise ZeroDivisionError("no load cases")

    @platform.controller_method("Project")
    def wait_for_gate(params, job):
        running.set()
        gate.wait(20)
        return {"data": {}}

    yield gate, running
    gate.set()


def test_compute_returns_the_parsed_result(platform, app, methods):
    result = app.get_entity(PROJECT).compute("quantities", params={"beams": 4})
    assert result == {"data": DataResult({"client": "Kestrel Harbour Board", "beams": 12}), "note": "raw"}


def test_failed_job_raises_with_the_exception(platform, app, methods):
    with pytest.raises(ComputeError, match=r"^Computation failed with an error \(type: ZeroDivisionError, details: no load cases\)$"):
        app.get_entity(PROJECT).compute("explode", params={})


def test_cancelled_job_raises(platform, app, methods):
    gate, running = methods

    def cancel_when_running():
        running.wait(10)
        uid = max(platform.state.compute_jobs)
        platform.cancel_compute_job(uid)

    canceller = threading.Thread(target=cancel_when_running)
    canceller.start()
    try:
        with pytest.raises(ComputeError, match="^Computation was cancelled$"):
            app.get_entity(PROJECT).compute("wait_for_gate", params={}, timeout=30)
    finally:
        canceller.join()


def test_unknown_method_is_a_compute_error(platform, app, methods):
    with pytest.raises(ComputeError, match="has no controller method 'nope'"):
        app.get_entity(PROJECT).compute("nope", params={})


# ---------------------------------------------------------------------------
# Files
# ---------------------------------------------------------------------------


def test_temporary_file_round_trip(platform, app):
    data = os.urandom(300_000)
    url = app._upload_temporary_file(io.BytesIO(data), "result.bin")
    with File.from_url(url).open_binary() as fh:
        assert fh.read() == data


def test_file_resource_by_source_id(platform, app):
    source = platform.add_file(1, "loads.csv", b"case,value\nG,2.5\n", entity_id=PROJECT)
    resource = portal_api.FileResource(1, source, app)
    assert resource.filename == "loads.csv"
    with resource.open(encoding="utf-8") as fh:
        assert fh.read() == "case,value\nG,2.5\n"
    with pytest.raises(FileNotFoundError):
        portal_api.FileResource(1, source + 100, app).filename


LARGE_UPLOAD = r"""
import hashlib, os, sys
from plinth.core import _Context
from plinth.portal_api import API
url, token, size, path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
digest = hashlib.sha256()
with open(path, "wb") as fh:  # written a MiB at a time, never whole in memory
    for n in range(size >> 20):
        piece = n.to_bytes(8, "little") * (1 << 17)
        digest.update(piece)
        fh.write(piece)
os.environ["PLINTH_API_ENDPOINT"] = url
_Context.workspace_id = 1
with open(path, "rb") as fh:
    download_url = API(token=token)._upload_temporary_file(fh, "generated.bin")
# The high-water mark of this process's own memory: ru_maxrss would also count
# the parent's size, which a child inherits through fork/vfork and exec.
with open("/proc/self/status") as status:
    peak_kib = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
print(download_url, digest.hexdigest(), peak_kib // 1024)
"""


def _peak_rss_mib() -> float:
    with open("/proc/self/status") as fh:
        return next(int(line.split()[1]) / 1024 for line in fh if line.startswith("VmHWM:"))


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads peak memory from /proc")
@pytest.mark.skipif(bool(os.environ.get("PLINTH_SANITIZED")),
                    reason="the sanitizers' allocator keeps freed memory in quarantine, so peak RSS says nothing")
def test_large_upload_is_streamed_on_both_sides(platform, tmp_path):
    size = 256 * 1024 * 1024
    server_peak_before = _peak_rss_mib()  # the platform serves from this process
    done = subprocess.run([sys.executable, "-c", LARGE_UPLOAD, platform.url, platform.app_token, str(size), str(tmp_path / "big.bin")],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    download_url, digest, client_peak_mib = done.stdout.split()
    # Holding the file whole would cost 256 MiB on either side.
    assert int(client_peak_mib) < 128
    assert _peak_rss_mib() - server_peak_before < 64
    received = hashlib.sha256()
    with File.from_url(download_url).open_binary() as fh:
        while piece := fh.read(1 << 20):
            received.update(piece)
    assert received.hexdigest() == digest


# ---------------------------------------------------------------------------
# Chat fields
# ---------------------------------------------------------------------------


def test_chat_history_and_streamed_answer(platform, app, monkeypatch):
    conversation = app._get_conversation(4)
    assert conversation.get_messages() == [
        {"role": "user", "content": "How many beams are on floor P1-A0?"},
        {"role": "assistant", "content": "Twelve beams, IPE 240 to HEB 300."},
        {"role": "user", "content": "Which of them is the longest?"},
        {"role": "assistant", "content": "Beam P1-A0-07, at 7.8 m."},
        {"role": "user", "content": "Summarise the checks still open."},
    ]
    now = [0.0]

    def stream():
        # Chunks at 100.0 s (sent at once), 100.1 s (held back), 100.7 s (sent), 100.8 s.
        for moment, chunk in ((100.0, "Two "), (100.1, "checks "), (100.7, "remain "), (100.8, "open.")):
            now[0] = moment
            yield chunk

    with monkeypatch.context() as patched:
        patched.setattr(time, "time", lambda: now[0])
        conversation._set_response(stream())
    assert platform.chat_history(4) == ["Two ", "Two checks remain ", "Two checks remain open."]
    _Context.api_local_cache.clear()  # the exchange listing is memoised
    assert conversation.get_messages()[-1] == {"role": "assistant", "content": "Two checks remain open."}
