"""In-memory state of the local platform, loaded from a seed.

The state is a set of plain dictionaries (as in ``seed.json``) with indexes for the
lookups the endpoints need, plus the access rules:

- A personal access token (text starting with ``plnth``) acts for its user in every
  workspace of which the user is a member.
- An app token (any other text) is the token of a job of one app in one workspace; it
  acts for its user in that workspace only.
- An entity may be restricted to some users (``restricted_to``); the restriction holds
  for its whole subtree. A request with ``privileged=true`` and an app token bypasses
  it; ``privileged`` is ignored for personal tokens.
"""

from __future__ import annotations

import copy
import itertools
import json
import os
import secrets
from dataclasses import dataclass
from typing import Any, Dict, Iterable, List, Optional

SEED_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seed.json")

PERSONAL_TOKEN_PREFIX = "plnth"


def load_seed(path: str = SEED_PATH) -> Dict[str, Any]:
    with open(path, encoding="utf-8") as fh:
        return json.load(fh)


@dataclass(frozen=True)
class Token:
    """A known token: whose it is, and for an app token the workspace and app of its job."""

    token: str
    user_id: int
    workspace_id: Optional[int] = None
    app_id: Optional[int] = None

    @property
    def is_app(self) -> bool:
        return not self.token.startswith(PERSONAL_TOKEN_PREFIX)


class State:
    """Everything the local platform knows. Not thread-safe: the server serialises access."""

    def __init__(self, seed: Dict[str, Any]) -> None:
        seed = copy.deepcopy(seed)
        self.users: Dict[int, Dict[str, Any]] = {u["id"]: u for u in seed["users"]}
        self.tokens: Dict[str, Token] = {}
        for t in seed["tokens"]:
            token = Token(t["token"], t["user"], t.get("workspace"), t.get("app"))
            if token.is_app != (t["kind"] == "app"):
                raise ValueError(f"seed token {t['token']!r} does not match its kind {t['kind']!r}")
            self.tokens[token.token] = token
        self.apps: Dict[int, Dict[str, Any]] = {a["id"]: a for a in seed["apps"]}
        self.app_versions: Dict[int, Dict[str, Any]] = {v["id"]: v for v in seed["app_versions"]}
        self.labels: Dict[int, Dict[str, Any]] = {lb["id"]: lb for lb in seed["labels"]}
        self.workspaces: Dict[int, Dict[str, Any]] = {w["id"]: w for w in seed["workspaces"]}
        self.entity_types: Dict[int, Dict[str, Any]] = {t["id"]: t for t in seed["entity_types"]}
        self.integrations: Dict[str, Dict[str, Any]] = {i["name"]: i for i in seed["integrations"]}

        self.entities: Dict[int, Dict[str, Any]] = {}
        self.children: Dict[Optional[int], List[int]] = {}
        self.roots: Dict[int, List[int]] = {}
        self.by_type: Dict[int, List[int]] = {}
        for entity in seed["entities"]:
            self._index_entity(entity)
        self.revisions: Dict[int, List[Dict[str, Any]]] = {}
        for revision in seed["revisions"]:
            self.revisions.setdefault(revision["entity"], []).append(revision)

        self._entity_ids = itertools.count(max(self.entities, default=0) + 1)
        self._type_ids = itertools.count(max(self.entity_types, default=0) + 1)
        self._rotations = itertools.count(1)

    # Entities ------------------------------------------------------------------------

    def _index_entity(self, entity: Dict[str, Any]) -> None:
        self.entities[entity["id"]] = entity
        if entity["parent"] is None:
            self.roots.setdefault(entity["workspace"], []).append(entity["id"])
        else:
            self.children.setdefault(entity["parent"], []).append(entity["id"])
        self.by_type.setdefault(entity["entity_type"], []).append(entity["id"])

    def entity_type_by_name(self, workspace_id: int, class_name: str) -> Optional[Dict[str, Any]]:
        for entity_type in self.entity_types.values():
            if entity_type["workspace"] == workspace_id and entity_type["class_name"] == class_name:
                return entity_type
        return None

    def add_entity_type(self, workspace_id: int, class_name: str, param_types: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        entity_type: Dict[str, Any] = {
            "id": next(self._type_ids),
            "workspace": workspace_id,
            "class_name": class_name,
            "param_types": param_types,
            "summary": {} if param_types is not None else None,
        }
        self.entity_types[entity_type["id"]] = entity_type
        return entity_type

    def add_entity(
        self,
        workspace_id: int,
        entity_type_id: int,
        name: str,
        parent_id: Optional[int] = None,
        properties: Optional[Dict[str, Any]] = None,
    ) -> Dict[str, Any]:
        """Add an entity without revision history; returns its record."""
        if workspace_id not in self.workspaces:
            raise KeyError(f"no workspace {workspace_id}")
        if self.entity_types[entity_type_id]["workspace"] != workspace_id:
            raise ValueError(f"entity type {entity_type_id} is not of workspace {workspace_id}")
        if parent_id is not None and self.entities[parent_id]["workspace"] != workspace_id:
            raise ValueError(f"parent {parent_id} is not in workspace {workspace_id}")
        entity = {
            "id": next(self._entity_ids),
            "workspace": workspace_id,
            "entity_type": entity_type_id,
            "parent": parent_id,
            "name": name,
            "properties": properties,
        }
        self._index_entity(entity)
        return entity

    def ancestors_and_self(self, entity: Dict[str, Any]) -> Iterable[Dict[str, Any]]:
        current: Optional[Dict[str, Any]] = entity
        while current is not None:
            yield current
            parent = current["parent"]
            current = self.entities[parent] if parent is not None else None

    def may_read(self, token: Token, entity: Dict[str, Any], privileged: bool) -> bool:
        """Whether ``token`` may read ``entity`` (``privileged`` counts for app tokens only)."""
        if privileged and token.is_app:
            return True
        for node in self.ancestors_and_self(entity):
            allowed = node.get("restricted_to")
            if allowed is not None and token.user_id not in allowed:
                return False
        return True

    # Workspaces ----------------------------------------------------------------------

    def may_reach_workspace(self, token: Token, workspace: Dict[str, Any]) -> bool:
        if token.is_app:
            return workspace["id"] == token.workspace_id
        return token.user_id in workspace["members"]

    # Integrations --------------------------------------------------------------------

    def new_access_token(self, integration_name: str) -> str:
        return f"{integration_name}-{next(self._rotations)}-{secrets.token_hex(12)}"
