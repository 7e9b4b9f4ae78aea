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
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Pattern, Tuple

if TYPE_CHECKING:
    from plinth.local.state import State, Token

__all__ = ["ApiError", "Request", "Response", "Route", "Router", "ROUTER", "route"]

# Paging defaults of list endpoints.
DEFAULT_LIMIT = 100
MAX_LIMIT = 1000


class ApiError(Exception):
    """Answer the request with ``status`` and the JSON body ``{"detail": detail}``."""

    def __init__(self, status: int, detail: str, headers: Optional[Dict[str, str]] = None) -> None:
        super().__init__(detail)
        self.status = status
        self.detail = detail
        self.headers = dict(headers or {})


@dataclass
class Response:
    """An answer: ``body`` is JSON-serialisable data, raw ``bytes``, or ``None`` (no body)."""

    status: int = 200
    body: Any = None
    headers: Dict[str, str] = field(default_factory=dict)

    def encode(self) -> Tuple[bytes, str]:
        """Return the body bytes and their content type."""
        if self.body is None:
            return b"", ""
        if isinstance(self.body, (bytes, bytearray)):
            return bytes(self.body), self.headers.get("Content-Type", "application/octet-stream")
        return json.dumps(self.body, separators=(",", ":")).encode("utf-8"), "application/json"


@dataclass
class Request:
    """One request as seen by a handler."""

    method: str
    path: str  # relative to the API root, e.g. "workspaces/1/entities/"
    query: Dict[str, List[str]]
    headers: Dict[str, str]
    body: bytes
    state: "State"
    token: Optional["Token"] = None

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


class Router:
    """An ordered table of routes; the first route whose pattern and method match wins."""

    def __init__(self) -> None:
        self.routes: List[Route] = []

    def route(self, method: str, pattern: str, *, auth: bool = True) -> Callable[[Handler], Handler]:
        """Decorator registering ``handler`` for ``method`` on ``pattern``."""
        converters: Dict[str, Callable[[str], Any]] = {}

        def placeholder(match: "re.Match[str]") -> str:
            kind, name = match.group(1), match.group(2)
            expression, convert = _CONVERTERS[kind]
            converters[name] = convert
            return f"(?P<{name}>{expression})"

        regex = re.compile(_PLACEHOLDER.sub(placeholder, pattern))

        def decorator(handler: Handler) -> Handler:
            self.routes.append(Route(method.upper(), pattern, regex, converters, handler, auth))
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
