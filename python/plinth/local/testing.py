"""pytest support for the local platform.

In a ``conftest.py``::

    from plinth.local.testing import local_platform_fixture

    local_platform = local_platform_fixture()          # session-scoped by default

A test then receives a running :class:`plinth.local.Platform` with ``url`` (the API
base URL ending in ``/api/``), ``personal_token``, ``app_token``, ``workspace_id`` (the
app token's workspace), ``tokens`` (every seed token by role), ``requests`` (log of
``(method, path, query)``), ``reset()`` (re-seed and clear the log) and ``state``.

The fixture is shared by the whole session: a test that changes the platform's state
should call ``reset()`` first or last. To run app code against it, use
:func:`app_context`, which points ``PLINTH_API_ENDPOINT`` at the platform, sets the app
context of :class:`plinth.core._Context` and empties the client's response cache on
entry and exit (the cache would otherwise answer from an earlier test's data).

pytest is imported only when a fixture is made, so this module imports without it.
"""

from __future__ import annotations

import contextlib
import os
from typing import Any, Callable, Iterator, Optional

from plinth.local.platform import Platform

__all__ = ["app_context", "local_platform_fixture"]

_UNSET: Any = object()


def local_platform_fixture(scope: str = "session", **platform_options: Any) -> Callable[..., Any]:
    """Return a pytest fixture that yields a running :class:`Platform` and stops it afterwards.

    ``platform_options`` are passed to ``Platform`` (e.g. ``seed=...``, ``verbose=True``).
    """
    import pytest

    @pytest.fixture(scope=scope)  # type: ignore[call-overload]
    def local_platform() -> Iterator[Platform]:
        platform = Platform(**platform_options)
        try:
            yield platform
        finally:
            platform.stop()

    return local_platform


@contextlib.contextmanager
def app_context(
    platform: Platform,
    *,
    token: Optional[str] = _UNSET,
    workspace_id: Optional[int] = _UNSET,
    entity_id: Optional[int] = None,
) -> Iterator[Platform]:
    """Run the ``with`` block as code inside an app job on ``platform``.

    Sets ``PLINTH_API_ENDPOINT`` to ``platform.url`` and ``_Context.job_token`` /
    ``workspace_id`` / ``entity_id`` (by default the platform's app token and its
    workspace; pass ``token=None, workspace_id=None`` for code outside any app). Every
    change is undone on exit.
    """
    from plinth.core import _Context

    saved_env = {name: os.environ.get(name) for name in ("PLINTH_API_ENDPOINT", "API_HOST")}
    saved_context = (_Context.job_token, _Context.workspace_id, _Context.entity_id)
    os.environ["PLINTH_API_ENDPOINT"] = platform.url
    os.environ.pop("API_HOST", None)
    _Context.job_token = platform.app_token if token is _UNSET else token
    _Context.workspace_id = platform.workspace_id if workspace_id is _UNSET else workspace_id
    _Context.entity_id = entity_id
    _Context.api_local_cache.clear()
    try:
        yield platform
    finally:
        _Context.api_local_cache.clear()
        _Context.job_token, _Context.workspace_id, _Context.entity_id = saved_context
        for name, value in saved_env.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
