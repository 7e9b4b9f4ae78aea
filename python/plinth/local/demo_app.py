"""Example app run by ``python -m plinth.local demo`` against the local platform.

It reads the platform the way an app does, through ``plinth.portal_api.API``, and
prints what it does: building the client inside an app and outside one, the current
user and the response cache, workspaces, walking an entity tree down and back up, a
listing of several pages, revisions, token rotation of OAuth2 integrations and what a
permission error looks like.

Each section runs on its own: a failing section prints its error and the next one
runs. When ``plinth.portal_api`` cannot be imported (not built yet), the demo shows the
same flow as raw HTTP requests instead.
"""

from __future__ import annotations

import itertools
from typing import Any, Callable, List, Optional, Tuple

import requests

from plinth.errors import EntityNotFoundError
from plinth.local.platform import Platform

BEAM_TYPE = "Beam"
RESTRICTED_PROJECT = "Harbour Offices Phase 2"


def _title(text: str) -> None:
    print()
    print(f"== {text}")


Section = Tuple[str, Optional[Callable[[], None]], Optional[Callable[[], None]]]


def _run_sections(sections: List[Section]) -> int:
    """Run (title, with-client, raw-HTTP) sections; returns how many failed.

    A section whose client code meets a capability that the client does not have yet
    (``AttributeError``, ``NotImplementedError``) shows its raw HTTP flow instead.
    """
    failed = 0
    for title, with_client, raw in sections:
        _title(title)
        try:
            if with_client is None:
                raise NotImplementedError("no client flow")
            with_client()
        except (AttributeError, NotImplementedError) as exc:
            if raw is None:
                failed += 1
                print(f"   !! not available: {type(exc).__name__}: {exc}")
                continue
            print(f"   (client cannot do this yet: {exc}; raw HTTP instead)")
            try:
                raw()
            except Exception as raw_exc:
                failed += 1
                print(f"   !! section failed: {type(raw_exc).__name__}: {raw_exc}")
        except Exception as exc:  # each section stands alone
            failed += 1
            print(f"   !! section failed: {type(exc).__name__}: {exc}")
    return failed


# ---------------------------------------------------------------------------
# With the API client
# ---------------------------------------------------------------------------


