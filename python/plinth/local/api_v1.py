"""Endpoints of the platform's REST API version 1 (below ``/api/``), as served locally.

Status codes follow the platform: 401 for a missing or unknown token, 403 when the
token may not reach an object that exists, 404 for an object that does not exist (or
lies in an archived workspace), 204 for the parent of a root entity, 412 for an OAuth2
integration that is not assigned to the calling app.
"""

from __future__ import annotations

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
