"""Keyword-argument method calls: compiled methods of plinth.portal_api against
the same methods written in Python, measured in the same run.

Run: .venv/bin/python bench/bench_method_call.py
"""

from __future__ import annotations

import timeit

from plinth.portal_api import API


class PyAPI:
    """The same two methods, written in Python."""

    def __init__(self):
        self._headers = {}
        self.host = "https://example.test/api/"
        self._token = "tok"

    def _entity_query_params(self, *, include_params, privileged, entity_type_names=None, limit=None, offset=None):
        if offset is not None and limit is None:
            raise TypeError("Not possible to use offset is not None together with limit is None")
        params = {"properties": str(include_params).lower(), "param_types": str(include_params).lower()}
        if entity_type_names is not None:
            params["entity_type"] = entity_type_names
        if limit is not None:
            params["limit"] = limit
        if offset is not None:
            params["offset"] = offset
        return {**params, **self._privileged_query_params(privileged)}

    @staticmethod
    def _privileged_query_params(privileged):
        return {"privileged": str(privileged).lower()}


def rate(stmt, env, number):
    best = min(timeit.repeat(stmt, globals=env, number=number, repeat=5))
    return number / best


def main() -> None:
    compiled = API("example.test", "tok")
    python = PyAPI()
    cases = [
        ("obj._entity_query_params(include_params=True, privileged=False, limit=100, offset=0)", 200_000),
        ("obj._entity_query_params(include_params=True, privileged=False)", 200_000),
        ("obj._privileged_query_params(privileged=True)", 500_000),
    ]
    print(f"{'call':<88} {'compiled/s':>12} {'python/s':>12} {'ratio':>6}")
    for stmt, number in cases:
        c = rate(stmt, {"obj": compiled}, number)
        p = rate(stmt, {"obj": python}, number)
        print(f"{stmt:<88} {c:>12,.0f} {p:>12,.0f} {c / p:>6.2f}")
    print("ratio = compiled calls per second / Python calls per second (above 1: compiled is faster)")


if __name__ == "__main__":
    main()
