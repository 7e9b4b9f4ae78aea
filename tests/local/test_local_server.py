"""The local platform's server: authentication, routing, request log, reset, bulk entities."""

from __future__ import annotations

import socket

import pytest
import requests

from plinth.local import Platform
from plinth.local.router import ApiError, Response, Router


@pytest.mark.parametrize(
    "authorization, status",
    [
        (None, 401),
        ("", 401),
        ("Bearer", 401),
        ("Bearer ", 401),
        ("Token plnth_alice_7c1e9a40b2d35f68", 401),
        ("Bearer plnth_alice_unknown", 401),
        ("Bearer job-unknown", 401),
        ("Bearer plnth_alice_7c1e9a40b2d35f68", 200),
        ("bearer job-ws1-alice-94b2e07f1c6d", 200),
    ],
)
def test_authorization_header(platform, authorization, status):
    headers = {} if authorization is None else {"Authorization": authorization}
    answer = requests.get(platform.url + "users/current/", headers=headers, timeout=10)
    assert answer.status_code == status
    if status == 401:
        assert "detail" in answer.json()
        assert answer.headers["WWW-Authenticate"].startswith("Bearer")


@pytest.mark.parametrize(
    "token, user_id",
    [("alice_personal", 1), ("bob_personal", 2), ("alice_app", 1), ("bob_app", 2), ("carol_app", 3)],
)
def test_current_user_is_the_tokens_user(http, token, user_id):
    body = http.get("users/current/", token).json()
    assert body["id"] == user_id
    assert set(body) == {"id", "first_name", "last_name", "email", "job_title"}


@pytest.mark.parametrize(
    "method, path, status",
    [
        ("GET", "/api/no/such/thing/", 404),
        ("GET", "/other/users/current/", 404),
        ("GET", "/api/users/current", 404),  # the API's paths end with a slash
        ("DELETE", "/api/users/current/", 405),
        ("POST", "/api/workspaces/1/entities/", 405),
    ],
)
def test_unknown_paths_and_methods(platform, method, path, status):
    base = platform.url[: -len("/api/")]
    answer = requests.request(method, base + path, headers={"Authorization": f"Bearer {platform.personal_token}"}, timeout=10)
    assert answer.status_code == status


@pytest.mark.parametrize(
    "params",
    [{"limit": "ten"}, {"limit": "0"}, {"limit": "-5"}, {"offset": "-1"}, {"properties": "maybe"}, {"privileged": "yes"}],
)
def test_malformed_query_parameters_are_400(http, params):
    answer = http.get("workspaces/1/entities/", "alice_app", **params)
    assert answer.status_code == 400
    assert answer.json()["detail"]


def test_request_log_records_method_path_and_query(platform, http):
    http.get("workspaces/1/entities/", "alice_app", entity_type=["Project", "Document"], limit=5)
    http.post("integrations/oauth2/sharepoint/rotate_access_token/")
    assert [tuple(r) for r in platform.requests] == [
        ("GET", "/api/workspaces/1/entities/", {"entity_type": ["Project", "Document"], "limit": ["5"]}),
        ("POST", "/api/integrations/oauth2/sharepoint/rotate_access_token/", {}),
    ]
    assert platform.count_requests("GET", "/api/workspaces/1/entities/") == 1
    platform.clear_requests()
    assert platform.requests == []


def test_reset_restores_the_seed_and_clears_the_log(platform, http):
    before = http.get("workspaces/1/entities/", "alice_app").json()["count"]
    platform.add_bulk_entities(1, "Node", 3)
    assert http.get("workspaces/1/entities/", "alice_app").json()["count"] == before + 3
    platform.reset()
    assert platform.requests == []
    assert http.get("workspaces/1/entities/", "alice_app").json()["count"] == before
    assert platform.state.entity_type_by_name(1, "Node") is None


def test_bulk_entities_are_listed_page_by_page(platform, http):
    ids = platform.add_bulk_entities(1, "Node", 250, properties={"x": 1})
    node_type = platform.state.entity_type_by_name(1, "Node")["id"]
    items, sizes, count = http.all_pages(f"workspaces/1/entity_types/{node_type}/entities/", properties="true")
    assert count == 250 and sizes == [100, 100, 50]
    assert [e["id"] for e in items] == ids
    assert all(e["properties"] == {"x": 1} and e["entity_type_name"] == "Node" for e in items)


def test_bulk_entities_under_a_parent(platform, http):
    ids = platform.add_bulk_entities(1, "Document", 2, parent_id=2, name_prefix="Sheet")
    children = http.get("workspaces/1/entities/2/entities/", "alice_app", entity_type="Document").json()["results"]
    assert [c["id"] for c in children][-2:] == ids
    assert [c["name"] for c in children][-2:] == ["Sheet 1", "Sheet 2"]


def test_a_new_endpoint_is_one_decorated_function():
    router = Router()

    @router.route("GET", "things/<int:thing_id>/parts/<str:part>/")
    def get_part(request, thing_id, part):
        return {"thing": thing_id, "part": part, "size": request.query_int("size", 1)}

    @router.route("POST", r"echo/(?P<word>[a-z]+)/", auth=False)
    def echo(request, word):
        return Response(201, {"word": word, "body": request.json()})

    @router.route("GET", "broken/")
    def broken(request):
        raise RuntimeError("bug in a handler")

    @router.route("GET", "teapot/")
    def teapot(request):
        raise ApiError(418, "short and stout")

    with Platform(router=router) as local:
        auth = {"Authorization": f"Bearer {local.personal_token}"}
        assert requests.get(local.url + "things/3/parts/lid/", headers=auth, params={"size": 2}, timeout=10).json() == {"thing": 3, "part": "lid", "size": 2}
        assert requests.get(local.url + "things/x/parts/lid/", headers=auth, timeout=10).status_code == 404
        assert requests.get(local.url + "things/3/parts/lid/", timeout=10).status_code == 401
        echoed = requests.post(local.url + "echo/hi/", json={"a": [1]}, timeout=10)
        assert (echoed.status_code, echoed.json()) == (201, {"word": "hi", "body": {"a": [1]}})
        assert requests.post(local.url + "echo/hi/", data=b"{not json", timeout=10).status_code == 400
        assert requests.get(local.url + "broken/", headers=auth, timeout=10).status_code == 500
        assert requests.get(local.url + "teapot/", headers=auth, timeout=10).json() == {"detail": "short and stout"}
        # The server is still serving after the handler's exception.
        assert requests.get(local.url + "things/1/parts/a/", headers=auth, timeout=10).status_code == 200


def test_chunked_request_body_is_refused_and_connection_closed(platform):
    with socket.create_connection((platform.host, platform.port), timeout=10) as sock:
        sock.sendall(
            b"POST /api/integrations/oauth2/x/rotate_access_token/ HTTP/1.1\r\nHost: x\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
        )
        reply = b""
        while chunk := sock.recv(4096):
            reply += chunk
    assert reply.startswith(b"HTTP/1.1 411")


def test_keep_alive_connection_serves_many_requests(platform):
    session = requests.Session()
    for _ in range(5):
        assert session.get(platform.url + "users/current/", headers={"Authorization": f"Bearer {platform.app_token}"}, timeout=10).status_code == 200
    assert platform.count_requests("GET", "/api/users/current/") == 5
