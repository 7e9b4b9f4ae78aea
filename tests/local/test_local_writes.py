"""The local platform's writes over raw HTTP: entities, files, temporary storage, jobs, chat."""

from __future__ import annotations

import io
import os
import threading
import time

import pytest
import requests
from requests_toolbelt import MultipartEncoder

BEAM_TYPE = 4
ATTACHMENT_TYPE = 11
DOCUMENT_TYPE = 5
PROJECT = 2  # "Harbour Offices Phase 1", holds the seed's chat field
RESTRICTED_PROJECT = 202  # restricted to Alice


def _entity(http, entity_id, token="alice_app"):
    return http.get(f"workspaces/1/entities/{entity_id}/", token, properties="true")


def _patch(http, path, token="alice_app", **kwargs):
    return http.session.patch(http.platform.url + path, headers=http._headers(token), timeout=10, **kwargs)


def _delete(http, path, token="alice_app", **params):
    return http.session.delete(http.platform.url + path, headers=http._headers(token), params=params, timeout=10)


def _upload(url, fields, data, filename="data.bin"):
    encoder = MultipartEncoder(fields=list(fields.items()) + [("file", (filename, io.BytesIO(data), "application/octet-stream"))])
    return requests.post(url, data=encoder, headers={"Content-Type": encoder.content_type}, timeout=10)


# ---------------------------------------------------------------------------
# Entities
# ---------------------------------------------------------------------------


def test_create_child_answers_the_entity_and_lists_it_with_one_revision(http):
    answer = http.post(f"workspaces/1/entities/{PROJECT}/entities/", json={"name": "Beam X", "entity_type": BEAM_TYPE, "properties": {"length": 4.5}})
    assert answer.status_code == 200
    created = answer.json()
    assert (created["name"], created["entity_type_name"], created["properties"]) == ("Beam X", "Beam", {"length": 4.5})
    assert created["param_types"]["length"] == "number"
    children = http.get(f"workspaces/1/entities/{PROJECT}/entities/", "alice_app", limit=1000).json()["results"]
    assert children[-1]["id"] == created["id"]
    revisions = http.get(f"workspaces/1/entities/{created['id']}/revisions/", "alice_app").json()
    assert revisions["count"] == 1 and revisions["results"][0]["properties"] == {"length": 4.5}


@pytest.mark.parametrize(
    "body, detail",
    [
        ({"entity_type": BEAM_TYPE, "properties": {}}, "'name'"),
        ({"name": " ", "entity_type": BEAM_TYPE}, "'name'"),
        ({"name": "X", "entity_type": 6, "properties": {}}, "does not exist in this workspace"),  # a type of workspace 2
        ({"name": "X", "entity_type": True, "properties": {}}, "does not exist"),
        ({"name": "X", "entity_type": BEAM_TYPE, "properties": [1]}, "'properties'"),
        ({"name": "X", "entity_type": DOCUMENT_TYPE, "properties": {"a": 1}}, "has no parameters"),
        ({"name": "X", "entity_type": BEAM_TYPE, "properties": {}, "filename": "a.txt"}, "not a file type"),
        ({"name": "X", "entity_type": ATTACHMENT_TYPE, "properties": {}}, "'filename'"),
        ({"name": "X", "entity_type": ATTACHMENT_TYPE, "properties": {}, "filename": "never-uploaded"}, "'filename'"),
    ],
)
def test_create_child_refuses_bad_bodies_and_creates_nothing(http, platform, body, detail):
    before = len(platform.state.entities)
    answer = http.post(f"workspaces/1/entities/{PROJECT}/entities/", json=body)
    assert answer.status_code == 400
    assert detail in answer.json()["detail"]
    assert len(platform.state.entities) == before


@pytest.mark.parametrize(
    "token, path, privileged, status",
    [
        ("bob_app", f"workspaces/1/entities/{RESTRICTED_PROJECT}/entities/", "false", 403),
        ("bob_app", f"workspaces/1/entities/{RESTRICTED_PROJECT}/entities/", "true", 200),  # app token: privileged counts
        ("bob_personal", f"workspaces/1/entities/{RESTRICTED_PROJECT}/entities/", "true", 403),  # ignored for personal tokens
        ("alice_app", "workspaces/1/entities/99999/entities/", "false", 404),
        ("carol_app", f"workspaces/1/entities/{PROJECT}/entities/", "false", 403),  # another workspace's job
        ("alice_personal", "workspaces/3/entities/1/entities/", "false", 404),  # archived workspace
    ],
)
def test_create_child_statuses(http, token, path, privileged, status):
    answer = http.post(f"{path}?privileged={privileged}", token, json={"name": "N", "entity_type": DOCUMENT_TYPE, "properties": {}})
    assert answer.status_code == status, answer.text


