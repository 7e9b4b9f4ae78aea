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

Besides the seed's records the state holds what the platform's writes create: stored
files (``files``: file entities and files of file fields, content on disk),
temporary-storage slots (``temporary``), pending uploads of file entities
(``uploads``), computation jobs (``compute_jobs``, see :mod:`plinth.local.compute`) and the
exchanges of chat fields (``exchanges``).
"""

from __future__ import annotations

import copy
import datetime
import itertools
import json
import os
import secrets
from dataclasses import dataclass
from typing import Any, Dict, Iterable, List, Optional

SEED_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seed.json")

PERSONAL_TOKEN_PREFIX = "plnth"


def now_text() -> str:
    """The current time in the platform's timestamp format (UTC, microseconds, "Z")."""
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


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

        self.files: Dict[int, Dict[str, Any]] = {}
        self.temporary: Dict[str, Dict[str, Any]] = {}
        self.uploads: Dict[str, Dict[str, Any]] = {}
        self.compute_jobs: Dict[int, Any] = {}
        self.exchanges: Dict[int, Dict[str, Any]] = {}
        for exchange in seed.get("chat_exchanges", []):
            exchange.setdefault("history", [])
            self.exchanges[exchange["id"]] = exchange

        self._entity_ids = itertools.count(max(self.entities, default=0) + 1)
        self._type_ids = itertools.count(max(self.entity_types, default=0) + 1)
        self._revision_ids = itertools.count(max((r["id"] for rs in self.revisions.values() for r in rs), default=0) + 1)
        self._file_ids = itertools.count(1)
        self._job_ids = itertools.count(1)
        self._exchange_ids = itertools.count(max(self.exchanges, default=0) + 1)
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

    def add_revision(self, entity: Dict[str, Any]) -> Dict[str, Any]:
        """Record the entity's current properties as its newest revision."""
        revision = {
            "id": next(self._revision_ids),
            "entity": entity["id"],
            "created_at": now_text(),
            "properties": copy.deepcopy(entity["properties"]) if entity["properties"] is not None else {},
        }
        self.revisions.setdefault(entity["id"], []).append(revision)
        return revision

    def subtree(self, entity_id: int) -> List[int]:
        """Ids of the entity and all its descendants, parents before children."""
        ids = [entity_id]
        for current in ids:
            ids.extend(self.children.get(current, []))
        return ids

    def delete_entity(self, entity_id: int) -> List[int]:
        """Remove the entity with its subtree, their revisions, files and chat exchanges.

        Returns the removed ids. Files on disk are not touched: the caller removes the
        paths of the returned ``files`` records (see ``remove_files_of``).
        """
        doomed = self.subtree(entity_id)
        top = self.entities[entity_id]
        if top["parent"] is None:
            self.roots[top["workspace"]].remove(entity_id)
        else:
            self.children[top["parent"]].remove(entity_id)
        gone = set(doomed)
        for removed in doomed:
            entity = self.entities.pop(removed)
            self.children.pop(removed, None)
            self.revisions.pop(removed, None)
            self.by_type[entity["entity_type"]].remove(removed)
        for exchange_id in [x for x, exchange in self.exchanges.items() if exchange["entity"] in gone]:
            del self.exchanges[exchange_id]
        return doomed

    def files_of(self, entity_ids: Iterable[int]) -> List[Dict[str, Any]]:
        wanted = set(entity_ids)
        return [f for f in self.files.values() if f["entity_id"] in wanted]

    # Stored files, temporary storage, jobs, chat exchanges ---------------------------

    def add_file(self, workspace_id: int, filename: str, path: str, *, entity_id: Optional[int] = None,
                 content_type: str = "application/octet-stream") -> Dict[str, Any]:
        """Register a stored file whose content is at ``path``; returns its record."""
        record: Dict[str, Any] = {
            "source_id": next(self._file_ids),
            "workspace": workspace_id,
            "scope": "entity" if entity_id is not None else "workspace",
            "entity_id": entity_id,
            "filename": filename,
            "content_type": content_type,
            "path": path,
        }
        self.files[record["source_id"]] = record
        return record

    def new_key(self) -> str:
        """An unguessable key for a URL that works without a token."""
        return secrets.token_urlsafe(18)

    def next_job_id(self) -> int:
        return next(self._job_ids)

    def add_exchange(self, workspace_id: int, entity_id: int, prompt: str, *, conversation: Optional[int] = None,
                     response: Optional[str] = None) -> Dict[str, Any]:
        """A new chat exchange on the entity; a new conversation unless ``conversation`` is given."""
        exchange_id = next(self._exchange_ids)
        exchange = {
            "id": exchange_id,
            "workspace": workspace_id,
            "entity": entity_id,
            "conversation": conversation if conversation is not None else exchange_id,
            "created_at": now_text(),
            "prompt": [{"text": prompt}],
            "response": [{"text": response}] if response is not None else [],
            "history": [],
        }
        self.exchanges[exchange_id] = exchange
        return exchange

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
