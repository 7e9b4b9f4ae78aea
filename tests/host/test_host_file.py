"""Files: local data, paths, lazy URL downloads, copies, temporary-file cleanup, multipart."""

from __future__ import annotations

import gc
import io
import os

import pytest
import requests
from requests_toolbelt.multipart.decoder import MultipartDecoder

from plinth.core import File, _MultipartEncoder

# Large enough to arrive in several chunks.
PAYLOAD = bytes(range(256)) * 1200 + b"tail"


@pytest.mark.parametrize("data, expected", [(b"\x00\x01binary", b"\x00\x01binary"), ("h\u00e9 \u2713\nline", "h\u00e9 \u2713\nline".encode())])
def test_from_data_reads_back(data, expected):
    file = File.from_data(data)
    with file.open_binary() as fh:
        assert fh.read() == expected
    with file.open(encoding="utf-8") as fh:
        assert fh.read() == expected.decode("utf-8")


def test_from_data_rejects_other_types():
    with pytest.raises(TypeError):
        File.from_data(123)  # type: ignore[arg-type]


def test_new_file_is_written_once_then_read(tmp_path):
    file = File()
    with file.open_binary() as fh:
        fh.write(b"abc")
    with file.open_binary() as fh:
        assert fh.read() == b"abc"
    assert os.path.getsize(file.source) == 3


def test_new_file_text_write_keeps_newlines_then_reads():
    file = File()
    with file.open(encoding="utf-8") as fh:
        fh.write("{\n\"k\": \"\u00e9\"}")
    with open(file.source, "rb") as fh:
        assert fh.read() == "{\n\"k\": \"\u00e9\"}".encode("utf-8")
    with file.open(encoding="utf-8") as fh:
        assert fh.read() == "{\n\"k\": \"\u00e9\"}"


def test_from_path_reads_the_file_and_never_deletes_it(tmp_path):
    path = tmp_path / "input.txt"
    path.write_bytes(b"on disk")
    file = File.from_path(path)
    assert file.source == str(path)
    with file.open_binary() as fh:
        assert fh.read() == b"on disk"
    del file
    gc.collect()
    assert path.exists()


def test_from_path_missing_file_fails_at_once(tmp_path):
    with pytest.raises(FileNotFoundError):
        File.from_path(tmp_path / "missing.bin")


def test_copy_is_independent_of_the_original(tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(b"first")
    copy = File.from_path(path).copy()
    path.write_bytes(b"changed")
    with copy.open_binary() as fh:
        assert fh.read() == b"first"
    assert copy.source != str(path)


def test_copy_of_a_new_file_is_a_new_file():
    copy = File().copy()
    with copy.open_binary() as fh:  # writes, because nothing was there
        fh.write(b"x")
    with copy.open_binary() as fh:
        assert fh.read() == b"x"


def test_temporary_files_are_removed_when_no_file_refers_to_them():
    file = File.from_data(b"temporary")
    path = file.source
    assert os.path.exists(path)
    del file
    gc.collect()
    assert not os.path.exists(path)


def test_from_path_on_a_temporary_file_keeps_its_data_alive():
    # Build a file, hand its path on and drop the builder: the data must survive.
    builder = File()
    with builder.open_binary() as fh:
        fh.write(b"built")
    handed_on = File.from_path(builder.source)
    del builder
    gc.collect()
    with handed_on.open_binary() as fh:
        assert fh.read() == b"built"
    path = handed_on.source
    del handed_on
    gc.collect()
    assert not os.path.exists(path)


def test_from_url_downloads_lazily_once_with_the_given_headers(scripted_server):
    scripted_server.script(200, PAYLOAD)
    file = File.from_url(scripted_server.url("/files/7/download/"), headers={"Authorization": "Bearer t"})
    assert scripted_server.received == []
    with file.open_binary() as fh:
        assert fh.read() == PAYLOAD
    with file.open_binary() as fh:
        assert fh.read() == PAYLOAD
    assert len(scripted_server.received) == 1
    method, path, headers = scripted_server.received[0]
    assert (method, path, headers["Authorization"]) == ("GET", "/files/7/download/", "Bearer t")


def test_from_url_error_status_is_raised_not_stored(scripted_server):
    scripted_server.script(404, b"<html>not found</html>")
    scripted_server.script(200, b"real content")
    file = File.from_url(scripted_server.url("/gone"))
    with pytest.raises(requests.HTTPError):
        file.source
    # Nothing half-made is kept: the next access downloads again.
    with file.open_binary() as fh:
        assert fh.read() == b"real content"


def test_copy_of_url_file_downloads_into_the_copy(scripted_server):
    scripted_server.script(200, PAYLOAD)
    copy = File.from_url(scripted_server.url("/result.json")).copy()
    assert len(scripted_server.received) == 1
    with open(copy.source, "rb") as fh:
        assert fh.read() == PAYLOAD


def test_multipart_encoder_sends_fields_then_file():
    source = io.BytesIO(PAYLOAD)
    source.name = "/tmp/job_input.json"
    encoder = _MultipartEncoder({"key": "uploads/1", "size": 12}, source)
    assert encoder.content_type.startswith("multipart/form-data; boundary=")
    parts = MultipartDecoder(encoder.to_string(), encoder.content_type).parts
    names = [p.headers[b"Content-Disposition"].decode() for p in parts]
    assert names[0] == 'form-data; name="key"' and parts[0].content == b"uploads/1"
    assert names[1] == 'form-data; name="size"' and parts[1].content == b"12"
    assert names[2] == 'form-data; name="file"; filename="job_input.json"'
    assert parts[2].content == PAYLOAD


def test_multipart_encoder_uploads_to_a_server(scripted_server):
    scripted_server.script(204)
    with File.from_data(b"payload").open_binary() as fh:
        encoder = _MultipartEncoder({}, fh)
        answer = requests.post(scripted_server.url("/upload"), data=encoder, headers={"Content-Type": encoder.content_type}, timeout=10)
    assert answer.status_code == 204
    assert scripted_server.received[0][2]["Content-Type"] == encoder.content_type
