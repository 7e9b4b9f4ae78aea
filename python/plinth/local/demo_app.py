"""Example app run by ``python -m plinth.local demo`` against the local platform.

It reads the platform the way an app does, through ``plinth.portal_api.API``, and
prints what it does: building the client inside an app and outside one, the current
user and the response cache, workspaces, walking an entity tree down and back up, a
listing of several pages, revisions, token rotation of OAuth2 integrations and what a
permission error looks like; then it changes the platform: creates, revises and renames
an entity, runs a controller method registered on the platform as a computation job,
moves a file through temporary storage and back, and answers a chat prompt with a
streamed reply, showing the snapshots that reach the platform.

Each section runs on its own: a failing section prints its error and the next one
runs. When ``plinth.portal_api`` cannot be imported (not built yet), the demo shows the
same flow as raw HTTP requests instead.
"""

from __future__ import annotations

import io
import itertools
import time
from typing import Any, Callable, Dict, List, Optional, Tuple

import requests

from plinth.errors import EntityNotFoundError
from plinth.local.platform import Platform

BEAM_TYPE = "Beam"
RESTRICTED_PROJECT = "Harbour Offices Phase 2"


def _offload_section() -> None:
    from plinth.local import demo_offload

    demo_offload.section()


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
        first = self.api._oauth2_integration_rotate_access_token("quarry-cloud")
        second = self.api._oauth2_integration_rotate_access_token("quarry-cloud")
        print(f"   quarry-cloud: {first} then {second} (distinct: {first != second})")
        for name in ("ledgerleaf", "willowbox", "nimbusfold"):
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
            ("A large analysis result streamed to a file", _offload_section, None),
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
        for name in ("quarry-cloud", "quarry-cloud", "ledgerleaf", "willowbox", "nimbusfold"):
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


# ---------------------------------------------------------------------------
# Changing the platform: writes, a computation, temporary files, a chat answer
# ---------------------------------------------------------------------------


