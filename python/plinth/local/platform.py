"""The local platform server: a real HTTP server on loopback serving the REST API.

Usage::

    from plinth.local import Platform

    with Platform() as platform:                 # starts on a free port
        platform.url                             # "http://127.0.0.1:PORT/api/"
        platform.personal_token, platform.app_token, platform.workspace_id
        ...                                      # send requests, use plinth.portal_api.API
        platform.requests                        # [(method, path, query), ...] seen so far
        platform.reset()                         # back to the seed, empty request log

For a benchmark, ``platform.add_bulk_entities(workspace_id, "Node", 10_000)`` adds many
light-weight entities of one type (no revisions) before the run; ``reset()`` removes
them again.
"""

from __future__ import annotations

import http.server
import sys
import threading
import traceback
from typing import Any, Dict, List, NamedTuple, Optional
from urllib.parse import parse_qs, unquote, urlsplit

from plinth.local import api_v1  # noqa: F401  (registers the API version 1 routes)
from plinth.local.facts import TOKENS
from plinth.local.router import ROUTER, ApiError, Request, Response, Router
from plinth.local.state import State, load_seed

__all__ = ["Platform", "RequestRecord"]

API_ROOT = "/api/"
# Request bodies larger than this are refused with 413.
MAX_BODY_BYTES = 64 * 1024 * 1024

# The workspace of the seed's app tokens "alice_app" and "bob_app".
SEED_APP_WORKSPACE = 1


class RequestRecord(NamedTuple):
    """One request as the server saw it: method, URL path (with ``/api/``), decoded query."""

    method: str
    path: str
    query: Dict[str, List[str]]


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    platform: "Platform"


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: _Server
    # Idle keep-alive connections are dropped after this many seconds: long enough that
    # a client's pooled connection is not closed under it between two requests of a test
    # session, short enough that abandoned connections do not pile up.
    timeout = 300

    def _dispatch(self) -> None:
        self.server.platform._handle(self)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _dispatch

    def log_message(self, format: str, *args: Any) -> None:
        if self.server.platform.verbose:
            super().log_message(format, *args)


