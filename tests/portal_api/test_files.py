"""File transfer: stored files of file fields, download handles and uploads into
temporary storage, with the exact requests they send."""

from __future__ import annotations

import hashlib
import io
import tracemalloc
from typing import Any, List, Optional

import pytest
import requests
from requests_toolbelt.multipart.decoder import MultipartDecoder

from plinth import portal_api
from plinth.core import File, _get_requests_headers, _get_requests_user_agent_header
from plinth.portal_api import API, FileResource, _FileResource

HOST = "https://platform.test/api/"
UPLOAD_URL = "https://storage.test/bucket/"
DOWNLOAD_URL = "https://storage.test/bucket/tmp/report.bin?signed=1"


def http_error_response(status: int) -> requests.Response:
    """A real response of the session library, whose raise_for_status raises HTTPError."""
    response = requests.Response()
    response.status_code = status
    response._content = b"{}"
    response.url = "https://platform.test/x"
    return response


def temporary_answer(**overrides: Any) -> dict:
    body = {
        "temporary_upload_url": UPLOAD_URL,
        "temporary_upload_kwargs": {"data": {"key": "tmp/report.bin", "policy": "p0l1cy"}},
        "temporary_download_url": DOWNLOAD_URL,
    }
    body.update(overrides)
    return {k: v for k, v in body.items() if v is not ...}


# ------------------------------------------------------------------ metadata


def test_file_metadata_request_and_record(in_app):
    in_app.session_with_retries.answer(200, {"scope": "entity", "entity_id": None, "filename": "plan.pdf"})
    resource = API()._get_file_resource(workspace_id=3, source_id=42)
    assert in_app.session_with_retries.calls == [
        ("GET", HOST + "workspaces/3/files/42/", {"headers": _get_requests_headers("job-token"), "timeout": 10})
    ]
    assert type(resource) is _FileResource
    assert (resource.source_id, resource.scope, resource.entity_id, resource.filename) == (
        42, "entity", None, "plan.pdf")


def test_file_metadata_is_answered_from_the_cache(in_app):
    in_app.session_with_retries.answer(200, {"scope": "s", "entity_id": 5, "filename": "a.txt"})
    api = API()
    first = api._get_file_resource(workspace_id=3, source_id=42)
    assert api._get_file_resource(source_id=42, workspace_id=3) is first
    assert len(in_app.session_with_retries.calls) == 1


@pytest.mark.parametrize("status", [404, 403, 500, 204])
def test_file_metadata_error_status_is_file_not_found_and_not_cached(in_app, status):
    in_app.session_with_retries.answer(status, {"detail": "no"})
    in_app.session_with_retries.answer(200, {"scope": "s", "entity_id": 5, "filename": "a.txt"})
    api = API()
    with pytest.raises(FileNotFoundError) as info:
        api._get_file_resource(workspace_id=3, source_id=42)
    assert str(info.value) == "Could not retrieve file."
    # The failure was not stored: the next call asks again.
    assert api._get_file_resource(workspace_id=3, source_id=42).filename == "a.txt"
    assert len(in_app.session_with_retries.calls) == 2


def test_file_metadata_without_a_required_key_raises_key_error(in_app):
    in_app.session_with_retries.answer(200, {"scope": "s", "filename": "a.txt"})
    with pytest.raises(KeyError):
        API()._get_file_resource(workspace_id=3, source_id=42)


# ------------------------------------------------------------------ download handle


class FileRecorder:
    """Stands in for the host's File class and records from_url calls."""

    calls: List[tuple] = []

    @classmethod
    def from_url(cls, url: str, headers: Any = None) -> tuple:
        cls.calls.append((url, headers))
        return ("file", url)


def test_download_handle_carries_only_user_agent_and_token(in_app, monkeypatch):
    FileRecorder.calls = []
    monkeypatch.setattr(portal_api, "File", FileRecorder)
    api = API()
    api._headers["X-Extra"] = "not for downloads"
    result = api._get_file_by_source_id(workspace_id=3, source_id=42)
    url = HOST + "workspaces/3/files/42/download/"
    assert result == ("file", url)
    expected_headers = _get_requests_headers("job-token")
    assert FileRecorder.calls == [(url, expected_headers)]
    assert list(FileRecorder.calls[0][1]) == ["User-Agent", "Authorization"]
    # Nothing is fetched here: downloading is the File's business.
    assert in_app.session_with_retries.calls == [] and in_app.session.calls == []


def test_download_handle_is_a_lazy_host_file(in_app):
    file = API()._get_file_by_source_id(workspace_id=3, source_id=42)
    assert isinstance(file, File)
    assert in_app.session_with_retries.calls == []


