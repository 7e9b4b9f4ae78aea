"""Host services of the plinth package: app context, HTTP sessions, headers, files,
colours, result types and polling wait times.

The compiled modules ``plinth.portal_api`` and ``plinth.external.offload`` import the
names of this module and look them up when they run, so tests and app runners can
replace any of them (for instance ``_Context.session``) with ``unittest.mock``.

Environment variables
---------------------

Read once, when this module is imported, into the attributes of :class:`_Context`:

``PLINTH_JOB_TOKEN``
    Token of the platform job in which the code runs (``_Context.job_token``).
    Unset or empty means that the code does not run inside a job.
``PLINTH_WORKSPACE_ID``
    Id of the app's workspace (``_Context.workspace_id``), a decimal integer.
``PLINTH_ENTITY_ID``
    Id of the app's current entity (``_Context.entity_id``), a decimal integer.

An id variable that is not a decimal integer is ignored with a ``RuntimeWarning``
(the attribute stays ``None``) rather than making the package unimportable.

Read whenever :func:`_get_api_endpoint` is called:

``PLINTH_API_ENDPOINT``
    Base URL of the platform's REST API, e.g. ``https://example.org/api/``.
``API_HOST``
    Fallback for ``PLINTH_API_ENDPOINT`` when that one is not set.
"""

from __future__ import annotations

import abc
import base64
import collections
import math
import numbers
import os
import shutil
import sys
import tempfile
import warnings
import weakref
from typing import IO, Any, Dict, Iterator, Mapping, Optional, Type, Union

import requests
import urllib3
from requests.adapters import HTTPAdapter
from requests_toolbelt import MultipartEncoder

from plinth import __version__

__all__ = [
    "Color",
    "File",
    "_Context",
    "_MultipartEncoder",
    "_SerializableObject",
    "_get_api_endpoint",
    "_get_button_result_types",
    "_get_requests_authorization_header",
    "_get_requests_headers",
    "_get_requests_user_agent_header",
    "_get_view_result_types",
    "_get_wait_times_for_stepwise_polling",
    "_url_slash",
]

JOB_TOKEN_ENV = "PLINTH_JOB_TOKEN"
WORKSPACE_ID_ENV = "PLINTH_WORKSPACE_ID"
ENTITY_ID_ENV = "PLINTH_ENTITY_ID"
API_ENDPOINT_ENV = "PLINTH_API_ENDPOINT"
API_HOST_ENV = "API_HOST"

# Download timeout of File.from_url: seconds to connect, seconds between two reads.
_DOWNLOAD_TIMEOUT = (10, 60)
_CHUNK_SIZE = 64 * 1024


# ---------------------------------------------------------------------------
# HTTP sessions
# ---------------------------------------------------------------------------


class _BoundedRetry(urllib3.util.Retry):
    """Retry policy whose wait for a ``Retry-After`` header is capped.

    urllib3 honours ``Retry-After`` as long as the server asks; a server (or a proxy)
    answering 503 with ``Retry-After: 86400`` would otherwise block the app for a day.
    """

    RETRY_AFTER_CAP = 10.0

    def get_retry_after(self, response: Any) -> Optional[float]:
        retry_after = super().get_retry_after(response)
        if retry_after is None:
            return None
        return min(retry_after, self.RETRY_AFTER_CAP)


def _make_retry_policy() -> urllib3.util.Retry:
    # Three retries with exponential backoff (0 s, 1 s, 2 s) on connection errors and
    # on gateway errors. Only methods without side effects are retried on a status or
    # a broken read: a POST or PATCH that reached the server must not be sent twice,
    # and a DELETE repeated after a lost answer would report 404 for a deletion that
    # succeeded. Connection errors (nothing was sent) are retried for every method.
    # After the last retry the final response is returned, not raised, so the client
    # maps its status code like any other.
    return _BoundedRetry(
        total=3,
        connect=3,
        read=2,
        status=3,
        backoff_factor=0.5,
        status_forcelist=(502, 503, 504),
        allowed_methods=frozenset({"GET", "HEAD", "OPTIONS"}),
        raise_on_status=False,
    )


