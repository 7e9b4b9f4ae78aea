"""ExternalProgram's job protocol against recording sessions and a fake clock."""

from __future__ import annotations

import base64
import io
import json
import logging
from unittest import mock

import pytest

from plinth.core import File
from plinth.errors import ExecutionError
from plinth.external import offload
from plinth.external.offload import ExternalProgram, _JobContent

from external_fakes import ENDPOINT, FakeResponse, job_env  # noqa: F401  (fixture)

RESULT_URL = "https://files.test/result/17"
UPLOAD_URL = "https://files.test/upload/17"


class BeamCheck(ExternalProgram):
    """A plain JSON integration, as an app would write it."""

    def __init__(self, content: dict | None = None, queue: str = "beamcalc"):
        super().__init__(queue, 3)
        self.content = {"span": 6.0, "load": 12.5} if content is None else content

    def _generate_job_content(self) -> _JobContent:
        return _JobContent(self.content)


class FrameModel(ExternalProgram):
    """A multipart integration that streams its input into the job file."""

    _multipart_job_content = True

    def __init__(self, members: str = '"nodes": [1, 2, 3]'):
        super().__init__(queue_name="framecalc", version=2)
        self.members = members

    def _write_job_content(self, w) -> None:
        w.write(self.members)


class HookedCheck(BeamCheck):
    """Maps its own worker's message onto a user-facing error."""

    class SolverDiverged(Exception):
        pass

    def __init__(self):
        super().__init__()
        self.hook_calls = []

    def _handle_execution_error(self, message: str) -> None:
        self.hook_calls.append(message)
        super()._handle_execution_error(message)
        if message == "diverged":
            raise self.SolverDiverged("The solver did not converge")


# ---------------------------------------------------------------- construction and job content


def test_constructor_state_and_class_attribute():
    program = ExternalProgram("beamcalc", 4)
    assert vars(program) == {"_queue_name": "beamcalc", "_version": 4, "_result_content": None}
    assert ExternalProgram._multipart_job_content is False
    with pytest.raises(TypeError):
        ExternalProgram("beamcalc")


def test_job_content_keeps_the_given_mapping_or_collects_keywords():
    data = {"span": 6.0}
    assert _JobContent(data, ignored=1)._serialize() is data
    assert _JobContent(span=6.0, load=2)._serialize() == {"span": 6.0, "load": 2}
    assert _JobContent()._serialize() == {}
    assert isinstance(_JobContent(), offload._SerializableObject)


@pytest.mark.parametrize(
    "content, expected_keys",
    [
        ({"span": 6.0, "load": 1}, ["span", "load", "version", "execution_timeout"]),
        ({"version": 1, "span": 6.0}, ["version", "span", "execution_timeout"]),
        ({"execution_timeout": 99, "span": 6.0, "version": 0}, ["execution_timeout", "span", "version"]),
    ],
)
def test_json_job_content_member_order_and_values(content, expected_keys):
    program = BeamCheck(content)
    job = program._get_job_content(timeout=40)
    assert list(job) == expected_keys
    assert job["version"] == 3 and job["execution_timeout"] == 40
    assert content.get("version") != 3  # the subclass's input itself is not changed
    assert program._job_content is not program._job_content


def test_unimplemented_hooks_raise_not_implemented():
    program = ExternalProgram("beamcalc", 1)
    with pytest.raises(NotImplementedError):
        program._job_content
    with pytest.raises(NotImplementedError):
        program._write_job_content(io.StringIO())

    class Forgetful(ExternalProgram):
        _multipart_job_content = True

    with pytest.raises(NotImplementedError):
        Forgetful("framecalc", 1)._get_job_content(5)


def test_multipart_job_content_is_a_file_with_the_exact_closing_text():
    job = FrameModel('"nodes": [1, 2, 3]')._get_job_content(timeout=25)
    assert isinstance(job, File)
    with job.open(encoding="utf-8") as fh:
        text = fh.read()
    assert text == '{"nodes": [1, 2, 3], "version": 2, "execution_timeout": 25}'
    assert json.loads(text) == {"nodes": [1, 2, 3], "version": 2, "execution_timeout": 25}


