"""Error classes, result types and the serialisable base."""

from __future__ import annotations

import base64

import pytest

import plinth.errors as errors
from plinth.core import DataResult, DownloadResult, _get_button_result_types, _get_view_result_types, _SerializableObject
from plinth.parametrization import _serialize_params

ERROR_NAMES = [
    "BadRequestError",
    "ComputeError",
    "EntityCreateError",
    "EntityDeleteError",
    "EntityNotFoundError",
    "EntityReviseError",
    "ExecutionError",
    "InternalError",
    "PermissionDeniedError",
    "PreconditionFailedError",
    "ResourceNotFoundError",
]


@pytest.mark.parametrize("name", ERROR_NAMES)
def test_errors_raise_with_a_message_or_bare(name):
    cls = getattr(errors, name)
    with pytest.raises(errors.PlinthError, match="^Could not find entity with id 7$"):
        raise cls("Could not find entity with id 7")
    with pytest.raises(cls) as caught:
        raise cls
    assert caught.value.args == ()
    assert cls.__doc__


def test_error_classes_are_distinct():
    classes = [getattr(errors, name) for name in ERROR_NAMES]
    for cls in classes:
        others = tuple(c for c in classes if c is not cls)
        assert not issubclass(cls, others)


def test_data_result_rebuilds_nested_values():
    result = _get_view_result_types()["data"]._deserialize({"beam": {"utilisation": 0.8}}, api=None, workspace_id=3)
    assert isinstance(result, DataResult)
    assert result.data.beam.utilisation == 0.8


def test_download_result_from_content_and_from_url(scripted_server):
    download = _get_button_result_types()["download"]
    inline = download._deserialize({"file_name": "a.txt", "content": base64.b64encode(b"inline").decode()}, api=None, workspace_id=1)
    assert isinstance(inline, DownloadResult) and inline.file_name == "a.txt"
    with inline.file.open_binary() as fh:
        assert fh.read() == b"inline"
    scripted_server.script(200, b"remote")
    remote = download._deserialize({"file_name": "b.txt", "url": scripted_server.url("/b")}, api=None, workspace_id=1)
    assert scripted_server.received == []  # downloaded only when read
    with remote.file.open_binary() as fh:
        assert fh.read() == b"remote"


@pytest.mark.parametrize(
    "value",
    [[1, 2], {"content": "aGk="}, {"file_name": "x"}, {"file_name": "x", "content": "not base64!"}],
)
def test_download_result_rejects_malformed_values(value):
    with pytest.raises((TypeError, ValueError)):
        DownloadResult._deserialize(value, api=None, workspace_id=1)


def test_serializable_object_is_abstract_and_serialises_through_params():
    with pytest.raises(TypeError):
        _SerializableObject()  # type: ignore[abstract]

    class Section(_SerializableObject):
        def _serialize(self):
            return {"width": 0.3, "height": 0.6}

    assert _serialize_params({"section": Section()}) == {"section": {"width": 0.3, "height": 0.6}}
