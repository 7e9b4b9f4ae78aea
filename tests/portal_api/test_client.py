"""Constructing the client: host, token, token type, query parameters,
cache clearing on deletion."""

from __future__ import annotations

import gc
import os
import subprocess
import sys

import pytest

from plinth import portal_api
from plinth.core import _Context, _get_requests_headers
from plinth.portal_api import API, _API


def test_module_constants_and_logger():
    assert portal_api._DEFAULT_PAGINATION_LIMIT == 100
    assert portal_api._REQUEST_TIMEOUT == 10
    assert portal_api.logger.name == "plinth.portal_api"
    assert "enable_privileged_api" in portal_api._PRIVILEGED_PARAM_DESCRIPTION
    assert portal_api._Context is _Context


@pytest.mark.parametrize(
    "environment,host",
    [
        ("example.plinth.app", "https://example.plinth.app/api/"),
        ("example.plinth.app/", "https://example.plinth.app/api/"),
        ("exa/mple.plinth.app//", "https://example.plinth.app/api/"),
        ("/example", "https://example/api/"),
    ],
)
def test_host_from_environment_argument(ctx, monkeypatch, environment, host):
    monkeypatch.setenv("PLINTH_API_ENDPOINT", "https://ignored.test/api/")
    api = API(environment, "tok")
    assert api.host == host
    assert vars(api) == {"_headers": _get_requests_headers("tok"), "host": host, "_token": "tok"}
    assert list(vars(api)) == ["_headers", "host", "_token"]


@pytest.mark.parametrize(
    "endpoint,api_host,expected",
    [
        ("https://a.test/api", "https://b.test/api/", "https://a.test/api/"),
        (None, "https://b.test/api", "https://b.test/api/"),
        ("https://a.test/api/", None, "https://a.test/api/"),
    ],
)
def test_host_from_environment_variables(ctx, monkeypatch, endpoint, api_host, expected):
    for name, value in (("PLINTH_API_ENDPOINT", endpoint), ("API_HOST", api_host)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    assert API(token="tok").host == expected


def test_missing_environment_raises_chained_to_key_error(ctx, monkeypatch):
    monkeypatch.delenv("PLINTH_API_ENDPOINT")
    with pytest.raises(EnvironmentError, match="^Environment is not set$") as info:
        API(token="tok")
    assert isinstance(info.value.__cause__, KeyError)
    assert info.value.__cause__.args == ("API_HOST",)


@pytest.mark.parametrize(
    "job_token,token,expected",
    [("job", None, "job"), ("job", "", "job"), ("job", "mine", "mine"), (None, "", ""), (None, "mine", "mine")],
)
def test_token_choice(ctx, job_token, token, expected):
    ctx.job_token = job_token
    if token == "" and job_token is None:
        # An empty token outside a job falls back to the (missing) job token.
        with pytest.raises(EnvironmentError, match="^Token is not set$"):
            API(token=token)
        return
    assert API(token=token)._token == expected


def test_no_token_at_all(ctx):
    with pytest.raises(EnvironmentError, match="^Token is not set$"):
        API()


def test_empty_job_token_is_accepted(ctx):
    ctx.job_token = ""
    assert API()._token == ""


def test_base_constructor_sends_nothing_and_stores_in_order(ctx):
    api = _API("tok", "https://h.test/api/")
    assert list(vars(api).items()) == [
        ("_headers", _get_requests_headers("tok")),
        ("host", "https://h.test/api/"),
        ("_token", "tok"),
    ]
    assert ctx.session.calls == [] and ctx.session_with_retries.calls == []


@pytest.mark.parametrize(
    "token,kind",
    [("plnth_abc", "plnth_access_token"), ("plnth", "plnth_access_token"), ("xplnth", "app_token"),
     ("PLNTH1", "app_token"), ("", "app_token"), ("job-token", "app_token")],
)
def test_token_type(ctx, token, kind):
    assert _API(token, "h/")._token_type == kind


@pytest.mark.parametrize(
    "kwargs,expected",
    [
        (dict(include_params=True, privileged=False),
         {"properties": "true", "param_types": "true", "privileged": "false"}),
        (dict(include_params=False, privileged=True, limit=100, offset=0),
         {"properties": "false", "param_types": "false", "limit": 100, "offset": 0, "privileged": "true"}),
        (dict(include_params=True, privileged=False, entity_type_names=["A", "B"], limit=1),
         {"properties": "true", "param_types": "true", "entity_type": ["A", "B"], "limit": 1,
          "privileged": "false"}),
        (dict(include_params=True, privileged=False, entity_type_names=[]),
         {"properties": "true", "param_types": "true", "entity_type": [], "privileged": "false"}),
    ],
)
def test_entity_query_params(ctx, kwargs, expected):
    params = _API("t", "h/")._entity_query_params(**kwargs)
    assert list(params.items()) == list(expected.items())


def test_entity_query_params_offset_without_limit(ctx):
    with pytest.raises(TypeError, match="^Not possible to use offset is not None together with limit is None$"):
        _API("t", "h/")._entity_query_params(include_params=True, privileged=False, offset=0)


@pytest.mark.parametrize("value,text", [(True, "true"), (False, "false"), ("Yes", "yes"), (None, "none")])
def test_privileged_query_params(value, text):
    assert _API._privileged_query_params(value) == {"privileged": text}


def test_del_clears_cache_outside_a_job_only(ctx):
    ctx.api_local_cache["k"] = 1
    ctx.job_token = "job"
    api = API()
    del api
    gc.collect()
    assert "k" in ctx.api_local_cache
    ctx.job_token = None
    other = API(token="tok")
    del other
    gc.collect()
    assert "k" not in ctx.api_local_cache


def test_failed_construction_still_clears_cache(ctx):
    ctx.api_local_cache["k"] = 1
    with pytest.raises(EnvironmentError):
        API()
    gc.collect()
    assert len(ctx.api_local_cache) == 0


def test_context_from_environment_reaches_the_client():
    env = dict(os.environ, PLINTH_JOB_TOKEN="job-from-env", PLINTH_WORKSPACE_ID="12",
               PLINTH_API_ENDPOINT="http://127.0.0.1:1/api")
    code = ("from plinth.portal_api import API; from plinth.core import _Context; a = API(); "
            "print(a._token, a.host, _Context.workspace_id)")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["job-from-env", "http://127.0.0.1:1/api/", "12"]