def _make_session(retries: bool) -> requests.Session:
    session = requests.Session()
    if retries:
        adapter = HTTPAdapter(max_retries=_make_retry_policy())
        session.mount("http://", adapter)
        session.mount("https://", adapter)
    return session


# ---------------------------------------------------------------------------
# App context
# ---------------------------------------------------------------------------


def _token_from_environment() -> Optional[str]:
    token = os.environ.get(JOB_TOKEN_ENV)
    return token if token else None


def _id_from_environment(name: str) -> Optional[int]:
    text = os.environ.get(name)
    if text is None or not text.strip():
        return None
    try:
        return int(text.strip(), 10)
    except ValueError:
        warnings.warn(
            f"Ignoring environment variable {name}={text!r}: not a decimal integer id",
            RuntimeWarning,
            stacklevel=2,
        )
        return None


class _Context:
    """Process-wide state shared by every client object.

    All attributes are plain class attributes that app runners and tests may set:

    - ``job_token``: token of the running platform job, ``None`` outside a job.
    - ``workspace_id``, ``entity_id``: the app's workspace and entity, ``None`` outside an app.
    - ``session``: HTTP session without retries (for requests that must not be repeated).
    - ``session_with_retries``: HTTP session that retries idempotent requests on
      connection errors and gateway errors (502, 503, 504) with backoff.
    - ``api_local_cache``: the response cache of the API client, one ordered mapping
      for the process.
    """

    job_token: Optional[str] = _token_from_environment()
    workspace_id: Optional[int] = _id_from_environment(WORKSPACE_ID_ENV)
    entity_id: Optional[int] = _id_from_environment(ENTITY_ID_ENV)
    session: requests.Session = _make_session(retries=False)
    session_with_retries: requests.Session = _make_session(retries=True)
    api_local_cache: "collections.OrderedDict[str, Any]" = collections.OrderedDict()


# ---------------------------------------------------------------------------
# Headers and endpoint
# ---------------------------------------------------------------------------


def _check_token(token: Any) -> str:
    if token is None:
        raise EnvironmentError("Token is not set")
    if not isinstance(token, str):
        raise TypeError(f"token must be a string, not {type(token).__name__}")
    # A line break or other control character would let the token smuggle extra
    # header lines into the request.
    if any(ord(ch) < 0x20 or ord(ch) == 0x7F for ch in token):
        raise ValueError("token must not contain control characters")
    return token


def _get_requests_user_agent_header() -> Dict[str, str]:
    """Return ``{"User-Agent": "plinth-sdk/<version> python/<major>.<minor>"}``."""
    python = f"{sys.version_info.major}.{sys.version_info.minor}"
    return {"User-Agent": f"plinth-sdk/{__version__} python/{python}"}


def _get_requests_authorization_header(token: str) -> Dict[str, str]:
    """Return ``{"Authorization": "Bearer <token>"}``.

    Raises ``EnvironmentError`` for a ``None`` token (code running outside a job without
    a token of its own), rather than sending the text ``Bearer None``.
    """
    return {"Authorization": f"Bearer {_check_token(token)}"}


def _get_requests_headers(token: str) -> Dict[str, str]:
    """Return the headers of every API request: user agent and bearer authorization.

    The result is a plain ``dict`` of strings (the API client serialises it as part of
    its cache keys).
    """
    headers = _get_requests_user_agent_header()
    headers.update(_get_requests_authorization_header(token))
    return headers


def _url_slash(url: str) -> str:
    """Return ``url`` ending with exactly one slash (trailing slashes are collapsed)."""
    return url.rstrip("/") + "/"


def _get_api_endpoint() -> str:
    """Return the platform's API base URL, ending with one slash.

    Taken from ``PLINTH_API_ENDPOINT``, else from ``API_HOST``; an empty value counts as
    unset. Raises ``EnvironmentError`` ("Environment is not set") when neither is usable.
    """
    for name in (API_ENDPOINT_ENV, API_HOST_ENV):
        value = os.environ.get(name)
        if value:
            return _url_slash(value)
    raise EnvironmentError("Environment is not set")


# ---------------------------------------------------------------------------
# Polling
# ---------------------------------------------------------------------------

