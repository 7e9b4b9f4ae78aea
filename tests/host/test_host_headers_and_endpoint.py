"""Request headers, URL slashes and the API endpoint from the environment."""

from __future__ import annotations

import json
import sys

import pytest
import requests

import plinth
from plinth.core import (
    _get_api_endpoint,
    _get_requests_authorization_header,
    _get_requests_headers,
    _get_requests_user_agent_header,
    _url_slash,
)


def test_headers_authenticate_with_the_token_and_name_the_sdk():
    headers = _get_requests_headers("tok-123")
    assert headers["Authorization"] == "Bearer tok-123"
    python = f"python/{sys.version_info.major}.{sys.version_info.minor}"
    assert headers["User-Agent"] == f"plinth-sdk/{plinth.__version__} {python}"
    # The client serialises its headers into cache keys: plain JSON, nothing else.
    assert json.loads(json.dumps(headers)) == headers
    assert set(headers) == {"Authorization", "User-Agent"}


def test_single_header_builders_agree_with_the_full_headers():
    assert {**_get_requests_user_agent_header(), **_get_requests_authorization_header("t")} == _get_requests_headers("t")


@pytest.mark.parametrize(
    "token, error",
    [
        (None, EnvironmentError),  # outside a job: refuse rather than send "Bearer None"
        (42, TypeError),
        ("abc\r\nX-Admin: 1", ValueError),  # header smuggling
        ("abc\n", ValueError),
        ("a\x00b", ValueError),
    ],
)
def test_unusable_tokens_are_refused(token, error):
    with pytest.raises(error):
        _get_requests_headers(token)


def test_empty_token_is_accepted():
    assert _get_requests_authorization_header("") == {"Authorization": "Bearer "}


def test_headers_are_accepted_by_the_platform(local_platform):
    answer = requests.get(local_platform.url + "users/current/", headers=_get_requests_headers(local_platform.personal_token), timeout=10)
    assert answer.status_code == 200


@pytest.mark.parametrize(
    "url, expected",
    [
        ("https://h.example/api", "https://h.example/api/"),
        ("https://h.example/api/", "https://h.example/api/"),
        ("https://h.example/api///", "https://h.example/api/"),
        ("http://127.0.0.1:8000", "http://127.0.0.1:8000/"),
        ("", "/"),
    ],
)
def test_url_slash_gives_exactly_one_trailing_slash(url, expected):
    assert _url_slash(url) == expected


@pytest.mark.parametrize(
    "endpoint, api_host, expected",
    [
        ("https://a.example/api", "https://b.example/api/", "https://a.example/api/"),
        (None, "https://b.example/api", "https://b.example/api/"),
        ("", "https://b.example/api//", "https://b.example/api/"),
    ],
)
def test_api_endpoint_prefers_plinth_variable(monkeypatch, endpoint, api_host, expected):
    for name, value in (("PLINTH_API_ENDPOINT", endpoint), ("API_HOST", api_host)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    assert _get_api_endpoint() == expected


def test_api_endpoint_missing_raises_environment_error(monkeypatch):
    monkeypatch.delenv("PLINTH_API_ENDPOINT", raising=False)
    monkeypatch.setenv("API_HOST", "")
    with pytest.raises(EnvironmentError, match="Environment is not set"):
        _get_api_endpoint()
