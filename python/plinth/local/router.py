"""Request routing of the local platform.

An endpoint is a function registered with :func:`route` on a method and a path pattern
relative to the API root ``/api/``::

    from plinth.local.router import ApiError, Request, route

    @route("GET", "workspaces/<int:workspace_id>/entities/<int:entity_id>/")
    def get_entity(request: Request, workspace_id: int, entity_id: int):
        ...
        return {"id": entity_id, ...}          # 200 with a JSON body

Path patterns use ``<int:name>`` (decimal digits, passed as ``int``) and
``<str:name>`` (one path segment, passed as text); raw regular expressions with named
groups (``(?P<name>...)``) work as well and are passed as text. The pattern must match
the whole path.

A handler receives the :class:`Request` and the path parameters as keyword arguments
and returns a :class:`Response`, a JSON-serialisable value (sent with status 200), or
``None`` (status 204, no body). Raising :class:`ApiError` answers with its status and
``{"detail": message}``. Routes require a known bearer token unless registered with
``auth=False``; ``request.token`` is then the caller's token record.

Endpoints live in modules that the platform imports (``plinth.local.api_v1``); a new
module of endpoints only needs to be imported by ``plinth.local.platform``.
Request bodies
--------------

``request.stream`` is the body as a binary stream, read as it arrives from the socket
(a ``Content-Length`` body and a chunked one alike; reading returns ``b""`` at its end).
``request.body`` reads it whole (at most ``MAX_BODY_BYTES``, else 413) and
``request.json()`` decodes that. A handler that takes large uploads reads the stream
instead, for a ``multipart/form-data`` upload through
:func:`plinth.local.uploads.receive_multipart`, which writes file parts to disk as they
arrive.

Locking and long-running handlers
---------------------------------

By default a handler runs holding the platform's state lock, so handlers see a
consistent state and need no locking of their own. A handler that waits (a long poll),
reads a large body or does slow work is registered with ``lock=False``: it then runs
concurrently with other requests and takes ``with request.lock:`` around every access
to ``request.state``. Answering with a streamed body (:meth:`Response.file`,
:meth:`Response.chunks`) never holds the lock while the body is sent.

A long poll waits with ``request.platform.wait_for(predicate, timeout)``: the
predicate is checked holding the lock, again after every request that may have changed
the state, and the wait ends at once when the platform stops, so ``stop()`` is never
held up by a waiting handler (a handler that blocks in another way holds it up).

``request.platform`` is the :class:`plinth.local.Platform` serving the request (for
its storage directory, job runner and URLs); ``request.url_for("storage/x/")`` gives
the absolute URL of a path below the API root.
"""

from __future__ import annotations

import json
import os
import re
import threading
from dataclasses import dataclass, field
from urllib.parse import quote
from typing import TYPE_CHECKING, Any, BinaryIO, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Pattern, Tuple

if TYPE_CHECKING:
    from plinth.local.platform import Platform
    from plinth.local.state import State, Token

__all__ = ["ApiError", "MAX_BODY_BYTES", "Request", "Response", "Route", "Router", "ROUTER", "route"]

# Paging defaults of list endpoints.
DEFAULT_LIMIT = 100
MAX_LIMIT = 1000
# ``request.body`` refuses (413) bodies larger than this; streamed handlers have no limit.
MAX_BODY_BYTES = 64 * 1024 * 1024
# Size of the pieces in which streamed response bodies are sent.
CHUNK_SIZE = 256 * 1024


class ApiError(Exception):
    """Answer the request with ``status`` and the JSON body ``{"detail": detail}``."""

    def __init__(self, status: int, detail: str, headers: Optional[Dict[str, str]] = None) -> None:
        super().__init__(detail)
        self.status = status
        self.detail = detail
        self.headers = dict(headers or {})


