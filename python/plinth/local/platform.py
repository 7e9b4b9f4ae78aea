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

import io
import logging
import os
import shutil
import sys
import tempfile
import threading
import time
import traceback
import weakref
from typing import Any, Callable, Dict, Iterable, Iterator, List, NamedTuple, Optional, Tuple

from cheroot import wsgi
from requests.structures import CaseInsensitiveDict
from urllib.parse import parse_qs

from plinth.local import api_v1, chat, files  # noqa: F401  (register the API version 1 routes)
from plinth.local import compute
from plinth.local.worker_service import JobService  # (also registers the worker job routes)
from plinth.local.facts import TOKENS
from plinth.local import router as _router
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
        # Removed by stop(), or at the latest when the interpreter exits.
        self._remove_storage = weakref.finalize(self, shutil.rmtree, self.storage_dir, ignore_errors=True)
        #: The worker job service: ``jobs.register(queue, worker)`` adds a worker.
        self.jobs = JobService(self.storage_dir)
        self._stopped = False
        #: Signalled (with the state lock) after every request that may change the
        #: state, after job updates and when the platform stops; see :meth:`wait_for`.
        self.changed = threading.Condition(self._lock)
        self._stopping = threading.Event()
        #: Registered controller methods and the threads that run computation jobs.
        self.controllers = compute.JobRunner(self)
        self._server = wsgi.Server((host, port), self._wsgi, numthreads=threads, timeout=CONNECTION_TIMEOUT, shutdown_timeout=2)
        self._server.nodelay = True
        self._server.server_name = "plinth-local"
        # The server's worker threads take the daemon flag of the thread that starts
        # them: started from a daemon thread, they never keep the interpreter from
        # exiting when a platform is not stopped.
        ready = threading.Event()
        failure: List[BaseException] = []

        def run() -> None:
            try:
                self._server.prepare()  # binds, so the port is known and errors show here
            except BaseException as exc:
                failure.append(exc)
                return
            finally:
                ready.set()
            self._server.serve()

        self._thread = threading.Thread(target=run, name="plinth-local-platform", daemon=True)
        self._thread.start()
        ready.wait()
        if failure:
            self._remove_storage()
            raise failure[0]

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
        """Restore the seeded state (dropping bulk entities and changes) and clear the log.

        Unfinished jobs are cancelled and stored files removed; registered controller
        methods and workers stay.
        """
        self.jobs.reset()
        with self._lock:
            for job in self.state.compute_jobs.values():
                compute.cancel(job)
            self.state = State(self._seed)
            self._log.clear()
            self.changed.notify_all()
            for name in os.listdir(self.storage_dir):
                path = os.path.join(self.storage_dir, name)
                if os.path.isdir(path):
                    shutil.rmtree(path, ignore_errors=True)
                else:
                    try:
                        os.unlink(path)
                    except OSError:
                        pass

    # Controller methods and computation jobs, files, chat ---------------------------

    def register_method(self, entity_type_name: str, method_name: str, method: compute.ControllerMethod) -> None:
        """Make ``method(params, job)`` the controller method ``method_name`` of the type.

        See :mod:`plinth.local.compute`; a second registration of the same names
        replaces the first.
        """
        self.controllers.register(entity_type_name, method_name, method)

    def controller_method(self, entity_type_name: str, name: Optional[str] = None) -> Callable[[compute.ControllerMethod], compute.ControllerMethod]:
        """Decorator form of :meth:`register_method`; the method name defaults to the function's."""

        def decorator(method: compute.ControllerMethod) -> compute.ControllerMethod:
            self.register_method(entity_type_name, name or method.__name__, method)
            return method

        return decorator

    def compute_job(self, uid: int) -> Dict[str, Any]:
        """The record of job ``uid`` as the platform answers it (``KeyError`` if unknown)."""
        with self._lock:
            return self.state.compute_jobs[uid].to_json()

    def cancel_compute_job(self, uid: int) -> None:
        """Cancel job ``uid`` unless it has finished (``KeyError`` if unknown)."""
        with self._lock:
            compute.cancel(self.state.compute_jobs[uid])
            self.changed.notify_all()

    def add_file(self, workspace_id: int, filename: str, content: bytes, *, entity_id: Optional[int] = None,
                 content_type: str = "application/octet-stream") -> int:
        """Store a file (a file field's upload) in the workspace; returns its source id."""
        descriptor, path = tempfile.mkstemp(prefix="file-", dir=self.storage_dir)
        with os.fdopen(descriptor, "wb") as sink:
            sink.write(content)
        with self._lock:
            if workspace_id not in self.state.workspaces:
                os.unlink(path)
                raise KeyError(f"no workspace {workspace_id}")
            return int(self.state.add_file(workspace_id, filename, path, entity_id=entity_id, content_type=content_type)["source_id"])

    def add_chat_prompt(self, workspace_id: int, entity_id: int, prompt: str, *, conversation: Optional[int] = None,
                        response: Optional[str] = None) -> int:
        """A user's prompt in the chat field of an entity; returns the new exchange's id.

        ``conversation`` continues the conversation of an earlier exchange (its
        conversation id is that of its first exchange); by default a new one starts.
        """
        with self._lock:
            entity = self.state.entities.get(entity_id)
            if entity is None or entity["workspace"] != workspace_id:
                raise KeyError(f"no entity {entity_id} in workspace {workspace_id}")
            if conversation is not None:
                conversation = self.state.exchanges[conversation]["conversation"]
            return int(self.state.add_exchange(workspace_id, entity_id, prompt, conversation=conversation, response=response)["id"])

    def chat_history(self, exchange_id: int) -> List[str]:
        """Every response text written to the exchange so far, in order."""
        with self._lock:
            return list(self.state.exchanges[exchange_id]["history"])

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
        with self.changed:
            self._stopping.set()
            self.changed.notify_all()  # waiting handlers (long polls) answer now
        self.controllers.shutdown()
        with self._lock:
            for job in self.state.compute_jobs.values():
                compute.cancel(job)
        self._server.stop()
        self._thread.join(timeout=5)
        self.jobs.close()
        self._remove_storage()

    @property
    def stopping(self) -> bool:
        """Whether ``stop()`` has begun; waiting handlers should answer at once."""
        return self._stopping.is_set()

    def wait_for(self, predicate: Callable[[], Any], timeout: float) -> Any:
        """Wait until ``predicate()`` is true, ``timeout`` seconds pass or the platform stops.

        For long-poll handlers (registered with ``lock=False``): the predicate is
        evaluated holding the state lock, re-evaluated whenever the state may have
        changed (after each non-GET request, after job updates, see ``notify``), and
        its last value is returned. Never blocks ``stop()``.
        """
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                value = predicate()
                remaining = deadline - time.monotonic()
                if value or remaining <= 0 or self._stopping.is_set():
                    return value
                self.changed.wait(remaining)

    def notify(self) -> None:
        """Wake the handlers waiting in :meth:`wait_for` (after a change made outside a request)."""
        with self.changed:
            self.changed.notify_all()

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
        if route.lock:
            # Read the body before taking the lock, so a slow client never holds up the
            # platform (bodies of locked routes are small; large ones go to lock=False).
            limit = _router.MAX_BODY_BYTES
            body = stream.read(limit + 1)
            if len(body) > limit:
                raise ApiError(413, "Request body too large.")
            stream = io.BytesIO(body)
        with self._lock:
            state = self.state
            token = self._authenticate(state, headers.get("Authorization")) if route.auth else None
            request = Request(method, path[len(API_ROOT) :], query, headers, stream, state, token, lock=self._lock, platform=self)
            if route.lock:
                try:
                    result = route.handler(request, **params)
                finally:
                    if method != "GET":
                        self.changed.notify_all()
        if not route.lock:
            try:
                result = route.handler(request, **params)
            finally:
                if method != "GET":
                    self.notify()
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
