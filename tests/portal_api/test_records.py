"""Records built from the platform's JSON answers."""

from __future__ import annotations

import datetime
from unittest import mock

import pytest
from munch import Munch

import plinth.parametrization
from plinth import portal_api
from plinth.core import Color
from plinth.errors import ResourceNotFoundError
from plinth.portal_api import (App, AppVersion, EntityRevision, EntityType, Label, User, Workspace,
                               _FileResource, _ResolvedEntity)

from payloads import entity_json, user_json, workspace_json

API = object()


def test_from_json_removes_id_and_ignores_unknown_keys():
    body = dict(user_json(9), department="new key")
    user = User._from_json(API, body)
    assert "id" not in body and body["department"] == "new key"
    assert (user.id, user.full_name, user._api) == (9, "Ada Lovelace", API)
    assert vars(user) == {"_api": API, "id": 9, "first_name": "Ada", "last_name": "Lovelace",
                          "email": "ada@x.test", "job_title": "Engineer"}


@pytest.mark.parametrize("cls,body", [
    (User, {"id": 1, "first_name": "A"}),
    (App, {"id": 1}),
    (EntityType, {"id": 1, "name": "wrong key"}),
])
def test_missing_keys_raise_type_error(cls, body):
    with pytest.raises(TypeError):
        cls._from_json(API, body)


def test_from_json_without_id_raises_key_error():
    with pytest.raises(KeyError):
        App._from_json(API, {"name": "a"})


def test_label_color_goes_through_color_from_hex_without_hash():
    with mock.patch.object(portal_api.Color, "from_hex", return_value="C") as from_hex:
        label = Label._from_json(API, {"id": 1, "name": "n", "description": "d", "color": "#FF0000"})
    from_hex.assert_called_once_with("FF0000")
    assert label.color == "C"
    assert Label(API, 1, "n", "d", "00FF00").color == Color(0, 255, 0)


def test_workspace_conversions():
    body = workspace_json(4, "Site", app={"id": 2, "name": "Bridge", "extra": 1})
    body["app_version"] = {"id": 5, "tag": "v1", "status": "ok", "app_type": "web", "sdk_version": "1",
                           "python_version": "3.11", "created_at": "2024"}
    body["labels"] = [{"id": 1, "name": "a", "description": "", "color": "#000000"},
                      {"id": 2, "name": "b", "description": "", "color": "FFFFFF"}]
    ws = Workspace._from_json(API, body)
    assert ws.app == App(API, 2, "Bridge") and ws.app._api is API
    assert ws.app_version.tag == "v1" and isinstance(ws.app_version, AppVersion)
    assert [label.name for label in ws.labels] == ["a", "b"]
    assert [label.color for label in ws.labels] == [Color(0, 0, 0), Color(255, 255, 255)]


@pytest.mark.parametrize("app", [None, {}])
def test_workspace_without_app(app):
    ws = Workspace._from_json(API, workspace_json(app=app))
    assert ws.app is None and ws.app_version is None and ws.labels == []


@pytest.mark.parametrize("record,text", [
    (Label(API, 1, "n", "d", "#FF0000"), "Label(id=1, name=n, color=#FF0000)"),
    (App(API, 2, "Bridge"), "App(id=2, name=Bridge)"),
    (AppVersion(API, 3, "v1", "ok", "web", "1", "3.11", "t"), "AppVersion(id=3, tag=v1, status=ok, app_type=web)"),
    (EntityType(API, 4, "Beam"), "EntityType(id=4, name=Beam)"),
    (_ResolvedEntity(API, "n", 7, None), "Entity(id=7)"),
    (EntityRevision(API, 1, Munch(), datetime.datetime(2024, 1, 2, 3, 4, 5)),
     "EntityRevision(created_date=2024-01-02 03:04:05)"),
    (Workspace._from_json(API, workspace_json(3, "W", archived=True)), "Workspace(id=3, name=W) [Archived]"),
    (Workspace._from_json(API, workspace_json(3, "W")), "Workspace(id=3, name=W)"),
])
def test_representations(record, text):
    assert repr(record) == text


def test_subclass_names_appear_in_representations():
    class MyWorkspace(Workspace):
        pass

    assert repr(MyWorkspace._from_json(API, workspace_json(1, "X"))) == "MyWorkspace(id=1, name=X)"