@dataclass
class Response:
    """An answer.

    ``body`` is JSON-serialisable data, raw ``bytes``, ``None`` (no body), or an
    iterable of ``bytes`` pieces sent as they come (see :meth:`file` and
    :meth:`chunks`); a streamed body is sent with ``Content-Length`` when ``length``
    is given, else chunked.
    """

    status: int = 200
    body: Any = None
    headers: Dict[str, str] = field(default_factory=dict)
    length: Optional[int] = None

    @classmethod
    def chunks(
        cls, pieces: Iterable[bytes], *, content_type: str = "application/octet-stream", length: Optional[int] = None, status: int = 200
    ) -> "Response":
        """A streamed answer whose body is the concatenation of ``pieces``."""
        return cls(status, _Stream(pieces), {"Content-Type": content_type}, length)

    @classmethod
    def file(cls, path: str, *, content_type: str = "application/octet-stream", filename: Optional[str] = None) -> "Response":
        """The content of the local file ``path``, read and sent piece by piece.

        The file is opened at once (so a missing file raises here, inside the handler),
        and closed when the body is sent or the client goes away.
        """
        handle = open(path, "rb")
        length = os.fstat(handle.fileno()).st_size
        headers = {"Content-Type": content_type}
        if filename:
            # Header values travel as latin-1: a name beyond ASCII goes in the UTF-8 form too.
            plain = "".join(c if " " <= c <= "~" and c not in '"\\' else "_" for c in filename)
            disposition = f'attachment; filename="{plain}"'
            if plain != filename:
                disposition += f"; filename*=UTF-8''{quote(filename, safe='')}"
            headers["Content-Disposition"] = disposition
        return cls(200, _Stream(_read_pieces(handle), handle.close), headers, length)

    @property
    def streamed(self) -> bool:
        return isinstance(self.body, _Stream)

    def encode(self) -> Tuple[bytes, str]:
        """Return the body bytes and their content type (not for streamed bodies)."""
        if self.body is None:
            return b"", ""
        if isinstance(self.body, (bytes, bytearray)):
            return bytes(self.body), self.headers.get("Content-Type", "application/octet-stream")
        return json.dumps(self.body, separators=(",", ":")).encode("utf-8"), "application/json"


class _Stream:
    """An iterable body; ``close`` (called by the server when done) releases its source."""

    def __init__(self, pieces: Iterable[bytes], on_close: Optional[Callable[[], None]] = None) -> None:
        self._pieces = pieces
        self._on_close = on_close

    def __iter__(self) -> Iterator[bytes]:
        return iter(self._pieces)

    def close(self) -> None:
        closer = getattr(self._pieces, "close", None)
        if closer is not None:
            closer()
        if self._on_close is not None:
            self._on_close()


def _read_pieces(handle: BinaryIO) -> Iterator[bytes]:
    while True:
        piece = handle.read(CHUNK_SIZE)
        if not piece:
            return
        yield piece


