"""The response cache: keys, hits, eviction, the include_params fallback,
and calls that bypass the cache."""

from __future__ import annotations

import enum
import hashlib
import json
import math
from collections import OrderedDict

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from plinth.portal_api import API, _API, _memoize, _serialize_target


def reference_key(fun, args, kwargs):
    target = {"name": fun.__name__, "api_instance": args[0].__dict__, "args": args[1:], "kwargs": kwargs}
    text = json.dumps(target, sort_keys=True)
    return "api-memoize-" + hashlib.md5(text.encode("utf-8"), usedforsecurity=False).hexdigest()


class Probe(_API):
    """A client whose cached methods count their calls."""

    def __init__(self, token="tok", host="https://h.test/api/"):
        super().__init__(token, host)

    @_memoize
    def _request_thing(self, *, thing_id, include_params=True):
        calls.append(("thing", thing_id, include_params))
        if thing_id == "boom":
            raise KeyError("boom")
        return {"thing": thing_id, "params": include_params}


calls: list = []


@pytest.fixture
def probe(ctx):
    calls.clear()
    return Probe()


class Color(enum.IntEnum):
    RED = 1


JSON_VALUES = [
    {"b": 1, "a": 2},
    {"nested": {"z": [1, 2.5, None], "y": (True, False)}},
    ["é", "😀", "\u2028", "\x00\x1f\x7f", '"\\/', "tab\tnew\nline\r\b\f"],
    [0.1, 1e16, 1e-5, 123456789.0, -0.0, 1.5e300, 5e-324, 1e15, 12345678901234567.0, float("nan"),
     float("inf"), -float("inf")],
    [2**63, -2**63, 2**64, 10**30],
    {"ключ": "значение", "a b": {"": []}},
    OrderedDict([("z", 1), ("a", 2)]),
    {1: "int key", 2: "x"},
    {None: 1},
    {True: 2, 1.5: 3},
    [Color.RED, True, 1],
    "\ud800 lone surrogate",
    {"x": 3.0, "y": float(2**53)},
]


@pytest.mark.parametrize("value", JSON_VALUES)
def test_key_equals_md5_of_json_dumps(ctx, value):
    api = API("env", "tok")
    fun = Probe._request_thing
    assert _serialize_target(fun, (api,), {"v": value}) == reference_key(fun, (api,), {"v": value})
    assert _serialize_target(fun, (api, value), {}) == reference_key(fun, (api, value), {})


json_scalars = st.none() | st.booleans() | st.integers() | st.floats() | st.text()
json_values = st.recursive(
    json_scalars,
    lambda inner: st.lists(inner, max_size=4) | st.tuples(inner, inner) | st.dictionaries(st.text(), inner, max_size=4),
    max_leaves=20,
)


@settings(max_examples=300, deadline=None)
@given(kwargs=st.dictionaries(st.text(), json_values, max_size=5), token=st.text())
def test_key_equals_md5_of_json_dumps_for_any_json_value(kwargs, token):
    api = _API("tok", "https://h/")
    api._token = token
    fun = Probe._request_thing
    assert _serialize_target(fun, (api,), kwargs) == reference_key(fun, (api,), kwargs)


@pytest.mark.parametrize(
    "value",
    [object(), {1, 2}, b"bytes", {"a": {("t",): 1}}, {1: 1, "a": 2}, {None: 1, True: 2}],
    ids=["object", "set", "bytes", "tuple-key", "mixed-keys", "unorderable-keys"],
)
def test_key_raises_type_error_where_json_dumps_does(ctx, value):
    api = API("env", "tok")
    with pytest.raises(TypeError):
        json.dumps({"v": value}, sort_keys=True)
    with pytest.raises(TypeError):
        _serialize_target(Probe._request_thing, (api,), {"v": value})


def test_circular_value_raises_value_error_like_json_dumps(ctx):
    loop: list = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference"):
        _serialize_target(Probe._request_thing, (API("e", "t"),), {"v": loop})


def test_key_covers_token_and_host_but_not_keyword_order(ctx):
    fun = Probe._request_thing
    a = _serialize_target(fun, (_API("t1", "h/"),), {"x": 1, "y": 2})
    assert a == _serialize_target(fun, (_API("t1", "h/"),), {"y": 2, "x": 1})
    assert a != _serialize_target(fun, (_API("t2", "h/"),), {"x": 1, "y": 2})
    assert a != _serialize_target(fun, (_API("t1", "g/"),), {"x": 1, "y": 2})
    assert a.startswith("api-memoize-") and len(a) == len("api-memoize-") + 32


def test_identical_calls_send_one_request(probe, ctx):
    first = probe._request_thing(thing_id=1)
    assert probe._request_thing(thing_id=1) is first
    other = Probe()  # another client with the same token and host
    assert other._request_thing(thing_id=1) is first
    assert calls == [("thing", 1, True)]
    assert len(ctx.api_local_cache) == 1


def test_different_tokens_do_not_share_entries(probe):
    probe._request_thing(thing_id=1)
    Probe(token="other")._request_thing(thing_id=1)
    assert len(calls) == 2


def test_eleventh_entry_evicts_the_oldest(probe, ctx):
    for i in range(11):
        probe._request_thing(thing_id=i)
    assert len(ctx.api_local_cache) == 10
    probe._request_thing(thing_id=10)
    probe._request_thing(thing_id=1)
    assert len(calls) == 11
    probe._request_thing(thing_id=0)
    assert len(calls) == 12


def test_include_params_false_is_answered_by_a_cached_true(probe):
    with_params = probe._request_thing(thing_id=5, include_params=True)
    assert probe._request_thing(thing_id=5, include_params=False) is with_params
    assert len(calls) == 1


