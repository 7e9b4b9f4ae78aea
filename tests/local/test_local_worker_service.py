"""The worker job service of the local platform, over plain HTTP, and its example workers."""

from __future__ import annotations

import base64
import gzip
import hashlib
import itertools
import json
import os
import threading
import time

import pytest

from plinth.local.worker_service import (
    EXAMPLE_WORKERS,
    WorkerError,
    WorkerJob,
    large_result_payload,
    large_result_worker,
)


@pytest.fixture
def workers(platform):
    """Register extra workers for one test; the example workers come back afterwards."""
    added = []

    def register(queue, worker):
        platform.jobs.register(queue, worker)
        added.append(queue)

    yield register
    for queue in added:
        platform.jobs.unregister(queue)
    for queue, worker in EXAMPLE_WORKERS.items():
        platform.jobs.register(queue, worker)


def create(http, queue, token="alice_app"):
    answer = http.post(f"jobs/{queue}/", token, json={})
    assert answer.status_code == 200, answer.text
    return answer.json()


def upload(http, job, content: bytes, **overrides):
    fields = dict(job["upload_data"], **overrides)
    return http.session.post(job["upload_url"], data=fields, files={"file": ("input.json", content)}, timeout=30)


def wait_until_done(http, queue, job_id, token="alice_app", limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        answer = http.get(f"jobs/{queue}/{job_id}", token)
        if answer.status_code == 200:
            return answer.json()
        assert answer.status_code == 404, answer.text
        time.sleep(0.02)
    raise AssertionError("job did not finish")


def run(http, queue, content: bytes):
    job = create(http, queue)
    assert upload(http, job, content).status_code == 204
    http.post(f"jobs/{queue}/{job['id']}/start/")
    return job, wait_until_done(http, queue, job["id"])


def test_full_protocol_over_http(http, platform):
    content = json.dumps({"values": [2, 4, 9], "version": 1, "execution_timeout": 25}).encode()
    job = create(http, "echo")
    assert set(job) == {"id", "upload_url", "upload_data"}
    assert job["upload_url"].startswith(platform.url)
    assert list(job["upload_data"]) == ["key", "signature"]

    # Not started yet: the poll answers 404 with a detail.
    pending = http.get(f"jobs/echo/{job['id']}", "alice_app")
    assert pending.status_code == 404 and "detail" in pending.json()

    answer = upload(http, job, content)
    assert answer.status_code == 204 and answer.content == b""
    assert http.post(f"jobs/echo/{job['id']}/start/").status_code == 200
    done = wait_until_done(http, "echo", job["id"])
    assert list(done) == ["status", "message", "result_url"]
    assert done["status"] == "SUCCESS" and done["message"] == ""

    result = http.session.get(done["result_url"], timeout=10)  # no token needed
    assert result.status_code == 200
    body = result.json()
    assert body["sha256"] == hashlib.sha256(content).hexdigest()
    assert body["received_bytes"] == len(content)
    assert body["input"]["values"] == [2, 4, 9] and body["sum"] == 15 and body["mean"] == 5


@pytest.mark.parametrize(
    "token, queue, status",
    [("alice_app", "no-such-queue", 404), (None, "echo", 401), ("job-unknown", "echo", 401)],
)
def test_create_refusals(http, token, queue, status):
    answer = http.post(f"jobs/{queue}/", token, json={})
    assert answer.status_code == status
    assert answer.json()["detail"]
    if status == 404:
        assert "no-such-queue" in answer.json()["detail"]


@pytest.mark.parametrize(
    "overrides, status",
    [({"signature": "forged"}, 403), ({"key": "jobs/echo/999/input"}, 403), ({"signature": ""}, 403)],
)
def test_upload_needs_the_forms_own_fields(http, overrides, status):
    job = create(http, "echo")
    assert upload(http, job, b"{}", **overrides).status_code == status
    http.post(f"jobs/echo/{job['id']}/start/")
    # Without an accepted upload the job ends at once, reporting why.
    done = wait_until_done(http, "echo", job["id"])
    assert (done["status"], done["message"]) == ("FAILED", "No job input was uploaded.")


def test_upload_without_a_file_part_and_after_the_start(http):
    job = create(http, "echo")
    form_only = http.session.post(job["upload_url"], files={k: (None, v) for k, v in job["upload_data"].items()},
                                  timeout=10)
    assert form_only.status_code == 400
    assert upload(http, job, b'{"values": [1]}').status_code == 204
    http.post(f"jobs/echo/{job['id']}/start/")
    wait_until_done(http, "echo", job["id"])
    assert upload(http, job, b'{"values": [2]}').status_code == 409


def test_jobs_are_private_to_their_token_and_results_to_their_link(http):
    job, done = run(http, "echo", b'{"values": [1]}')
    assert http.get(f"jobs/echo/{job['id']}", "bob_app").status_code == 404
    assert http.post(f"jobs/echo/{job['id']}/start/", "bob_app").status_code == 404
    assert http.get(f"jobs/failing/{job['id']}", "alice_app").status_code == 404  # another queue's path
    url = done["result_url"]
    assert http.session.get(url.split("?")[0], timeout=10).status_code == 403
    assert http.session.get(url[:-3] + "xyz", timeout=10).status_code == 403


def test_worker_outcomes(http, workers):
    calls = []

    def own_file(job: WorkerJob):
        calls.append((job.queue, job.form, job.input_size))
        with open(job.result_path, "w", encoding="utf-8") as fh:
            fh.write('{"written": "by the worker"}')

    def custom_error(job):
        raise WorkerError("Error creating directory", "no space left")

    def bug(job):
        raise KeyError("span")

    workers("own-file", own_file)
    workers("custom-error", custom_error)
    workers("buggy", bug)

    job, done = run(http, "own-file", b"{}")
    assert http.session.get(done["result_url"], timeout=10).json() == {"written": "by the worker"}
    assert calls == [("own-file", job["upload_data"], 2)]
    _, done = run(http, "custom-error", b"{}")
    assert (done["status"], done["message"]) == ("Error creating directory", "no space left")
    _, done = run(http, "buggy", b"{}")
    assert (done["status"], done["message"]) == ("FAILED", "KeyError: 'span'")


def test_workers_run_on_their_own_threads(http, workers):
    release = threading.Event()
    seen = []

    def slow(job):
        seen.append(threading.current_thread().name)
        release.wait(10)
        return {"ok": True}

    workers("slow", slow)
    job = create(http, "slow")
    upload(http, job, b"{}")
    http.post(f"jobs/slow/{job['id']}/start/")
    # The server answers while the worker still runs.
    assert http.get(f"jobs/slow/{job['id']}", "alice_app").status_code == 404
    release.set()
    assert wait_until_done(http, "slow", job["id"])["status"] == "SUCCESS"
    assert seen and seen[0] != threading.current_thread().name


def test_reset_cancels_a_stalled_worker(http, platform):
    job = create(http, "stalled")
    upload(http, job, b"{}")
    http.post(f"jobs/stalled/{job['id']}/start/")
    time.sleep(0.05)
    assert http.get(f"jobs/stalled/{job['id']}", "alice_app").status_code == 404
    running = [t for t in threading.enumerate() if t.name.startswith("plinth-worker-stalled")]
    assert running
    platform.reset()
    for thread in running:
        thread.join(5)
        assert not thread.is_alive()
    assert http.get(f"jobs/stalled/{job['id']}", "alice_app").status_code == 404  # forgotten
    assert not os.path.exists(platform.jobs.directory)  # job files removed


def test_failing_worker_reports_what_it_is_asked_to(http):
    _, done = run(http, "failing", b'{"status": "Remove files error 3", "message": "locked"}')
    assert (done["status"], done["message"]) == ("Remove files error 3", "locked")
    _, done = run(http, "failing", b"{}")
    assert done["status"] == "FAILED"


# ---------------------------------------------------------------- the large-result worker


def run_large(tmp_path, **data):
    input_path = tmp_path / "input"
    input_path.write_text(json.dumps(data))
    job = WorkerJob(1, "scia", str(input_path), str(tmp_path / "result.json"), {}, threading.Event())
    assert large_result_worker(job) is None
    return tmp_path / "result.json"


@pytest.mark.parametrize("size, seed", [(0, 0), (3000, 1), (300_000, 5), (1_000_000, 9)])
def test_large_result_holds_base64_over_gzip_of_the_payload(tmp_path, size, seed):
    path = run_large(tmp_path, result_size=size, seed=seed, key="model")
    result = json.loads(path.read_text())
    assert list(result) == ["log", "model", "model_bytes", "model_sha256"]
    raw = gzip.decompress(base64.b64decode(result["model"], validate=True))
    assert len(raw) == result["model_bytes"]
    assert hashlib.sha256(raw).hexdigest() == result["model_sha256"]
    blocks = list(itertools.islice(large_result_payload(seed), len(raw) // (64 * 1024)))
    assert raw == b"".join(blocks)
    # About the requested size: short of it by less than one base64 block of
    # 64 KiB of payload, never beyond it once the fixed members fit.
    actual = path.stat().st_size
    assert actual <= max(size, 300) and size - actual < 90_000


def test_large_result_payload_is_deterministic_and_compressible():
    first = list(itertools.islice(large_result_payload(3), 4))
    assert first == list(itertools.islice(large_result_payload(3), 4))
    assert first != list(itertools.islice(large_result_payload(4), 4))
    assert len(set(first)) == 4 and all(len(block) == 64 * 1024 for block in first)
    ratio = len(gzip.compress(b"".join(first), 1)) / (4 * 64 * 1024)
    assert 0.3 < ratio < 0.8


@pytest.mark.parametrize("data", [{"result_size": -1}, {"key": 'a"b'}])
def test_large_result_refuses_bad_input(tmp_path, data):
    with pytest.raises(WorkerError):
        run_large(tmp_path, **data)
