"""ExternalProgram against the local platform's worker job service, end to end."""

from __future__ import annotations

import base64
import gzip
import hashlib
import itertools
import os

import pytest

from plinth.errors import ExecutionError
from plinth.external import offload
from plinth.external.offload import ExternalProgram, _JobContent
from plinth.local.testing import app_context
from plinth.local.worker_service import EXAMPLE_WORKERS


@pytest.fixture
def platform(local_platform):
    local_platform.reset()
    with app_context(local_platform):
        yield local_platform
    local_platform.reset()
    for queue in local_platform.jobs.queues:
        local_platform.jobs.unregister(queue)
    for queue, worker in EXAMPLE_WORKERS.items():
        local_platform.jobs.register(queue, worker)


@pytest.fixture
def quick_polls(monkeypatch):
    """Poll every 50 ms instead of waiting whole seconds (the protocol is unchanged)."""
    real_sleep = offload.time.sleep

    class Clock:
        time = staticmethod(offload.time.time)

        @staticmethod
        def sleep(seconds):
            real_sleep(min(seconds, 0.05))

    monkeypatch.setattr(offload, "time", Clock)


class Program(ExternalProgram):
    def __init__(self, queue: str, **content):
        super().__init__(queue, 2)
        self.content = content

    def _generate_job_content(self):
        return _JobContent(**self.content)


class DSeriesProgram(Program):
    """An integration of a D-Series worker: its texts map onto user messages."""

    def _handle_execution_error(self, message: str) -> None:
        entry = offload._dseries_exception_map.get(message)
        if entry is not None:
            text, error = entry
            raise error(text)


def test_json_job_end_to_end(platform, quick_polls):
    program = Program("echo", values=[1.5, 2.5, 5.0], girder="G7")
    program.execute(timeout=30)
    result = program._get_result_content()
    assert result["input"] == {"values": [1.5, 2.5, 5.0], "girder": "G7", "version": 2, "execution_timeout": 30}
    assert (result["sum"], result["mean"]) == (9.0, 3.0)
    paths = [(r.method, r.path) for r in platform.requests]
    assert paths[0] == ("POST", "/api/jobs/echo/")
    job_id = paths[1][1].split("/")[4]
    assert paths[1:3] == [("POST", f"/api/jobs/echo/{job_id}/upload/"), ("POST", f"/api/jobs/echo/{job_id}/start/")]
    polls = paths[3:-1]
    assert polls and set(polls) == {("GET", f"/api/jobs/echo/{job_id}")}
    assert paths[-1] == ("GET", f"/api/jobs/echo/{job_id}/result/")


def test_unknown_queue_reports_the_platforms_detail(platform):
    with pytest.raises(ConnectionError, match="^No worker is connected to the queue 'sandcastle'.$"):
        Program("sandcastle").execute()
    assert len(platform.requests) == 1


def test_outside_a_job_nothing_is_sent(platform):
    offload._Context.job_token = None
    with pytest.raises(OSError, match="Job token is not initialized"):
        Program("echo").execute()
    assert platform.requests == []


_PERMISSIONS = "Error removing files, please check worker permissions"


@pytest.mark.parametrize(
    "status, message, error, text",
    [
        ("Error creating directory", "", ExecutionError, "Error creating directory, please check worker permissions"),
        ("Remove files error 1", "", ExecutionError, _PERMISSIONS),
        ("Remove files error 2", "", ExecutionError, _PERMISSIONS),
        ("Remove files error 3", "", ExecutionError, _PERMISSIONS),
        (
            "FAILED",
            "CONTENT_VERSION_NOT_SUPPORTED_ERROR",
            ExecutionError,
            "Current worker version does not support the feature you are requesting on 'DSeriesProgram'. "
            "Please contact PLINTH to receive the latest worker.",
        ),
        ("FAILED", "solver diverged", ExecutionError, "Something went wrong during the execution."),
    ]
    + [("FAILED", worker_text, text_and_class[1], text_and_class[0])
       for worker_text, text_and_class in offload._dseries_exception_map.items()],
)
def test_worker_errors_map_onto_exceptions(platform, quick_polls, status, message, error, text):
    program = DSeriesProgram("failing", status=status, message=message)
    program._result_content = {"earlier": True}
    with pytest.raises(error) as info:
        program.execute(timeout=30)
    assert str(info.value) == text
    assert program._result_content == {"earlier": True}
    assert not any(r.path.endswith("/result/") for r in platform.requests)


def test_a_worker_that_never_finishes_hits_the_time_limit(platform):
    program = Program("stalled")
    with pytest.raises(TimeoutError, match="^Timeout: external analysis has taken longer than 2 seconds$"):
        program.execute(timeout=2)
    polls = [r for r in platform.requests if r.method == "GET"]
    assert len(polls) == 2  # at 0 s and after 1 s; the next check, after 2 more seconds, is past the limit
    assert program._result_content is None


class LargeInput(ExternalProgram):
    """Streams a large input file into the job content as base64."""

    _multipart_job_content = True

    def __init__(self, source_path: str):
        super().__init__("echo", 1)
        self.source_path = source_path

    def _write_job_content(self, w) -> None:
        w.write('"deck": "')
        with open(self.source_path, "rb") as source:
            self._write_file_content_to_file(w, source, base64_encoding=True)
        w.write('"')


def test_hundreds_of_megabytes_of_multipart_input(platform, quick_polls, tmp_path):
    # 150 MiB of input becomes 200 MiB of base64 text in the job file.
    source = tmp_path / "deck.bin"
    expected = hashlib.sha256(b'{"deck": "')
    block = os.urandom(59049 * 16)
    with open(source, "wb") as fh:
        for n in range(166):
            piece = n.to_bytes(4, "little") + block[4:]
            fh.write(piece)
            expected.update(base64.b64encode(piece))
    expected.update(b'", "version": 1, "execution_timeout": 300}')
    program = LargeInput(str(source))
    program.execute(timeout=300)
    result = program._get_result_content()
    assert result["input"] is None  # too large to echo, only hashed by the worker
    assert result["received_bytes"] == len(b'{"deck": "') + 4 * (166 * 59049 * 16 // 3) + len(
        b'", "version": 1, "execution_timeout": 300}'
    )
    assert result["sha256"] == expected.hexdigest()


@pytest.mark.parametrize("queue", ["scia", "idearcs"])
def test_large_streamed_result_decodes_to_the_bytes_the_worker_encoded(platform, quick_polls, queue):
    from plinth.local.worker_service import large_result_payload, large_result_worker

    platform.jobs.register("idearcs", large_result_worker)
    program = Program(queue, result_size=3_000_000, seed=21, key="model")
    program.execute(timeout=60)
    streamed = program._get_result_content()
    assert isinstance(streamed, offload._StreamedDict)
    assert not any(r.path.endswith("/result/") for r in platform.requests[:-1])

    decoded = streamed.get_value_as_file("model", decompress=True)
    with decoded.open_binary() as fh:
        data = fh.read()
    sha = "".join(streamed.stream_dict_value("model_sha256"))
    assert hashlib.sha256(data).hexdigest() == sha
    blocks = len(data) // (64 * 1024)
    assert blocks > 20 and len(data) == blocks * 64 * 1024
    assert data == b"".join(itertools.islice(large_result_payload(21), blocks))

    # Through the program's own accessor: base64-decoded only, the gzip stream itself.
    compressed = program._get_result("model", as_file=True)
    with compressed.open_binary() as fh:
        assert gzip.decompress(fh.read()) == data
