"""The job protocol and result bodies release every reference they take: repeating an
operation many times leaves the interpreter's count of allocated blocks where it was."""

from __future__ import annotations

import io
import logging

import pytest

from plinth.errors import ExecutionError
from plinth.external import offload
from plinth.external.offload import ExternalProgram, _JobContent

from external_fakes import job_env  # noqa: F401  (fixture)
from leakcheck import assert_no_leak, expect_error


class Beam(ExternalProgram):
    def _generate_job_content(self):
        return _JobContent(span=6.0, loads=[1, 2])


class Multipart(ExternalProgram):
    _multipart_job_content = True

    def _write_job_content(self, w):
        w.write('"span": 6.0')


def cases(env):
    program = Beam("beamcalc", 1)

    def success():
        env.created().uploaded_and_started().running(1).finished(result={"m": [1.5, 2]})
        program.execute(timeout=30)

    def worker_error():
        env.created().uploaded_and_started().finished(status="Remove files error 1")
        expect_error(program.execute, ExecutionError)

    def generic_error():
        env.created().uploaded_and_started().finished(status="FAILED", message="CONTENT_VERSION_NOT_SUPPORTED_ERROR")
        expect_error(program.execute, ExecutionError)

    def refused_with_detail():
        env.session.answer(404, {"detail": "no worker"})
        expect_error(program.execute, ConnectionError)

    def refused_without_detail():
        env.session.answer(404, raw=b"not json")
        expect_error(program.execute, ConnectionError)

    def timed_out():
        env.created().uploaded_and_started().running(2)
        expect_error(lambda: program.execute(timeout=2), TimeoutError)

    def multipart_content():
        Multipart("framecalc", 1)._get_job_content(5)

    def copy_chunks():
        ExternalProgram._write_file_content_to_file(io.StringIO(), io.BytesIO(b"x" * 70000), base64_encoding=True)

    def bodies():
        offload._get_dseries_file_body({"files": [{"extension": "a", "body": "YQ=="}, {"extension": "b", "body": "Yg=="}]}, "b")
        offload._get_file_body("")
        program._result_content = {"k": "YWJj"}
        program._get_result("k", as_file=True)

    return {
        "success": success,
        "worker_error": worker_error,
        "generic_error": generic_error,
        "refused_with_detail": refused_with_detail,
        "refused_without_detail": refused_without_detail,
        "timed_out": timed_out,
        "multipart_content": multipart_content,
        "copy_chunks": copy_chunks,
        "bodies": bodies,
    }


@pytest.mark.parametrize("name", list(cases(None)))
def test_no_reference_leak(job_env, name, monkeypatch):
    monkeypatch.setattr(offload, "_StreamedDict", type("_StreamedDict", (), {}), raising=False)
    # pytest keeps every captured log record: a silent logger keeps the count meaningful.
    silent = logging.getLogger("plinth.tests.silent")
    silent.disabled = True
    monkeypatch.setattr(offload, "logger", silent)
    step = cases(job_env)[name]

    def operation():
        step()
        job_env.session.calls.clear()  # the recording sessions' own logs
        job_env.retrying.calls.clear()
        job_env.session.log.clear()
        job_env.clock.sleeps.clear()

    # Each multipart round makes a temporary file: fewer rounds there.
    assert_no_leak(operation, rounds=300 if name == "multipart_content" else 1000, warmup=100)