@pytest.mark.parametrize("missing", ["User-Agent", "Authorization"])
def test_download_handle_needs_both_headers(in_app, missing):
    api = API()
    del api._headers[missing]
    with pytest.raises(KeyError):
        api._get_file_by_source_id(workspace_id=3, source_id=42)


# ------------------------------------------------------------------ FileResource


class StubApi:
    """A client double that records what FileResource asks of it."""

    def __init__(self, content: bytes = b"caf\xc3\xa9\nline 2\n"):
        self.content = content
        self.calls: List[tuple] = []

    def _get_file_by_source_id(self, *, workspace_id: int, source_id: int) -> File:
        self.calls.append(("file", workspace_id, source_id))
        return File.from_data(self.content)

    def _get_file_resource(self, *, workspace_id: int, source_id: int) -> _FileResource:
        self.calls.append(("resource", workspace_id, source_id))
        return _FileResource(source_id=source_id, scope="s", entity_id=None, filename="notes.txt")


def test_file_resource_attributes():
    api = StubApi()
    resource = FileResource(1, 2, api)
    assert vars(resource) == {"_workspace_id": 1, "_source_id": 2, "_api": api}
    assert FileResource(1, 2)._api is None
    assert "File resource stored in the file manager." in FileResource.__doc__


def test_file_resource_uses_its_own_client():
    api = StubApi()
    resource = FileResource(4, 9, api)
    assert resource.filename == "notes.txt"
    with resource.open(encoding="utf-8") as fh:
        assert fh.read() == "café\nline 2\n"
    with resource.open_binary() as fh:
        assert fh.read() == api.content
    assert isinstance(resource.file, File)
    # Nothing is kept: every access asks the client again.
    assert api.calls == [("resource", 4, 9), ("file", 4, 9), ("file", 4, 9), ("file", 4, 9)]


@pytest.mark.parametrize("given", [None, 0, ""])
def test_file_resource_without_client_builds_a_new_api_per_access(monkeypatch, given):
    made: List[StubApi] = []

    def fake_api(*args: Any, **kwargs: Any) -> StubApi:
        assert args == () and kwargs == {}
        made.append(StubApi())
        return made[-1]

    monkeypatch.setattr(portal_api, "API", fake_api)
    resource = FileResource(4, 9, given)
    assert resource.filename == "notes.txt"
    assert resource.filename == "notes.txt"
    resource.file
    assert [api.calls for api in made] == [[("resource", 4, 9)], [("resource", 4, 9)], [("file", 4, 9)]]


def test_file_resource_open_passes_the_encoding():
    opened: List[Optional[str]] = []

    class RecordingFile:
        def open(self, encoding: Optional[str] = None) -> str:
            opened.append(encoding)
            return "handle"

    class Api:
        def _get_file_by_source_id(self, **kwargs: Any) -> RecordingFile:
            return RecordingFile()

    resource = FileResource(1, 2, Api())
    assert resource.open() == "handle"
    assert resource.open("latin-1") == "handle"
    assert opened == [None, "latin-1"]


def test_file_resource_through_a_real_client(in_app):
    in_app.session_with_retries.answer(200, {"scope": "s", "entity_id": 1, "filename": "x.csv"})
    assert FileResource(3, 42).filename == "x.csv"
    assert in_app.session_with_retries.calls[0][1] == HOST + "workspaces/3/files/42/"


# ------------------------------------------------------------------ temporary storage URLs


@pytest.mark.parametrize(
    "kwargs,url,body",
    [
        ({}, HOST + "storage/temporary_file/", {"file_name": ""}),
        ({"file_name": "r.bin"}, HOST + "storage/temporary_file/", {"file_name": "r.bin"}),
        ({"file_name": "r.bin", "view_type": "plot"}, HOST + "storage/temporary_file/?view_type=plot",
         {"file_name": "r.bin"}),
        ({"view_type": 3}, HOST + "storage/temporary_file/?view_type=3", {"file_name": ""}),
    ],
)
def test_temporary_file_urls_request(in_app, kwargs, url, body):
    in_app.session_with_retries.answer(200, temporary_answer())
    result = API()._generate_temporary_file_urls(**kwargs)
    assert in_app.session_with_retries.calls == [
        ("POST", url, {"headers": _get_requests_headers("job-token"), "json": body, "timeout": 10})
    ]
    assert list(in_app.session_with_retries.calls[0][2]) == ["headers", "json", "timeout"]
    assert result == (UPLOAD_URL, {"key": "tmp/report.bin", "policy": "p0l1cy"}, DOWNLOAD_URL)
    assert type(result) is tuple


