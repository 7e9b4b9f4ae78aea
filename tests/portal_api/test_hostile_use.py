"""Hostile use of the compiled modules: what plain Python survives, they survive
too, with the answer Python would give.

Each case that could take the interpreter down runs in a fresh interpreter; its
snippet asserts the Python-faithful outcome and prints "ok" last.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

from plinth import _pyclass_probe


def run_isolated(code: str, timeout: float = 60) -> None:
    """Run `code` in a fresh interpreter; it must exit normally having printed "ok"."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)},
    )
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr[-3000:]}"
    assert proc.stdout.strip().endswith("ok"), proc.stdout + proc.stderr[-3000:]


CRASH_CASES = {
    # A daemon thread inside a compiled call when the main thread exits: the
    # cached wrapper calls through (unserialisable argument) into a sleeping body.
    "daemon threads in a cached call at exit": """
        import threading, time
        from plinth import portal_api
        def slow(obj, *args):
            time.sleep(0.01)
        class Holder: pass
        wrapped = portal_api._memoize(slow)
        def loop():
            while True:
                wrapped(Holder(), object())
        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.1)
        print("ok")
    """,
    # The same inside a lazy iterator's page function and a probe whose body calls back.
    "daemon threads in paged iteration and callbacks at exit": """
        import threading, time
        from plinth import portal_api, _pyclass_probe
        def page(limit, offset):
            time.sleep(0.005)
            return 10**9, [offset]
        def walk():
            for _ in portal_api._iter_paginated_response(page):
                pass
        f = _pyclass_probe.make("a, *, b=1", "callback", closure=lambda: time.sleep(0.005))
        def call():
            while True:
                f(1)
        for target in (walk, walk, call, call):
            threading.Thread(target=target, daemon=True).start()
        time.sleep(0.1)
        print("ok")
    """,
    # Keyword-only defaults replaced while the body still uses them: the call
    # keeps the defaults it started with, as a Python frame does.
    "keyword-only default replaced during the call": """
        import gc
        from plinth import _pyclass_probe
        class Marker:
            def __init__(self, text): self.text = text
        holder = {}
        def replace():
            holder["f"].__kwdefaults__ = {"b": Marker("new")}
            gc.collect()
        f = _pyclass_probe.make("a, *, b=None", "callback", closure=replace)
        f.__kwdefaults__ = {"b": Marker("old")}
        holder["f"] = f
        assert f(1)[1].text == "old"
        assert f(1)[1].text == "new"
        print("ok")
    """,
    "keyword-only default changed in place during the call": """
        import gc
        from plinth import _pyclass_probe
        class Marker:
            def __init__(self, text): self.text = text
        holder = {}
        def mutate():
            holder["f"].__kwdefaults__["b"] = Marker("new")
            gc.collect()
        f = _pyclass_probe.make("a, *, b=None", "callback", closure=mutate)
        f.__kwdefaults__["b"] = Marker("old")
        holder["f"] = f
        assert f(1)[1].text == "old"
        assert f(1)[1].text == "new"
        print("ok")
    """,
    # A subclass whose __setattr__ (called by a compiled constructor) swaps the
    # keyword-only defaults of that very constructor.
    "subclass __setattr__ swaps the defaults of the running method": """
        import gc
        from plinth import portal_api
        init = portal_api.EntityList.__init__
        class Hostile(portal_api.EntityList):
            def __setattr__(self, name, value):
                init.__kwdefaults__ = {"privileged": object()}
                gc.collect()
                object.__setattr__(self, name, value)
        lst = Hostile(None, 1, "root", None, None, False)
        assert lst._privileged is False, lst._privileged
        print("ok")
    """,
    # Two threads on one lazy iterator: the one that arrives during a page
    # fetch is refused as by a generator; no item is skipped or repeated.
    "two threads on one lazy iterator": """
        import threading, time
        from plinth import portal_api
        def page(limit, offset):
            time.sleep(0.002)
            return 4000, list(range(offset, offset + 100)) if offset < 4000 else []
        it = portal_api._iter_paginated_response(page)
        seen, refused = [], []
        def walk():
            while True:
                try:
                    seen.append(next(it))
                except StopIteration:
                    return
                except ValueError as e:
                    refused.append(str(e))
        threads = [threading.Thread(target=walk) for _ in range(2)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert sorted(seen) == list(range(4000)), len(seen)
        assert set(refused) <= {"generator already executing"} and refused
        print("ok")
    """,
    # Types that only the layer makes refuse construction from Python.
    "function and iterator types cannot be built from Python": """
        import copyreg
        from plinth import portal_api, _pyclass_probe
        f = _pyclass_probe.make("a")
        it = portal_api._iter_paginated_response(lambda limit, offset: (0, []))
        for tp in (type(f), type(it)):
            for build in (lambda: tp(), lambda: tp.__new__(tp), lambda: copyreg._reconstructor(tp, object, None)):
                try:
                    build()
                except TypeError:
                    pass
                else:
                    raise AssertionError(f"{tp} was built")
        print("ok")
    """,
    # An environment whose replace() returns a list: the host is what an
    # f-string makes of it.
    "environment whose replace() returns a list": """
        from plinth import portal_api
        class Odd(str):
            def replace(self, *args):
                return ["x", 1]
        api = portal_api.API(Odd("somewhere"), "tok")
        assert api.host == "https://['x', 1]/api/", api.host
        print("ok")
    """,
    # A metaclass reporting a non-str __name__: reprs format it as Python does.
    "class whose metaclass reports a non-str __name__": """
        from plinth import portal_api
        class Meta(type):
            def __getattribute__(cls, name):
                if name == "__name__":
                    return 42
                return super().__getattribute__(name)
        Handle = Meta("Handle", (portal_api.Entity,), {})
        assert repr(Handle(None, 1, 7, [("origin", False)])) == "42(id=7)"
        print("ok")
    """,
}