@pytest.mark.parametrize("a,b,equal", [
    (App(API, 1, "a"), App(object(), 1, "a"), True),
    (App(API, 1, "a"), App(API, 2, "a"), False),
    (EntityType(API, 1, "T"), EntityType(API, 1, "T", extra=1), True),
    (EntityType(API, 1, "T"), EntityType(API, 1, "U"), False),
    (User(API, id_=1, first_name="a", last_name="b", email="e", job_title="j"),
     User(API, id_=1, first_name="a", last_name="b", email="e", job_title="other"), False),
    (Label(API, 1, "n", "d", "#000000"), Label(API, 1, "n", "d", "000000"), True),
    (Workspace._from_json(API, workspace_json(1, "W")), Workspace._from_json(API, workspace_json(1, "W")), True),
])
def test_equality(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is (not equal)


@pytest.mark.parametrize("record", [App(API, 1, "a"), EntityType(API, 1, "T"), Label(API, 1, "n", "d", "#000000"),
                                    Workspace._from_json(API, workspace_json()),
                                    User(API, id_=1, first_name="a", last_name="b", email="e", job_title="j"),
                                    AppVersion(API, 3, "v1", "ok", "web", "1", "3.11", "t")])
def test_records_with_equality_are_unhashable(record):
    assert record != object()
    with pytest.raises(TypeError):
        hash(record)


def test_records_without_equality_keep_identity():
    a, b = _ResolvedEntity(API, "n", 1, None), _ResolvedEntity(API, "n", 1, None)
    assert a != b and a == a and len({a, b}) == 2


def test_resolved_entity_from_json_deserialises_params_and_summary():
    body = entity_json(7, "Beam 1", type_id=3, type_name="Beam", properties={"length": 5},
                       param_types={"length": "float"}, summary={"mass": 2})
    with mock.patch.object(plinth.parametrization, "_deserialize_params", return_value=Munch(x=1)) as des:
        record = _ResolvedEntity.from_json(body, api=API, workspace_id=12)
    des.assert_called_once_with({"length": "float"}, {"length": 5}, workspace_id=12, entity_id=7, api=API)
    assert record.last_saved_params == Munch(x=1)
    assert record.last_saved_summary == Munch(mass=2) and isinstance(record.last_saved_summary, Munch)
    assert record.entity_type == EntityType(API, 3, "Beam") and record.name == "Beam 1" and record.id == 7


@pytest.mark.parametrize("properties", [None, {}])
def test_entity_without_params_raises_attribute_error(properties):
    body = entity_json(7)
    if properties is not None:
        body["properties"] = properties
    record = _ResolvedEntity.from_json(body, api=API, workspace_id=1)
    with pytest.raises(AttributeError, match="^`params` are not present because the entity type has no "
                                             "parametrization, or `include_params` is not set to `True`$"):
        record.last_saved_params
    with pytest.raises(AttributeError, match="^`last_saved_summary` is not present$"):
        record.last_saved_summary


def test_revision_timestamps():
    body = {"id": 4, "properties": {"a": 1}, "created_at": "2024-01-02T03:04:05.123456Z"}
    revision = EntityRevision._from_json(body, api=API, workspace_id=1, entity_id=2)
    assert revision.created_date == datetime.datetime(2024, 1, 2, 3, 4, 5, 123456)
    assert revision.created_date.tzinfo is None and revision.params == Munch(a=1) and revision.id == 4
    with pytest.raises(ValueError):
        EntityRevision._from_json(dict(body, created_at="2024-01-02T03:04:05Z"), api=API, workspace_id=1,
                                  entity_id=2)


def test_file_resource_from_json():
    resource = _FileResource._from_json(5, {"scope": "entity", "entity_id": None, "filename": "a.txt", "x": 1})
    assert vars(resource) == {"source_id": 5, "scope": "entity", "entity_id": None, "filename": "a.txt"}
    with pytest.raises(KeyError):
        _FileResource._from_json(5, {"scope": "entity", "filename": "a.txt"})


@pytest.mark.parametrize("method,args", [
    ("get_root_entities", ()), ("get_entity", (1,)), ("get_entity_types", ()), ("get_entity_type", (1,))])
def test_archived_workspace_refuses_reads(method, args):
    api = mock.Mock()
    ws = Workspace._from_json(api, workspace_json(archived=True))
    with pytest.raises(ResourceNotFoundError,
                       match="^Workspace is archived. Cannot access resources within an archived workspace.$"):
        getattr(ws, method)(*args)
    assert api.mock_calls == []


def test_workspace_reads_delegate_with_its_id():
    api = mock.Mock()
    ws = Workspace._from_json(api, workspace_json(3))
    ws.get_root_entities(entity_type_names=["A"])
    ws.get_entity(5, True)
    ws.get_entity_types()
    ws.get_entity_type(8)
    assert api.mock_calls == [
        mock.call.get_root_entities(workspace_id=3, entity_type_names=["A"], include_params=True, privileged=False),
        mock.call.get_entity(5, privileged=True, workspace_id=3),
        mock.call.get_entity_types(workspace_id=3),
        mock.call.get_entity_type(8, workspace_id=3),
    ]