@pytest.mark.parametrize(
    "overrides",
    [
        {"temporary_upload_kwargs": ...},
        {"temporary_upload_kwargs": {}},
        {"temporary_upload_kwargs": {"data": None}},
        {"temporary_upload_kwargs": None},
    ],
    ids=["no-kwargs", "no-data", "null-data", "null-kwargs"],
)
def test_temporary_file_urls_without_fields_give_empty_fields(in_app, overrides):
    in_app.session_with_retries.answer(200, temporary_answer(**overrides))
    assert API()._generate_temporary_file_urls("a") == (UPLOAD_URL, {}, DOWNLOAD_URL)


@pytest.mark.parametrize("missing", ["temporary_upload_url", "temporary_download_url"])
def test_temporary_file_urls_need_both_urls(in_app, missing):
    in_app.session_with_retries.answer(200, temporary_answer(**{missing: ...}))
    with pytest.raises(KeyError):
        API()._generate_temporary_file_urls("a")


def test_temporary_file_urls_error_status_is_the_session_error(in_app):
    in_app.session_with_retries.answers.append(http_error_response(403))
    with pytest.raises(requests.HTTPError) as info:
        API()._generate_temporary_file_urls("a")
    assert info.value.response.status_code == 403


# ------------------------------------------------------------------ upload


class StreamingSession:
    """Wraps a recording session and reads a streamed request body the way a
    transport does: piece by piece."""

    def __init__(self, inner: Any, piece: int = 64 * 1024):
        self.inner = inner
        self.piece = piece
        self.bodies: List[bytes] = []
        self.body_size = 0
        self.keep_body = True

    def __getattr__(self, name: str) -> Any:
        return getattr(self.inner, name)

    def post(self, url: str, **kwargs: Any) -> Any:
        data = kwargs.get("data")
        if data is not None and hasattr(data, "read"):
            kept = bytearray()
            while True:
                piece = data.read(self.piece)
                if not piece:
                    break
                self.body_size += len(piece)
                if self.keep_body:
                    kept += piece
            self.bodies.append(bytes(kept))
        return self.inner.post(url, **kwargs)


@pytest.fixture
def streaming(in_app):
    in_app.session_with_retries = StreamingSession(in_app.session_with_retries)
    return in_app.session_with_retries


def decode_form(body: bytes, content_type: str) -> list:
    return [(part.headers, part.content) for part in MultipartDecoder(body, content_type).parts]


def test_upload_request_sequence_headers_and_body(streaming):
    streaming.answer(200, temporary_answer()).answer(204)
    content = bytes(range(256)) * 1000
    result = API()._upload_temporary_file(io.BytesIO(content), "report.bin", view_type="plot")
    assert result == DOWNLOAD_URL

    (m1, url1, kw1), (m2, url2, kw2) = streaming.calls
    assert (m1, url1, kw1["json"]) == ("POST", HOST + "storage/temporary_file/?view_type=plot",
                                       {"file_name": "report.bin"})
    assert (m2, url2) == ("POST", UPLOAD_URL)
    assert list(kw2) == ["data", "timeout", "headers"]
    assert kw2["timeout"] == 10
    encoder = kw2["data"]
    assert kw2["headers"] == {"Content-Type": encoder.content_type, **_get_requests_user_agent_header()}
    assert list(kw2["headers"]) == ["Content-Type", "User-Agent"]
    assert "Authorization" not in kw2["headers"]
    assert encoder.content_type.startswith("multipart/form-data; boundary=")

    parts = decode_form(streaming.bodies[0], encoder.content_type)
    # The storage's fields come first, the file last.
    assert [p[1] for p in parts] == [b"tmp/report.bin", b"p0l1cy", content]
    assert b'name="key"' in parts[0][0][b"Content-Disposition"]
    assert b'name="file"' in parts[2][0][b"Content-Disposition"]


def test_upload_gives_the_encoder_the_fields_and_the_file(in_app, monkeypatch):
    made: List[tuple] = []

    class Encoder:
        content_type = "multipart/form-data; boundary=xyz"

        def __init__(self, *args: Any, **kwargs: Any):
            made.append((args, kwargs))

    monkeypatch.setattr(portal_api, "_MultipartEncoder", Encoder)
    in_app.session_with_retries.answer(200, temporary_answer(temporary_upload_kwargs=...)).answer(200)
    file = io.BytesIO(b"x")
    API()._upload_temporary_file(file)
    assert made == [(({}, file), {})]
    assert in_app.session_with_retries.calls[1][2]["headers"]["Content-Type"] == "multipart/form-data; boundary=xyz"


def test_upload_refused_by_the_storage_raises_the_session_error(in_app):
    in_app.session_with_retries.answer(200, temporary_answer())
    in_app.session_with_retries.answers.append(http_error_response(400))
    with pytest.raises(requests.HTTPError):
        API()._upload_temporary_file(io.BytesIO(b"x"), "a")


