"""The local platform's read endpoints, over plain HTTP."""

from __future__ import annotations

import datetime

import pytest

from plinth.core import Color
from plinth.parametrization import _deserialize_params

WORKSPACE_KEYS = {"id", "name", "description", "visibility", "created_at", "updated_at", "is_archived", "app", "app_version", "labels"}
ENTITY_KEYS = {"id", "name", "entity_type", "entity_type_name", "properties", "param_types", "summary"}


def _ids(body):
    return [item["id"] for item in body["results"]]


def _entity_named(platform, name):
    return next(e for e in platform.state.entities.values() if e["name"] == name)


# Apps --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "search, names",
    [
        ("structural-designer", ["structural-designer", "structural-designer-legacy"]),
        ("LOAD", ["load-calculator"]),
        ("nothing-like-it", []),
        ("", ["structural-designer", "load-calculator", "structural-designer-legacy"]),
    ],
)
def test_apps_search_is_a_case_insensitive_substring_match(http, search, names):
    body = http.get("apps/", "alice_app", search=search).json()
    assert [a["name"] for a in body["results"]] == names
    assert body["count"] == len(names)


def test_apps_are_paged(http):
    body = http.get("apps/", limit=1, offset=1).json()
    assert body["count"] == 3 and [a["name"] for a in body["results"]] == ["load-calculator"]


# Workspaces --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "token, params, ids",
    [
        ("alice_personal", {}, [1, 2, 4, 5]),
        ("alice_personal", {"include_archived": "true"}, [1, 2, 3, 4, 5]),
        ("alice_personal", {"include_archived": "True"}, [1, 2, 3, 4, 5]),
        ("alice_personal", {"include_archived": "false", "app": 1}, [1]),
        ("alice_personal", {"include_archived": "true", "app": 1}, [1, 3]),
        ("alice_personal", {"app": 3}, [5]),
        ("bob_personal", {"include_archived": "true"}, [1, 3, 4]),
        ("dan_personal", {}, []),
    ],
)
def test_workspace_listing_filters(http, token, params, ids):
    assert _ids(http.get("workspaces/", token, **params).json()) == ids


@pytest.mark.parametrize("path", ["workspaces/", "workspaces/1/"])
def test_workspaces_need_a_personal_token(http, path):
    assert http.get(path, "alice_app").status_code == 403


def test_workspace_object(http):
    body = http.get("workspaces/1/").json()
    assert set(body) == WORKSPACE_KEYS
    assert body["app"] == {"id": 1, "name": "structural-designer"}
    assert set(body["app_version"]) == {"id", "tag", "status", "app_type", "sdk_version", "python_version", "created_at"}
    assert [label["name"] for label in body["labels"]] == ["Concrete", "Priority"]
    # Label colours are "#RRGGBB", which the client turns into colours.
    assert Color.from_hex(body["labels"][0]["color"].replace("#", "")) == Color(0x1F, 0x77, 0xB4)


def test_workspace_without_app_and_archived_workspace(http):
    assert http.get("workspaces/4/").json()["app"] is None
    assert http.get("workspaces/4/").json()["app_version"] is None
    assert http.get("workspaces/3/").json()["is_archived"] is True


@pytest.mark.parametrize("token, workspace, status", [("bob_personal", 2, 403), ("alice_personal", 99, 404), ("dan_personal", 1, 403)])
def test_workspace_not_reachable(http, token, workspace, status):
    assert http.get(f"workspaces/{workspace}/", token).status_code == status


# Entity types ------------------------------------------------------------------------


def test_entity_types_of_a_workspace(http):
    body = http.get("workspaces/1/entity_types/", "alice_app").json()
    assert [t["class_name"] for t in body["results"]] == ["Project", "Building", "Floor", "Beam", "Document", "Attachment"]
    assert http.get("workspaces/1/entity_types/4/", "alice_app").json() == {"id": 4, "class_name": "Beam"}


@pytest.mark.parametrize("path, status", [("workspaces/1/entity_types/6/", 404), ("workspaces/1/entity_types/999/", 404), ("workspaces/2/entity_types/6/", 403)])
def test_entity_type_of_another_workspace(http, path, status):
    assert http.get(path, "alice_app").status_code == status


# Entities: paging and filters --------------------------------------------------------


def test_entities_of_a_type_span_several_pages(http):
    items, sizes, count = http.all_pages("workspaces/1/entity_types/4/entities/")
    assert count == 228 and sizes == [100, 100, 28]
    assert len({e["id"] for e in items}) == 228
    assert {e["entity_type_name"] for e in items} == {"Beam"}