def test_set_params_and_rename_add_revisions(http):
    patched = _patch(http, f"workspaces/1/entities/{PROJECT}/", json={"properties": {"client": "Quayside Board", "status": "built"}})
    assert patched.status_code == 200 and patched.json()["properties"] == {"client": "Quayside Board", "status": "built"}
    renamed = http.post(f"workspaces/1/entities/{PROJECT}/rename/", json={"name": "Harbour Offices One"})
    assert renamed.status_code == 200
    assert (renamed.json()["name"], renamed.json()["properties"]["status"]) == ("Harbour Offices One", "built")
    assert _entity(http, PROJECT).json()["name"] == "Harbour Offices One"
    newest = http.get(f"workspaces/1/entities/{PROJECT}/revisions/", "alice_app").json()
    assert newest["count"] == 4  # two in the seed, then the new params, then the rename
    assert [r["properties"]["status"] for r in newest["results"][:3]] == ["built", "built", "design"]


@pytest.mark.parametrize(
    "method, path, body, token, status",
    [
        ("PATCH", f"workspaces/1/entities/{PROJECT}/", {"name": "no properties"}, "alice_app", 400),
        ("PATCH", "workspaces/1/entities/1/", {"properties": {"a": 1}}, "alice_app", 400),  # a Document: no parameters
        ("PATCH", f"workspaces/1/entities/{RESTRICTED_PROJECT}/", {"properties": {}}, "bob_app", 403),
        ("PATCH", "workspaces/1/entities/99999/", {"properties": {}}, "alice_app", 404),
        ("POST", f"workspaces/1/entities/{PROJECT}/rename/", {"name": ""}, "alice_app", 400),
        ("POST", f"workspaces/1/entities/{RESTRICTED_PROJECT}/rename/", {"name": "mine"}, "bob_personal", 403),
        ("DELETE", f"workspaces/1/entities/{RESTRICTED_PROJECT}/", None, "bob_app", 403),
        ("DELETE", "workspaces/1/entities/99999/", None, "alice_app", 404),
    ],
)
def test_write_errors_change_nothing(http, platform, method, path, body, token, status):
    revisions_before = sum(map(len, platform.state.revisions.values()))
    answer = http.session.request(method, platform.url + path, headers=http._headers(token), json=body, timeout=10)
    assert answer.status_code == status
    assert sum(map(len, platform.state.revisions.values())) == revisions_before
    assert platform.state.entities[PROJECT]["name"] == "Harbour Offices Phase 1"


def test_delete_takes_the_subtree_and_its_chat(http, platform):
    subtree = platform.state.subtree(PROJECT)
    assert len(subtree) > 100
    assert _delete(http, f"workspaces/1/entities/{PROJECT}/").status_code == 204
    for entity_id in (PROJECT, subtree[1], subtree[-1]):
        assert _entity(http, entity_id).status_code == 404
    assert all(x["entity"] != PROJECT for x in platform.state.exchanges.values())
    roots = http.get("workspaces/1/entities/", "alice_app").json()["results"]
    assert PROJECT not in [r["id"] for r in roots]
    assert not set(subtree) & set(platform.state.by_type[BEAM_TYPE])


def test_delete_refuses_when_a_hidden_entity_lies_below(http, platform):
    child = platform.state.add_entity(1, DOCUMENT_TYPE, "Alice's notes", PROJECT)
    child["restricted_to"] = [1]
    assert _delete(http, f"workspaces/1/entities/{PROJECT}/", "bob_app").status_code == 403
    assert PROJECT in platform.state.entities
    assert _delete(http, f"workspaces/1/entities/{PROJECT}/", "bob_app", privileged="true").status_code == 204


# ---------------------------------------------------------------------------
# Files
# ---------------------------------------------------------------------------