_POLL_MAXIMUM_INTERVAL = 30.0
# With a minimum of 0 the doubling would never leave 0; the second wait is at least this.
_POLL_SMALLEST_STEP = 0.5


def _get_wait_times_for_stepwise_polling(
    minimum_interval: float = 1, maximum_interval: float = _POLL_MAXIMUM_INTERVAL
) -> Iterator[float]:
    """Endless iterator of wait times in seconds for polling a long-running job.

    Starts at ``minimum_interval`` and doubles each step up to ``maximum_interval``
    (30 s by default), then stays there. No value is ever below ``minimum_interval``;
    when the minimum exceeds the maximum, every wait is the minimum. A minimum of 0
    gives one immediate retry and then backs off from half a second, so a poller never
    spins.
    """
    for name, value in (("minimum_interval", minimum_interval), ("maximum_interval", maximum_interval)):
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
        if not math.isfinite(value) or value < 0:
            raise ValueError(f"{name} must be a finite number of seconds >= 0, got {value!r}")
    minimum = float(minimum_interval)
    cap = max(float(maximum_interval), minimum)
    return _wait_times(minimum, cap)


def _wait_times(minimum: float, cap: float) -> Iterator[float]:
    wait = minimum
    while True:
        yield wait
        wait = min(max(wait * 2.0, _POLL_SMALLEST_STEP, minimum), cap)


# ---------------------------------------------------------------------------
# Colours
# ---------------------------------------------------------------------------


class Color:
    """An RGB colour with integer channels from 0 to 255.

    ``Color(255, 0, 0) == Color.from_hex("FF0000")``; ``str()`` gives ``#FF0000``.
    """

    __slots__ = ("r", "g", "b")

    def __init__(self, r: int, g: int, b: int) -> None:
        for name, value in (("r", r), ("g", g), ("b", b)):
            if isinstance(value, bool) or not isinstance(value, numbers.Integral):
                raise TypeError(f"colour channel {name} must be an integer, not {type(value).__name__}")
            if not 0 <= value <= 255:
                raise ValueError(f"colour channel {name} must be within 0..255, got {value}")
        self.r = int(r)
        self.g = int(g)
        self.b = int(b)

    @classmethod
    def from_hex(cls, hex_value: str) -> "Color":
        """Build a colour from six hexadecimal digits, e.g. ``"FF0000"`` (a leading ``#`` is allowed)."""
        if not isinstance(hex_value, str):
            raise TypeError(f"hex colour must be a string, not {type(hex_value).__name__}")
        digits = hex_value[1:] if hex_value.startswith("#") else hex_value
        if len(digits) != 6 or any(ch not in "0123456789abcdefABCDEF" for ch in digits):
            raise ValueError(f"invalid hex colour {hex_value!r}: expected six hexadecimal digits")
        return cls(int(digits[0:2], 16), int(digits[2:4], 16), int(digits[4:6], 16))

    @property
    def hex(self) -> str:
        """The colour as ``#RRGGBB`` with upper-case digits."""
        return f"#{self.r:02X}{self.g:02X}{self.b:02X}"

    @property
    def rgb(self) -> "tuple[int, int, int]":
        return (self.r, self.g, self.b)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Color):
            return NotImplemented
        return self.rgb == other.rgb

    def __hash__(self) -> int:
        return hash(self.rgb)

    def __str__(self) -> str:
        return self.hex

    def __repr__(self) -> str:
        return f"Color(r={self.r}, g={self.g}, b={self.b})"


# ---------------------------------------------------------------------------
# Files
# ---------------------------------------------------------------------------


def _remove_quietly(path: str) -> None:
    try:
        os.remove(path)
    except OSError:
        # Already gone, or still open elsewhere (Windows); the OS temp cleaner takes it.
        pass


def _path_key(path: str) -> str:
    return os.path.normcase(os.path.abspath(path))


# Temporary files owned by File objects, by normalised path. A File made with
# File.from_path on such a path keeps the owner alive, so the data does not vanish when
# the File that created it is garbage-collected first.
_TEMPORARY_FILES: "weakref.WeakValueDictionary[str, _TemporaryPath]" = weakref.WeakValueDictionary()