def test_multipart_writer_error_closes_the_file_and_propagates():
    seen = []

    class Broken(FrameModel):
        def _write_job_content(self, w):
            seen.append(w)
            w.write('"partial": 1')
            raise RuntimeError("input table missing")

    with pytest.raises(RuntimeError, match="input table missing"):
        Broken()._get_job_content(5)
    assert seen and seen[0].closed


# ---------------------------------------------------------------- execute: request sequence


def test_execute_json_job_full_sequence(job_env, caplog):
    job_env.created().uploaded_and_started().running(2).finished(result={"moment": 41.5, "unit": "kNm"})
    program = BeamCheck()
    with caplog.at_level(logging.INFO, logger="plinth.external.offload"):
        assert program.execute(timeout=60) is None

    jobs = ENDPOINT + "jobs/beamcalc/"
    assert job_env.log == [
        ("session", "POST", jobs),
        ("retrying", "POST", UPLOAD_URL),
        ("retrying", "POST", jobs + "17/start/"),
        ("retrying", "GET", ENDPOINT + "jobs/beamcalc/17"),
        ("retrying", "GET", ENDPOINT + "jobs/beamcalc/17"),
        ("retrying", "GET", ENDPOINT + "jobs/beamcalc/17"),
        ("retrying", "GET", RESULT_URL),
    ]
    headers = job_env.auth_headers
    assert list(headers) == ["Authorization", "User-Agent"]
    create = job_env.session.calls[0][2]
    assert create == {"json": {}, "headers": headers, "timeout": 10}
    assert list(create) == ["json", "headers", "timeout"]

    upload, start, *polls, fetch = job_env.retrying.calls
    agent = offload._get_requests_user_agent_header()
    assert list(upload[2]) == ["data", "timeout", "headers", "files"]
    assert upload[2]["data"] == {"key": "jobs/17/input", "policy": "p-17"}
    assert upload[2]["timeout"] == 10 and upload[2]["headers"] == agent
    sent = upload[2]["files"]["file"]
    assert isinstance(sent, bytes) and list(upload[2]["files"]) == ["file"]
    assert sent == json.dumps({"span": 6.0, "load": 12.5, "version": 3, "execution_timeout": 60}).encode()
    assert start[2] == {"headers": headers, "timeout": 10}
    assert all(poll[2] == {"headers": headers, "timeout": 10} for poll in polls)
    assert fetch[2] == {"headers": agent, "timeout": 10}

    assert job_env.clock.sleeps == [0.5, 1.0, 2.0]
    messages = [r.getMessage() for r in caplog.records if r.name == "plinth.external.offload"]
    assert messages == [
        "External analysis not yet finished, waiting 1.0 seconds to retry...",
        "External analysis not yet finished, waiting 2.0 seconds to retry...",
        "External analysis completed successfully, returning results",
    ]
    assert program._result_content == {"moment": 41.5, "unit": "kNm"}
    assert program._get_result_content() is program._result_content


def test_first_poll_success_needs_no_wait(job_env, caplog):
    job_env.created(job_id="a1b2").uploaded_and_started().finished(result=[1, 2])
    program = BeamCheck()
    with caplog.at_level(logging.INFO, logger="plinth.external.offload"):
        program.execute()
    assert job_env.clock.sleeps == [0.5]
    assert job_env.log[3] == ("retrying", "GET", ENDPOINT + "jobs/beamcalc/a1b2")
    assert not [r for r in caplog.records if "not yet finished" in r.getMessage()]
    assert program._result_content == [1, 2]


def test_wait_times_come_from_the_host_sequence_with_a_one_second_minimum(job_env, monkeypatch):
    asked = []

    def wait_times(minimum_interval):
        asked.append(minimum_interval)
        return iter([3.0, 7.0])

    monkeypatch.setattr(offload, "_get_wait_times_for_stepwise_polling", wait_times)
    job_env.created().uploaded_and_started().running(2).finished(result={})
    BeamCheck().execute(timeout=100)
    assert asked == [1.0] and type(asked[0]) is float
    assert job_env.clock.sleeps == [0.5, 3.0, 7.0]


