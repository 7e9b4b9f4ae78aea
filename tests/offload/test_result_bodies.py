"""Result file bodies, D-Series results and their error texts, OAuth2Integration."""

from __future__ import annotations

import base64
import binascii
import io
import logging

import pytest

from plinth.core import _get_requests_headers
from plinth.errors import ExecutionError, PermissionDeniedError, ResourceNotFoundError
from plinth.external import offload
from plinth.external.offload import OAuth2Integration, _get_dseries_file_body, _get_file_body

from external_fakes import ENDPOINT, TOKEN, job_env  # noqa: F401  (fixture)


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def error_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "plinth.external.offload" and r.levelname == "ERROR"]


# ---------------------------------------------------------------- _get_file_body


@pytest.mark.parametrize(
    "content, encoding, expected",
    [
        ("YWJj", "utf-8", b"abc"),
        (b64(bytes(range(256))), "utf-8", bytes(range(256))),
        ("YW\nJj", "utf-8", b"abc"),  # non-alphabet characters are skipped
        ("YWJj", "utf-16-le", b"abc"),  # encoded with the given encoding; its zero bytes are skipped
    ],
)
def test_file_body_decodes_base64_into_a_fresh_bytes_io(content, encoding, expected, caplog):
    body = _get_file_body(content, encoding)
    assert isinstance(body, io.BytesIO) and body.tell() == 0
    assert body.read() == expected
    assert error_lines(caplog) == []


def test_empty_file_body_logs_and_gives_none(caplog):
    assert _get_file_body("") is None
    assert error_lines(caplog) == [offload.RESULT_CONTENT_NOT_PRESENT]


def test_invalid_base64_body_raises_a_value_error():
    with pytest.raises(binascii.Error) as info:
        _get_file_body("YWJjZ")
    assert isinstance(info.value, ValueError)


# ---------------------------------------------------------------- _get_dseries_file_body

TWO_FILES = {"files": [{"extension": "out", "body": b64(b"results")}, {"extension": "err", "body": b64(b"warnings")}]}


@pytest.mark.parametrize(
    "result, extension, expected, logged",
    [
        (TWO_FILES, "err", b"warnings", []),
        (TWO_FILES, "out", b"results", []),
        (
            {"files": [{"extension": "out", "body": b64(b"first")}, {"extension": "out", "body": b64(b"second")}]},
            "out",
            b"first",
            [],
        ),
        (TWO_FILES, "csv", None, ["No file with extension 'csv' returned by analysis"]),
        ({"files": [], "body": b64(b"single")}, "out", None, ["No file with extension 'out' returned by analysis"]),
        ({"body": b64(b"single")}, "out", b"single", []),
        ({"body": ""}, "out", None, [offload.RESULT_CONTENT_NOT_PRESENT]),
        ({"other": 1}, "out", None, [offload.RESULT_CONTENT_NOT_PRESENT]),
    ],
)
def test_dseries_file_body(result, extension, expected, logged, caplog):
    body = _get_dseries_file_body(result, extension)
    if expected is None:
        assert body is None
    else:
        assert body.read() == expected
    assert error_lines(caplog) == logged


@pytest.mark.parametrize(
    "result",
    [{"files": [{"body": b64(b"x")}]}, {"files": [{"extension": "out"}]}],
)
def test_dseries_entry_without_its_members_raises_key_error(result):
    with pytest.raises(KeyError):
        _get_dseries_file_body(result, "out")


def test_dseries_file_body_uses_the_module_decoder(monkeypatch):
    seen = []
    monkeypatch.setattr(offload, "_get_file_body", lambda content: seen.append(content) or "decoded")
    assert _get_dseries_file_body({"body": "Zm9v"}, "out") == "decoded"
    assert seen == ["Zm9v"]


def test_dseries_exception_map_entries_in_order():
    stuck = "Cannot complete D-series analysis, please check program on external calculation server"
    assert list(offload._dseries_exception_map.items()) == [
        ("Something went wrong in killing D-series after it got stuck", (stuck, ExecutionError)),
        ("An error occured when running D-series", (stuck, ExecutionError)),
        ("Dseries got stuck after access violation error", (stuck, ExecutionError)),
        (
            "D-Series did not start properly. Check correctness of input file and installation",
            ("Cannot start program, please check external calculation server and input file", ExecutionError),
        ),
        (
            "D-Series output file was removed unexpectedly",
            ("Unable to read output file, please check external program and worker installation", ExecutionError),
        ),
        ("D-Series application is stuck", (stuck, ExecutionError)),
    ]


# ---------------------------------------------------------------- OAuth2Integration


def test_every_access_token_call_rotates_through_a_new_client(job_env, monkeypatch):
    job_env.session.answer(200, {"access_token": "tok-1"}).answer(200, {"access_token": "tok-2"})
    made = []
    real_api = offload.API
    monkeypatch.setattr(offload, "API", lambda *a, **k: made.append((a, k)) or real_api(*a, **k))
    integration = OAuth2Integration("fieldnotes-drive")
    assert vars(integration) == {"_name": "fieldnotes-drive"}
    assert integration.get_access_token() == "tok-1"
    assert integration.get_access_token() == "tok-2"
    assert made == [((), {}), ((), {})]
    expected = (
        "POST",
        ENDPOINT + "integrations/oauth2/fieldnotes-drive/rotate_access_token/",
        {"headers": _get_requests_headers(TOKEN), "timeout": 10},
    )
    assert job_env.session.calls == [expected, expected]


@pytest.mark.parametrize("status, error", [(403, PermissionDeniedError), (404, ResourceNotFoundError)])
def test_rotation_errors_reach_the_caller(job_env, status, error):
    job_env.session.answer(status, {"detail": "no"})
    with pytest.raises(error, match="fieldnotes-drive"):
        OAuth2Integration("fieldnotes-drive").get_access_token()


def test_outside_an_app_the_client_cannot_be_built(job_env):
    offload._Context.job_token = None
    with pytest.raises(OSError, match="Token is not set"):
        OAuth2Integration("fieldnotes-drive").get_access_token()
    assert job_env.log == []


def test_docstrings_are_the_documented_ones():
    assert _get_file_body.__doc__.startswith(
        "Method checks the null value of the file content and returns the corresponding file body."
    )
    assert " ::version(14.23.0)" in OAuth2Integration.__doc__
    doc = OAuth2Integration.get_access_token.__doc__
    assert doc.startswith("Obtain the personal access token")
    for text in ("PermissionDeniedError", "needs login from user", "ResourceNotFoundError", "integration not found",
                 "PreconditionFailedError", "integration not assigned to this app"):
        assert text in doc
