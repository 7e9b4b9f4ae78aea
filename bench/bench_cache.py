"""Response-cache hits: a cached request method of plinth.portal_api answered from
the cache, against the same lookup written in plain Python (json.dumps with sorted
keys + hashlib.md5 + OrderedDict), measured in the same run.

Run: .venv/bin/python bench/bench_cache.py
"""

from __future__ import annotations

import functools
import hashlib
import json
import timeit
from collections import OrderedDict

from plinth.core import _Context
from plinth.portal_api import API


def py_memoize(fun, cache):
    """The response cache written in Python."""

    @functools.wraps(fun)
    def wrapped_fun(*args, **kwargs):
        target = {"name": fun.__name__, "api_instance": args[0].__dict__, "args": args[1:], "kwargs": kwargs}
        try:
            key = "api-memoize-" + hashlib.md5(
                json.dumps(target, sort_keys=True).encode(), usedforsecurity=False).hexdigest()
        except TypeError:
            return fun(*args, **kwargs)
        if key in cache:
            return cache[key]
        if kwargs.get("include_params", None) is False:
            variant = dict(kwargs, include_params=True)
            target["kwargs"] = variant
            key2 = "api-memoize-" + hashlib.md5(
                json.dumps(target, sort_keys=True).encode(), usedforsecurity=False).hexdigest()
            if key2 in cache:
                return cache[key2]
        result = fun(*args, **kwargs)
        cache[key] = result
        if len(cache) > 10:
            cache.popitem(last=False)
        return result

    return wrapped_fun


class PyClient:
    def __init__(self, api):
        self.__dict__.update(vars(api))

    def _request_entity(self, *, workspace_id, entity_id, include_params, privileged):
        return object()


PyClient._request_entity = py_memoize(PyClient._request_entity, OrderedDict())


def main() -> None:
    _Context.job_token = "job"  # keep the cache when API objects are dropped
    api = API("example.test", "tok")
    py = PyClient(api)
    kwargs = dict(workspace_id=12, entity_id=34567, include_params=True, privileged=False)
    _Context.api_local_cache.clear()
    # Fill both caches with the entry the calls below hit.
    compiled_key_answer = object()
    from plinth.portal_api import _serialize_target

    key = _serialize_target(type(api)._request_entity.__wrapped__, (api,), kwargs)
    _Context.api_local_cache[key] = compiled_key_answer
    assert api._request_entity(**kwargs) is compiled_key_answer
    py._request_entity(**kwargs)

    cases = [
        ("hit", "obj._request_entity(workspace_id=12, entity_id=34567, include_params=True, privileged=False)"),
        ("fallback hit", "obj._request_entity(workspace_id=12, entity_id=34567, include_params=False, "
                         "privileged=False)"),
    ]
    number = 100_000
    print(f"{'case':<14} {'compiled/s':>12} {'python/s':>12} {'ratio':>6}")
    for name, stmt in cases:
        c = number / min(timeit.repeat(stmt, globals={"obj": api}, number=number, repeat=5))
        p = number / min(timeit.repeat(stmt, globals={"obj": py}, number=number, repeat=5))
        print(f"{name:<14} {c:>12,.0f} {p:>12,.0f} {c / p:>6.2f}")
    print("ratio = compiled cache hits per second / plain-Python cache hits per second")


if __name__ == "__main__":
    main()