class _ChangesDemo:
    """Writes, jobs, files and chat, through the client where it can and raw HTTP otherwise."""

    def __init__(self, platform: Platform, api_module: Any) -> None:
        self.platform = platform
        self.m = api_module
        self.ws = platform.workspace_id
        self.session = requests.Session()
        self.project_id = next(
            e["id"] for e in platform.state.entities.values()
            if e["workspace"] == self.ws and e["parent"] is None and e["properties"] and not e.get("restricted_to")
        )

        @platform.controller_method(BEAM_TYPE)
        def deflection(params: Any, job: Any) -> Dict[str, Any]:
            job.progress("integrating the bending line")
            time.sleep(0.2)
            # Mid-span deflection of a simply supported beam under a uniform load, in mm.
            q, span, e_modulus, inertia = params.load, params.span, 210e9, params.inertia
            return {"data": {"deflection_mm": round(5 * q * span**4 / (384 * e_modulus * inertia) * 1000, 2)}}

    def _call(self, method: str, path: str, **kwargs: Any) -> requests.Response:
        headers = {"Authorization": f"Bearer {self.platform.app_token}"}
        answer = self.session.request(method, self.platform.url + path, headers=headers, timeout=10, **kwargs)
        return answer

    # With the client -------------------------------------------------------------------

    def writes(self) -> None:
        api = self.m.API()
        project = api.get_entity(self.project_id)
        beam = project.create_child(BEAM_TYPE, "Demo beam", params={"profile": "IPE 300", "length": 6.0})
        print(f"   created {beam!r} under {project.name!r}: {dict(beam.last_saved_params)}")
        beam = beam.set_params({"profile": "IPE 360", "length": 6.5})
        print(f"   new params: {dict(beam.last_saved_params)}")
        beam = beam.rename("Demo beam (checked)")
        print(f"   renamed: {beam.name!r}; revisions: {len(beam.revisions())}")
        self.beam_id = beam.id

    def compute(self) -> None:
        api = self.m.API()
        beam_id = getattr(self, "beam_id", None) or self.platform.state.by_type[4][0]
        result = api.get_entity(beam_id).compute("deflection", params={"load": 12e3, "span": 6.5, "inertia": 1.627e-4}, timeout=30)
        print(f"   compute('deflection') -> {result}")

    def files(self) -> None:
        from plinth.core import File

        api = self.m.API()
        content = "".join(f"beam {n}: ok\n" for n in range(1, 501)).encode()
        url = api._upload_temporary_file(io.BytesIO(content), "checks.txt")
        print(f"   uploaded {len(content)} bytes to temporary storage; download URL {url}")
        with File.from_url(url).open_binary() as fh:
            back = fh.read()
        print(f"   downloaded again: {len(back)} bytes, identical: {back == content}")

    def chat(self) -> None:
        api = self.m.API()
        exchange_id = self.platform.add_chat_prompt(self.ws, self.project_id, "Which beams still need a check?")
        conversation = api._get_conversation(exchange_id, entity_id=self.project_id)
        print(f"   {conversation!r}: {conversation.get_messages()[-1]}")
        conversation._set_response(self._reply())
        for snapshot in self.platform.chat_history(exchange_id):
            print(f"   snapshot on the platform: {snapshot!r}")

    @staticmethod
    def _reply() -> Any:
        for word in "Beams P1-A0-03 and P1-B2-11 wait for their deflection check.".split(" "):
            time.sleep(0.15)  # a model producing its answer word by word
            yield word + " "

    # Raw HTTP --------------------------------------------------------------------------

    def raw_writes(self) -> None:
        types = self._call("GET", f"workspaces/{self.ws}/entity_types/").json()["results"]
        beam_type = next(t["id"] for t in types if t["class_name"] == BEAM_TYPE)
        created = self._call("POST", f"workspaces/{self.ws}/entities/{self.project_id}/entities/",
                             json={"name": "Demo beam", "entity_type": beam_type, "properties": {"length": 6.0}}).json()
        print(f"   POST .../entities/ -> {created['id']} {created['name']!r} {created['properties']}")
        path = f"workspaces/{self.ws}/entities/{created['id']}/"
        patched = self._call("PATCH", path, json={"properties": {"length": 6.5}}).json()
        renamed = self._call("POST", path + "rename/", json={"name": "Demo beam (checked)"}).json()
        revisions = self._call("GET", path + "revisions/").json()["count"]
        print(f"   PATCH -> {patched['properties']}; rename -> {renamed['name']!r}; {revisions} revisions")
        self.beam_id = created["id"]

    def raw_compute(self) -> None:
        beam_id = getattr(self, "beam_id", None) or self.platform.state.by_type[4][0]
        body = {"params": {"load": 12e3, "span": 6.5, "inertia": 1.627e-4}, "method_name": "deflection"}
        uid = self._call("POST", f"workspaces/{self.ws}/entities/{beam_id}/jobs/", json=body).json()["uid"]
        while True:
            record = self._call("GET", f"jobs/{uid}/").json()
            print(f"   job {uid}: {record['status']} {record['message']}")
            if record["status"] in ("success", "failed", "cancelled"):
                break
            time.sleep(0.1)
        print(f"   result: {record['result']}")

    def raw_files(self) -> None:
        from plinth.core import _MultipartEncoder

        slot = self._call("POST", "storage/temporary_file/", json={"file_name": "checks.txt"}).json()
        content = "".join(f"beam {n}: ok\n" for n in range(1, 501)).encode()
        encoder = _MultipartEncoder(slot["temporary_upload_kwargs"]["data"], io.BytesIO(content))
        sent = self.session.post(slot["temporary_upload_url"], data=encoder, headers={"Content-Type": encoder.content_type}, timeout=10)
        back = self.session.get(slot["temporary_download_url"], timeout=10).content
        print(f"   upload -> {sent.status_code}; download: {len(back)} bytes, identical: {back == content}")

    def raw_chat(self) -> None:
        exchange_id = self.platform.add_chat_prompt(self.ws, self.project_id, "Which beams still need a check?")
        path = f"workspaces/{self.ws}/entities/{self.project_id}/chatfield_exchanges/"
        text = ""
        for word in self._reply():
            text += word
            self._call("PATCH", f"{path}{exchange_id}/", json={"response": [{"text": text}]})
        newest = self._call("GET", path, params={"latest_exchange": exchange_id}).json()["results"][0]
        print(f"   {len(self.platform.chat_history(exchange_id))} snapshots; stored: {newest['response'][0]['text']!r}")

    def sections(self) -> List[Section]:
        return [
            ("Creating, revising and renaming an entity", self.writes, self.raw_writes),
            ("A computation job of a registered controller method", self.compute, self.raw_compute),
            ("A file through temporary storage and back", self.files, self.raw_files),
            ("Answering a chat prompt with a streamed reply", self.chat, self.raw_chat),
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
        return _run_sections(_RawDemo(platform).sections() + _ChangesDemo(platform, None).sections())
    failed = _run_sections(_ClientDemo(platform, portal_api).sections(_RawDemo(platform)) + _ChangesDemo(platform, portal_api).sections())
    from plinth.local import demo_external

    return failed + demo_external.main(platform)