class Request:
    """One request as seen by a handler.

    Attributes: ``method``; ``path`` relative to the API root (e.g.
    ``"workspaces/1/entities/"``); ``query`` (name -> list of values); ``headers`` (a
    case-insensitive mapping); ``stream`` (the body, read as it arrives); ``state``
    (the platform's state); ``token`` (the caller's token record on routes that need
    one); ``lock`` (the state lock, see the module's documentation); ``platform``.
    """

    def __init__(
        self,
        method: str,
        path: str,
        query: Dict[str, List[str]],
        headers: Mapping[str, str],
        stream: BinaryIO,
        state: "State",
        token: Optional["Token"] = None,
        *,
        lock: Optional["threading.RLock"] = None,
        platform: Optional["Platform"] = None,
    ) -> None:
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers
        self.stream = stream
        self.state = state
        self.token = token
        self.lock = lock if lock is not None else threading.RLock()
        self.platform = platform
        self._body: Optional[bytes] = None

    @property
    def body(self) -> bytes:
        """The whole body (read once); 413 when it is larger than ``MAX_BODY_BYTES``.

        On routes that hold the state lock the server has read it before the handler
        runs (and answered 413 for a larger one), so no handler waits for the network
        while holding the lock.
        """
        if self._body is None:
            data = self.stream.read(MAX_BODY_BYTES + 1)
            if len(data) > MAX_BODY_BYTES:
                raise ApiError(413, "Request body too large.")
            self._body = data
        return self._body

    def url_for(self, path: str) -> str:
        """Absolute URL of ``path`` (relative to the API root) on this platform."""
        if self.platform is None:
            raise RuntimeError("the request is not served by a platform")
        return self.platform.url + path.lstrip("/")

    # Query helpers; a malformed value answers 400.
    def query_one(self, name: str) -> Optional[str]:
        values = self.query.get(name)
        return values[-1] if values else None

    def query_list(self, name: str) -> List[str]:
        return list(self.query.get(name, []))

    def query_bool(self, name: str, default: bool = False) -> bool:
        value = self.query_one(name)
        if value is None or value == "":
            return default
        lowered = value.lower()
        if lowered in ("true", "1"):
            return True
        if lowered in ("false", "0"):
            return False
        raise ApiError(400, f"Query parameter '{name}' must be 'true' or 'false', not '{value}'.")

    def query_int(self, name: str, default: Optional[int] = None, minimum: Optional[int] = None) -> Optional[int]:
        value = self.query_one(name)
        if value is None or value == "":
            return default
        try:
            number = int(value, 10)
        except ValueError:
            raise ApiError(400, f"Query parameter '{name}' must be an integer, not '{value}'.") from None
        if minimum is not None and number < minimum:
            raise ApiError(400, f"Query parameter '{name}' must be at least {minimum}.")
        return number

    def paging(self) -> Tuple[int, int]:
        """``(limit, offset)`` of a list request; limit defaults to 100 and is capped at 1000."""
        limit = self.query_int("limit", DEFAULT_LIMIT, minimum=1)
        offset = self.query_int("offset", 0, minimum=0)
        assert limit is not None and offset is not None
        return min(limit, MAX_LIMIT), offset

    def json(self) -> Any:
        """The decoded JSON body; 400 when it is not JSON."""
        if not self.body:
            return None
        try:
            return json.loads(self.body)
        except (UnicodeDecodeError, ValueError):
            raise ApiError(400, "Request body is not valid JSON.") from None


Handler = Callable[..., Any]

_PLACEHOLDER = re.compile(r"<(int|str):([A-Za-z_][A-Za-z0-9_]*)>")
_CONVERTERS: Dict[str, Tuple[str, Callable[[str], Any]]] = {
    "int": (r"\d+", int),
    "str": (r"[^/]+", str),
}


@dataclass
class Route:
    method: str
    pattern: str
    regex: Pattern[str]
    converters: Dict[str, Callable[[str], Any]]
    handler: Handler
    auth: bool
    lock: bool = True


class Router:
    """An ordered table of routes; the first route whose pattern and method match wins."""

    def __init__(self) -> None:
        self.routes: List[Route] = []

    def route(self, method: str, pattern: str, *, auth: bool = True, lock: bool = True) -> Callable[[Handler], Handler]:
        """Decorator registering ``handler`` for ``method`` on ``pattern``.

        ``auth=False``: no token needed. ``lock=False``: the handler runs without the
        state lock and takes ``request.lock`` itself (for waiting or streaming handlers).
        """
        converters: Dict[str, Callable[[str], Any]] = {}

        def placeholder(match: "re.Match[str]") -> str:
            kind, name = match.group(1), match.group(2)
            expression, convert = _CONVERTERS[kind]
            converters[name] = convert
            return f"(?P<{name}>{expression})"

        regex = re.compile(_PLACEHOLDER.sub(placeholder, pattern))

        def decorator(handler: Handler) -> Handler:
            self.routes.append(Route(method.upper(), pattern, regex, converters, handler, auth, lock))
            return handler

        return decorator

    def resolve(self, method: str, path: str) -> Tuple[Route, Dict[str, Any]]:
        """Find the route of a request; ``ApiError`` 404 for an unknown path, 405 for a wrong method."""
        path_matched = False
        for candidate in self.routes:
            match = candidate.regex.fullmatch(path)
            if match is None:
                continue
            path_matched = True
            if candidate.method != method:
                continue
            params = {
                name: candidate.converters.get(name, str)(value) for name, value in match.groupdict().items()
            }
            return candidate, params
        if path_matched:
            raise ApiError(405, f'Method "{method}" not allowed.')
        raise ApiError(404, "Not found.")


# The routes of the platform's REST API version 1.
ROUTER = Router()
route = ROUTER.route