def test_without_job_token_nothing_is_sent(job_env):
    offload._Context.job_token = None
    with pytest.raises(OSError, match="^Job token is not initialized$"):
        BeamCheck().execute()
    assert job_env.log == []


def test_multipart_job_is_uploaded_as_a_streamed_form(job_env):
    seen = {}

    def read_body(method, url, kwargs):
        if url == UPLOAD_URL:
            encoder = kwargs["data"]
            seen["body"] = encoder.to_string()
            seen["content_type"] = encoder.content_type

    job_env.retrying.on_call = read_body
    job_env.created(upload_data={"key": "jobs/17/input", "acl": "private"})
    job_env.uploaded_and_started().finished(result={"ok": True})
    FrameModel('"nodes": [4, 5]').execute(timeout=30)

    upload = job_env.retrying.calls[0][2]
    assert list(upload) == ["data", "timeout", "headers"]
    assert upload["timeout"] == 10
    assert list(upload["headers"]) == ["Content-Type", "User-Agent"]
    assert upload["headers"]["Content-Type"] == seen["content_type"]
    assert seen["content_type"].startswith("multipart/form-data; boundary=")
    body = seen["body"]
    assert body.index(b'name="key"') < body.index(b'name="acl"') < body.index(b'name="file"')
    assert b'{"nodes": [4, 5], "version": 2, "execution_timeout": 30}' in body


def test_upload_helper_rejects_any_answer_but_204(job_env):
    job_env.retrying.answer(200, {})
    with pytest.raises(ValueError, match=r"^Sending job to external program has failed\.$"):
        ExternalProgram._upload_job_content(UPLOAD_URL, {}, {"a": 1})


def test_subclass_overrides_of_content_and_upload_are_used(job_env):
    job_env.created().uploaded_and_started().finished(result={})
    program = BeamCheck()
    with mock.patch.object(BeamCheck, "_upload_job_content") as upload, mock.patch.object(
        BeamCheck, "_get_job_content", return_value={"prepared": True}
    ) as content:
        job_env.retrying.answers.popleft()  # the mocked upload sends nothing
        program.execute(timeout=9)
    content.assert_called_once_with(timeout=9)
    upload.assert_called_once_with(
        upload_url=UPLOAD_URL, upload_data={"key": "jobs/17/input", "policy": "p-17"}, job_content={"prepared": True}
    )


# ---------------------------------------------------------------- execute: failures


@pytest.mark.parametrize(
    "status, body, message",
    [
        (404, {"detail": "No worker is connected to queue beamcalc"}, "No worker is connected to queue beamcalc"),
        (404, {"error": "gone"}, "External program is not accessible"),
        (404, b"<html>Not Found</html>", "External program is not accessible"),
        (404, ["not", "an", "object"], "External program is not accessible"),
        (500, {"detail": "boom"}, "External program is not accessible"),
        (401, None, "External program is not accessible"),
    ],
)
def test_create_job_refusals(job_env, status, body, message):
    if isinstance(body, bytes):
        job_env.session.answer(status, raw=body)
    else:
        job_env.session.answer(status, body)
    with pytest.raises(ConnectionError) as info:
        BeamCheck().execute()
    assert str(info.value) == message
    assert type(info.value) is ConnectionError
    assert info.value.__cause__ is None and info.value.__context__ is None
    if message != "External program is not accessible":
        assert info.value.__suppress_context__  # raised "from None"
    assert len(job_env.log) == 1