def test_paging_defaults_and_bounds(http):
    default = http.get("workspaces/1/entity_types/4/entities/", "alice_app").json()
    assert len(default["results"]) == 100
    beyond = http.get("workspaces/1/entity_types/4/entities/", "alice_app", offset=500).json()
    assert beyond == {"count": 228, "results": []}
    capped = http.get("workspaces/1/entity_types/4/entities/", "alice_app", limit=5000).json()
    assert len(capped["results"]) == 228


@pytest.mark.parametrize(
    "entity_types, names",
    [
        ([], ["Site survey", "Harbour Offices Phase 1", "Harbour Offices Phase 2"]),
        (["Project"], ["Harbour Offices Phase 1", "Harbour Offices Phase 2"]),
        (["Document"], ["Site survey"]),
        (["Project", "Document"], ["Site survey", "Harbour Offices Phase 1", "Harbour Offices Phase 2"]),
        (["Beam"], []),
        (["project"], []),
    ],
)
def test_root_entities_filtered_by_type_names(http, entity_types, names):
    body = http.get("workspaces/1/entities/", "alice_app", entity_type=entity_types).json()
    assert [e["name"] for e in body["results"]] == names


def test_children_with_and_without_filter(platform, http):
    project = _entity_named(platform, "Harbour Offices Phase 1")["id"]
    everything = http.get(f"workspaces/1/entities/{project}/entities/", "alice_app").json()
    assert [e["entity_type_name"] for e in everything["results"]] == ["Document", "Building", "Building", "Building"]
    buildings = http.get(f"workspaces/1/entities/{project}/entities/", "alice_app", entity_type="Building").json()
    assert buildings["count"] == 3


def test_siblings_exclude_the_entity_itself(platform, http):
    beam = _entity_named(platform, "Beam P1-A0.03")
    body = http.get(f"workspaces/1/entities/{beam['id']}/siblings/", "alice_app").json()
    assert body["count"] == 11 and beam["id"] not in _ids(body)
    assert {e["name"][:-3] for e in body["results"]} == {"Beam P1-A0"}
    root = _entity_named(platform, "Site survey")["id"]
    roots = http.get(f"workspaces/1/entities/{root}/siblings/", "alice_app", entity_type="Project").json()
    assert [e["name"] for e in roots["results"]] == ["Harbour Offices Phase 1", "Harbour Offices Phase 2"]


def test_parent_of_a_root_entity_is_204_without_body(platform, http):
    root = _entity_named(platform, "Harbour Offices Phase 1")["id"]
    answer = http.get(f"workspaces/1/entities/{root}/parent/", "alice_app")
    assert (answer.status_code, answer.content) == (204, b"")


def test_walking_up_through_parents(platform, http):
    entity_id = _entity_named(platform, "Beam P1-B2.07")["id"]
    names = []
    while (answer := http.get(f"workspaces/1/entities/{entity_id}/parent/", "alice_app")).status_code == 200:
        entity_id = answer.json()["id"]
        names.append(answer.json()["name"])
    assert names == ["Floor P1-B2", "Building P1-B", "Harbour Offices Phase 1"]


# Entities: contents -----------------------------------------------------------------


@pytest.mark.parametrize(
    "params, has_properties, has_types",
    [({}, False, False), ({"properties": "true"}, True, False), ({"param_types": "true"}, False, True), ({"properties": "true", "param_types": "true"}, True, True)],
)
def test_properties_and_param_types_only_on_request(platform, http, params, has_properties, has_types):
    beam = _entity_named(platform, "Beam P1-A0.02")
    body = http.get(f"workspaces/1/entities/{beam['id']}/", "alice_app", **params).json()
    assert set(body) == ENTITY_KEYS
    assert (body["entity_type"], body["entity_type_name"], body["name"]) == (4, "Beam", "Beam P1-A0.02")
    assert bool(body["properties"]) is has_properties
    assert bool(body["param_types"]) is has_types
    assert body["summary"]["length"]["value"] == beam["properties"]["length"]


def test_entity_of_a_type_without_parametrization(platform, http):
    document = _entity_named(platform, "Site survey")["id"]
    body = http.get(f"workspaces/1/entities/{document}/", "alice_app", properties="true", param_types="true").json()
    assert (body["properties"], body["param_types"], body["summary"]) == ({}, {}, None)


def test_server_entities_deserialise_to_typed_params(platform, http):
    beam = _entity_named(platform, "Beam P1-A0.02")
    body = http.get(f"workspaces/1/entities/{beam['id']}/", "alice_app", properties="true", param_types="true").json()
    params = _deserialize_params(body["param_types"], body["properties"], workspace_id=1, entity_id=body["id"])
    assert isinstance(params.material.color, Color)
    assert isinstance(params.inspection.date, datetime.date)
    assert all(isinstance(check.checked_on, datetime.date) for check in params.checks)
    assert params.connected_to == _entity_named(platform, "Beam P1-A0.01")["id"]


