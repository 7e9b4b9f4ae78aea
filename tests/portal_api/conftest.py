"""Fixtures of the portal_api tests: a clean app context and recording sessions."""

from __future__ import annotations

import json as jsonlib
from collections import deque
from typing import Any, Deque, List, Optional, Tuple

import pytest

from plinth.core import _Context


class FakeResponse:
    """A response as the client reads it: status, JSON body, text."""

    def __init__(self, status_code: int = 200, body: Any = None):
        self.status_code = status_code
        self._body = body

    def json(self) -> Any:
        if isinstance(self._body, Exception):
            raise self._body
        # A fresh copy each time, like decoding the body anew.
        return jsonlib.loads(jsonlib.dumps(self._body))

    @property
    def text(self) -> str:
        return "" if self._body is None else jsonlib.dumps(self._body)

    @property
    def content(self) -> bytes:
        return self.text.encode()

    def raise_for_status(self) -> None:
        if self.status_code >= 400:
            raise RuntimeError(self.status_code)


class RecordingSession:
    """Records every request and answers from a queue (or a default)."""

    def __init__(self, name: str):
        self.name = name
        self.calls: List[Tuple[str, str, dict]] = []
        self.answers: Deque[FakeResponse] = deque()
        self.default: Optional[FakeResponse] = None

    def answer(self, status_code: int = 200, body: Any = None) -> "RecordingSession":
        self.answers.append(FakeResponse(status_code, body))
        return self

    def _request(self, method: str, url: str, **kwargs: Any) -> FakeResponse:
        self.calls.append((method, url, kwargs))
        if self.answers:
            return self.answers.popleft()
        if self.default is not None:
            return self.default
        raise AssertionError(f"unexpected {method} {url} on session {self.name}")

    def get(self, url: str, **kwargs: Any) -> FakeResponse:
        return self._request("GET", url, **kwargs)

    def post(self, url: str, **kwargs: Any) -> FakeResponse:
        return self._request("POST", url, **kwargs)

    def patch(self, url: str, **kwargs: Any) -> FakeResponse:
        return self._request("PATCH", url, **kwargs)

    def delete(self, url: str, **kwargs: Any) -> FakeResponse:
        return self._request("DELETE", url, **kwargs)


_CONTEXT_ATTRS = ("job_token", "workspace_id", "entity_id", "session", "session_with_retries")


@pytest.fixture
def ctx(monkeypatch):
    """The app context, restored after the test, with an empty response cache
    and recording sessions in place of the real ones."""
    saved = {name: getattr(_Context, name) for name in _CONTEXT_ATTRS}
    _Context.api_local_cache.clear()
    _Context.job_token = None
    _Context.workspace_id = None
    _Context.entity_id = None
    _Context.session = RecordingSession("session")
    _Context.session_with_retries = RecordingSession("session_with_retries")
    monkeypatch.setenv("PLINTH_API_ENDPOINT", "https://platform.test/api/")
    monkeypatch.delenv("API_HOST", raising=False)
    yield _Context
    for name, value in saved.items():
        setattr(_Context, name, value)
    _Context.api_local_cache.clear()


@pytest.fixture
def in_app(ctx):
    """Code running inside an app job of workspace 7."""
    ctx.job_token = "job-token"
    ctx.workspace_id = 7
    ctx.entity_id = 11
    return ctx
