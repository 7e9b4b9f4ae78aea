"""Method calls: compiled methods of plinth.portal_api against the same methods
written in Python, and the pure call overhead of the class layer's function
type (no-op bodies) against no-op Python methods of the same signatures, for
every call shape, measured in the same run.

Run: .venv/bin/python bench/bench_method_call.py
"""

from __future__ import annotations

import timeit

from plinth import _pyclass_probe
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


def interleaved_ns(stmt, compiled_obj, python_obj, number, repeat=7):
    """Best ns per call of `stmt` for each object, the two timed in turn."""
    timers = [timeit.Timer(stmt, globals={"obj": o}) for o in (compiled_obj, python_obj)]
    best = [float("inf"), float("inf")]
    for _ in range(repeat):
        for i, t in enumerate(timers):
            best[i] = min(best[i], t.timeit(number))
    return best[0] / number * 1e9, best[1] / number * 1e9


# (parameter list, call) pairs: one of each call shape.
SHAPES = [
    ("self", "obj.m()"),
    ("self, a, b", "obj.m(1, 2)"),
    ("self, a, b", "obj.m(a=1, b=2)"),
    ("self, a, b=2, c=3", "obj.m(1)"),
    ("self, *, a, b=2, c=3", "obj.m(a=1)"),
    ("self, *, a, b=2, c=3", "obj.m(a=1, b=2, c=3)"),
    ("self, *args, **kwargs", "obj.m(1, 2, x=3)"),
    ("self, a, *args, b=2, **kwargs", "obj.m(1, 2, 3, b=4, y=5)"),
]


def overhead_pairs():
    """Yield (call, compiled object, Python object) for every call shape."""
    for signature, stmt in SHAPES:
        ns: dict = {}
        exec(f"class P:\n    def m({signature}):\n        pass\n", ns)
        compiled_cls = type("C", (), {"m": _pyclass_probe.make(signature, "noop", "m")})
        yield f"{stmt:<28} def m({signature})", compiled_cls(), ns["P"]()


def main() -> None:
    print(f"{'no-op method, call shape':<88} {'compiled ns':>12} {'python ns':>12} {'ratio':>6}")
    for label, compiled_obj, python_obj in overhead_pairs():
        stmt = label.split("  ")[0].strip()
        c, p = interleaved_ns(stmt, compiled_obj, python_obj, 500_000)
        print(f"{label:<88} {c:>12.1f} {p:>12.1f} {c / p:>6.2f}")
    print("ratio = compiled ns per call / Python ns per call (1.00 or less: parity reached)")
    print()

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