@pytest.mark.parametrize(
    "status, message, expected, hook_runs",
    [
        ("Error creating directory", "", "Error creating directory, please check worker permissions", False),
        ("Remove files error 1", "x", "Error removing files, please check worker permissions", False),
        ("Remove files error 2", "diverged", "Error removing files, please check worker permissions", False),
        ("Remove files error 3", "", "Error removing files, please check worker permissions", False),
        (
            "FAILED",
            "CONTENT_VERSION_NOT_SUPPORTED_ERROR",
            "Current worker version does not support the feature you are requesting on 'HookedCheck'. "
            "Please contact PLINTH to receive the latest worker.",
            False,
        ),
        ("FAILED", "solver stopped", "Something went wrong during the execution.", True),
        ("success", "", "Something went wrong during the execution.", True),
    ],
)
def test_worker_error_mapping(job_env, status, message, expected, hook_runs):
    job_env.created().uploaded_and_started().finished(status=status, message=message)
    program = HookedCheck()
    with pytest.raises(ExecutionError) as info:
        program.execute()
    assert str(info.value) == expected
    assert program.hook_calls == ([message] if hook_runs else [])
    assert job_env.log[-1][2] == ENDPOINT + "jobs/beamcalc/17"  # no result download


def test_subclass_hook_raises_its_own_error(job_env):
    job_env.created().uploaded_and_started().finished(status="FAILED", message="diverged")
    with pytest.raises(HookedCheck.SolverDiverged, match="did not converge"):
        HookedCheck().execute()


@pytest.mark.parametrize(
    "poll_status, fetch_status, error",
    [(500, None, "Unexpected error"), (401, None, "Unexpected error"), (200, 404, "Result can not be obtained")],
)
def test_poll_and_result_refusals(job_env, poll_status, fetch_status, error):
    job_env.created().uploaded_and_started()
    if poll_status == 200:
        job_env.finished()
        job_env.retrying.answer(fetch_status, {"detail": "expired"})
    else:
        job_env.retrying.answer(poll_status, {"detail": "nope"})
    with pytest.raises(ValueError, match=f"^{error}$"):
        BeamCheck().execute()


@pytest.mark.parametrize("timeout, polls, sleeps", [(0, 0, [0.5]), (4, 3, [0.5, 1.0, 2.0, 4.0]), (2.5, 2, [0.5, 1.0, 2.0])])
def test_time_limit_is_checked_before_each_poll(job_env, timeout, polls, sleeps):
    job_env.created().uploaded_and_started()
    job_env.retrying.default = FakeResponse(404, {"detail": "Not found."})
    with pytest.raises(TimeoutError) as info:
        BeamCheck().execute(timeout=timeout)
    assert str(info.value) == f"Timeout: external analysis has taken longer than {timeout} seconds"
    assert sum(1 for _, method, _ in job_env.log if method == "GET") == polls
    assert job_env.clock.sleeps == sleeps


def test_time_spent_before_polling_does_not_count(job_env):
    # A slow upload and start: the clock runs 100 s per request before polling begins.
    job_env.created().uploaded_and_started().finished(result={"ok": 1})
    job_env.retrying.on_call = lambda *a: setattr(job_env.clock, "now", job_env.clock.now + 100)
    program = BeamCheck()
    program.execute(timeout=5)
    assert program._result_content == {"ok": 1}


def test_failed_run_keeps_the_previous_result(job_env):
    job_env.created().uploaded_and_started().finished(result={"run": 1})
    program = BeamCheck()
    program.execute()
    job_env.created().uploaded_and_started().finished(status="Remove files error 1")
    with pytest.raises(ExecutionError):
        program.execute()
    job_env.created().uploaded_and_started()
    job_env.retrying.default = FakeResponse(404, {})
    with pytest.raises(TimeoutError):
        program.execute(timeout=1)
    assert program._result_content == {"run": 1}


def test_null_result_ends_the_wait(job_env):
    job_env.created().uploaded_and_started().finished(result=None)
    program = BeamCheck()
    program._result_content = {"stale": True}
    program.execute(timeout=60)
    gets = [url for _, method, url in job_env.log if method == "GET"]
    assert gets == [ENDPOINT + "jobs/beamcalc/17", RESULT_URL]
    assert program._result_content is None
    assert job_env.clock.sleeps == [0.5]


# ---------------------------------------------------------------- streamed results


class FakeStreamedDict:
    made = []

    def __init__(self, url):
        self.url = url
        self.asked = []

    @classmethod
    def from_url(cls, url, encoding="utf-8"):
        instance = cls(url)
        cls.made.append(instance)
        return instance

    def get_value_as_file(self, key, *, base64_decode=True, decompress=False):
        self.asked.append((key, base64_decode))
        return File.from_data(b"streamed " + key.encode())


