"""Endpoints of the platform's REST API version 1 (below ``/api/``), as served locally.

Status codes follow the platform: 401 for a missing or unknown token, 403 when the
token may not reach an object that exists, 404 for an object that does not exist (or
lies in an archived workspace), 204 for the parent of a root entity, 412 for an OAuth2
integration that is not assigned to the calling app.

Writes (creation, new parameters, renaming) answer 200 with the entity and its
parameters and record a new revision; deletion answers 204 and takes the subtree with
it. File entities belong to entity types marked ``"file": true``: their content is
uploaded first to the URL that ``entity_types/{id}/upload/`` hands out and the entity is
then created with that upload's ``filename``. Stored files, temporary storage, jobs and
chat fields have modules of their own (``files``, ``compute``, ``chat``).
"""

from __future__ import annotations

import copy
import os
from typing import Any, Callable, Dict, List, Optional

from plinth.local.router import ApiError, Request, Response, route
from plinth.local.state import State, Token

# ---------------------------------------------------------------------------
# Serialisation of records
# ---------------------------------------------------------------------------


def _page(request: Request, items: List[Any], render: Callable[[Any], Dict[str, Any]]) -> Dict[str, Any]:
    limit, offset = request.paging()
    return {"count": len(items), "results": [render(item) for item in items[offset : offset + limit]]}


def _summary(state: State, entity: Dict[str, Any]) -> Optional[Dict[str, Any]]:
    definition = state.entity_types[entity["entity_type"]].get("summary")
    if definition is None:
        return None
    properties = entity["properties"] or {}
    summary: Dict[str, Any] = {}
    for key, item in definition.items():
        value: Any = properties
        for part in item["param"].split("."):
            value = value.get(part) if isinstance(value, dict) else None
        summary[key] = {"value": value, "label": item["label"]}
        if "suffix" in item:
            summary[key]["suffix"] = item["suffix"]
    return summary


def _entity_json(state: State, entity: Dict[str, Any], *, properties: bool, param_types: bool) -> Dict[str, Any]:
    entity_type = state.entity_types[entity["entity_type"]]
    return {
        "id": entity["id"],
        "name": entity["name"],
        "entity_type": entity_type["id"],
        "entity_type_name": entity_type["class_name"],
        "properties": (entity["properties"] or {}) if properties else {},
        "param_types": (entity_type["param_types"] or {}) if param_types else {},
        "summary": _summary(state, entity),
    }


def _workspace_json(state: State, workspace: Dict[str, Any]) -> Dict[str, Any]:
    app = state.apps.get(workspace["app"]) if workspace["app"] is not None else None
    version = state.app_versions.get(workspace["app_version"]) if workspace["app_version"] is not None else None
    return {
        "id": workspace["id"],
        "name": workspace["name"],
        "description": workspace["description"],
        "visibility": workspace["visibility"],
        "created_at": workspace["created_at"],
        "updated_at": workspace["updated_at"],
        "is_archived": workspace["is_archived"],
        "app": {"id": app["id"], "name": app["name"]} if app else None,
        "app_version": {k: v for k, v in version.items() if k != "app"} if version else None,
        "labels": [dict(state.labels[label_id]) for label_id in workspace["labels"]],
    }


def _entity_type_json(entity_type: Dict[str, Any]) -> Dict[str, Any]:
    return {"id": entity_type["id"], "class_name": entity_type["class_name"]}


# ---------------------------------------------------------------------------
# Access checks
# ---------------------------------------------------------------------------


def _token(request: Request) -> Token:
    assert request.token is not None  # guaranteed for routes with auth=True
    return request.token


def _privileged(request: Request) -> bool:
    """``privileged=true`` counts for app tokens only; personal tokens are never privileged."""
    return request.query_bool("privileged") and _token(request).is_app


def _workspace(request: Request, workspace_id: int) -> Dict[str, Any]:
    """The workspace of an entity-level request: 404 missing or archived, 403 not reachable."""
    workspace = request.state.workspaces.get(workspace_id)
    if workspace is None:
        raise ApiError(404, "Workspace not found.")
    if not request.state.may_reach_workspace(_token(request), workspace):
        raise ApiError(403, "You do not have permission to access this workspace.")
    if workspace["is_archived"]:
        raise ApiError(404, "Workspace is archived.")
    return workspace


def _entity(request: Request, workspace_id: int, entity_id: int) -> Dict[str, Any]:
    _workspace(request, workspace_id)
    entity = request.state.entities.get(entity_id)
    if entity is None or entity["workspace"] != workspace_id:
        raise ApiError(404, "Entity not found.")
    if not request.state.may_read(_token(request), entity, _privileged(request)):
        raise ApiError(403, "You do not have permission to access this entity.")
    return entity


