"""The shipped stubs offer what a user is meant to use, not what the modules import to work.

In a stub, an import is re-exported (offered by completion, importable without a type error)
only in the forms ``import x as x``, ``from m import y as y`` and ``from m import *``, or when
``__all__`` lists the name. The standard modules and typing names a compiled module imports
must not be re-exported; the package's own names it imports must be, since application code
and tests reach and patch them through the module (``plinth.portal_api._Context``).
"""

from __future__ import annotations

import ast
import importlib
import inspect
import sys
from pathlib import Path
from typing import Dict

import pytest

import plinth

PACKAGE_DIR = Path(plinth.__file__).resolve().parent
STUBS = sorted(PACKAGE_DIR.rglob("*.pyi"))


def reexports(source: str) -> Dict[str, str]:
    """Names a stub re-exports from other modules, each with the module it comes from."""
    tree = ast.parse(source)
    imported: Dict[str, str] = {}
    exported: Dict[str, str] = {}
    listed: set = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                imported[alias.asname or alias.name.partition(".")[0]] = alias.name
                if alias.asname == alias.name:
                    exported[alias.name] = alias.name
        elif isinstance(node, ast.ImportFrom):
            for alias in node.names:
                module = "." * node.level + (node.module or "")
                if alias.name == "*":
                    exported["*"] = module
                    continue
                imported[alias.asname or alias.name] = module
                if alias.asname == alias.name:
                    exported[alias.name] = module
        elif (isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name)
              and node.targets[0].id == "__all__"):
            listed.update(ast.literal_eval(node.value))
    exported.update({name: imported[name] for name in listed if name in imported})
    return exported


def is_standard(module: str) -> bool:
    top = module.partition(".")[0]
    return top in sys.stdlib_module_names or top == "typing_extensions"


@pytest.mark.parametrize(
    "source, expected",
    [
        ("import json\nfrom typing import Any\nimport os.path\n", {}),
        ("import json as json\nimport os.path as path\n", {"json": "json"}),
        ("from typing import Any as Any, List\n", {"Any": "typing"}),
        ("from collections import *\n", {"*": "collections"}),
        ("from enum import Enum\n__all__ = ['Enum', 'Local']\n", {"Enum": "enum"}),
        ("from plinth.core import _Context as _Context, File\n", {"_Context": "plinth.core"}),
        ("if True:\n    import time as time\n", {"time": "time"}),
    ],
)
def test_reexports_follow_the_stub_rules(source, expected):
    assert reexports(source) == expected


def _runtime_imports(module) -> set:
    """Classes and functions the runtime module holds that another, non-standard module defines."""
    return {
        name for name, value in vars(module).items()
        if (inspect.isclass(value) or inspect.isfunction(value))
        and value.__module__ != module.__name__ and not is_standard(value.__module__)
    }


@pytest.mark.parametrize("stub", STUBS, ids=lambda p: str(p.relative_to(PACKAGE_DIR)))
def test_stub_reexports_the_package_names_and_no_standard_ones(stub):
    module_name = ".".join(stub.relative_to(PACKAGE_DIR.parent).with_suffix("").parts)
    module = importlib.import_module(module_name)
    offered = reexports(stub.read_text())
    standard = sorted(name for name, source in offered.items() if is_standard(source))
    assert standard == [], f"{stub.name} re-exports standard names: {standard}"
    assert set(offered) == _runtime_imports(module)
