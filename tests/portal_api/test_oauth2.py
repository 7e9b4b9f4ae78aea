"""Rotating the access token of an OAuth 2.0 integration."""

from __future__ import annotations

import pytest

from plinth.core import _get_requests_headers
from plinth.errors import InternalError, PermissionDeniedError, PreconditionFailedError, ResourceNotFoundError
from plinth.portal_api import API


def test_rotation_posts_through_the_plain_session_every_time(in_app):
    in_app.session.answer(200, {"access_token": "a1"}).answer(200, {"access_token": "a2"})
    api = API()
    assert api._oauth2_integration_rotate_access_token("my-int") == "a1"
    assert api._oauth2_integration_rotate_access_token("my-int") == "a2"
    expected = ("POST", "https://platform.test/api/integrations/oauth2/my-int/rotate_access_token/",
                {"headers": _get_requests_headers("job-token"), "timeout": 10})
    assert in_app.session.calls == [expected, expected]
    assert in_app.session_with_retries.calls == []


def test_rotation_uses_the_current_request_timeout(in_app, monkeypatch):
    from plinth import portal_api

    monkeypatch.setattr(portal_api, "_REQUEST_TIMEOUT", 3)
    in_app.session.answer(200, {"access_token": "a"})
    API()._oauth2_integration_rotate_access_token("x")
    assert in_app.session.calls[0][2]["timeout"] == 3


@pytest.mark.parametrize(
    "status,error,message",
    [
        (403, PermissionDeniedError, "Integration with name ledgerleaf needs login from user"),
        (404, ResourceNotFoundError, "Integration with name ledgerleaf not found"),
        (412, PreconditionFailedError, "Integration with name ledgerleaf not assigned to this app. "
                                       "Did you add the integration to the plinth.config.toml file?"),
    ],
)
def test_rotation_status_codes(in_app, status, error, message):
    in_app.session.answer(status, {"detail": "no"})
    with pytest.raises(error) as info:
        API()._oauth2_integration_rotate_access_token("ledgerleaf")
    assert str(info.value) == message


@pytest.mark.parametrize("status", [500, 201, 400])
def test_other_statuses_raise_bare_internal_error(in_app, status):
    in_app.session.answer(status, {"access_token": "ignored"})
    with pytest.raises(InternalError) as info:
        API()._oauth2_integration_rotate_access_token("x")
    assert info.value.args == ()


def test_answer_without_token_raises_key_error(in_app):
    in_app.session.answer(200, {"token": "x"})
    with pytest.raises(KeyError):
        API()._oauth2_integration_rotate_access_token("x")
