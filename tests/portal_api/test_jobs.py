"""Computation jobs: creation and polling requests, the polling timeline on a fake clock, final statuses,
result parsing and the three compute entry points."""

from __future__ import annotations

import logging
from unittest import mock

import pytest
import requests
from munch import Munch

from plinth import portal_api
from plinth.core import DataResult, _get_requests_headers
from plinth.errors import ComputeError, InternalError, ResourceNotFoundError
from plinth.portal_api import API, Job, _API

from leakcheck import assert_no_leak, expect_error
from payloads import workspace_json

HOST = "https://platform.test/api/"
HEADERS = _get_requests_headers("job-token")


@pytest.fixture
def app_api(in_app):
    return API()


class FakeClock:
    """Stands in for the module's `time`: sleeping advances the clock, nothing waits."""

    def __init__(self):
        self.now = 1000.0
        self.sleeps = []

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock()
    monkeypatch.setattr(portal_api, "time", fake)
    return fake


def running(message=None):
    return {"status": "running", "message": {} if message is None else {"message": message}}


# ------------------------------------------------------------------ creation


@pytest.mark.parametrize("timeout,body", [
    (None, [("params", {"span": 2, "deck": {"w": 1}}), ("method_name", "stress_view")]),
    (0, [("params", {"span": 2, "deck": {"w": 1}}), ("method_name", "stress_view")]),
    (60, [("params", {"span": 2, "deck": {"w": 1}}), ("method_name", "stress_view"), ("timeout", 60)]),
])
def test_create_entity_job_posts_on_the_plain_session(app_api, in_app, timeout, body):
    in_app.session.answer(201, {"uid": 314})
    job = app_api._create_entity_job(7, 5, "stress_view", Munch(span=2, deck=Munch(w=1)), timeout)
    [(method, url, kwargs)] = in_app.session.calls
    assert (method, url) == ("POST", HOST + "workspaces/7/entities/5/jobs/")
    assert list(kwargs["json"].items()) == body
    assert kwargs == {"json": kwargs["json"], "headers": HEADERS, "timeout": 10}
    assert in_app.session_with_retries.calls == []
    assert type(job) is Job and (job.id, job._workspace_id, job._api) == (314, 7, app_api)


@pytest.mark.parametrize("status,body,detail", [
    (400, {"detail": "Method 'x' is not callable"}, "Method 'x' is not callable"),
    (403, {"error": "no"}, "None"),
    (200, {"uid": 1}, "None"),
    # Not a JSON object: a proxy's error page, an empty body, a JSON list. No job exists.
    (502, requests.exceptions.JSONDecodeError("Expecting value", "<html>Bad gateway</html>", 0), "None"),
    (500, ValueError("empty body"), "None"),
    (500, ["oops"], "None"),
])
def test_create_entity_job_refused(app_api, in_app, status, body, detail):
    in_app.session.answer(status, body)
    with pytest.raises(ComputeError) as raised:
        app_api._create_entity_job(7, 5, "m", {})
    assert raised.value.args == (f"Computation job could not be created (details: {detail})",)


def test_create_entity_job_answer_without_json_on_success_is_not_hidden(app_api, in_app):
    in_app.session.answer(201, ValueError("not json"))
    with pytest.raises(ValueError, match="not json"):
        app_api._create_entity_job(7, 5, "m", {})


# ------------------------------------------------------------------ job records


@pytest.mark.parametrize("status,error,message", [
    (403, ResourceNotFoundError, "Could not obtain job with id 42, or you do not have permission to access"),
    (404, ResourceNotFoundError, "Could not obtain job with id 42, or you do not have permission to access"),
    (500, InternalError, None),
    (201, InternalError, None),
])
def test_get_job_failures(app_api, in_app, status, error, message):
    in_app.session.answer(status, {})
    with pytest.raises(error) as raised:
        app_api._get_job(42)
    assert raised.value.args == (() if message is None else (message,))