def test_file_entity_upload_create_and_download(http, platform):
    offer = http.post(f"workspaces/1/entity_types/{ATTACHMENT_TYPE}/upload/")
    assert offer.status_code == 200
    offer = offer.json()
    content = b"%PDF-1.7 drawing" * 1000
    assert _upload(offer["url"], offer["fields"], content, "Level 2.pdf").status_code == 204
    created = http.post(f"workspaces/1/entities/{PROJECT}/entities/", json={"name": "Drawing", "entity_type": ATTACHMENT_TYPE,
                                                                          "properties": {}, "filename": offer["filename"]})
    assert created.status_code == 200
    link = http.get(f"workspaces/1/entities/{created.json()['id']}/download/", "alice_app")
    download = requests.get(link.json()["temporary_download_url"], timeout=10)
    assert download.content == content
    assert 'filename="Level 2.pdf"' in download.headers["Content-Disposition"]
    # The upload is used up, and deleting the entity removes its stored file.
    again = http.post(f"workspaces/1/entities/{PROJECT}/entities/", json={"name": "Copy", "entity_type": ATTACHMENT_TYPE, "properties": {}, "filename": offer["filename"]})
    assert again.status_code == 400
    path = next(iter(platform.state.files.values()))["path"]
    assert _delete(http, f"workspaces/1/entities/{created.json()['id']}/").status_code == 204
    assert platform.state.files == {}
    assert requests.get(link.json()["temporary_download_url"], timeout=10).status_code == 404
    assert not os.path.exists(path)


@pytest.mark.parametrize(
    "path, status",
    [
        ("workspaces/1/entities/1/download/", 404),  # an entity without a file
        (f"workspaces/1/entity_types/{BEAM_TYPE}/upload/", 405),  # GET on a POST path
    ],
)
def test_entity_file_errors(http, path, status):
    assert http.get(path, "alice_app").status_code == status


def test_upload_url_only_for_file_types(http):
    assert http.post(f"workspaces/1/entity_types/{BEAM_TYPE}/upload/").status_code == 400
    assert http.post("workspaces/1/entity_types/6/upload/").status_code == 404  # a type of workspace 2


def test_file_resources_by_source_id(http, platform):
    source = platform.add_file(1, "loads.csv", b"case,value\nG,2.5\n", entity_id=RESTRICTED_PROJECT)
    meta = http.get(f"workspaces/1/files/{source}/", "alice_app")
    assert meta.json() == {"source_id": source, "scope": "entity", "entity_id": RESTRICTED_PROJECT, "filename": "loads.csv"}
    assert http.get(f"workspaces/1/files/{source}/download/", "alice_app").content == b"case,value\nG,2.5\n"
    assert http.get(f"workspaces/1/files/{source}/", "bob_app").status_code == 403
    assert http.get(f"workspaces/1/files/{source}/download/", None).status_code == 401
    assert http.get(f"workspaces/1/files/{source + 1}/", "alice_app").status_code == 404
    assert http.get(f"workspaces/2/files/{source}/", "alice_personal").status_code == 404
    loose = platform.add_file(1, "notes.txt", b"n")
    assert http.get(f"workspaces/1/files/{loose}/", "bob_app").json()["scope"] == "workspace"


def test_temporary_storage_round_trip(http):
    slot = http.post("storage/temporary_file/?view_type=pdf", json={"file_name": "report.pdf"})
    assert slot.status_code == 200
    slot = slot.json()
    fields = slot["temporary_upload_kwargs"]["data"]
    assert requests.get(slot["temporary_download_url"], timeout=10).status_code == 404  # nothing yet
    data = bytes(range(256)) * 2000
    assert _upload(slot["temporary_upload_url"], fields, data).status_code == 204
    download = requests.get(slot["temporary_download_url"], timeout=10)
    assert download.content == data and 'filename="report.pdf"' in download.headers["Content-Disposition"]
    assert _upload(slot["temporary_upload_url"], fields, b"other").status_code == 409  # one upload per slot
    assert requests.get(slot["temporary_download_url"], timeout=10).content == data


@pytest.mark.parametrize(
    "file_name, disposition",
    [
        ("plain.txt", 'attachment; filename="plain.txt"'),
        ('say "hi".txt', "attachment; filename=\"say _hi_.txt\"; filename*=UTF-8''say%20%22hi%22.txt"),
        ("Prüfbericht €.pdf", "attachment; filename=\"Pr_fbericht _.pdf\"; filename*=UTF-8''Pr%C3%BCfbericht%20%E2%82%AC.pdf"),
    ],
)
def test_download_names_the_file_safely(http, file_name, disposition):
    slot = http.post("storage/temporary_file/", json={"file_name": file_name}).json()
    _upload(slot["temporary_upload_url"], slot["temporary_upload_kwargs"]["data"], b"x")
    download = requests.get(slot["temporary_download_url"], timeout=10)
    assert (download.status_code, download.headers["Content-Disposition"]) == (200, disposition)


