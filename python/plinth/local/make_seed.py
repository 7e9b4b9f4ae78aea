"""Generate ``seed.json``, the initial state of the local platform.

Run ``python -m plinth.local.make_seed`` after changing this file; the output is
deterministic, so the regenerated file only differs where the generator changed.

The seed describes a small engineering office:

- users Alice, Bob, Carol and Dan, each with a personal access token, and app tokens
  of jobs of the apps in workspaces 1 and 2;
- five workspaces, one archived, one without an app;
- in workspace 1 a project tree Project -> Building -> Floor -> Beam (over 200 beams,
  so entity listings span several pages), Documents of a type without parametrization,
  and one project restricted to Alice, whose subtree Bob cannot read;
- a few entities in the other workspaces, revisions with timestamps, and OAuth2
  integrations that answer each case of the token rotation;
- a file entity type ("Attachment") and a chat field with two conversations on the
  first project.
"""

from __future__ import annotations

import datetime
import json
import os
import random
from typing import Any, Dict, List, Optional

from plinth.local.facts import ALICE, BOB, CAROL, DAN, TOKENS

SEED_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seed.json")

PROFILES = ["IPE 240", "IPE 300", "IPE 360", "HEA 260", "HEB 300"]
GRADES = [("S235", "#8C564B"), ("S275", "#1F77B4"), ("S355", "#2CA02C")]
BEAM_TYPES = {
    "length": "number",
    "material.color": "color",
    "inspection.date": "date",
    "connected_to": "entity",
    "checks.*.checked_on": "date",
}


def _timestamp(moment: datetime.datetime) -> str:
    return moment.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class _Builder:
    def __init__(self) -> None:
        self.rng = random.Random(20240501)
        self.entities: List[Dict[str, Any]] = []
        self.revisions: List[Dict[str, Any]] = []
        self.clock = datetime.datetime(2024, 1, 8, 8, 0, 0)

    def tick(self) -> datetime.datetime:
        self.clock += datetime.timedelta(minutes=self.rng.randint(3, 240), microseconds=self.rng.randint(1, 999_999))
        return self.clock

    def entity(
        self,
        workspace: int,
        entity_type: int,
        name: str,
        parent: Optional[int],
        properties: Optional[Dict[str, Any]],
        history: Optional[List[Dict[str, Any]]] = None,
        restricted_to: Optional[List[int]] = None,
    ) -> int:
        entity_id = len(self.entities) + 1
        record: Dict[str, Any] = {
            "id": entity_id,
            "workspace": workspace,
            "entity_type": entity_type,
            "parent": parent,
            "name": name,
            "properties": properties,
        }
        if restricted_to is not None:
            record["restricted_to"] = restricted_to
        self.entities.append(record)
        if properties is not None:
            # Older states first, the current one last.
            for state in (history or []) + [properties]:
                self.revisions.append(
                    {
                        "id": len(self.revisions) + 1,
                        "entity": entity_id,
                        "created_at": _timestamp(self.tick()),
                        "properties": state,
                    }
                )
        return entity_id

    def beam(self, workspace: int, parent: int, floor_label: str, index: int, previous: Optional[int]) -> int:
        rng = self.rng
        grade, color = rng.choice(GRADES)
        length = round(rng.uniform(3.0, 9.0), 2)
        inspected = datetime.date(2024, 2, 1) + datetime.timedelta(days=rng.randint(0, 120))
        checks = [
            {
                "checked_on": (inspected + datetime.timedelta(days=7 * n)).isoformat(),
                "utilisation": round(rng.uniform(0.35, 0.98), 3),
            }
            for n in range(rng.randint(1, 2))
        ]
        properties = {
            "profile": rng.choice(PROFILES),
            "length": length,
            "material": {"grade": grade, "color": color},
            "inspection": {"date": inspected.isoformat(), "passed": rng.random() > 0.1},
            "connected_to": previous,
            "checks": checks,
        }
        history = []
        for _ in range(rng.randint(0, 2)):
            earlier = json.loads(json.dumps(properties))
            earlier["length"] = round(length + rng.choice([-0.5, -0.25, 0.25, 0.5]), 2)
            history.append(earlier)
        return self.entity(workspace, 4, f"Beam {floor_label}.{index:02d}", parent, properties, history)