@pytest.mark.parametrize(
    "token, path, status",
    [
        ("alice_app", "workspaces/1/entities/99999/", 404),
        ("alice_app", "workspaces/2/entities/{ws2_entity}/", 403),  # an app token stays in its workspace
        ("alice_app", "workspaces/1/entities/{ws2_entity}/", 404),  # an entity of another workspace
        ("alice_personal", "workspaces/3/entities/{archived_entity}/", 404),
        ("alice_personal", "workspaces/77/entities/", 404),
        ("bob_personal", "workspaces/2/entities/", 403),
        ("carol_app", "workspaces/2/entities/{ws2_entity}/", 200),
    ],
)
def test_entity_access_across_workspaces(platform, http, token, path, status):
    ws2_entity = _entity_named(platform, "Riverside North")["id"]
    archived_entity = _entity_named(platform, "Depot renovation")["id"]
    assert http.get(path.format(ws2_entity=ws2_entity, archived_entity=archived_entity), token).status_code == status


# Restricted entities ----------------------------------------------------------------


@pytest.mark.parametrize(
    "token, privileged, status",
    [
        ("alice_personal", "false", 200),
        ("bob_personal", "false", 403),
        ("bob_personal", "true", 403),  # privileged is ignored for personal tokens
        ("bob_app", "false", 403),
        ("bob_app", "true", 200),
    ],
)
@pytest.mark.parametrize("suffix", ["", "entities/", "revisions/", "siblings/"])
def test_restricted_entity_and_its_subtree(platform, http, token, privileged, status, suffix):
    project = _entity_named(platform, "Harbour Offices Phase 2")["id"]
    assert http.get(f"workspaces/1/entities/{project}/{suffix}", token, privileged=privileged).status_code == status
    beam = _entity_named(platform, "Beam P2-A0.01")["id"]
    assert http.get(f"workspaces/1/entities/{beam}/{suffix}", token, privileged=privileged).status_code == status


@pytest.mark.parametrize(
    "token, privileged, roots, beams",
    [("alice_personal", "false", 3, 228), ("bob_personal", "true", 2, 180), ("bob_app", "false", 2, 180), ("bob_app", "true", 3, 228)],
)
def test_listings_leave_out_what_the_user_cannot_read(http, token, privileged, roots, beams):
    assert http.get("workspaces/1/entities/", token, privileged=privileged).json()["count"] == roots
    assert http.get("workspaces/1/entity_types/4/entities/", token, privileged=privileged).json()["count"] == beams


# Revisions ---------------------------------------------------------------------------


def test_revisions_newest_first_with_timestamps(platform, http):
    beam = next(e for e in platform.state.entities.values() if len(platform.state.revisions.get(e["id"], [])) == 3)
    body = http.get(f"workspaces/1/entities/{beam['id']}/revisions/", "alice_app").json()
    assert body["count"] == 3
    stamps = [datetime.datetime.strptime(r["created_at"], "%Y-%m-%dT%H:%M:%S.%fZ") for r in body["results"]]
    assert stamps == sorted(stamps, reverse=True)
    assert body["results"][0]["properties"] == beam["properties"]
    assert all(r["param_types"] == {} for r in body["results"])
    typed = http.get(f"workspaces/1/entities/{beam['id']}/revisions/", "alice_app", param_types="true", limit=1, offset=2).json()
    assert typed["count"] == 3 and len(typed["results"]) == 1
    assert typed["results"][0]["param_types"]["inspection.date"] == "date"
    assert typed["results"][0]["id"] == body["results"][2]["id"]


# OAuth2 token rotation ---------------------------------------------------------------


@pytest.mark.parametrize(
    "token, integration, status",
    [
        ("alice_app", "quarry-cloud", 200),
        ("bob_app", "quarry-cloud", 200),
        ("alice_app", "ledgerleaf", 403),  # assigned, but Alice never logged in
        ("alice_app", "willowbox", 412),  # exists, not assigned to app 1
        ("carol_app", "willowbox", 200),
        ("alice_app", "nimbusfold", 404),
        ("alice_personal", "quarry-cloud", 412),  # no app behind a personal token
        (None, "quarry-cloud", 401),
    ],
)
def test_rotation_status_codes(http, token, integration, status):
    answer = http.post(f"integrations/oauth2/{integration}/rotate_access_token/", token)
    assert answer.status_code == status
    if status == 200:
        assert answer.json()["access_token"]


def test_rotation_hands_out_a_new_token_each_time(http):
    tokens = {http.post("integrations/oauth2/quarry-cloud/rotate_access_token/").json()["access_token"] for _ in range(5)}
    assert len(tokens) == 5


def test_rotation_is_post_only(http):
    assert http.get("integrations/oauth2/quarry-cloud/rotate_access_token/", "alice_app").status_code == 405