def _entity_list(request: Request, ids: List[int], *, type_filter: bool = True) -> Dict[str, Any]:
    """A page of entities: readable ones only, optionally filtered by ``entity_type`` names."""
    state = request.state
    token = _token(request)
    privileged = _privileged(request)
    wanted = set(request.query_list("entity_type")) if type_filter else set()
    entities = []
    for entity_id in ids:
        entity = state.entities[entity_id]
        if wanted and state.entity_types[entity["entity_type"]]["class_name"] not in wanted:
            continue
        if state.may_read(token, entity, privileged):
            entities.append(entity)
    with_properties = request.query_bool("properties")
    with_types = request.query_bool("param_types")
    return _page(
        request, entities, lambda e: _entity_json(state, e, properties=with_properties, param_types=with_types)
    )


# ---------------------------------------------------------------------------
# Users and apps
# ---------------------------------------------------------------------------


@route("GET", "users/current/")
def current_user(request: Request) -> Dict[str, Any]:
    return dict(request.state.users[_token(request).user_id])


@route("GET", "apps/")
def list_apps(request: Request) -> Dict[str, Any]:
    search = (request.query_one("search") or "").lower()
    apps = [app for app in request.state.apps.values() if search in app["name"].lower()]
    return _page(request, apps, lambda app: {"id": app["id"], "name": app["name"]})


# ---------------------------------------------------------------------------
# Workspaces
# ---------------------------------------------------------------------------


@route("GET", "workspaces/")
def list_workspaces(request: Request) -> Dict[str, Any]:
    token = _token(request)
    if token.is_app:
        raise ApiError(403, "Workspaces can only be listed with a personal access token.")
    include_archived = request.query_bool("include_archived")
    app_id = request.query_int("app")
    state = request.state
    workspaces = [
        w
        for w in state.workspaces.values()
        if state.may_reach_workspace(token, w)
        and (include_archived or not w["is_archived"])
        and (app_id is None or w["app"] == app_id)
    ]
    return _page(request, workspaces, lambda w: _workspace_json(state, w))


@route("GET", "workspaces/<int:workspace_id>/")
def get_workspace(request: Request, workspace_id: int) -> Dict[str, Any]:
    token = _token(request)
    if token.is_app:
        raise ApiError(403, "Workspaces can only be read with a personal access token.")
    workspace = request.state.workspaces.get(workspace_id)
    if workspace is None:
        raise ApiError(404, "Workspace not found.")
    if not request.state.may_reach_workspace(token, workspace):
        raise ApiError(403, "You do not have permission to access this workspace.")
    return _workspace_json(request.state, workspace)


# ---------------------------------------------------------------------------
# Entity types
# ---------------------------------------------------------------------------


def _types_of(state: State, workspace_id: int) -> List[Dict[str, Any]]:
    return [t for t in state.entity_types.values() if t["workspace"] == workspace_id]


@route("GET", "workspaces/<int:workspace_id>/entity_types/")
def list_entity_types(request: Request, workspace_id: int) -> Dict[str, Any]:
    _workspace(request, workspace_id)
    return _page(request, _types_of(request.state, workspace_id), _entity_type_json)


@route("GET", "workspaces/<int:workspace_id>/entity_types/<int:entity_type_id>/")
def get_entity_type(request: Request, workspace_id: int, entity_type_id: int) -> Dict[str, Any]:
    _workspace(request, workspace_id)
    entity_type = request.state.entity_types.get(entity_type_id)
    if entity_type is None or entity_type["workspace"] != workspace_id:
        raise ApiError(404, "Entity type not found.")
    return _entity_type_json(entity_type)


@route("GET", "workspaces/<int:workspace_id>/entity_types/<int:entity_type_id>/entities/")
def list_entities_of_type(request: Request, workspace_id: int, entity_type_id: int) -> Dict[str, Any]:
    _workspace(request, workspace_id)
    entity_type = request.state.entity_types.get(entity_type_id)
    if entity_type is None or entity_type["workspace"] != workspace_id:
        raise ApiError(404, "Entity type not found.")
    return _entity_list(request, request.state.by_type.get(entity_type_id, []), type_filter=False)


# ---------------------------------------------------------------------------
# Entities
# ---------------------------------------------------------------------------


@route("GET", "workspaces/<int:workspace_id>/entities/")
def list_root_entities(request: Request, workspace_id: int) -> Dict[str, Any]:
    _workspace(request, workspace_id)
    return _entity_list(request, request.state.roots.get(workspace_id, []))


