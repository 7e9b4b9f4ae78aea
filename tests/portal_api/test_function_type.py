"""The module's functions behave like Python functions: argument errors,
binding, introspection, patching."""

from __future__ import annotations

import abc
import functools
import inspect
import pydoc
from typing import List, Optional
from unittest import mock

import pytest

from plinth import portal_api
from plinth.portal_api import API, _API


class PyAPI:
    """Python twins of compiled methods, for comparing the interpreter's wording."""

    def __init__(self, environment: Optional[str] = None, token: Optional[str] = None):
        pass

    def _entity_query_params(self, *, include_params: bool, privileged: bool,
                             entity_type_names: List[str] = None, limit: int = None, offset: int = None):
        pass


def _serialize_target(fun, args, kwargs):
    pass


PyAPI.__init__.__qualname__ = "API.__init__"
PyAPI._entity_query_params.__qualname__ = "_API._entity_query_params"


def _error(call):
    with pytest.raises(TypeError) as info:
        call()
    return str(info.value)


API_CALLS = [
    ((1, 2, 3), {}),
    ((1, 2, 3, 4), {}),
    ((), {"bogus": 1}),
    ((1,), {"environment": 2}),
]
QUERY_CALLS = [
    ((1,), {}),
    ((1, 2), {"include_params": True}),
    ((), {}),
    ((), {"include_params": True}),
    ((), {"privileged": True, "limit": 1}),
    ((), {"include_params": True, "privileged": False, "nope": 1}),
]


@pytest.mark.parametrize("args,kwargs", API_CALLS)
def test_constructor_argument_errors_match_python(ctx, args, kwargs):
    expected = _error(lambda: PyAPI.__init__(object(), *args, **kwargs))
    assert _error(lambda: API(*args, **kwargs)) == expected


@pytest.mark.parametrize("args,kwargs", QUERY_CALLS)
def test_keyword_only_errors_match_python(ctx, args, kwargs):
    api = API("x", "t")
    expected = _error(lambda: PyAPI()._entity_query_params(*args, **kwargs))
    assert _error(lambda: api._entity_query_params(*args, **kwargs)) == expected


@pytest.mark.parametrize("args", [(), (1,), (1, 2), (1, 2, 3, 4)])
def test_module_function_argument_errors_match_python(args):
    expected = _error(lambda: _serialize_target(*args))
    assert _error(lambda: portal_api._serialize_target(*args)) == expected


def test_introspection_is_that_of_a_python_function():
    f = _API._entity_query_params
    assert f.__name__ == "_entity_query_params"
    assert f.__qualname__ == "_API._entity_query_params"
    assert f.__module__ == "plinth.portal_api"
    assert str(inspect.signature(f)) == str(inspect.signature(PyAPI._entity_query_params, eval_str=True))
    assert str(inspect.signature(API)) == "(environment: Optional[str] = None, token: Optional[str] = None)"
    assert f.__kwdefaults__ == {"entity_type_names": None, "limit": None, "offset": None}
    # The docstring is the text alone, without a generated signature line.
    assert API.__init__.__doc__.startswith("Connect to the platform.")
    assert "Connect to the platform." in pydoc.render_doc(API)


def test_methods_bind_and_carry_a_dict(ctx):
    api = API("x", "t")
    bound = api._entity_query_params
    assert bound.__self__ is api and bound.__func__ is _API._entity_query_params
    f = _API._entity_query_params
    f.note = "x"
    try:
        assert f.__dict__ == {"note": "x"}
    finally:
        del f.note


def test_abstractmethod_and_wraps_work_on_compiled_functions():
    class Base(abc.ABC):
        run = abc.abstractmethod(portal_api._serialize_target)

    with pytest.raises(TypeError, match="abstract"):
        Base()
    del portal_api._serialize_target.__isabstractmethod__

    @functools.wraps(_API._entity_query_params)
    def wrapper(*args, **kwargs):
        return _API._entity_query_params(*args, **kwargs)

    assert wrapper.__name__ == "_entity_query_params"
    assert "include_params" in str(inspect.signature(wrapper))


def test_python_subclass_overrides_are_honoured(ctx):
    class Custom(API):
        def _privileged_query_params(self, privileged):
            return {"privileged": "custom"}

    api = Custom("x", "t")
    assert api._entity_query_params(include_params=True, privileged=True)["privileged"] == "custom"


def test_patch_object_replaces_a_compiled_method(ctx):
    api = API("x", "t")
    with mock.patch.object(_API, "_privileged_query_params", return_value={"privileged": "mocked"}) as patched:
        assert api._entity_query_params(include_params=False, privileged=True)["privileged"] == "mocked"
    patched.assert_called_once_with(True)
    assert api._entity_query_params(include_params=False, privileged=True)["privileged"] == "true"