class _ClientDemo:
    def __init__(self, platform: Platform, api_module: Any) -> None:
        self.platform = platform
        self.m = api_module
        self.api: Any = None
        self.personal: Any = None
        self.beam: Any = None

    def _requests_to(self, path: str) -> int:
        return self.platform.count_requests("GET", "/api/" + path)

    def construct(self) -> None:
        self.api = self.m.API()
        print(f"   API() inside the app: host={self.api.host} token type={self.api._token_type}")
        self.personal = self.m.API(token=self.platform.personal_token)
        print(f"   API(token='plnth...') outside any app: token type={self.personal._token_type}")

    def current_user(self) -> None:
        before = self._requests_to("users/current/")
        first = self.api.get_current_user()
        second = self.api.get_current_user()
        seen = self._requests_to("users/current/") - before
        print(f"   current user: {first.full_name} <{first.email}>, {first.job_title}")
        print(f"   asked twice, the server saw {seen} request(s); same object: {first is second}")

    def workspaces(self) -> None:
        for workspace in self.personal.get_workspaces():
            app = workspace.app.name if workspace.app else "no app"
            labels = ", ".join(f"{label.name} {label.color}" for label in workspace.labels) or "no labels"
            print(f"   {workspace!r}: {app}; {labels}")
        everything = self.personal.get_workspaces(include_archived=True)
        print(f"   with archived ones: {len(everything)} workspaces")
        designer = self.personal.get_workspaces(app_name="structural-designer")
        print(f"   of app 'structural-designer' (not its '-legacy' namesake): {[w.name for w in designer]}")

    def walk_tree(self) -> None:
        roots = list(self.api.get_root_entities())
        print(f"   root entities: {[f'{e.name} ({e.entity_type.name})' for e in roots]}")
        project = next(e for e in roots if e.entity_type.name == "Project")
        building = project.children(entity_type_names=["Building"])[0]
        floor = building.children(entity_type_names=["Floor"])[0]
        self.beam = floor.children(entity_type_names=[BEAM_TYPE])[-1]
        print(f"   down: {project.name} > {building.name} > {floor.name} > {self.beam.name}")
        params = self.beam.last_saved_params
        print(
            f"   {self.beam.name}: {params.profile}, {params.length} m, {params.material.grade} "
            f"colour {params.material.color!r}, inspected {params.inspection.date!r}"
        )
        print(f"   connected to: {params.connected_to!r} (an entity handle), summary: {dict(self.beam.last_saved_summary)}")
        node = self.beam
        path = []
        for _ in range(10):
            node = node.parent()
            try:
                path.append(node.name)
            except EntityNotFoundError as exc:
                print(f"   up: {' < '.join(path)}; then: {type(exc).__name__}: {exc}")
                break
        siblings = self.beam.siblings()
        print(f"   {self.beam.name} has {len(siblings)} siblings")

    def paging(self) -> None:
        self.platform.clear_requests()
        beams = self.api.get_entities_by_type(BEAM_TYPE, include_params=False)
        total = len(beams)
        names = [beam.name for beam in beams]
        pages = [
            r.query.get("offset", ["?"])[0]
            for r in self.platform.requests
            if r.path.endswith("/entities/") and "entity_types" in r.path and r.query.get("limit") == ["100"]
        ]
        print(f"   {total} beams by type; iterated {len(names)}, first {names[0]!r}, last {names[-1]!r}")
        print(f"   pages fetched at offsets {pages}; beams[-1] = {beams[-1].name!r}")

    def revisions(self) -> None:
        beam = self.beam or self.api.get_entities_by_type(BEAM_TYPE)[0]
        for revision in beam.revisions():
            print(f"   {revision!r}: length {revision.params.length} m")

    def rotation(self) -> None:
        first = self.api._oauth2_integration_rotate_access_token("autodesk-forge")
        second = self.api._oauth2_integration_rotate_access_token("autodesk-forge")
        print(f"   autodesk-forge: {first} then {second} (distinct: {first != second})")
        for name in ("sharepoint", "dropbox", "onedrive"):
            try:
                self.api._oauth2_integration_rotate_access_token(name)
            except Exception as exc:
                print(f"   {name}: {type(exc).__name__}: {exc}")

    def permissions(self) -> None:
        bob = self.m.API(token=self.platform.tokens["bob_personal"])
        project_id = next(e.id for e in self.api.get_root_entities() if e.name == RESTRICTED_PROJECT)
        try:
            bob.get_entity(project_id, workspace_id=self.platform.workspace_id).name
        except EntityNotFoundError as exc:
            print(f"   Bob (personal token) reads {RESTRICTED_PROJECT!r}: {type(exc).__name__}: {exc}")
        try:
            bob.get_entity(project_id, privileged=True, workspace_id=self.platform.workspace_id).name
        except ValueError as exc:
            print(f"   Bob asks for privileged access with a personal token: ValueError: {exc}")
        bob_app = self.m.API(token=self.platform.tokens["bob_app"])
        name = bob_app.get_entity(project_id, privileged=True).name
        print(f"   Bob's app job with privileged=True reads it: {name!r}")
        try:
            self.api.get_workspace(2)
        except Exception as exc:
            print(f"   an app token reading a workspace: {type(exc).__name__}: {exc}")

    def sections(self, raw: "_RawDemo") -> List[Section]:
        return [
            ("Constructing the client", self.construct, None),
            ("Current user and the response cache", self.current_user, raw.current_user),
            ("Workspaces (personal access token)", self.workspaces, raw.workspaces),
            ("Walking the entity tree", self.walk_tree, raw.walk_tree),
            ("A listing of several pages", self.paging, raw.paging),
            ("Revisions of an entity", self.revisions, raw.revisions),
            ("OAuth2 token rotation", self.rotation, raw.rotation),
            ("Permission errors", self.permissions, raw.permissions),
        ]


# ---------------------------------------------------------------------------
# Without the client: the same flow over raw HTTP
# ---------------------------------------------------------------------------