@pytest.mark.parametrize("code", CRASH_CASES.values(), ids=CRASH_CASES.keys())
def test_hostile_case_survives(code):
    run_isolated(code)


# ------------------------------------------------------------ lazy iterators


def test_reentering_a_lazy_iterator_raises_as_a_generator_does():
    from plinth import portal_api

    def python_walk(f):
        yield from f(limit=1, offset=0)[1]

    def attempt(make):
        holder = {}

        def page(limit, offset):
            return 3, [next(holder["it"])]

        holder["it"] = make(page)
        with pytest.raises(ValueError) as info:
            next(holder["it"])
        return str(info.value)

    assert attempt(portal_api._iter_paginated_response) == attempt(python_walk)


def test_lazy_iterator_takes_weak_references_and_stays_closed():
    import weakref

    from plinth import portal_api

    pages = []
    it = portal_api._iter_paginated_response(lambda limit, offset: pages.append(offset) or (5, ["a", "b"]))
    ref = weakref.ref(it)
    assert next(it) == "a"
    it.close()
    assert list(it) == [] and pages == [0]
    del it
    assert ref() is None


def test_page_offsets_are_unbounded_integers(monkeypatch):
    from plinth import portal_api

    monkeypatch.setattr(portal_api, "_DEFAULT_PAGINATION_LIMIT", 2**70)
    seen = []

    def page(limit, offset):
        seen.append((limit, offset))
        return 2**72, [offset]

    assert list(portal_api._iter_paginated_response(page)) == [0, 2**70, 2**71, 3 * 2**70]
    assert seen[-1] == (2**70, 3 * 2**70)


# ------------------------------------------------------------ comparisons that raise


class Boom(Exception):
    pass


class HostileInt(int):
    def __lt__(self, other):
        raise Boom("lt")

    __ge__ = __gt__ = __le__ = __lt__


def _rejecting_list(total):
    from plinth import portal_api

    class Listing(portal_api.EntityTypeList):
        def _resolve(self, *, limit, offset):
            return total, ["item"]

    return Listing(None, 1)


@pytest.mark.parametrize(
    "action",
    [
        lambda: _rejecting_list(5)[HostileInt(-1)],
        lambda: _rejecting_list(HostileInt(5))[0],
        lambda: list(_rejecting_list(HostileInt(5))),
    ],
    ids=["negative index test", "index beyond total", "end of paging"],
)
def test_a_comparison_that_raises_propagates(action):
    with pytest.raises(Boom):
        action()


# ------------------------------------------------------------ arguments


def _python_twin(signature):
    """A Python function of that signature returning its parameters in declared order."""
    ns: dict = {}
    exec(f"def probe({signature}):\n    return tuple(locals().values())\n", ns)
    return ns["probe"]


