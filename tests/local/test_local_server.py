"""The local platform's server: authentication, routing, request log, reset, bulk entities."""

from __future__ import annotations

import concurrent.futures
import io
import os
import socket
import subprocess
import sys
import threading
import time

import pytest
import requests
from requests_toolbelt import MultipartEncoder

from plinth.local import Platform, uploads
from plinth.local import router as router_module
from plinth.local.router import ApiError, Response, Router
from plinth.local.uploads import receive_multipart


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
    http.post("integrations/oauth2/ledgerleaf/rotate_access_token/")
    assert [tuple(r) for r in platform.requests] == [
        ("GET", "/api/workspaces/1/entities/", {"entity_type": ["Project", "Document"], "limit": ["5"]}),
        ("POST", "/api/integrations/oauth2/ledgerleaf/rotate_access_token/", {}),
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


def _raw_exchange(platform, data: bytes) -> bytes:
    """Send raw bytes on one connection, half-close it and return everything answered."""
    with socket.create_connection((platform.host, platform.port), timeout=10) as sock:
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        reply = b""
        while chunk := sock.recv(65536):
            reply += chunk
    return reply


def test_unread_chunked_body_does_not_leak_into_the_next_request(platform):
    # The first request is refused (no token) before its body is read; the second on the
    # same connection must still be parsed as a request of its own.
    reply = _raw_exchange(
        platform,
        b"POST /api/integrations/oauth2/x/rotate_access_token/ HTTP/1.1\r\nHost: x\r\n"
        b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
        b"GET /api/users/current/ HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + platform.app_token.encode() + b"\r\n"
        b"Connection: close\r\n\r\n",
    )
    assert reply.startswith(b"HTTP/1.1 401")
    assert reply.count(b"HTTP/1.1 ") == 2
    assert b"HTTP/1.1 200 OK" in reply and b'"first_name":"Alice"' in reply


@pytest.fixture(scope="module")
def streaming_platform():
    """A platform with test routes that read bodies as streams and answer with streams."""
    router = Router()

    @router.route("POST", "echo/size/", auth=False, lock=False)
    def size(request):
        total, pieces = 0, 0
        while piece := request.stream.read(65536):
            total += len(piece)
            pieces += 1
        return {"bytes": total, "pieces": pieces}

    @router.route("POST", "echo/json/", auth=False)
    def echo_json(request):
        return {"body": request.json()}

    @router.route("POST", "echo/form/", auth=False, lock=False)
    def form(request):
        received = receive_multipart(request, request.platform.storage_dir)
        try:
            files = {}
            for name, part in received.files.items():
                with open(part.path, "rb") as fh:
                    files[name] = {"filename": part.filename, "size": part.size, "head": fh.read(8).decode("latin-1"),
                                   "in_storage": os.path.dirname(part.path) == request.platform.storage_dir}
            return {"fields": received.fields, "files": files}
        finally:
            received.discard()

    @router.route("GET", "echo/numbers/<int:count>/", auth=False)
    def numbers(request, count):
        return Response.chunks((f"{n}\n".encode() for n in range(count)), content_type="text/plain")

    with Platform(router=router) as local:
        yield local


def test_chunked_request_body_is_read_as_a_stream(streaming_platform):
    pieces = [b"x" * 100_000, b"y" * 3, b"z" * 250_000]
    answer = requests.post(streaming_platform.url + "echo/size/", data=iter(pieces), timeout=10)
    assert answer.json()["bytes"] == sum(map(len, pieces))
    assert answer.request.headers["Transfer-Encoding"] == "chunked"
    as_json = requests.post(streaming_platform.url + "echo/json/", data=iter([b'{"a": ', b"[1, 2]}"]), timeout=10)
    assert as_json.json() == {"body": {"a": [1, 2]}}


def test_request_body_over_the_whole_body_limit_is_413(streaming_platform, monkeypatch):
    monkeypatch.setattr(router_module, "MAX_BODY_BYTES", 1000)
    assert requests.post(streaming_platform.url + "echo/json/", data=b"[" + b"1," * 600 + b"1]", timeout=10).status_code == 413
    # A streaming handler is not bound by it.
    assert requests.post(streaming_platform.url + "echo/size/", data=b"0" * 5000, timeout=10).json()["bytes"] == 5000


def test_slow_body_to_a_locked_route_does_not_hold_up_others(streaming_platform):
    with socket.create_connection((streaming_platform.host, streaming_platform.port), timeout=10) as slow:
        slow.sendall(b"POST /api/echo/json/ HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n[1, ")
        time.sleep(0.1)  # the server is now waiting for the rest of that body
        assert requests.get(streaming_platform.url + "echo/numbers/3/", timeout=3).text == "0\n1\n2\n"
        slow.sendall(b"2]  ")
        reply = b""
        while not reply.endswith(b"}") and (piece := slow.recv(4096)):
            reply += piece
        assert reply.startswith(b"HTTP/1.1 200") and reply.endswith(b'{"body":[1,2]}')


def test_streamed_response_is_chunked_and_complete(streaming_platform):
    answer = requests.get(streaming_platform.url + "echo/numbers/20000/", timeout=10)
    assert answer.headers.get("Transfer-Encoding") == "chunked"
    assert answer.text.splitlines() == [str(n) for n in range(20000)]


def test_multipart_upload_is_written_to_storage(streaming_platform, tmp_path):
    data = bytes(range(256)) * 4096 + b"tail"
    encoder = MultipartEncoder(fields=[("key", "k-17"), ("note", "caf\u00e9"),
                                       ("file", ("report.bin", io.BytesIO(data), "application/octet-stream"))])
    answer = requests.post(streaming_platform.url + "echo/form/", data=encoder,
                           headers={"Content-Type": encoder.content_type}, timeout=10)
    body = answer.json()
    assert body["fields"] == {"key": "k-17", "note": "caf\u00e9"}
    assert body["files"] == {"file": {"filename": "report.bin", "size": len(data), "head": data[:8].decode("latin-1"),
                                      "in_storage": True}}
    # discard() removed the part again
    assert os.listdir(streaming_platform.storage_dir) == []


@pytest.mark.parametrize(
    "content_type, data, status",
    [
        ("application/json", b"{}", 415),
        ("multipart/form-data", b"--x\r\n", 400),  # no boundary
        ("multipart/form-data; boundary=xyz", b"--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nhalf a fi", 400),
        ("multipart/form-data; boundary=xyz", b"garbage without any boundary", 400),
    ],
)
def test_malformed_multipart_upload_is_refused_and_leaves_nothing(streaming_platform, content_type, data, status):
    answer = requests.post(streaming_platform.url + "echo/form/", data=data, headers={"Content-Type": content_type}, timeout=10)
    assert answer.status_code == status
    assert answer.json()["detail"]
    assert os.listdir(streaming_platform.storage_dir) == []


def test_oversized_form_field_is_413(streaming_platform, monkeypatch):
    monkeypatch.setattr(uploads, "MAX_FIELD_BYTES", 10)
    encoder = MultipartEncoder(fields=[("key", "x" * 11)])
    answer = requests.post(streaming_platform.url + "echo/form/", data=encoder, headers={"Content-Type": encoder.content_type}, timeout=10)
    assert answer.status_code == 413


def test_long_running_handlers_do_not_block_other_requests():
    router = Router()
    release = threading.Event()

    @router.route("GET", "wait/", auth=False, lock=False)
    def wait(request):
        return {"released": release.wait(10)}

    @router.route("GET", "now/", auth=False)
    def now(request):
        return {"ok": True}

    with Platform(router=router, threads=8) as local:
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            waiting = [pool.submit(requests.get, local.url + "wait/", timeout=20) for _ in range(5)]
            # Five requests are waiting in their handlers; a sixth is answered meanwhile.
            assert requests.get(local.url + "now/", timeout=5).json() == {"ok": True}
            assert not any(f.done() for f in waiting)
            release.set()
            assert [f.result().json() for f in waiting] == [{"released": True}] * 5


def test_long_poll_wakes_on_a_change_and_ends_at_stop():
    router = Router()
    mailbox = []

    @router.route("GET", "poll/", auth=False, lock=False)
    def poll(request):
        got = request.platform.wait_for(lambda: list(mailbox), timeout=request.query_int("timeout", 30))
        return {"messages": got, "stopping": request.platform.stopping}

    @router.route("POST", "send/", auth=False)
    def send(request):
        mailbox.append(request.json())

    local = Platform(router=router)
    try:
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            assert requests.get(local.url + "poll/", params={"timeout": "0"}, timeout=5).json() == {"messages": [], "stopping": False}
            woken = pool.submit(requests.get, local.url + "poll/", timeout=20)
            time.sleep(0.2)
            assert not woken.done()
            requests.post(local.url + "send/", json="hello", timeout=5)
            assert woken.result().json() == {"messages": ["hello"], "stopping": False}
            mailbox.clear()
            stranded = [pool.submit(requests.get, local.url + "poll/", timeout=20) for _ in range(3)]
            time.sleep(0.2)
            started = time.monotonic()
            local.stop()
            assert time.monotonic() - started < 3
            # Each waiting poll was answered (or its connection closed) rather than held.
            for future in stranded:
                try:
                    assert future.result(timeout=5).json() == {"messages": [], "stopping": True}
                except requests.ConnectionError:
                    pass
    finally:
        local.stop()


def test_a_platform_never_stopped_does_not_keep_the_interpreter_alive():
    script = (
        "import requests\n"
        "from plinth.local import Platform\n"
        "p = Platform()\n"
        "requests.get(p.url + 'users/current/', headers={'Authorization': 'Bearer ' + p.app_token}, timeout=5)\n"
        "print(p.storage_dir)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert not os.path.exists(done.stdout.strip())


def test_stop_closes_kept_alive_connections_and_storage():
    local = Platform()
    session = requests.Session()
    assert session.get(local.url + "users/current/", headers={"Authorization": f"Bearer {local.app_token}"}, timeout=5).ok
    storage = local.storage_dir
    started = time.monotonic()
    local.stop()
    assert time.monotonic() - started < 5
    assert not os.path.exists(storage)
    with pytest.raises(requests.ConnectionError):
        session.get(local.url + "users/current/", timeout=5)
    local.stop()  # a second stop does nothing


def test_keep_alive_connection_serves_many_requests(platform):
    session = requests.Session()
    for _ in range(5):
        assert session.get(platform.url + "users/current/", headers={"Authorization": f"Bearer {platform.app_token}"}, timeout=10).status_code == 200
    assert platform.count_requests("GET", "/api/users/current/") == 5