def build_seed() -> Dict[str, Any]:
    b = _Builder()
    rng = b.rng

    users = [
        {"id": ALICE, "first_name": "Alice", "last_name": "Anders", "email": "alice@example.com", "job_title": "Structural engineer"},
        {"id": BOB, "first_name": "Bob", "last_name": "Brandt", "email": "bob@example.com", "job_title": "Drafter"},
        {"id": CAROL, "first_name": "Carol", "last_name": "Chen", "email": "carol@example.com", "job_title": "Project manager"},
        {"id": DAN, "first_name": "Dan", "last_name": "Duarte", "email": "dan@example.com", "job_title": "Intern"},
    ]
    tokens = [
        {"token": TOKENS["alice_personal"], "user": ALICE, "kind": "personal"},
        {"token": TOKENS["bob_personal"], "user": BOB, "kind": "personal"},
        {"token": TOKENS["carol_personal"], "user": CAROL, "kind": "personal"},
        {"token": TOKENS["dan_personal"], "user": DAN, "kind": "personal"},
        {"token": TOKENS["alice_app"], "user": ALICE, "kind": "app", "workspace": 1, "app": 1},
        {"token": TOKENS["bob_app"], "user": BOB, "kind": "app", "workspace": 1, "app": 1},
        {"token": TOKENS["carol_app"], "user": CAROL, "kind": "app", "workspace": 2, "app": 2},
    ]
    apps = [
        {"id": 1, "name": "structural-designer"},
        {"id": 2, "name": "load-calculator"},
        {"id": 3, "name": "structural-designer-legacy"},
    ]
    app_versions = [
        {"id": 11, "app": 1, "tag": "v1.4.0", "status": "published", "app_type": "editor", "sdk_version": "0.1.0", "python_version": "3.11", "created_at": "2024-01-05T10:00:00.000000Z"},
        {"id": 21, "app": 2, "tag": "v0.9.2", "status": "published", "app_type": "editor", "sdk_version": "0.1.0", "python_version": "3.12", "created_at": "2024-01-06T11:30:00.000000Z"},
        {"id": 31, "app": 3, "tag": "v0.3.1", "status": "deprecated", "app_type": "simple", "sdk_version": "0.1.0", "python_version": "3.11", "created_at": "2023-06-01T09:15:00.000000Z"},
    ]
    labels = [
        {"id": 1, "name": "Concrete", "description": "Concrete structures", "color": "#1F77B4"},
        {"id": 2, "name": "Priority", "description": "Deadline this quarter", "color": "#D62728"},
        {"id": 3, "name": "Steel", "description": "Steel structures", "color": "#7F7F7F"},
    ]
    workspaces = [
        {"id": 1, "name": "Harbour Offices", "description": "Office complex at the harbour front", "visibility": "internal", "created_at": "2024-01-08T08:00:00.000000Z", "updated_at": "2024-06-03T16:20:00.000000Z", "is_archived": False, "app": 1, "app_version": 11, "labels": [1, 2], "members": [ALICE, BOB]},
        {"id": 2, "name": "Riverside Campus", "description": "Load cases for the campus extension", "visibility": "private", "created_at": "2024-02-12T09:30:00.000000Z", "updated_at": "2024-05-21T12:00:00.000000Z", "is_archived": False, "app": 2, "app_version": 21, "labels": [3], "members": [ALICE, CAROL]},
        {"id": 3, "name": "Old Depot", "description": "Finished in 2023", "visibility": "internal", "created_at": "2023-03-01T08:00:00.000000Z", "updated_at": "2023-11-30T17:45:00.000000Z", "is_archived": True, "app": 1, "app_version": 11, "labels": [], "members": [ALICE, BOB]},
        {"id": 4, "name": "Sandbox", "description": "Scratch space", "visibility": "internal", "created_at": "2024-03-18T14:00:00.000000Z", "updated_at": "2024-03-18T14:00:00.000000Z", "is_archived": False, "app": None, "app_version": None, "labels": [], "members": [ALICE, BOB, CAROL]},
        {"id": 5, "name": "Legacy Tower", "description": "Checked with the legacy designer", "visibility": "internal", "created_at": "2023-07-10T08:00:00.000000Z", "updated_at": "2024-01-02T08:00:00.000000Z", "is_archived": False, "app": 3, "app_version": 31, "labels": [3], "members": [ALICE]},
    ]
    entity_types = [
        {"id": 1, "workspace": 1, "class_name": "Project", "param_types": {"start_date": "date", "code": {"issued": "date"}}, "summary": {"client": {"param": "client", "label": "Client"}, "status": {"param": "status", "label": "Status"}}},
        {"id": 2, "workspace": 1, "class_name": "Building", "param_types": {"facade_color": "color", "height": "number"}, "summary": {"height": {"param": "height", "label": "Height", "suffix": "m"}}},
        {"id": 3, "workspace": 1, "class_name": "Floor", "param_types": {"elevation": "number"}, "summary": {"elevation": {"param": "elevation", "label": "Elevation", "suffix": "m"}}},
        {"id": 4, "workspace": 1, "class_name": "Beam", "param_types": BEAM_TYPES, "summary": {"profile": {"param": "profile", "label": "Profile"}, "length": {"param": "length", "label": "Length", "suffix": "m"}}},
        {"id": 5, "workspace": 1, "class_name": "Document", "param_types": None, "summary": None},
        {"id": 6, "workspace": 2, "class_name": "Site", "param_types": {"surveyed_on": "date"}, "summary": {"wind_zone": {"param": "wind_zone", "label": "Wind zone"}}},
        {"id": 7, "workspace": 2, "class_name": "LoadCase", "param_types": {}, "summary": {"value": {"param": "value", "label": "Value", "suffix": "kN/m2"}}},
        {"id": 8, "workspace": 3, "class_name": "Project", "param_types": {"start_date": "date"}, "summary": {}},
        {"id": 9, "workspace": 4, "class_name": "Note", "param_types": None, "summary": None},
        {"id": 10, "workspace": 5, "class_name": "Tower", "param_types": {}, "summary": {}},
        # A file type: its entities carry an uploaded file instead of parameters.
        {"id": 11, "workspace": 1, "class_name": "Attachment", "param_types": None, "summary": None, "file": True},
    ]

    # Workspace 1: the project tree.
    b.entity(1, 5, "Site survey", None, None)
    projects = [
        ("Harbour Offices Phase 1", "Kestrel Harbour Board", datetime.date(2024, 1, 15), 3, 5, 12, None),
        ("Harbour Offices Phase 2", "Kestrel Harbour Board", datetime.date(2024, 9, 2), 2, 3, 8, [ALICE]),
    ]
    project_ids = []
    for p_index, (title, client, start, buildings, floors, beams, restricted) in enumerate(projects, start=1):
        project_props = {
            "client": client,
            "start_date": start.isoformat(),
            "status": "design" if p_index == 1 else "tender",
            "code": {"standard": "EN 1993-1-1", "national_annex": "NL", "issued": "2016-12-01"},
        }
        project = b.entity(1, 1, title, None, project_props, [dict(project_props, status="concept")], restricted)
        project_ids.append(project)
        b.entity(1, 5, f"Design basis P{p_index}", project, None)
        for b_index in range(1, buildings + 1):
            building_label = f"P{p_index}-{chr(ord('A') + b_index - 1)}"
            building_props = {
                "address": f"Quay {10 * p_index + b_index}",
                "height": round(3.6 * floors + rng.uniform(0.5, 2.0), 2),
                "storeys": floors,
                "facade_color": rng.choice(["#D9D9D9", "#A0522D", "#4682B4"]),
            }
            building = b.entity(1, 2, f"Building {building_label}", project, building_props)
            for level in range(floors):
                floor_label = f"{building_label}{level}"
                floor_props = {"level": level, "elevation": round(3.6 * level, 2), "load": {"imposed": rng.choice([2.5, 3.0, 5.0])}}
                floor = b.entity(1, 3, f"Floor {floor_label}", building, floor_props)
                previous = None
                for index in range(1, beams + 1):
                    previous = b.beam(1, floor, floor_label, index, previous)

    # Workspace 2: sites with load cases.
    for site_name, cases in (("Riverside North", 15), ("Riverside South", 5)):
        site = b.entity(2, 6, site_name, None, {"surveyed_on": "2024-02-20", "wind_zone": rng.choice(["II", "III"])})
        for n in range(1, cases + 1):
            b.entity(2, 7, f"{site_name} LC{n:02d}", site, {"category": rng.choice(["G", "Q", "W"]), "value": round(rng.uniform(0.5, 7.5), 2)})

    # Workspace 3 (archived), 4 (no app), 5.
    b.entity(3, 8, "Depot renovation", None, {"start_date": "2023-03-06"})
    b.entity(4, 9, "Scratch note", None, None)
    b.entity(5, 10, "Tower core", None, {"height": 96.0})

    integrations = [
        {"name": "quarry-cloud", "apps": [1, 2], "logged_in_users": [ALICE, BOB, CAROL]},
        {"name": "ledgerleaf", "apps": [1], "logged_in_users": [CAROL]},
        {"name": "willowbox", "apps": [2], "logged_in_users": [ALICE, CAROL]},
    ]

    # The chat field of the first project: a conversation of three exchanges, the last
    # one waiting for its answer, and an earlier conversation of one exchange.
    chat_project = project_ids[0]

    def exchange(exchange_id: int, conversation: int, prompt: str, response: Optional[str]) -> Dict[str, Any]:
        return {
            "id": exchange_id, "workspace": 1, "entity": chat_project, "conversation": conversation,
            "created_at": _timestamp(b.tick()), "prompt": [{"text": prompt}],
            "response": [{"text": response}] if response is not None else [],
        }

    chat_exchanges = [
        exchange(1, 1, "Which load combinations are governing?", "ULS combination 3 governs the floor beams."),
        exchange(2, 2, "How many beams are on floor P1-A0?", "Twelve beams, IPE 240 to HEB 300."),
        exchange(3, 2, "Which of them is the longest?", "Beam P1-A0-07, at 7.8 m."),
        exchange(4, 2, "Summarise the checks still open.", None),
    ]

    return {
        "users": users,
        "tokens": tokens,
        "apps": apps,
        "app_versions": app_versions,
        "labels": labels,
        "workspaces": workspaces,
        "entity_types": entity_types,
        "entities": b.entities,
        "revisions": b.revisions,
        "integrations": integrations,
        "chat_exchanges": chat_exchanges,
    }


def _dumps(seed: Dict[str, Any]) -> str:
    """JSON text with one record per line, so that regenerated seeds diff by record."""
    sections = []
    for key, records in seed.items():
        lines = ",\n".join("  " + json.dumps(record, separators=(",", ":")) for record in records)
        sections.append(f"{json.dumps(key)}: [\n{lines}\n ]")
    return "{\n " + ",\n ".join(sections) + "\n}\n"


def main() -> None:
    seed = build_seed()
    with open(SEED_PATH, "w", encoding="utf-8", newline="\n") as fh:
        fh.write(_dumps(seed))
    print(f"wrote {SEED_PATH}: {len(seed['entities'])} entities, {len(seed['revisions'])} revisions")


if __name__ == "__main__":
    main()