class _RawDemo:
    def __init__(self, platform: Platform) -> None:
        self.platform = platform
        self.session = requests.Session()
        self.ws = platform.workspace_id
        self.beam_id: Optional[int] = None

    def get(self, path: str, token: Optional[str] = None, **params: Any) -> requests.Response:
        headers = {"Authorization": f"Bearer {token or self.platform.app_token}"}
        return self.session.get(self.platform.url + path, headers=headers, params=params, timeout=10)

    def current_user(self) -> None:
        before = self.platform.count_requests("GET", "/api/users/current/")
        user = self.get("users/current/").json()
        self.get("users/current/")
        seen = self.platform.count_requests("GET", "/api/users/current/") - before
        print(f"   GET users/current/ -> {user['first_name']} {user['last_name']} <{user['email']}>")
        print(f"   asked twice over raw HTTP (no client cache): the server saw {seen} requests")

    def workspaces(self) -> None:
        answer = self.get("workspaces/", token=self.platform.personal_token).json()
        print(f"   GET workspaces/ (personal token) -> {answer['count']}: {[w['name'] for w in answer['results']]}")
        denied = self.get("workspaces/")
        print(f"   the same with an app token -> {denied.status_code} {denied.json()['detail']}")

    def walk_tree(self) -> None:
        roots = self.get(f"workspaces/{self.ws}/entities/", entity_type="Project").json()["results"]
        node = roots[0]
        trail = [node["name"]]
        for type_name in ("Building", "Floor", BEAM_TYPE):
            children = self.get(f"workspaces/{self.ws}/entities/{node['id']}/entities/", entity_type=type_name, limit=1)
            node = children.json()["results"][0]
            trail.append(node["name"])
        self.beam_id = node["id"]
        print(f"   down: {' > '.join(trail)}")
        up: List[str] = []
        entity_id = node["id"]
        while True:
            answer = self.get(f"workspaces/{self.ws}/entities/{entity_id}/parent/")
            if answer.status_code == 204:
                print(f"   up: {' < '.join(up)}; then 204 (no parent)")
                break
            entity_id = answer.json()["id"]
            up.append(answer.json()["name"])

    def paging(self) -> None:
        types = self.get(f"workspaces/{self.ws}/entity_types/").json()["results"]
        beam_type = next(t["id"] for t in types if t["class_name"] == BEAM_TYPE)
        seen = 0
        for offset in itertools.count(0, 100):
            page = self.get(f"workspaces/{self.ws}/entity_types/{beam_type}/entities/", limit=100, offset=offset).json()
            seen += len(page["results"])
            print(f"   offset {offset}: {len(page['results'])} of {page['count']}")
            if not page["results"] or offset + 100 >= page["count"]:
                break
        print(f"   {seen} beams in total")

    def revisions(self) -> None:
        if self.beam_id is None:
            self.walk_tree()
        for revision in self.get(f"workspaces/{self.ws}/entities/{self.beam_id}/revisions/").json()["results"]:
            print(f"   revision {revision['id']} at {revision['created_at']}: length {revision['properties'].get('length')}")

    def rotation(self) -> None:
        headers = {"Authorization": f"Bearer {self.platform.app_token}"}
        for name in ("autodesk-forge", "autodesk-forge", "sharepoint", "dropbox", "onedrive"):
            answer = self.session.post(f"{self.platform.url}integrations/oauth2/{name}/rotate_access_token/", headers=headers, timeout=10)
            print(f"   POST .../{name}/rotate_access_token/ -> {answer.status_code} {answer.json()}")

    def permissions(self) -> None:
        roots = self.get(f"workspaces/{self.ws}/entities/").json()["results"]
        project_id = next(e["id"] for e in roots if e["name"] == RESTRICTED_PROJECT)
        path = f"workspaces/{self.ws}/entities/{project_id}/"
        bob = self.get(path, token=self.platform.tokens["bob_personal"], privileged="true")
        print(f"   Bob (personal token, privileged ignored) -> {bob.status_code} {bob.json()['detail']}")
        bob_app = self.get(path, token=self.platform.tokens["bob_app"], privileged="true")
        print(f"   Bob's app job with privileged=true -> {bob_app.status_code} {bob_app.json()['name']}")

    def sections(self) -> List[Section]:
        return [
            ("Current user (raw HTTP)", None, self.current_user),
            ("Workspaces (raw HTTP)", None, self.workspaces),
            ("Walking the entity tree (raw HTTP)", None, self.walk_tree),
            ("A listing of several pages (raw HTTP)", None, self.paging),
            ("Revisions of an entity (raw HTTP)", None, self.revisions),
            ("OAuth2 token rotation (raw HTTP)", None, self.rotation),
            ("Permission errors (raw HTTP)", None, self.permissions),
        ]


def main(platform: Platform) -> int:
    """Run the demo against ``platform``; returns the number of sections that failed.

    Expects the app context to be set (``PLINTH_API_ENDPOINT``, ``_Context.job_token``
    and ``_Context.workspace_id``), as ``python -m plinth.local demo`` does.
    """
    print(f"Local platform at {platform.url}")
    try:
        from plinth import portal_api
    except ImportError as exc:
        print(f"plinth.portal_api is not available ({exc}); showing the raw HTTP flow instead.")
        return _run_sections(_RawDemo(platform).sections())
    failed = _run_sections(_ClientDemo(platform, portal_api).sections(_RawDemo(platform)))
    from plinth.local import demo_external

    return failed + demo_external.main(platform)
