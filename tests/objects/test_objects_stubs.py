"""The type stubs of the compiled module stay in step with it."""

import ast
import enum
import inspect
import os
import pathlib
import subprocess
import sys

import pytest

from plinth.external.idea_rcs import objects as rcs

STUB = pathlib.Path(rcs.__file__).with_name("objects.pyi")


def stub_classes():
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def test_stub_declares_every_runtime_class_with_its_bases():
    classes = stub_classes()
    runtime = {name for name, v in vars(rcs).items() if isinstance(v, type) and v.__module__ == rcs.__name__}
    assert set(classes) == runtime
    for name, node in classes.items():
        assert [ast.unparse(b) for b in node.bases] == [b.__name__ for b in getattr(rcs, name).__bases__
                                                        if b is not object]


@pytest.mark.parametrize("name", [n for n, v in vars(rcs).items() if isinstance(v, type) and issubclass(v, enum.Enum)
                                  and v.__module__ == rcs.__name__])
def test_stub_enumeration_values(name):
    node = stub_classes()[name]
    declared = [(t.targets[0].id, ast.literal_eval(t.value)) for t in node.body if isinstance(t, ast.Assign)]
    assert declared == [(m.name, m.value) for m in getattr(rcs, name)]


def test_stub_methods_match_runtime_parameters():
    for name, node in stub_classes().items():
        cls = getattr(rcs, name)
        for item in node.body:
            if not isinstance(item, ast.FunctionDef):
                continue
            runtime = inspect.getattr_static(cls, item.name)
            if isinstance(runtime, property):
                assert [a.arg for a in item.args.args] == ["self"]
                continue
            params = inspect.signature(runtime).parameters
            args = item.args
            stub_names = [a.arg for a in args.args] + ([f"*{args.vararg.arg}"] if args.vararg else []) + \
                [a.arg for a in args.kwonlyargs] + ([f"**{args.kwarg.arg}"] if args.kwarg else [])
            runtime_names = [("*" if p.kind is p.VAR_POSITIONAL else "**" if p.kind is p.VAR_KEYWORD else "")
                             + p.name for p in params.values()]
            assert stub_names == runtime_names, f"{name}.{item.name}"
            kwonly = [p.name for p in params.values() if p.kind is p.KEYWORD_ONLY]
            assert [a.arg for a in args.kwonlyargs] == kwonly, f"{name}.{item.name}"
            with_default = [p.name for p in params.values() if p.default is not p.empty]
            stub_defaults = [a.arg for a in args.args[len(args.args) - len(args.defaults):]] + \
                [a.arg for a, d in zip(args.kwonlyargs, args.kw_defaults) if d is not None]
            assert stub_defaults == with_default, f"{name}.{item.name}"


def test_stub_exports():
    tree = ast.parse(STUB.read_text())
    (exported,) = [ast.literal_eval(n.value) for n in tree.body
                   if isinstance(n, ast.Assign) and n.targets[0].id == "__all__"]
    assert exported == rcs.__all__


def test_stubtest_finds_no_difference():
    pytest.importorskip("mypy")
    env = dict(os.environ)
    root = STUB.parents[3]
    if root.name not in ("site-packages", "dist-packages"):
        # A source checkout: let mypy find the package there (an installed package is found
        # through its py.typed marker, and site-packages must not be a search path).
        env["PYTHONPATH"] = str(root)
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", rcs.__name__],
                            capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
