"""Fixtures of the local platform tests."""

from __future__ import annotations

from typing import Any, Optional

import pytest
import requests


@pytest.fixture
def platform(local_platform):
    """The session's local platform, back at its seed with an empty request log."""
    local_platform.reset()
    yield local_platform
    local_platform.reset()


class Http:
    """Plain HTTP against the platform: ``http.get("workspaces/", "alice_personal", limit=5)``."""

    def __init__(self, platform):
        self.platform = platform
        self.session = requests.Session()

    def _headers(self, token: Optional[str]):
        if token is None:
            return {}
        return {"Authorization": f"Bearer {self.platform.tokens.get(token, token)}"}

    def get(self, path: str, token: Optional[str] = "alice_personal", **params: Any) -> requests.Response:
        return self.session.get(self.platform.url + path, headers=self._headers(token), params=params, timeout=10)

    def post(self, path: str, token: Optional[str] = "alice_app", **kwargs: Any) -> requests.Response:
        return self.session.post(self.platform.url + path, headers=self._headers(token), timeout=10, **kwargs)

    def all_pages(self, path: str, token: str = "alice_personal", limit: int = 100, **params: Any):
        """Every item of a paged list, walking offsets; also returns the page sizes seen."""
        items, sizes, offset = [], [], 0
        while True:
            body = self.get(path, token, limit=limit, offset=offset, **params).json()
            sizes.append(len(body["results"]))
            items.extend(body["results"])
            offset += limit
            if offset >= body["count"] or not body["results"]:
                return items, sizes, body["count"]


@pytest.fixture
def http(platform):
    return Http(platform)