@pytest.fixture
def fake_streamed(monkeypatch):
    FakeStreamedDict.made = []
    monkeypatch.setattr(offload, "_StreamedDict", FakeStreamedDict, raising=False)
    return FakeStreamedDict


@pytest.mark.parametrize("queue, streamed", [("scia", True), ("idearcs", True), ("sciax", False), ("SCIA", False)])
def test_large_result_queues_keep_a_streamed_result(job_env, fake_streamed, queue, streamed):
    job_env.created().uploaded_and_started()
    job_env.finished(result_url="https://files.test/big/17", result=None if streamed else {"small": 1})
    if streamed:
        job_env.retrying.answers.pop()  # nothing downloaded by execute itself
    program = BeamCheck(queue=queue)
    program.execute()
    if streamed:
        assert [d.url for d in fake_streamed.made] == ["https://files.test/big/17"]
        assert program._result_content is fake_streamed.made[0]
        assert job_env.log[-1][2] == ENDPOINT + f"jobs/{queue}/17"
    else:
        assert fake_streamed.made == []
        assert program._result_content == {"small": 1}


# ---------------------------------------------------------------- result accessors


def test_result_accessors_before_a_run_log_and_raise(caplog):
    program = BeamCheck()
    for call in (program._get_result_content, lambda: program._get_result("model", as_file=True)):
        caplog.clear()
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == offload.RESULT_CONTENT_NOT_PRESENT
        assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("ERROR", offload.RESULT_CONTENT_NOT_PRESENT)]


@pytest.mark.parametrize("as_file", [True, False, 0, "yes"])
def test_get_result_from_a_plain_result_decodes_the_member(fake_streamed, as_file):
    program = BeamCheck()
    program._result_content = {"report": base64.b64encode(b"%PDF-1.7 beam report").decode(), "n": 1}
    body = program._get_result("report", as_file=as_file)
    assert isinstance(body, io.BytesIO) and body.tell() == 0
    assert body.read() == b"%PDF-1.7 beam report"
    with pytest.raises(KeyError):
        program._get_result("missing", as_file=as_file)


@pytest.mark.parametrize("as_file, base64_decode", [(True, True), (True, False)])
def test_get_result_from_a_streamed_result_asks_it_for_a_file(fake_streamed, as_file, base64_decode):
    program = BeamCheck()
    streamed = fake_streamed("https://files.test/big/1")
    program._result_content = streamed
    result = program._get_result("model", as_file=as_file, base64_decode=base64_decode)
    with result.open_binary() as fh:
        assert fh.read() == b"streamed model"
    assert streamed.asked == [("model", base64_decode)]


def test_get_result_requires_as_file_by_keyword():
    program = BeamCheck()
    program._result_content = {}
    with pytest.raises(TypeError):
        program._get_result("model")
    with pytest.raises(TypeError):
        program._get_result("model", True)


# ---------------------------------------------------------------- _write_file_content_to_file