def test_include_params_true_is_not_answered_by_a_cached_false(probe):
    probe._request_thing(thing_id=5, include_params=False)
    probe._request_thing(thing_id=5, include_params=True)
    assert len(calls) == 2


@pytest.mark.parametrize("falsy", [0, None, ""])
def test_fallback_applies_to_the_false_object_only(probe, falsy):
    probe._request_thing(thing_id=5, include_params=True)
    probe._request_thing(thing_id=5, include_params=falsy)
    assert len(calls) == 2


def test_exceptions_are_not_cached(probe, ctx):
    for _ in range(2):
        with pytest.raises(KeyError):
            probe._request_thing(thing_id="boom")
    assert len(calls) == 2 and len(ctx.api_local_cache) == 0


def test_unserialisable_arguments_bypass_the_cache(probe, ctx):
    marker = object()
    probe._request_thing(thing_id=marker)
    probe._request_thing(thing_id=marker)
    assert len(calls) == 2 and len(ctx.api_local_cache) == 0


def test_wrapper_keeps_the_name_and_signature():
    import inspect

    assert Probe._request_thing.__name__ == "_request_thing"
    assert str(inspect.signature(Probe._request_thing)) == "(self, *, thing_id, include_params=True)"


class Other(_API):
    """A client whose cached method takes positional arguments too."""

    @_memoize
    def _request_any(self, *args, **kwargs):
        calls.append(("any", args, kwargs))
        return object()


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((1, "two"), {}),
        ((), {"zeta": 1, "alpha": [1, 2], "mid": {"b": None, "a": 1.5}}),
        ((), {"".join(["include_", "params"]): False, "x": 1}),  # a key that is not the interned name
        ((), {"ключ": "значение", "emoji": "😀"}),
        (([1, (2, 3)],), {"deep": [[[[[]]]]]}),
        ((), {"big": 2**70, "flag": True, "nothing": None}),
    ],
    ids=["bare", "positional", "unsorted-keywords", "built-keyword", "non-ascii", "nested", "wide-values"],
)
def test_cached_call_stores_under_the_reference_key(ctx, args, kwargs):
    calls.clear()
    api = Other("tok", "https://h.test/api/")
    result = api._request_any(*args, **kwargs)
    assert list(ctx.api_local_cache.items()) == [(reference_key(Other._request_any.__wrapped__, (api, *args), kwargs),
                                                  result)]
    assert api._request_any(*args, **kwargs) is result
    assert len(calls) == 1


def test_serialize_target_takes_args_as_a_list(ctx):
    api = API("env", "tok")
    fun = Probe._request_thing
    assert _serialize_target(fun, [api, 1], {"a": 2}) == reference_key(fun, (api, 1), {"a": 2})
    with pytest.raises(IndexError):
        _serialize_target(fun, [], {})


def md5_key(text: str) -> str:
    return "api-memoize-" + hashlib.md5(text.encode(), usedforsecurity=False).hexdigest()


class _FakeJson:
    @staticmethod
    def dumps(obj, sort_keys=False):
        assert sort_keys is True and list(obj) == ["name", "api_instance", "args", "kwargs"]
        return "from the stand-in json module"


class _FixedDigest:
    def __init__(self, data, usedforsecurity=True):
        assert isinstance(data, bytes) and usedforsecurity is False

    def hexdigest(self):
        return "f" * 32


@pytest.mark.parametrize(
    "patcher, expected",
    [
        (lambda mp, mod: mp.setattr(mod.json, "dumps", lambda obj, sort_keys: "patched dumps"),
         md5_key("patched dumps")),
        (lambda mp, mod: mp.setattr(mod, "json", _FakeJson), md5_key("from the stand-in json module")),
        (lambda mp, mod: mp.setattr(mod.hashlib, "md5", _FixedDigest), "api-memoize-" + "f" * 32),
        (lambda mp, mod: mp.setattr(mod, "hashlib", type("H", (), {"md5": _FixedDigest})),
         "api-memoize-" + "f" * 32),
    ],
    ids=["json.dumps", "json-module", "hashlib.md5", "hashlib-module"],
)
def test_key_honours_patched_json_and_hashlib(ctx, monkeypatch, patcher, expected):
    import plinth.portal_api as module

    api = API("env", "tok")
    fun = Probe._request_thing
    normal = _serialize_target(fun, (api,), {"v": 1})  # the same text, keyed before the patch
    patcher(monkeypatch, module)
    assert _serialize_target(fun, (api,), {"v": 1}) == expected
    monkeypatch.undo()
    assert _serialize_target(fun, (api,), {"v": 1}) == normal


def test_patched_json_dumps_raising_type_error_bypasses_the_cache(probe, ctx, monkeypatch):
    import plinth.portal_api as module

    def refuse(obj, sort_keys):
        raise TypeError("not today")

    monkeypatch.setattr(module.json, "dumps", refuse)
    probe._request_thing(thing_id=1)
    probe._request_thing(thing_id=1)
    assert len(calls) == 2 and len(ctx.api_local_cache) == 0


def test_patched_hashlib_is_called_as_the_python_code_calls_it(ctx):
    from unittest import mock

    api = API("env", "tok")
    with mock.patch("plinth.portal_api.hashlib") as fake:
        fake.md5.return_value.hexdigest.return_value = "0" * 32
        assert _serialize_target(Probe._request_thing, (api,), {}) == "api-memoize-" + "0" * 32
    ((data,), kwargs), = fake.md5.call_args_list
    assert kwargs == {"usedforsecurity": False} and isinstance(data, bytes)
