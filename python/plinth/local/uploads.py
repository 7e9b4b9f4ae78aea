"""Receiving ``multipart/form-data`` uploads on the local platform, streamed to disk.

A handler registered with ``lock=False`` (see :mod:`plinth.local.router`) calls
:func:`receive_multipart` on its request. The body is read from the socket piece by
piece and fed to the push parser of the ``multipart`` package; every file part is
written to a new file in the given directory while it arrives, so an upload of any
size costs a few hundred KiB of memory. Plain form fields (small by nature, at most
``MAX_FIELD_BYTES`` each) are kept as text::

    from plinth.local.uploads import receive_multipart

    @route("POST", "storage/things/", lock=False)
    def upload(request):
        form = receive_multipart(request, request.platform.storage_dir)
        try:
            part = form.files["file"]          # UploadedFile(path, filename, size, ...)
            ...                                # check form.fields, move part.path away
        finally:
            form.discard()                     # removes whatever was not taken

A malformed or truncated form answers 400; a body that is not ``multipart/form-data``
answers 415. Files already written are removed when the form is refused.
"""

from __future__ import annotations

import os
import tempfile
from dataclasses import dataclass, field
from typing import Dict, List, Optional

import multipart

from plinth.local.router import ApiError, Request

__all__ = ["MAX_FIELD_BYTES", "MultipartForm", "UploadedFile", "receive_multipart"]

# Largest plain form field kept in memory; a larger one is refused with 413.
MAX_FIELD_BYTES = 64 * 1024
# Largest number of parts in one form.
MAX_PARTS = 64
# Size of the pieces read from the socket.
READ_SIZE = 256 * 1024


@dataclass
class UploadedFile:
    """One file part, already on disk at ``path``."""

    name: str  # the form field's name
    filename: str  # the file name the client gave ("" when none)
    content_type: str
    path: str
    size: int


@dataclass
class MultipartForm:
    """The parts of a received form: ``fields`` (text) and ``files`` (on disk), by name."""

    fields: Dict[str, str] = field(default_factory=dict)
    files: Dict[str, UploadedFile] = field(default_factory=dict)

    def take(self, name: str) -> Optional[UploadedFile]:
        """Remove the file part ``name`` from the form (so ``discard`` keeps it) and return it."""
        return self.files.pop(name, None)

    def discard(self) -> None:
        """Delete the files of all parts still in the form."""
        for part in self.files.values():
            _remove(part.path)
        self.files.clear()


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def receive_multipart(request: Request, directory: str) -> MultipartForm:
    """Read the request's ``multipart/form-data`` body; file parts go to ``directory``.

    A repeated field or file name keeps the last part. Raises :class:`ApiError` 415 for
    another content type, 400 for a malformed or truncated body, 413 for a plain field
    over ``MAX_FIELD_BYTES``.
    """
    content_type, options = multipart.parse_options_header(request.headers.get("Content-Type", ""))
    if content_type != "multipart/form-data":
        raise ApiError(415, "Expected a multipart/form-data body.")
    boundary = options.get("boundary")
    if not boundary:
        raise ApiError(400, "The multipart/form-data body has no boundary.")
    length_text = request.headers.get("Content-Length")
    try:
        content_length = int(length_text) if length_text else -1
    except ValueError:
        raise ApiError(400, "Invalid Content-Length.") from None

    form = MultipartForm()
    written: List[str] = []
    try:
        parser = multipart.PushMultipartParser(boundary, content_length=content_length, max_segment_count=MAX_PARTS)
        segment = None
        sink = None
        value = bytearray()
        for event in parser.parse_blocking(request.stream.read, READ_SIZE):
            if isinstance(event, multipart.MultipartSegment):
                segment = event
                if segment.filename is not None:
                    descriptor, path = tempfile.mkstemp(prefix="upload-", dir=directory)
                    written.append(path)
                    sink = os.fdopen(descriptor, "wb")
                else:
                    value = bytearray()
            elif event is None:
                assert segment is not None
                if sink is not None:
                    sink.close()
                    sink = None
                    previous = form.files.get(segment.name or "")
                    if previous is not None:
                        _remove(previous.path)
                    form.files[segment.name or ""] = UploadedFile(
                        segment.name or "",
                        os.path.basename(segment.filename or ""),
                        segment.content_type or "application/octet-stream",
                        written[-1],
                        segment.size,
                    )
                else:
                    form.fields[segment.name or ""] = value.decode(segment.charset or "utf-8", "replace")
                segment = None
            elif sink is not None:
                sink.write(event)
            else:
                value += event
                if len(value) > MAX_FIELD_BYTES:
                    raise ApiError(413, f"Form field '{segment.name if segment else ''}' is too large.")
        if not parser.closed:
            raise ApiError(400, "The multipart/form-data body ended early.")
    except multipart.MultipartError as error:
        _discard(written, sink)
        raise ApiError(400, f"Malformed multipart/form-data body: {error}") from None
    except BaseException:
        _discard(written, sink)
        raise
    return form


def _discard(paths: List[str], sink: object) -> None:
    closer = getattr(sink, "close", None)
    if closer is not None:
        closer()
    for path in paths:
        _remove(path)