def test_upload_uses_the_overridable_url_method(in_app):
    class Client(API):
        def _generate_temporary_file_urls(self, file_name: str = "", view_type: Any = None) -> Any:
            assert (file_name, view_type) == ("n", None)
            return ["https://elsewhere.test/up", {"k": "v"}, "https://elsewhere.test/down"]

    in_app.session_with_retries.answer(200)
    assert Client()._upload_temporary_file(io.BytesIO(b"x"), "n") == "https://elsewhere.test/down"
    assert [c[1] for c in in_app.session_with_retries.calls] == ["https://elsewhere.test/up"]


@pytest.mark.parametrize("urls", [("u", {}), ("u", {}, "d", "extra")])
def test_upload_rejects_a_malformed_url_triple(in_app, urls):
    class Client(API):
        def _generate_temporary_file_urls(self, file_name: str = "", view_type: Any = None) -> Any:
            return urls

    with pytest.raises(ValueError, match="unpack"):
        Client()._upload_temporary_file(io.BytesIO(b"x"))
    assert in_app.session_with_retries.calls == []


class PatternFile(io.RawIOBase):
    """A read-only binary file of `size` bytes that exist only while they are read."""

    def __init__(self, size: int):
        self.size = size
        self.position = 0
        self.name = "big.bin"

    @property
    def len(self) -> int:
        # The encoder sizes the body from this (a file on disk has its size in fstat).
        return self.size

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        # Byte k of the file is (k // 4096) % 251, whatever the read sizes.
        n = max(0, min(len(buffer), self.size - self.position))
        view = memoryview(buffer).cast("B")
        position, end, filled = self.position, self.position + n, 0
        while position < end:
            block_end = min((position // 4096 + 1) * 4096, end)
            view[filled:filled + block_end - position] = bytes([position // 4096 % 251]) * (block_end - position)
            filled += block_end - position
            position = block_end
        self.position = end
        return n

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        base = {io.SEEK_SET: 0, io.SEEK_CUR: self.position, io.SEEK_END: self.size}[whence]
        self.position = base + offset
        return self.position

    def tell(self) -> int:
        return self.position

    def seekable(self) -> bool:
        return True


def pattern_digest(size: int) -> str:
    digest = hashlib.sha256()
    source = PatternFile(size)
    while chunk := source.read(1 << 20):
        digest.update(chunk)
    return digest.hexdigest()


def test_upload_streams_the_file_with_bounded_memory(streaming):
    """A file many times larger than the memory the upload may take is sent whole, while
    the traced memory never holds more than a few read buffers."""
    size = 48 * 1024 * 1024
    streaming.keep_body = False
    streaming.answer(200, temporary_answer(temporary_upload_kwargs=...)).answer(200)
    tracemalloc.start()
    try:
        API()._upload_temporary_file(PatternFile(size), "big.bin")
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 4 * 1024 * 1024, peak
    # The whole file went out: the body is the file plus the form's small framing.
    assert size < streaming.body_size < size + 1024
    encoder = streaming.calls[1][2]["data"]
    assert encoder.len == streaming.body_size


def test_upload_body_of_a_larger_file_is_exact(streaming):
    size = 3 * 1024 * 1024 + 17
    streaming.answer(200, temporary_answer()).answer(200)
    API()._upload_temporary_file(PatternFile(size), "big.bin")
    encoder = streaming.calls[1][2]["data"]
    parts = decode_form(streaming.bodies[0], encoder.content_type)
    assert hashlib.sha256(parts[-1][1]).hexdigest() == pattern_digest(size)


# ------------------------------------------------------------------ references


@pytest.mark.parametrize("name", ["metadata", "metadata_error", "download_handle", "urls", "upload", "resource"])
def test_no_reference_leak(in_app, name):
    from leakcheck import assert_no_leak, expect_error

    session = in_app.session_with_retries
    api = API()
    small = temporary_answer()

    def metadata() -> None:
        in_app.api_local_cache.clear()
        session.answer(200, {"scope": "s", "entity_id": 1, "filename": "f"})
        api._get_file_resource(workspace_id=3, source_id=42)

    def metadata_error() -> None:
        session.answer(404)
        expect_error(lambda: api._get_file_resource(workspace_id=3, source_id=43), FileNotFoundError)

    def urls() -> None:
        session.answer(200, small)
        api._generate_temporary_file_urls("a", "plot")

    def upload() -> None:
        session.answer(200, small).answer(200)
        api._upload_temporary_file(io.BytesIO(b"abc"), "a")

    stub = StubApi()

    def resource() -> None:
        stub.calls.clear()
        FileResource(1, 2, stub).filename

    step = {
        "metadata": metadata, "metadata_error": metadata_error, "urls": urls, "upload": upload,
        "resource": resource,
        "download_handle": lambda: api._get_file_by_source_id(workspace_id=3, source_id=42),
    }[name]

    def operation() -> None:
        step()
        session.calls.clear()

    assert_no_leak(operation)