def _outcome(f, args, kwargs):
    try:
        return f(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - the outcome is compared
        return type(e), str(e)


@pytest.mark.parametrize(
    "signature,args,kwargs",
    [
        ("a, b", tuple(range(300)), {}),
        ("a, b=1, *, c", tuple(range(40)), {"c": 1}),
        ("*args", tuple(range(300)), {}),
        (", ".join(f"p{i}" for i in range(40)), tuple(range(40)), {}),
        (", ".join(f"p{i}" for i in range(40)), tuple(range(39)), {}),
        ("*, " + ", ".join(f"k{i}=None" for i in range(30)), (), {f"k{i}": i for i in range(0, 30, 2)}),
    ],
    ids=["300 positional", "40 positional with keyword-only", "300 into *args", "40 parameters",
         "40 parameters one missing", "30 keyword-only"],
)
def test_any_number_of_arguments_behaves_as_python(signature, args, kwargs):
    compiled = _pyclass_probe.make(signature, "echo")
    assert _outcome(compiled, args, kwargs) == _outcome(_python_twin(signature), args, kwargs)


# ------------------------------------------------------------ standard tools


def test_functions_work_with_the_standard_tools():
    import copy
    import pickle
    import pydoc
    import typing
    from unittest import mock

    from plinth.portal_api import API, _API

    f = _API._entity_query_params
    assert copy.copy(f) is f and copy.deepcopy(f) is f
    assert pickle.loads(pickle.dumps(f)) is f
    assert isinstance(type(f).__module__, str)
    assert typing.get_type_hints(f)["include_params"] is bool
    title = pydoc.render_doc(f, renderer=pydoc.plaintext).splitlines()[0]
    assert "_entity_query_params" in title

    mocked = mock.create_autospec(f)
    with pytest.raises(TypeError):
        mocked(1, 2, 3, 4)
    client = mock.create_autospec(API, instance=True)
    client._entity_query_params(include_params=True, privileged=False)
    with pytest.raises(TypeError):
        client._entity_query_params(True)


def test_return_annotations_are_kept():
    import typing

    f = _pyclass_probe.make("a: int")
    assert typing.get_type_hints(f) == {"a": int}
    assert f.__annotations__ == {"a": "int"}


# ------------------------------------------------------------ module functions


def test_serialize_target_takes_args_as_a_list():
    from plinth import portal_api

    class Client:
        def __init__(self):
            self.host = "https://h.test/api/"

    def fun():
        pass

    client = Client()
    as_tuple = portal_api._serialize_target(fun, (client, 1, "x"), {"k": 2})
    assert portal_api._serialize_target(fun, [client, 1, "x"], {"k": 2}) == as_tuple


def test_oauth2_rotation_formats_a_non_str_name(ctx):
    from plinth.errors import ResourceNotFoundError
    from plinth.portal_api import API

    ctx.session.answer(404)
    with pytest.raises(ResourceNotFoundError) as info:
        API("h.test", "tok")._oauth2_integration_rotate_access_token(17)
    assert str(info.value) == "Integration with name 17 not found"
    assert ctx.session.calls[-1][1] == "https://h.test/api/integrations/oauth2/17/rotate_access_token/"


@pytest.mark.parametrize("step", [("origin",), ("origin", False, 1), 5, ()])
def test_malformed_path_step_unpacks_as_python(step):
    from plinth.portal_api import Entity

    def python_unpack():
        for _i, (_relation, _privileged) in enumerate([step]):
            pass

    with pytest.raises((ValueError, TypeError)) as expected:
        python_unpack()
    with pytest.raises(expected.type) as info:
        Entity(None, 1, 7, [step]).name
    assert str(info.value) == str(expected.value)


def test_missing_environment_keeps_the_key_error_chain(ctx, monkeypatch):
    from plinth.portal_api import API

    monkeypatch.delenv("PLINTH_API_ENDPOINT", raising=False)
    monkeypatch.delenv("API_HOST", raising=False)
    try:
        raise RuntimeError("outer")
    except RuntimeError:
        # Inside an unrelated handler: the chain is still the lookups' own.
        with pytest.raises(OSError) as info:
            API(token="tok")
    error = info.value
    assert str(error) == "Environment is not set"
    assert isinstance(error.__cause__, KeyError) and error.__context__ is error.__cause__
    assert error.__cause__.args == ("API_HOST",)
    assert isinstance(error.__cause__.__context__, KeyError)
    assert error.__cause__.__context__.args == ("PLINTH_API_ENDPOINT",)