@route("GET", "workspaces/<int:workspace_id>/entities/<int:entity_id>/")
def get_entity(request: Request, workspace_id: int, entity_id: int) -> Dict[str, Any]:
    entity = _entity(request, workspace_id, entity_id)
    return _entity_json(
        request.state,
        entity,
        properties=request.query_bool("properties"),
        param_types=request.query_bool("param_types"),
    )


@route("GET", "workspaces/<int:workspace_id>/entities/<int:entity_id>/parent/")
def get_parent(request: Request, workspace_id: int, entity_id: int) -> Any:
    entity = _entity(request, workspace_id, entity_id)
    if entity["parent"] is None:
        return Response(204)
    parent = request.state.entities[entity["parent"]]
    if not request.state.may_read(_token(request), parent, _privileged(request)):
        raise ApiError(403, "You do not have permission to access the parent of this entity.")
    return _entity_json(
        request.state,
        parent,
        properties=request.query_bool("properties"),
        param_types=request.query_bool("param_types"),
    )


@route("GET", "workspaces/<int:workspace_id>/entities/<int:entity_id>/entities/")
def list_children(request: Request, workspace_id: int, entity_id: int) -> Dict[str, Any]:
    _entity(request, workspace_id, entity_id)
    return _entity_list(request, request.state.children.get(entity_id, []))


@route("GET", "workspaces/<int:workspace_id>/entities/<int:entity_id>/siblings/")
def list_siblings(request: Request, workspace_id: int, entity_id: int) -> Dict[str, Any]:
    entity = _entity(request, workspace_id, entity_id)
    state = request.state
    if entity["parent"] is None:
        family = state.roots.get(workspace_id, [])
    else:
        family = state.children.get(entity["parent"], [])
    return _entity_list(request, [i for i in family if i != entity_id])


@route("GET", "workspaces/<int:workspace_id>/entities/<int:entity_id>/revisions/")
def list_revisions(request: Request, workspace_id: int, entity_id: int) -> Dict[str, Any]:
    entity = _entity(request, workspace_id, entity_id)
    state = request.state
    param_types = (state.entity_types[entity["entity_type"]]["param_types"] or {}) if request.query_bool("param_types") else {}
    newest_first = list(reversed(state.revisions.get(entity_id, [])))
    return _page(
        request,
        newest_first,
        lambda r: {
            "id": r["id"],
            "properties": r["properties"],
            "param_types": param_types,
            "created_at": r["created_at"],
        },
    )


# ---------------------------------------------------------------------------
# OAuth2 integrations
# ---------------------------------------------------------------------------


@route("POST", "integrations/oauth2/<str:name>/rotate_access_token/")
def rotate_access_token(request: Request, name: str) -> Dict[str, Any]:
    token = _token(request)
    integration = request.state.integrations.get(name)
    if integration is None:
        raise ApiError(404, f"Integration '{name}' not found.")
    if not token.is_app:
        raise ApiError(412, "Integration access tokens can only be rotated by an app.")
    if token.app_id not in integration["apps"]:
        raise ApiError(412, f"Integration '{name}' is not assigned to this app.")
    if token.user_id not in integration["logged_in_users"]:
        raise ApiError(403, f"User has not logged in to integration '{name}'.")
    return {"access_token": request.state.new_access_token(name)}


# ---------------------------------------------------------------------------
# Entity writes: creation, new parameters, renaming, deletion, files
# ---------------------------------------------------------------------------


def _entity_answer(state: State, entity: Dict[str, Any]) -> Dict[str, Any]:
    return _entity_json(state, entity, properties=True, param_types=True)


def _json_object(request: Request) -> Dict[str, Any]:
    body = request.json()
    if not isinstance(body, dict):
        raise ApiError(400, "Expected a JSON object.")
    return body


def _name_of(body: Dict[str, Any]) -> str:
    name = body.get("name")
    if not isinstance(name, str) or not name.strip():
        raise ApiError(400, "'name' must be a non-empty string.")
    return name


def _properties_for(entity_type: Dict[str, Any], properties: Any) -> Optional[Dict[str, Any]]:
    """The properties to store for an entity of this type; 400 when they do not fit."""
    if not isinstance(properties, dict):
        raise ApiError(400, "'properties' must be a JSON object.")
    if entity_type["param_types"] is None:
        if properties:
            raise ApiError(400, f"Entity type '{entity_type['class_name']}' has no parameters.")
        return None
    return copy.deepcopy(properties)