def test_get_job_reads_on_the_plain_session_without_cache(app_api, in_app):
    in_app.session.answer(200, {"status": "queued"}).answer(200, {"status": "running"})
    assert app_api._get_job(42) == {"status": "queued"}
    assert app_api._get_job(42) == {"status": "running"}
    assert in_app.session.calls == [("GET", HOST + "jobs/42/", {"headers": HEADERS, "timeout": 10})] * 2
    assert in_app.session_with_retries.calls == []


# ------------------------------------------------------------------ polling


def test_polling_timeline(app_api, in_app, clock, caplog):
    in_app.session.answer(200, running("Queued behind 2 jobs"))
    in_app.session.answer(200, running())
    in_app.session.answer(200, {"status": "running"})  # no message member at all
    in_app.session.answer(200, {"status": "success", "result": {"value": 3}})
    job = Job(app_api, 7, 42)
    with caplog.at_level(logging.INFO, logger="plinth.portal_api"):
        assert job.get_result(timeout=60) == {"value": 3}
    assert clock.sleeps == [1.0, 2.0, 4.0]
    assert [r.getMessage() for r in caplog.records if r.name == "plinth.portal_api"] == [
        "Job not yet finished, waiting 1.0 seconds to retry... (message: Queued behind 2 jobs)",
        "Job not yet finished, waiting 2.0 seconds to retry... (message: None)",
        "Job not yet finished, waiting 4.0 seconds to retry... (message: None)",
    ]
    assert all(r.levelno == logging.INFO for r in caplog.records)
    assert [c[1] for c in in_app.session.calls] == [HOST + "jobs/42/"] * 4


def test_first_poll_success_returns_without_waiting(app_api, in_app, clock, caplog):
    in_app.session.answer(200, {"status": "success", "result": {}})
    with caplog.at_level(logging.INFO):
        assert Job(app_api, 7, 42).get_result() == {}
    assert clock.sleeps == [] and caplog.records == []


@pytest.mark.parametrize("timeout,polls,sleeps", [
    # The limit is checked before each poll: waits 1, 2, 4 put the 4th check at 7 s.
    (5, 3, [1.0, 2.0, 4.0]),
    (7, 3, [1.0, 2.0, 4.0]),
    (7.5, 4, [1.0, 2.0, 4.0, 8.0]),
    (0, 0, []),
    (-1, 0, []),
])
def test_time_limit(app_api, in_app, clock, timeout, polls, sleeps):
    for _ in range(polls):
        in_app.session.answer(200, running("busy"))
    with pytest.raises(TimeoutError, match="^Computation timed out$"):
        Job(app_api, 7, 42).get_result(timeout=timeout)
    assert len(in_app.session.calls) == polls
    assert clock.sleeps == sleeps


def test_default_limit_is_fifteen_seconds(app_api, in_app, clock):
    for _ in range(4):
        in_app.session.answer(200, running())
    with pytest.raises(TimeoutError):
        Job(app_api, 7, 42).get_result()
    # Polls at 0, 1, 3 and 7 s; the wait of 8 s ends at 15 s, where no poll starts.
    assert clock.sleeps == [1.0, 2.0, 4.0, 8.0] and len(in_app.session.calls) == 4


def test_each_get_result_starts_a_fresh_clock_and_wait_sequence(app_api, in_app, clock):
    job = Job(app_api, 7, 42)
    for _ in range(2):
        in_app.session.answer(200, running()).answer(200, {"status": "success", "result": {}})
        assert job.get_result(timeout=3) == {}
    assert clock.sleeps == [1.0, 1.0]


@pytest.mark.parametrize("record,message", [
    ({"status": "cancelled"}, "Computation was cancelled"),
    ({"status": "failed", "error": {"type": "ZeroDivisionError", "message": "division by zero"}},
     "Computation failed with an error (type: ZeroDivisionError, details: division by zero)"),
    # Statuses are compared in the order cancelled, failed, success.
    ({"status": "failed", "error": {"type": "E", "message": 3}, "result": {"a": 1}},
     "Computation failed with an error (type: E, details: 3)"),
])
def test_final_failures(app_api, in_app, clock, record, message):
    in_app.session.answer(200, running()).answer(200, record)
    with pytest.raises(ComputeError) as raised:
        Job(app_api, 7, 42).get_result()
    assert raised.value.args == (message,)
    assert clock.sleeps == [1.0]


def test_polling_uses_the_host_wait_times_and_module_names(app_api, in_app, clock, monkeypatch):
    waits = mock.Mock(return_value=iter([0.25]))
    monkeypatch.setattr(portal_api, "_get_wait_times_for_stepwise_polling", waits)
    in_app.session.answer(200, running()).answer(200, running())
    with pytest.raises(StopIteration):
        Job(app_api, 7, 42).get_result()
    waits.assert_called_once_with(minimum_interval=1.0)
    assert clock.sleeps == [0.25]


def test_polling_goes_through_the_clients_get_job(app_api, clock):
    records = iter([running(), {"status": "success", "result": {"r": 1}}])
    with mock.patch.object(app_api, "_get_job", side_effect=lambda job_id: next(records)) as get_job:
        assert Job(app_api, 7, "j-1").get_result() == {"r": 1}
    assert get_job.call_args_list == [mock.call("j-1")] * 2


# ------------------------------------------------------------------ results


class Recorder:
    """A result type that records how it was rebuilt."""

    def __init__(self, tag):
        self.tag = tag

    def _deserialize(self, value, *, api, workspace_id):
        return (self.tag, value, api, workspace_id)


def test_parse_result_rebuilds_registered_keys_in_order(app_api, monkeypatch):
    monkeypatch.setattr(portal_api, "_get_view_result_types", lambda: {"data": Recorder("view"),
                                                                        "shared": Recorder("view")})
    monkeypatch.setattr(portal_api, "_get_button_result_types", lambda: {"download": Recorder("button"),
                                                                          "shared": Recorder("button")})
    result = {"plain": [1, 2], "shared": "s", "data": {"x": 1}, "other": None, "download": "d"}
    parsed = Job(app_api, 9, 42)._parse_result(result)
    assert list(parsed) == ["plain", "shared", "data", "other", "download"]
    assert parsed == {"plain": [1, 2], "shared": ("button", "s", app_api, 9), "data": ("view", {"x": 1}, app_api, 9),
                      "other": None, "download": ("button", "d", app_api, 9)}
    assert result["data"] == {"x": 1}  # the record itself is left alone


def test_parse_result_errors_reach_the_caller(app_api, in_app, clock):
    in_app.session.answer(200, {"status": "success", "result": {"data": "not an object"}})
    with pytest.raises(TypeError, match="data result must be a JSON object"):
        Job(app_api, 7, 42).get_result()


# ------------------------------------------------------------------ Job itself


def test_job_equality_and_representation(app_api):
    class SubJob(Job):
        pass

    assert Job(app_api, 1, 42) == Job(None, 2, 42)
    assert Job(app_api, 1, 42) != Job(app_api, 1, 43)
    assert Job(app_api, 1, 42) == SubJob(app_api, 1, 42)
    # SubJob's own test refuses a plain Job; the reflected Job.__eq__ then answers.
    assert SubJob(app_api, 1, 42) == Job(app_api, 1, 42)
    assert Job(app_api, 1, 42) != 42 and not (Job(app_api, 1, 42) == 42)
    assert repr(Job(app_api, 1, 42)) == "Job(id=42)"
    assert repr(Job(app_api, 1, "a-b")) == "Job(id=a-b)"
    with pytest.raises(TypeError):
        hash(Job(app_api, 1, 42))
    assert Job.__doc__.startswith(" ::version(v14.12.0)")
    assert "Do not instantiate this class directly, it is created by the API." in Job.__doc__


# ------------------------------------------------------------------ entry points


@pytest.mark.parametrize("timeout,get_result_kwargs", [(None, {}), (0, {}), (60, {"timeout": 60})])
def test_entity_compute_creates_then_waits(app_api, timeout, get_result_kwargs):
    job = mock.Mock()
    with mock.patch.object(app_api, "_create_entity_job", return_value=job) as create:
        result = app_api.entity_compute(workspace_id=7, entity_id=5, method_name="m", params={"a": 1},
                                        timeout=timeout)
    create.assert_called_once_with(7, 5, "m", {"a": 1}, timeout)
    job.get_result.assert_called_once_with(**get_result_kwargs)
    assert result is job.get_result.return_value


