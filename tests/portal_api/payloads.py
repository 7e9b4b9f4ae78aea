"""JSON objects as the platform sends them, for unit tests."""

from __future__ import annotations

from typing import Any, Optional


def entity_json(id_: int, name: str = "E", *, type_id: int = 3, type_name: str = "Beam",
                properties: Optional[dict] = None, param_types: Optional[dict] = None,
                summary: Optional[dict] = None) -> dict:
    body: dict[str, Any] = {"id": id_, "name": name, "entity_type": type_id, "entity_type_name": type_name}
    if properties is not None:
        body["properties"] = properties
        body["param_types"] = param_types or {}
    if summary is not None:
        body["summary"] = summary
    return body


def page(items: list, count: Optional[int] = None) -> dict:
    return {"count": len(items) if count is None else count, "results": items}


def workspace_json(id_: int = 3, name: str = "W", *, archived: bool = False, app: Any = None) -> dict:
    return {
        "id": id_, "name": name, "description": "d", "visibility": "private",
        "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-02T00:00:00Z",
        "is_archived": archived, "app": app, "app_version": None, "labels": [],
    }


def user_json(id_: int = 1) -> dict:
    return {"id": id_, "first_name": "Ada", "last_name": "Lovelace", "email": "ada@x.test", "job_title": "Engineer"}