@pytest.mark.parametrize(
    "fields, status",
    [({"key": "not-this-slot"}, 403), ({}, 403)],
)
def test_temporary_upload_needs_the_slot_key(http, platform, fields, status):
    slot = http.post("storage/temporary_file/", json={"file_name": "a"}).json()
    assert _upload(slot["temporary_upload_url"], fields, b"abc").status_code == status
    assert os.listdir(platform.storage_dir) == []
    # The slot is still free for the right form.
    assert _upload(slot["temporary_upload_url"], slot["temporary_upload_kwargs"]["data"], b"abc").status_code == 204


def test_temporary_storage_errors(http, platform):
    assert http.post("storage/temporary_file/", json={"file_name": 3}).status_code == 400
    assert http.post("storage/temporary_file/", None, json={"file_name": "a"}).status_code == 401
    assert _upload(platform.url + "storage/temporary_upload/unknown/", {"key": "unknown"}, b"x").status_code == 404
    slot = http.post("storage/temporary_file/", json={"file_name": "a"}).json()
    encoder = MultipartEncoder(fields=[("key", slot["temporary_upload_kwargs"]["data"]["key"])])
    no_file = requests.post(slot["temporary_upload_url"], data=encoder, headers={"Content-Type": encoder.content_type}, timeout=10)
    assert no_file.status_code == 400


# ---------------------------------------------------------------------------
# Jobs
# ---------------------------------------------------------------------------


