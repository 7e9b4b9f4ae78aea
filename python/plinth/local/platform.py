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

The HTTP side is cheroot's threaded WSGI server: each request runs on one of
``threads`` worker threads (idle kept-alive connections hold no thread), request bodies
are read from the socket as the handler reads them (``Content-Length`` or chunked),
responses go out with ``TCP_NODELAY`` so a kept-alive connection never waits for the
peer's delayed acknowledgement, and ``stop()`` closes the listening socket and every
connection. Handlers that wait for a long time (long polls) each hold a worker thread:
pass a larger ``threads`` when many of them are expected at once.
"""

from __future__ import annotations

import logging
import shutil
import sys
import tempfile
import threading
import traceback
from typing import Any, Callable, Dict, Iterable, Iterator, List, NamedTuple, Optional, Tuple

from cheroot import wsgi
from requests.structures import CaseInsensitiveDict
from urllib.parse import parse_qs

from plinth.local import api_v1  # noqa: F401  (registers the API version 1 routes)
from plinth.local.worker_service import JobService  # (also registers the worker job routes)
from plinth.local.facts import TOKENS
from plinth.local.router import ROUTER, ApiError, Request, Response, Router
from plinth.local.state import State, load_seed

__all__ = ["Platform", "RequestRecord"]

API_ROOT = "/api/"
# Worker threads of the server (each request in progress holds one).
DEFAULT_THREADS = 24
# Idle kept-alive connections are dropped after this many seconds: long enough that a
# client's pooled connection is not closed under it between two requests of a test
# session, short enough that abandoned connections do not pile up. It is also the
# longest the server waits for the next piece of a request body.
CONNECTION_TIMEOUT = 300

logger = logging.getLogger(__name__)

_REASONS = {
    200: "OK", 201: "Created", 204: "No Content", 400: "Bad Request", 401: "Unauthorized",
    403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed", 409: "Conflict",
    411: "Length Required", 412: "Precondition Failed", 413: "Payload Too Large",
    500: "Internal Server Error",
}

# The workspace of the seed's app tokens "alice_app" and "bob_app".
SEED_APP_WORKSPACE = 1


class RequestRecord(NamedTuple):
    """One request as the server saw it: method, URL path (with ``/api/``), decoded query."""

    method: str
    path: str
    query: Dict[str, List[str]]


class Platform:
    """The local platform: in-memory state seeded from ``seed.json`` behind an HTTP server.

    ``Platform(port=0)`` binds 127.0.0.1 on a free port (or the given one) and starts
    serving in a background thread at once; ``stop()`` (or leaving the ``with`` block)
    shuts it down. Handlers run holding the state lock unless their route says
    otherwise (see :mod:`plinth.local.router`), so most of them need no locking.
    Files that the platform stores (uploads, file entities) live in ``storage_dir``, a
    temporary directory removed by ``stop()``.
    """

    def __init__(
        self,
        port: int = 0,
        *,
        host: str = "127.0.0.1",
        seed: Optional[Dict[str, Any]] = None,
        router: Router = ROUTER,
        verbose: bool = False,
        threads: int = DEFAULT_THREADS,
    ) -> None:
        self._seed = seed if seed is not None else load_seed()
        self._router = router
        self.verbose = verbose
        self._lock = threading.RLock()
        self.state = State(self._seed)
        self._log: List[RequestRecord] = []
        self.storage_dir = tempfile.mkdtemp(prefix="plinth-local-")
        #: The worker job service: ``jobs.register(queue, worker)`` adds a worker.
        self.jobs = JobService(self.storage_dir)
        self._stopped = False
        try:
            self._server = wsgi.Server((host, port), self._wsgi, numthreads=threads, timeout=CONNECTION_TIMEOUT, shutdown_timeout=2)
            self._server.nodelay = True
            self._server.server_name = "plinth-local"
            self._server.prepare()  # binds now, so the port is known and errors show here
        except BaseException:
            shutil.rmtree(self.storage_dir, ignore_errors=True)
            raise
        self._thread = threading.Thread(target=self._server.serve, name="plinth-local-platform", daemon=True)
        self._thread.start()

    # Addresses and seed facts ---------------------------------------------------------

    @property
    def host(self) -> str:
        return str(self._server.bind_addr[0])

    @property
    def port(self) -> int:
        return int(self._server.bind_addr[1])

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
        self.jobs.reset()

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
        """Stop serving: close the listening socket and every connection, remove storage."""
        if self._stopped:
            return
        self._stopped = True
        self._server.stop()
        self._thread.join(timeout=5)
        self.jobs.close()
        shutil.rmtree(self.storage_dir, ignore_errors=True)

    def __enter__(self) -> "Platform":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.stop()

    def __repr__(self) -> str:
        return f"Platform(url={self.url!r})"

    # The WSGI application ----------------------------------------------------------

    def _wsgi(self, environ: Dict[str, Any], start_response: Callable[..., Any]) -> Iterable[bytes]:
        method = environ["REQUEST_METHOD"].upper()
        # WSGI hands the decoded path over as latin-1 text of the original bytes.
        path = environ.get("PATH_INFO", "").encode("latin-1").decode("utf-8", "replace")
        query = parse_qs(environ.get("QUERY_STRING", ""), keep_blank_values=True)
        headers = _headers_of(environ)
        with self._lock:
            self._log.append(RequestRecord(method, path, query))
        try:
            response = self._respond(method, path, query, headers, environ["wsgi.input"])
        except ApiError as error:
            response = Response(error.status, {"detail": error.detail}, error.headers)
        except Exception:  # a bug in a handler must not take the server down
            traceback.print_exc(file=sys.stderr)
            response = Response(500, {"detail": "Internal server error."})
        if headers.get("Transfer-Encoding", "").lower() == "chunked":
            # The server skips the unread rest of a body of known length by itself, not
            # that of a chunked one, whose bytes would be taken for the next request.
            _drain(environ["wsgi.input"])
        if self.verbose:
            logger.info("%s %s -> %s", method, path, response.status)
        return self._start(response, start_response)

    def _respond(self, method: str, path: str, query: Dict[str, List[str]], headers: "CaseInsensitiveDict[str]", stream: Any) -> Response:
        if not path.startswith(API_ROOT):
            raise ApiError(404, "Not found.")
        route, params = self._router.resolve(method, path[len(API_ROOT) :])
        with self._lock:
            state = self.state
            token = self._authenticate(state, headers.get("Authorization")) if route.auth else None
            request = Request(method, path[len(API_ROOT) :], query, headers, stream, state, token, lock=self._lock, platform=self)
            if route.lock:
                result = route.handler(request, **params)
        if not route.lock:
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
    def _start(response: Response, start_response: Callable[..., Any]) -> Iterable[bytes]:
        status = f"{response.status} {_REASONS.get(response.status, 'Status')}"
        headers: List[Tuple[str, str]] = [(name, value) for name, value in response.headers.items() if name.lower() != "content-type"]
        if response.status == 204:
            start_response(status, headers)
            return []
        if response.streamed:
            headers.append(("Content-Type", response.headers.get("Content-Type", "application/octet-stream")))
            if response.length is not None:
                headers.append(("Content-Length", str(response.length)))
            start_response(status, headers)
            return response.body  # type: ignore[no-any-return]
        payload, content_type = response.encode()
        if content_type:
            headers.append(("Content-Type", content_type))
        headers.append(("Content-Length", str(len(payload))))
        start_response(status, headers)
        # One piece: the head and a small body leave in one write.
        return [payload]


def _drain(stream: Any) -> None:
    try:
        while stream.read(256 * 1024):
            pass
    except Exception:  # a broken body: the connection is dropped anyway
        pass


def _headers_of(environ: Dict[str, Any]) -> "CaseInsensitiveDict[str]":
    headers: "CaseInsensitiveDict[str]" = CaseInsensitiveDict()
    for key, value in environ.items():
        if key.startswith("HTTP_"):
            headers[key[5:].replace("_", "-").title()] = value
    for key in ("CONTENT_TYPE", "CONTENT_LENGTH"):
        if environ.get(key):
            headers[key.replace("_", "-").title()] = environ[key]
    return headers