class Platform:
    """The local platform: in-memory state seeded from ``seed.json`` behind an HTTP server.

    ``Platform(port=0)`` binds 127.0.0.1 on a free port (or the given one) and starts
    serving in a background thread at once; ``stop()`` (or leaving the ``with`` block)
    shuts it down. Requests are handled one at a time against the state, so handlers
    need no locking.
    """

    def __init__(
        self,
        port: int = 0,
        *,
        host: str = "127.0.0.1",
        seed: Optional[Dict[str, Any]] = None,
        router: Router = ROUTER,
        verbose: bool = False,
    ) -> None:
        self._seed = seed if seed is not None else load_seed()
        self._router = router
        self.verbose = verbose
        self._lock = threading.RLock()
        self.state = State(self._seed)
        self._log: List[RequestRecord] = []
        self._server = _Server((host, port), _Handler)
        self._server.platform = self
        self._thread = threading.Thread(target=self._server.serve_forever, name="plinth-local-platform", daemon=True)
        self._thread.start()

    # Addresses and seed facts ---------------------------------------------------------

    @property
    def host(self) -> str:
        return str(self._server.server_address[0])

    @property
    def port(self) -> int:
        return int(self._server.server_address[1])

    @property
    def url(self) -> str:
        """Base URL of the REST API, ending in ``/api/``."""
        return f"http://{self.host}:{self.port}{API_ROOT}"

    @property
    def tokens(self) -> Dict[str, str]:
        """Tokens of the seed by role (a copy): "alice_personal", "bob_personal",
        "carol_personal", "dan_personal" (personal access tokens), "alice_app", "bob_app"
        (jobs of app 1 in workspace 1) and "carol_app" (job of app 2 in workspace 2)."""
        return dict(TOKENS)

    #: Alice's personal access token: she is a member of workspaces 1 to 5.
    personal_token: str = TOKENS["alice_personal"]
    #: Token of Alice's job of the app "structural-designer" in workspace 1.
    app_token: str = TOKENS["alice_app"]
    #: The app's workspace (of ``app_token``).
    workspace_id: int = SEED_APP_WORKSPACE

    # Request log -------------------------------------------------------------------

    @property
    def requests(self) -> List[RequestRecord]:
        """A copy of the log of requests seen since start or the last reset."""
        with self._lock:
            return list(self._log)

    @property
    def request_count(self) -> int:
        with self._lock:
            return len(self._log)

    def count_requests(self, method: Optional[str] = None, path: Optional[str] = None) -> int:
        """Number of logged requests with this method and/or URL path (e.g. ``/api/users/current/``)."""
        with self._lock:
            return sum(
                1
                for record in self._log
                if (method is None or record.method == method) and (path is None or record.path == path)
            )

    def clear_requests(self) -> None:
        with self._lock:
            self._log.clear()

    # State ---------------------------------------------------------------------------

    def reset(self) -> None:
        """Restore the seeded state (dropping bulk entities and changes) and clear the log."""
        with self._lock:
            self.state = State(self._seed)
            self._log.clear()

    def add_bulk_entities(
        self,
        workspace_id: int,
        entity_type_name: str,
        count: int,
        *,
        parent_id: Optional[int] = None,
        properties: Optional[Dict[str, Any]] = None,
        name_prefix: Optional[str] = None,
    ) -> List[int]:
        """Add ``count`` light-weight entities of one type; returns their ids in order.

        The entity type is created in the workspace if it does not exist (with
        parametrization when ``properties`` is given). Each entity gets a copy of
        ``properties`` and no revision history. They are root entities unless
        ``parent_id`` is given.
        """
        if count < 0:
            raise ValueError("count must not be negative")
        with self._lock:
            state = self.state
            entity_type = state.entity_type_by_name(workspace_id, entity_type_name)
            if entity_type is None:
                entity_type = state.add_entity_type(workspace_id, entity_type_name, {} if properties is not None else None)
            prefix = name_prefix or entity_type_name
            ids = []
            for n in range(1, count + 1):
                entity = state.add_entity(
                    workspace_id,
                    entity_type["id"],
                    f"{prefix} {n}",
                    parent_id,
                    dict(properties) if properties is not None else None,
                )
                ids.append(entity["id"])
            return ids

    # Serving -------------------------------------------------------------------------

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)

    def __enter__(self) -> "Platform":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.stop()

    def __repr__(self) -> str:
        return f"Platform(url={self.url!r})"

    def _handle(self, handler: _Handler) -> None:
        parts = urlsplit(handler.path)
        path = unquote(parts.path)
        query = parse_qs(parts.query, keep_blank_values=True)
        method = handler.command.upper()
        with self._lock:
            self._log.append(RequestRecord(method, path, query))
        try:
            body = self._read_body(handler)
            response = self._respond(method, path, query, handler, body)
        except ApiError as error:
            response = Response(error.status, {"detail": error.detail}, error.headers)
        except Exception:  # a bug in a handler must not take the server down
            traceback.print_exc(file=sys.stderr)
            response = Response(500, {"detail": "Internal server error."})
        self._write(handler, response)

    @staticmethod
    def _read_body(handler: _Handler) -> bytes:
        if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
            handler.close_connection = True
            raise ApiError(411, "Chunked request bodies are not supported; send a Content-Length.")
        length_text = handler.headers.get("Content-Length") or "0"
        try:
            length = int(length_text)
        except ValueError:
            handler.close_connection = True
            raise ApiError(400, "Invalid Content-Length.") from None
        if length < 0:
            handler.close_connection = True
            raise ApiError(400, "Invalid Content-Length.")
        if length > MAX_BODY_BYTES:
            # The unread body would be taken for the next request: drop the connection.
            handler.close_connection = True
            raise ApiError(413, "Request body too large.")
        return handler.rfile.read(length) if length else b""

    def _respond(self, method: str, path: str, query: Dict[str, List[str]], handler: _Handler, body: bytes) -> Response:
        if not path.startswith(API_ROOT):
            raise ApiError(404, "Not found.")
        route, params = self._router.resolve(method, path[len(API_ROOT) :])
        with self._lock:
            state = self.state
            token = None
            if route.auth:
                token = self._authenticate(state, handler.headers.get("Authorization"))
            request = Request(method, path[len(API_ROOT) :], query, dict(handler.headers.items()), body, state, token)
            result = route.handler(request, **params)
        if isinstance(result, Response):
            return result
        if result is None:
            return Response(204)
        return Response(200, result)

    @staticmethod
    def _authenticate(state: State, header: Optional[str]) -> Any:
        challenge = {"WWW-Authenticate": 'Bearer realm="api"'}
        scheme, _, token = (header or "").partition(" ")
        if scheme.lower() != "bearer" or not token.strip():
            raise ApiError(401, "Authentication credentials were not provided.", challenge)
        known = state.tokens.get(token.strip())
        if known is None:
            raise ApiError(401, "Invalid token.", challenge)
        return known

    @staticmethod
    def _write(handler: _Handler, response: Response) -> None:
        payload, content_type = response.encode()
        try:
            handler.send_response(response.status)
            for name, value in response.headers.items():
                if name.lower() != "content-type":
                    handler.send_header(name, value)
            if response.status != 204:
                if content_type:
                    handler.send_header("Content-Type", content_type)
                handler.send_header("Content-Length", str(len(payload)))
            if handler.close_connection:
                handler.send_header("Connection", "close")
            handler.end_headers()
            if response.status != 204 and handler.command != "HEAD":
                handler.wfile.write(payload)
        except (BrokenPipeError, ConnectionResetError):
            handler.close_connection = True