def _wait_final(http, uid, token="alice_app", limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        record = http.get(f"jobs/{uid}/", token).json()
        if record["status"] in ("success", "failed", "cancelled"):
            return record
        time.sleep(0.02)
    raise AssertionError(f"job {uid} did not finish: {record}")


def _start(http, method_name, params=None, entity_id=PROJECT, token="alice_app", **extra):
    return http.post(f"workspaces/1/entities/{entity_id}/jobs/", token, json={"params": params or {}, "method_name": method_name, **extra})


@pytest.fixture
def methods(platform):
    gate = threading.Event()
    seen = {}

    @platform.controller_method("Project")
    def summary(params, job):
        seen["entity"] = job.entity
        return {"data": {"client": job.entity["properties"]["client"], "factor": params.factor * 2}}

    @platform.controller_method("Project", name="explode")
    def explode(params, job):
        raise ZeroDivisionError("no load cases")

    @platform.controller_method("Project")
    def slow(params, job):
        job.progress("step 1 of 2")
        gate.wait(10)
        return {"data": {"done": True}}

    @platform.controller_method("Project")
    def not_a_dict(params, job):
        return [1, 2]

    yield gate, seen
    gate.set()


def test_job_success_carries_the_methods_result(http, methods):
    created = _start(http, "summary", {"factor": 1.5})
    assert created.status_code == 201
    record = _wait_final(http, created.json()["uid"])
    assert record["status"] == "success"
    assert record["result"] == {"data": {"client": "Kestrel Harbour Board", "factor": 3.0}}
    assert methods[1]["entity"]["name"] == "Harbour Offices Phase 1"


@pytest.mark.parametrize(
    "method_name, error",
    [
        ("explode", {"type": "ZeroDivisionError", "message": "no load cases"}),
        ("not_a_dict", {"type": "TypeError", "message": "a controller method must return a dict of results, not list"}),
    ],
)
def test_job_failure_carries_the_exception(http, methods, method_name, error):
    record = _wait_final(http, _start(http, method_name).json()["uid"])
    assert (record["status"], record["error"], record["result"]) == ("failed", error, None)


def test_running_job_shows_progress_then_can_be_cancelled(http, platform, methods):
    gate, _ = methods
    uid = _start(http, "slow").json()["uid"]
    deadline = time.monotonic() + 5
    while (record := http.get(f"jobs/{uid}/", "alice_app").json())["status"] != "running" or record["message"]["message"] is None:
        assert time.monotonic() < deadline
        time.sleep(0.01)
    assert record["message"] == {"message": "step 1 of 2"}
    assert http.get(f"jobs/{uid}/", "bob_app").status_code == 403  # another user's job
    cancelled = http.post(f"jobs/{uid}/cancel/")
    assert cancelled.json()["status"] == "cancelled"
    gate.set()
    time.sleep(0.1)
    # The method's late result does not revive the job.
    assert http.get(f"jobs/{uid}/", "alice_app").json()["status"] == "cancelled"


def test_job_over_its_timeout_fails(http, platform, methods):
    gate, _ = methods
    uid = _start(http, "slow", timeout=0.05).json()["uid"]
    time.sleep(0.2)
    gate.set()
    record = _wait_final(http, uid)
    assert (record["status"], record["error"]["type"]) == ("failed", "TimeoutError")


@pytest.mark.parametrize(
    "body, status, detail",
    [
        ({"params": {}, "method_name": "unknown"}, 400, "has no controller method 'unknown'"),
        ({"params": {}}, 400, "'method_name'"),
        ({"params": {}, "method_name": "summary", "timeout": -1}, 400, "'timeout'"),
    ],
)
def test_job_creation_errors(http, methods, body, status, detail):
    answer = http.post(f"workspaces/1/entities/{PROJECT}/jobs/", json=body)
    assert answer.status_code == status and detail in answer.json()["detail"]


def test_jobs_unknown_and_on_unreachable_entities(http, methods):
    assert http.get("jobs/12345/", "alice_app").status_code == 404
    assert _start(http, "summary", entity_id=RESTRICTED_PROJECT, token="bob_app").status_code == 403


# ---------------------------------------------------------------------------
# Chat fields
# ---------------------------------------------------------------------------


def _exchanges(http, entity_id=PROJECT, token="alice_app", **params):
    return http.get(f"workspaces/1/entities/{entity_id}/chatfield_exchanges/", token, **params)


def test_exchanges_of_a_conversation_newest_first(http):
    body = _exchanges(http, latest_exchange=4, limit=100, offset=0).json()
    assert body["count"] == 3
    assert [x["prompt"][0]["text"] for x in body["results"]] == [
        "Summarise the checks still open.", "Which of them is the longest?", "How many beams are on floor P1-A0?"]
    assert body["results"][0]["response"] == []
    # Up to an earlier exchange only, and paged.
    assert [x["id"] for x in _exchanges(http, latest_exchange=3).json()["results"]] == [3, 2]
    assert [x["id"] for x in _exchanges(http, latest_exchange=4, limit=1, offset=1).json()["results"]] == [3]
    assert [x["id"] for x in _exchanges(http, latest_exchange=1).json()["results"]] == [1]


def test_response_update_is_stored_with_its_history(http, platform):
    path = f"workspaces/1/entities/{PROJECT}/chatfield_exchanges/4/"
    for text in ("Two", "Two checks remain."):
        answer = _patch(http, path, json={"response": [{"text": text}]})
        assert answer.status_code == 200
    assert answer.json()["response"] == [{"text": "Two checks remain."}]
    assert _exchanges(http, latest_exchange=4).json()["results"][0]["response"] == [{"text": "Two checks remain."}]
    assert platform.chat_history(4) == ["Two", "Two checks remain."]


@pytest.mark.parametrize(
    "path, body, token, status",
    [
        (f"workspaces/1/entities/{PROJECT}/chatfield_exchanges/4/", {"response": "text"}, "alice_app", 400),
        (f"workspaces/1/entities/{PROJECT}/chatfield_exchanges/4/", {"response": [{"txt": "a"}]}, "alice_app", 400),
        (f"workspaces/1/entities/{PROJECT}/chatfield_exchanges/4/", {"response": []}, "alice_app", 400),
        (f"workspaces/1/entities/{PROJECT}/chatfield_exchanges/99/", {"response": [{"text": "a"}]}, "alice_app", 404),
        ("workspaces/1/entities/1/chatfield_exchanges/4/", {"response": [{"text": "a"}]}, "alice_app", 404),  # not its exchange
        (f"workspaces/1/entities/{PROJECT}/chatfield_exchanges/4/", {"response": [{"text": "a"}]}, "carol_app", 403),
    ],
)
def test_response_update_errors(http, platform, path, body, token, status):
    assert _patch(http, path, token, json=body).status_code == status
    assert platform.state.exchanges[4]["response"] == []


def test_listing_errors_and_new_prompts(http, platform):
    assert _exchanges(http, latest_exchange=99).status_code == 404
    assert _exchanges(http, entity_id=1, latest_exchange=4).status_code == 404
    restricted = platform.add_chat_prompt(1, RESTRICTED_PROJECT, "Is phase 2 on time?")
    assert _exchanges(http, RESTRICTED_PROJECT, "bob_app", latest_exchange=restricted).status_code == 403
    follow_up = platform.add_chat_prompt(1, PROJECT, "And the deflections?", conversation=4)
    assert [x["id"] for x in _exchanges(http, latest_exchange=follow_up).json()["results"]] == [follow_up, 4, 3, 2]
