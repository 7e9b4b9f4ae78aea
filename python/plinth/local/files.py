"""Stored files and temporary storage of the local platform.

Endpoints (below ``/api/``):

- ``workspaces/{ws}/files/{source_id}/`` (GET): the metadata of a stored file,
  ``{"source_id", "scope", "entity_id", "filename"}``; ``.../download/`` (GET) its
  content, streamed. 404 for an unknown file or one of another workspace, 403 when the
  file belongs to an entity the caller may not read.
- ``storage/temporary_file/`` (POST, ``{"file_name": ...}``, optional query
  ``view_type``): a temporary-storage slot. Answers ``temporary_upload_url``,
  ``temporary_upload_kwargs`` (``{"data": {"key": ...}}``, the form fields to send
  along) and ``temporary_download_url``.
- ``storage/temporary_upload/{key}/`` (POST, no token): a ``multipart/form-data``
  form with the field ``key`` and the file part ``file``, written to disk as it
  arrives; 204. ``storage/uploads/{key}/`` takes the upload of a file entity the same
  way (see ``entity_types/{id}/upload/`` in :mod:`plinth.local.api_v1`).
- ``storage/temporary_download/{key}/`` (GET, no token): the uploaded content,
  streamed; 404 until something was uploaded.

The keys in these URLs are unguessable and stand in for the token, like signed URLs.
A slot takes one upload; a second answers 409. The content lives in the platform's
``storage_dir``.
"""

from __future__ import annotations

import os
from typing import Any, Dict

from plinth.local.router import ApiError, Request, Response, route
from plinth.local.uploads import receive_multipart

__all__: list = []


def _stored_file(request: Request, workspace_id: int, source_id: int) -> Dict[str, Any]:
    from plinth.local.api_v1 import _privileged, _token, _workspace

    _workspace(request, workspace_id)
    state = request.state
    record = state.files.get(source_id)
    if record is None or record["workspace"] != workspace_id:
        raise ApiError(404, "File not found.")
    entity = state.entities.get(record["entity_id"]) if record["entity_id"] is not None else None
    if entity is not None and not state.may_read(_token(request), entity, _privileged(request)):
        raise ApiError(403, "You do not have permission to access this file.")
    return record


@route("GET", "workspaces/<int:workspace_id>/files/<int:source_id>/")
def get_file(request: Request, workspace_id: int, source_id: int) -> Dict[str, Any]:
    record = _stored_file(request, workspace_id, source_id)
    return {
        "source_id": record["source_id"],
        "scope": record["scope"],
        "entity_id": record["entity_id"],
        "filename": record["filename"],
    }


@route("GET", "workspaces/<int:workspace_id>/files/<int:source_id>/download/")
def download_file(request: Request, workspace_id: int, source_id: int) -> Response:
    record = _stored_file(request, workspace_id, source_id)
    return _file_response(record["path"], record["content_type"], record["filename"])


def _file_response(path: str, content_type: str, filename: str) -> Response:
    try:
        return Response.file(path, content_type=content_type or "application/octet-stream", filename=filename)
    except FileNotFoundError:
        raise ApiError(404, "File not found.") from None


# ---------------------------------------------------------------------------
# Temporary storage
# ---------------------------------------------------------------------------


@route("POST", "storage/temporary_file/")
def create_temporary_file(request: Request) -> Dict[str, Any]:
    body = request.json()
    if not isinstance(body, dict) or not isinstance(body.get("file_name", ""), str):
        raise ApiError(400, "Expected a JSON object with the text 'file_name'.")
    state = request.state
    key = state.new_key()
    state.temporary[key] = {
        "file_name": body.get("file_name", ""),
        "view_type": request.query_one("view_type"),
        "path": None,
        "owned": True,
        "content_type": None,
    }
    return {
        "temporary_upload_url": request.url_for(f"storage/temporary_upload/{key}/"),
        "temporary_upload_kwargs": {"data": {"key": key}},
        "temporary_download_url": request.url_for(f"storage/temporary_download/{key}/"),
    }


def _receive_into(request: Request, table: str, key: str) -> None:
    """Take a form upload for the slot ``key`` of ``state.<table>``; the body is read unlocked."""
    with request.lock:
        slot = getattr(request.state, table).get(key)
        if slot is None:
            raise ApiError(404, "Unknown upload URL.")
        if slot["path"] is not None or slot.get("receiving"):
            raise ApiError(409, "Something was uploaded to this URL already.")
        slot["receiving"] = True
        state = request.state
    platform = request.platform
    assert platform is not None
    try:
        form = receive_multipart(request, platform.storage_dir)
    except BaseException:
        with request.lock:
            slot["receiving"] = False
        raise
    try:
        if form.fields.get("key") != key:
            raise ApiError(403, "The form's 'key' does not belong to this upload URL.")
        part = form.take("file")
        if part is None:
            raise ApiError(400, "The form has no file part 'file'.")
        with request.lock:
            slot["receiving"] = False
            if state is not platform.state or getattr(state, table).get(key) is not slot:
                os.unlink(part.path)  # the platform was reset meanwhile
                raise ApiError(404, "Unknown upload URL.")
            slot["path"] = part.path
            slot["content_type"] = part.content_type
            if slot.get("file_name") in (None, ""):
                slot["file_name"] = part.filename
            if table == "uploads":
                slot["filename"] = part.filename or key
    finally:
        with request.lock:
            slot["receiving"] = False
        form.discard()


@route("POST", "storage/temporary_upload/<str:key>/", auth=False, lock=False)
def temporary_upload(request: Request, key: str) -> Response:
    _receive_into(request, "temporary", key)
    return Response(204)


@route("POST", "storage/uploads/<str:key>/", auth=False, lock=False)
def entity_file_upload(request: Request, key: str) -> Response:
    _receive_into(request, "uploads", key)
    return Response(204)


@route("GET", "storage/temporary_download/<str:key>/", auth=False)
def temporary_download(request: Request, key: str) -> Response:
    slot = request.state.temporary.get(key)
    if slot is None or slot["path"] is None:
        raise ApiError(404, "Nothing was uploaded to this URL.")
    return _file_response(slot["path"], slot["content_type"], slot["file_name"])