@route("POST", "workspaces/<int:workspace_id>/entities/<int:entity_id>/entities/")
def create_child_entity(request: Request, workspace_id: int, entity_id: int) -> Dict[str, Any]:
    parent = _entity(request, workspace_id, entity_id)
    state = request.state
    body = _json_object(request)
    name = _name_of(body)
    type_id = body.get("entity_type")
    entity_type = state.entity_types.get(type_id) if isinstance(type_id, int) and not isinstance(type_id, bool) else None
    if entity_type is None or entity_type["workspace"] != workspace_id:
        raise ApiError(400, f"Entity type {type_id!r} does not exist in this workspace.")
    properties = _properties_for(entity_type, body.get("properties", {}))
    filename = body.get("filename")
    upload = None
    if entity_type.get("file"):
        upload = state.uploads.get(filename) if isinstance(filename, str) else None
        if upload is None or upload["entity_type"] != entity_type["id"] or upload["path"] is None:
            raise ApiError(400, "A file entity needs the 'filename' of a file uploaded for its entity type.")
    elif filename is not None:
        raise ApiError(400, f"Entity type '{entity_type['class_name']}' is not a file type; 'filename' is not allowed.")
    entity = state.add_entity(workspace_id, entity_type["id"], name, parent["id"], properties)
    state.add_revision(entity)
    if upload is not None:
        del state.uploads[str(filename)]
        state.add_file(workspace_id, upload["filename"], upload["path"], entity_id=entity["id"], content_type=upload["content_type"])
    return _entity_answer(state, entity)


@route("PATCH", "workspaces/<int:workspace_id>/entities/<int:entity_id>/")
def set_entity_params(request: Request, workspace_id: int, entity_id: int) -> Dict[str, Any]:
    entity = _entity(request, workspace_id, entity_id)
    state = request.state
    body = _json_object(request)
    if "properties" not in body:
        raise ApiError(400, "'properties' is required.")
    entity_type = state.entity_types[entity["entity_type"]]
    if entity_type["param_types"] is None:
        raise ApiError(400, f"Entity type '{entity_type['class_name']}' has no parameters.")
    entity["properties"] = _properties_for(entity_type, body["properties"])
    state.add_revision(entity)
    return _entity_answer(state, entity)


@route("POST", "workspaces/<int:workspace_id>/entities/<int:entity_id>/rename/")
def rename_entity(request: Request, workspace_id: int, entity_id: int) -> Dict[str, Any]:
    entity = _entity(request, workspace_id, entity_id)
    entity["name"] = _name_of(_json_object(request))
    request.state.add_revision(entity)
    return _entity_answer(request.state, entity)


@route("DELETE", "workspaces/<int:workspace_id>/entities/<int:entity_id>/")
def delete_entity(request: Request, workspace_id: int, entity_id: int) -> None:
    entity = _entity(request, workspace_id, entity_id)
    state = request.state
    token = _token(request)
    privileged = _privileged(request)
    doomed = state.subtree(entity["id"])
    # A restricted entity below the one deleted must not vanish with it for a user
    # who may not even see it.
    if any(not state.may_read(token, state.entities[i], privileged) for i in doomed):
        raise ApiError(403, "You do not have permission to delete an entity below this one.")
    files = state.files_of(doomed)
    state.delete_entity(entity["id"])
    for record in files:
        del state.files[record["source_id"]]
        _remove_quietly(record["path"])
    return None


@route("GET", "workspaces/<int:workspace_id>/entities/<int:entity_id>/download/")
def download_entity_file(request: Request, workspace_id: int, entity_id: int) -> Dict[str, Any]:
    entity = _entity(request, workspace_id, entity_id)
    state = request.state
    record = next((f for f in state.files.values() if f["scope"] == "entity" and f["entity_id"] == entity["id"]), None)
    if record is None:
        raise ApiError(404, "Entity has no file.")
    key = state.new_key()
    state.temporary[key] = {"file_name": record["filename"], "path": record["path"], "owned": False,
                            "content_type": record["content_type"]}
    return {"temporary_download_url": request.url_for(f"storage/temporary_download/{key}/")}


@route("POST", "workspaces/<int:workspace_id>/entity_types/<int:entity_type_id>/upload/")
def generate_upload_url(request: Request, workspace_id: int, entity_type_id: int) -> Dict[str, Any]:
    _workspace(request, workspace_id)
    state = request.state
    entity_type = state.entity_types.get(entity_type_id)
    if entity_type is None or entity_type["workspace"] != workspace_id:
        raise ApiError(404, "Entity type not found.")
    if not entity_type.get("file"):
        raise ApiError(400, f"Entity type '{entity_type['class_name']}' is not a file type.")
    key = state.new_key()
    state.uploads[key] = {"workspace": workspace_id, "entity_type": entity_type_id, "path": None, "filename": None,
                          "content_type": None}
    return {"url": request.url_for(f"storage/uploads/{key}/"), "fields": {"key": key}, "filename": key}


def _remove_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass
