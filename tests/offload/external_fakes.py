"""Recording stand-ins for the job protocol tests: sessions, responses, a clock.

``job_env`` (a fixture, imported by the test modules) puts recording sessions and a
job token into the app context, points the API endpoint at a made-up host and gives
the offload module a fake ``time`` whose ``sleep`` advances its clock instead of
waiting.
"""

from __future__ import annotations

import json as jsonlib
from collections import deque
from typing import Any, Callable, Deque, List, Optional, Tuple

import pytest

from plinth.core import _Context
from plinth.external import offload

ENDPOINT = "https://platform.test/api/"
TOKEN = "job-token-7"

_MISSING = object()


class FakeResponse:
    def __init__(self, status_code: int = 200, body: Any = None, *, raw: Optional[bytes] = None):
        self.status_code = status_code
        self._body = body
        self._raw = raw

    def json(self) -> Any:
        return jsonlib.loads(self.content)

    @property
    def content(self) -> bytes:
        if self._raw is not None:
            return self._raw
        return b"" if self._body is None else jsonlib.dumps(self._body).encode()

    @property
    def text(self) -> str:
        return self.content.decode()


class RecordingSession:
    """Records ``(method, url, kwargs)`` and answers from a queue, then ``default``.

    ``on_call`` (optional) sees each call while it happens, e.g. to read a streamed
    body while its file is still open.
    """

    def __init__(self, name: str, log: Optional[list] = None):
        self.name = name
        self.log = log if log is not None else []
        self.calls: List[Tuple[str, str, dict]] = []
        self.answers: Deque[FakeResponse] = deque()
        self.default: Optional[FakeResponse] = None
        self.on_call: Optional[Callable[[str, str, dict], None]] = None

    def answer(self, status_code: int = 200, body: Any = None, **kwargs: Any) -> "RecordingSession":
        self.answers.append(FakeResponse(status_code, body, **kwargs))
        return self

    def _request(self, method: str, url: str, **kwargs: Any) -> FakeResponse:
        self.calls.append((method, url, kwargs))
        self.log.append((self.name, method, url))
        if self.on_call is not None:
            self.on_call(method, url, kwargs)
        if self.answers:
            return self.answers.popleft()
        if self.default is not None:
            return self.default
        raise AssertionError(f"unexpected {method} {url} on session {self.name}")

    def get(self, url: str, **kwargs: Any) -> FakeResponse:
        return self._request("GET", url, **kwargs)

    def post(self, url: str, **kwargs: Any) -> FakeResponse:
        return self._request("POST", url, **kwargs)


class FakeTime:
    """``time`` as the module sees it: ``sleep`` advances ``now`` and is recorded;
    every ``time()`` call can also advance the clock by ``tick`` seconds."""

    def __init__(self, start: float = 1000.0, tick: float = 0.0):
        self.now = start
        self.tick = tick
        self.sleeps: List[float] = []

    def time(self) -> float:
        value = self.now
        self.now += self.tick
        return value

    def sleep(self, seconds: float) -> None:
        self.sleeps.append(seconds)
        self.now += seconds


class JobEnv:
    def __init__(self, session: RecordingSession, retrying: RecordingSession, clock: FakeTime):
        self.session = session
        self.retrying = retrying
        self.clock = clock

    def url(self, tail: str) -> str:
        return ENDPOINT + tail

    @property
    def auth_headers(self) -> dict:
        headers = dict(offload._get_requests_authorization_header(TOKEN))
        headers.update(offload._get_requests_user_agent_header())
        return headers

    def created(self, job_id: Any = 17, upload_url: str = "https://files.test/upload/17",
                upload_data: Any = _MISSING) -> "JobEnv":
        data = {"key": "jobs/17/input", "policy": "p-17"} if upload_data is _MISSING else upload_data
        self.session.answer(200, {"id": job_id, "upload_url": upload_url, "upload_data": data})
        return self

    def uploaded_and_started(self) -> "JobEnv":
        self.retrying.answer(204).answer(200, {})
        return self

    def running(self, polls: int) -> "JobEnv":
        for _ in range(polls):
            self.retrying.answer(404, {"detail": "Not found."})
        return self

    def finished(self, status: str = "SUCCESS", message: str = "", result_url: str = "https://files.test/result/17",
                 result: Any = _MISSING) -> "JobEnv":
        self.retrying.answer(200, {"status": status, "message": message, "result_url": result_url})
        if result is not _MISSING:
            self.retrying.answer(200, raw=jsonlib.dumps(result).encode("utf-8"))
        return self

    @property
    def log(self) -> List[Tuple[str, str, str]]:
        """Every request of both sessions in order: (session name, method, url)."""
        return self.session.log


@pytest.fixture
def job_env(monkeypatch):
    saved = {name: getattr(_Context, name) for name in ("job_token", "session", "session_with_retries")}
    log: list = []
    session = RecordingSession("session", log)
    retrying = RecordingSession("retrying", log)
    _Context.job_token = TOKEN
    _Context.session = session
    _Context.session_with_retries = retrying
    monkeypatch.setenv("PLINTH_API_ENDPOINT", ENDPOINT)
    monkeypatch.delenv("API_HOST", raising=False)
    clock = FakeTime()
    monkeypatch.setattr(offload, "time", clock)
    try:
        yield JobEnv(session, retrying, clock)
    finally:
        for name, value in saved.items():
            setattr(_Context, name, value)