class _TemporaryPath:
    """One temporary file on disk, removed when the last object referring to it is gone."""

    def __init__(self) -> None:
        fd, path = tempfile.mkstemp(prefix="plinth-")
        os.close(fd)
        self.path = path
        self._finalizer = weakref.finalize(self, _remove_quietly, path)
        _TEMPORARY_FILES[_path_key(path)] = self

    def remove(self) -> None:
        self._finalizer()


class File:
    """A file whose content lives in a local file, created lazily.

    - ``File()``: a new, empty file; the first ``open``/``open_binary`` writes it.
    - ``File.from_data(data)``: a file holding ``data`` (bytes, or text written as UTF-8).
    - ``File.from_path(path)``: an existing local file (not copied, never deleted).
    - ``File.from_url(url, headers=None)``: a remote file, downloaded on first use of
      ``source``, ``open``, ``open_binary`` or ``copy``, streamed into a temporary file.

    Temporary files are removed when no ``File`` refers to them any more (and at exit).
    """

    def __init__(self) -> None:
        self._url: Optional[str] = None
        self._headers: Optional[Dict[str, str]] = None
        self._path: Optional[str] = None
        self._temporary: Optional[_TemporaryPath] = None
        # False only for a new File() that has not been written yet.
        self._has_content = False

    # Construction -----------------------------------------------------------------

    @classmethod
    def from_data(cls, data: Union[bytes, bytearray, memoryview, str]) -> "File":
        """A file holding ``data``; text is encoded as UTF-8."""
        if isinstance(data, str):
            payload = data.encode("utf-8")
        elif isinstance(data, (bytes, bytearray, memoryview)):
            payload = bytes(data)
        else:
            raise TypeError(f"data must be bytes or str, not {type(data).__name__}")
        file = cls()
        file._use_temporary(_TemporaryPath())
        with open(file._path, "wb") as fh:  # type: ignore[arg-type]
            fh.write(payload)
        file._has_content = True
        return file

    @classmethod
    def from_path(cls, path: Union[str, "os.PathLike[str]"]) -> "File":
        """A file backed by the existing local file at ``path``."""
        path = os.fspath(path)
        if not os.path.isfile(path):
            raise FileNotFoundError(f"No such file: {path!r}")
        file = cls()
        file._path = path
        file._temporary = _TEMPORARY_FILES.get(_path_key(path))
        file._has_content = True
        return file

    @classmethod
    def from_url(cls, url: str, headers: Optional[Mapping[str, str]] = None) -> "File":
        """A remote file; nothing is downloaded until its content is needed."""
        if not isinstance(url, str) or not url:
            raise ValueError("url must be a non-empty string")
        file = cls()
        file._url = url
        file._headers = dict(headers) if headers else None
        file._has_content = True
        return file

    def _use_temporary(self, temporary: _TemporaryPath) -> None:
        self._temporary = temporary
        self._path = temporary.path

    # Content ----------------------------------------------------------------------

    @property
    def source(self) -> str:
        """Local path of the file's content (downloads a remote file first)."""
        if self._path is None:
            if self._url is not None:
                self._use_temporary(self._download())
            else:
                self._use_temporary(_TemporaryPath())
        return self._path  # type: ignore[return-value]

    def _download(self) -> _TemporaryPath:
        assert self._url is not None
        temporary = _TemporaryPath()
        try:
            response = _Context.session_with_retries.get(
                self._url, headers=self._headers, stream=True, timeout=_DOWNLOAD_TIMEOUT
            )
            with response:
                # An error page must not pass for the file's content.
                response.raise_for_status()
                with open(temporary.path, "wb") as fh:
                    for chunk in response.iter_content(chunk_size=_CHUNK_SIZE):
                        fh.write(chunk)
        except BaseException:
            temporary.remove()
            raise
        return temporary

    def open(self, encoding: Optional[str] = None) -> IO[str]:
        """Open in text mode: read an existing file, write a new ``File()``.

        ``encoding=None`` means the system's default encoding. Text is written without
        newline translation, so the bytes on disk are what was written.
        """
        if self._has_content:
            return open(self.source, "r", encoding=encoding)
        path = self.source
        self._has_content = True
        return open(path, "w", encoding=encoding, newline="")

    def open_binary(self) -> IO[bytes]:
        """Open in binary mode: read an existing file, write a new ``File()``."""
        if self._has_content:
            return open(self.source, "rb")
        path = self.source
        self._has_content = True
        return open(path, "wb")

    def copy(self) -> "File":
        """An independent file with the same content (a new ``File()`` for a new file)."""
        if not self._has_content:
            return File()
        duplicate = File()
        if self._path is None and self._url is not None:
            # Not downloaded yet: download straight into the copy's own file.
            duplicate._use_temporary(self._download())
        else:
            temporary = _TemporaryPath()
            try:
                shutil.copyfile(self.source, temporary.path)
            except BaseException:
                temporary.remove()
                raise
            duplicate._use_temporary(temporary)
        duplicate._has_content = True
        return duplicate

    def __repr__(self) -> str:
        if self._url is not None and self._path is None:
            return f"File(url={self._url!r})"
        if self._path is not None:
            return f"File(source={self._path!r})"
        return "File()"


