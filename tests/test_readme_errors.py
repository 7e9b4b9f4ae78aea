"""The README's table of errors names real exception classes, and every class of plinth.errors."""

from __future__ import annotations

import builtins
import importlib
import re
from pathlib import Path

import pytest

import plinth.errors

README = Path(__file__).resolve().parent.parent / "README.md"


def table_names() -> list:
    if not README.is_file():
        pytest.skip("no README beside the tests")
    section = README.read_text().split("\n### Errors\n", 1)[1].split("\n#", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("| ") and not line.startswith("|---")]
    return [name for row in rows[1:] for name in re.findall(r"`([\w.]+)`", row.split(" | ")[0])]


def resolve(name: str):
    if "." in name:
        module, _, attr = name.rpartition(".")
        return getattr(importlib.import_module(module), attr)
    return getattr(plinth.errors, name, None) or getattr(builtins, name)


def test_every_name_in_the_table_is_an_exception_class():
    names = table_names()
    assert names
    for name in names:
        value = resolve(name)
        assert isinstance(value, type) and issubclass(value, BaseException), name


def test_the_table_covers_every_package_error():
    listed = {name for name in table_names() if name in plinth.errors.__all__}
    assert listed == set(plinth.errors.__all__) - {"PlinthError"}