@pytest.mark.parametrize("size", [0, 1, 59049, 59050, 2 * 59049 + 7])
@pytest.mark.parametrize("base64_encoding", [False, True])
def test_write_file_content_copies_in_chunks_and_restores_the_position(size, base64_encoding):
    data = bytes((i * 7 + 3) % 128 for i in range(size))  # ASCII, so the text decode is exact
    source = io.BytesIO(data)
    source.seek(size // 2)
    target = io.StringIO()
    reads = []
    real_read = source.read
    source.read = lambda n: reads.append(n) or real_read(n)
    ExternalProgram._write_file_content_to_file(target, source, base64_encoding=base64_encoding)
    expected = base64.b64encode(data).decode() if base64_encoding else data.decode()
    assert target.getvalue() == expected
    assert source.tell() == size // 2
    assert set(reads) == {59049}


def test_write_file_content_uses_the_given_encoding():
    source = io.BytesIO("Längsträger".encode("latin-1"))
    target = io.StringIO()
    ExternalProgram._write_file_content_to_file(target, source, encoding="latin-1")
    assert target.getvalue() == "Längsträger"


def test_write_file_content_failure_still_restores_the_position():
    source = io.BytesIO(b"\xff\xfe not utf-8")
    source.seek(3)
    with pytest.raises(UnicodeDecodeError):
        ExternalProgram._write_file_content_to_file(io.StringIO(), source)
    assert source.tell() == 3


def test_wait_times_that_are_not_an_iterator_raise_type_error(job_env, monkeypatch):
    monkeypatch.setattr(offload, "_get_wait_times_for_stepwise_polling", lambda minimum_interval: [1.0, 2.0])
    job_env.created().uploaded_and_started().running(1)
    with pytest.raises(TypeError, match="'list' object is not an iterator"):
        BeamCheck().execute()


def test_statuses_compare_as_python_compares_them(job_env):
    # A status code that is no int (a mock's attribute, say) is simply unequal to each code.
    job_env.session.answers.append(mock.Mock(status_code=mock.sentinel.status))
    with pytest.raises(ConnectionError, match="^External program is not accessible$"):
        BeamCheck().execute()
    job_env.created()
    job_env.retrying.answers.append(mock.Mock(status_code=204.0))  # equal to 204
    job_env.retrying.answer(200, {}).answer(200, {"status": "SUCCESS", "message": "", "result_url": RESULT_URL})
    job_env.retrying.answer(200, raw=b'{"ok": 1}')
    program = BeamCheck()
    program.execute()
    assert program._result_content == {"ok": 1}


@pytest.mark.parametrize(
    "function, parameters",
    [
        (_JobContent.__init__, "(self, _dict: dict = None, **kwargs: Any)"),
        (ExternalProgram.__init__, "(self, queue_name: str, version: int)"),
        (ExternalProgram._get_job_content, "(self, timeout: int)"),
        (ExternalProgram._upload_job_content, "(upload_url: str, upload_data: dict, job_content: Union[plinth.core.File, dict])"),
        (ExternalProgram._handle_generic_error, "(self, message: str, status: str)"),
        (ExternalProgram.execute, "(self, timeout: int = 25)"),
        (ExternalProgram._get_result, "(self, key: str, *, as_file: bool, base64_decode: bool = True)"),
        (
            ExternalProgram._write_file_content_to_file,
            "(file_to: typing.TextIO, file_from: typing.BinaryIO, *, encoding: str = 'utf-8', base64_encoding: bool = False)",
        ),
    ],
)
def test_signatures(function, parameters):
    import inspect

    signature = inspect.signature(function).replace(return_annotation=inspect.Signature.empty)
    text = str(signature).replace("<class 'TextIO'>", "typing.TextIO").replace("<class 'BinaryIO'>", "typing.BinaryIO")
    assert text == parameters


def test_static_helpers_and_property_kinds():
    import inspect

    for name in ("_upload_job_content", "_write_file_content_to_file"):
        assert isinstance(inspect.getattr_static(ExternalProgram, name), staticmethod)
    assert isinstance(inspect.getattr_static(ExternalProgram, "_job_content"), property)
    assert ExternalProgram.__doc__.startswith("Base-class of an external analysis.")
    assert "Do not use this class directly in an application!" in ExternalProgram.__doc__
    assert ExternalProgram.execute.__doc__.startswith("Run method to start an external analysis using a PLINTH worker.")
    assert ExternalProgram._handle_generic_error.__doc__ == " Error mapping applicable for all workers. "
    assert _JobContent.__doc__.startswith("Container for the input of a Job class instance.")


def test_clock_reads_follow_the_polling_loop(job_env, monkeypatch):
    # One read to start, one before each poll and one more after the job has ended.
    reads = []
    real = job_env.clock.time
    monkeypatch.setattr(job_env.clock, "time", lambda: reads.append(1) or real())
    job_env.created().uploaded_and_started().running(2).finished(result={})
    BeamCheck().execute()
    assert len(reads) == 1 + 3 + 1