class _MultipartEncoder(MultipartEncoder):
    """Streaming ``multipart/form-data`` body: the form ``fields`` followed by ``file``.

    The file part comes last (storage services that take signed form uploads require
    the fields before the file) and is read in chunks while the body is sent. Field
    values that are not text are sent as their text form.
    """

    def __init__(self, fields: Optional[Mapping[str, Any]], file: IO[bytes], file_field: str = "file") -> None:
        parts: list = []
        for name, value in (fields or {}).items():
            if not isinstance(value, (str, bytes)):
                value = str(value)
            parts.append((str(name), value))
        file_name = getattr(file, "name", None)
        file_name = os.path.basename(file_name) if isinstance(file_name, str) and file_name else "file"
        parts.append((file_field, (file_name, file, "application/octet-stream")))
        super().__init__(fields=parts)


# ---------------------------------------------------------------------------
# Serialisation and result types
# ---------------------------------------------------------------------------


class _SerializableObject(abc.ABC):
    """Base of objects that turn themselves into JSON-serialisable data."""

    @abc.abstractmethod
    def _serialize(self) -> Any:
        """Return the object as JSON-serialisable data (dicts, lists, text, numbers)."""


class DataResult:
    """Result of a data view: a nested mapping of values, with attribute access."""

    def __init__(self, data: Mapping[str, Any]) -> None:
        from munch import munchify

        self.data = munchify(dict(data))

    @classmethod
    def _deserialize(cls, value: Any, *, api: Any = None, workspace_id: Optional[int] = None) -> "DataResult":
        if not isinstance(value, Mapping):
            raise TypeError(f"a data result must be a JSON object, not {type(value).__name__}")
        return cls(value)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, DataResult):
            return NotImplemented
        return self.data == other.data

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return f"DataResult({dict(self.data)!r})"


class DownloadResult:
    """Result of a download button: a file name and the file to hand to the user.

    Serialised either with a ``url`` to fetch the file from, or with the file's bytes
    in ``content`` as base64 text.
    """

    def __init__(self, file_name: str, file: File) -> None:
        self.file_name = file_name
        self.file = file

    @classmethod
    def _deserialize(cls, value: Any, *, api: Any = None, workspace_id: Optional[int] = None) -> "DownloadResult":
        if not isinstance(value, Mapping):
            raise TypeError(f"a download result must be a JSON object, not {type(value).__name__}")
        file_name = value.get("file_name")
        if not isinstance(file_name, str) or not file_name:
            raise ValueError("a download result needs a non-empty 'file_name'")
        if value.get("url"):
            return cls(file_name, File.from_url(value["url"]))
        if "content" in value:
            return cls(file_name, File.from_data(base64.b64decode(value["content"], validate=True)))
        raise ValueError("a download result needs either 'url' or 'content'")

    def __repr__(self) -> str:
        return f"DownloadResult(file_name={self.file_name!r})"


def _get_view_result_types() -> Dict[str, Type[Any]]:
    """Result key of a view method's job result -> class that rebuilds the value."""
    return {"data": DataResult}


def _get_button_result_types() -> Dict[str, Type[Any]]:
    """Result key of a button method's job result -> class that rebuilds the value."""
    return {"download": DownloadResult}