def test_entity_compute_end_to_end_on_fake_sessions(app_api, in_app, clock):
    in_app.session.answer(201, {"uid": 77})
    in_app.session.answer(200, running("started"))
    in_app.session.answer(200, {"status": "success", "result": {"data": {"max": 4.5}, "note": "ok"}})
    result = app_api.get_entity(5).compute("stress_view", params={"load": 2}, timeout=30)
    assert result == {"data": DataResult({"max": 4.5}), "note": "ok"}
    assert [(c[0], c[1]) for c in in_app.session.calls] == [
        ("POST", HOST + "workspaces/7/entities/5/jobs/"), ("GET", HOST + "jobs/77/"), ("GET", HOST + "jobs/77/")]
    assert list(in_app.session.calls[0][2]["json"].items()) == [
        ("params", {"load": 2}), ("method_name", "stress_view"), ("timeout", 30)]
    assert in_app.session_with_retries.calls == []


def test_entry_points_forward_to_the_client(app_api, in_app):
    workspace = portal_api.Workspace._from_json(app_api, workspace_json(3))
    with mock.patch.object(app_api, "entity_compute", return_value="r") as compute:
        assert app_api.get_entity(5, workspace_id=9).compute("m", params={"a": 1}) == "r"
        assert workspace.entity_compute(entity_id=5, method_name="n", params={}, timeout=20) == "r"
    assert compute.call_args_list == [
        mock.call(workspace_id=9, entity_id=5, method_name="m", params={"a": 1}, timeout=None),
        mock.call(workspace_id=3, entity_id=5, method_name="n", params={}, timeout=20),
    ]


@pytest.mark.parametrize("call,message", [
    (lambda api, e, w: e.compute("m", {"a": 1}), "takes 2 positional arguments but 3 were given"),
    (lambda api, e, w: e.compute("m"), "missing 1 required keyword-only argument: 'params'"),
    (lambda api, e, w: w.entity_compute(5, method_name="m", params={}), "takes 1 positional argument but 2"),
    (lambda api, e, w: api.entity_compute(entity_id=5, method_name="m", params={}), "'workspace_id'"),
    (lambda api, e, w: Job(api, 1, 2).get_result(5), "takes 1 positional argument but 2 were given"),
])
def test_entry_points_refuse_wrong_arguments(app_api, in_app, call, message):
    workspace = portal_api.Workspace._from_json(app_api, workspace_json(3))
    with pytest.raises(TypeError, match=message):
        call(app_api, app_api.get_entity(5), workspace)
    assert in_app.session.calls == []


@pytest.mark.parametrize("doc", [_API.entity_compute.__doc__, portal_api.Entity.compute.__doc__,
                                 portal_api.Workspace.entity_compute.__doc__])
def test_compute_docstrings(doc):
    assert doc.startswith("Run a callable entity controller method (view-method, button-method, step-method or "
                          "preprocess-method) and")
    assert " ::version(v14.12.0)" in doc
    assert "Maximum job duration after which it will time out" in doc
    assert "Return value of the controller method" in doc


# ------------------------------------------------------------------ references


def test_jobs_release_every_reference(app_api, in_app, clock, monkeypatch):
    monkeypatch.setattr(portal_api.logger, "disabled", True)

    def cycle():
        in_app.session.answer(201, {"uid": 77}).answer(200, running("busy")).answer(200, {"status": "running"})
        in_app.session.answer(200, {"status": "success", "result": {"data": {"m": 1}, "x": [1]}})
        app_api.entity_compute(workspace_id=7, entity_id=5, method_name="m", params={"a": 1}, timeout=60)
        in_app.session.answer(502, ValueError("not json")).answer(200, running()).answer(200, {"status": "failed",
                                                                                                "error": {"type": "E",
                                                                                                          "message": "m"}})
        for call in (lambda: app_api._create_entity_job(7, 5, "m", {}), lambda: Job(app_api, 7, 1).get_result()):
            expect_error(call, ComputeError)
        in_app.session.calls.clear()
        clock.sleeps.clear()

    assert_no_leak(cycle, rounds=1500)
