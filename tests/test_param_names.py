"""Parameter names declared beside a signature cannot drift from it.

Function bodies in the compiled modules read their arguments through
``PYCLASS_PARAMS(Name, "<Python parameter list>", names...)``. The names are
checked against the parameter list while compiling: a missing, extra, renamed
or reordered name must stop the build, and a faithful declaration must build.
One translation unit holds every case, one per line, and is compiled once with
``-fsyntax-only``; each case then checks whether the compiler reported its line.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

# (case id, declaration, whether it must compile)
CASES = [
    ("faithful", 'PYCLASS_PARAMS(P, "self, item_id: int, *, privileged: bool = False, **kwargs", '
                 "self, item_id, privileged, kwargs);", True),
    ("defaults-with-commas", 'PYCLASS_PARAMS(P, "self, x: Dict[str, int] = {\'a,b\': 1}, y=(1, 2), *args", '
                             "self, x, y, args);", True),
    ("reserved-word-with-underscore", 'PYCLASS_PARAMS(P, "self, *, default=None", self, default_);', True),
    ("name-missing", 'PYCLASS_PARAMS(P, "self, item_id, *, privileged=False", self, item_id);', False),
    ("name-extra", 'PYCLASS_PARAMS(P, "self, item_id", self, item_id, privileged);', False),
    ("names-swapped", 'PYCLASS_PARAMS(P, "self, a, b", self, b, a);', False),
    ("name-renamed", 'PYCLASS_PARAMS(P, "self, item_id", self, item);', False),
    ("kwargs-unnamed", 'PYCLASS_PARAMS(P, "self, **kwargs", self);', False),
]


def _compiler() -> str | None:
    for candidate in (os.environ.get("CXX"), (sysconfig.get_config_var("CXX") or "").split(" ")[0], "c++", "g++"):
        if candidate and shutil.which(candidate):
            return candidate
    return None


@pytest.fixture(scope="module")
def reported_lines(tmp_path_factory) -> tuple[set[int], dict[str, int], str]:
    nanobind = pytest.importorskip("nanobind")
    cxx = _compiler()
    if cxx is None:
        pytest.skip("no C++ compiler")
    lines = ['#include "pyclass/params.hpp"']
    line_of = {}
    for i, (case, decl, _) in enumerate(CASES):
        # Each case in its own namespace, on a line of its own.
        lines.append(f"namespace case{i} {{ {decl} }}")
        line_of[case] = len(lines)
    source = tmp_path_factory.mktemp("params") / "cases.cpp"
    source.write_text("\n".join(lines) + "\n")
    result = subprocess.run(
        [cxx, "-std=c++20", "-fsyntax-only", "-w", f"-I{ROOT / 'src'}", f"-I{nanobind.include_dir()}",
         f"-I{sysconfig.get_paths()['include']}", str(source)],
        capture_output=True, text=True, timeout=120,
    )
    # Warnings are off, so every mention of a line of ours belongs to an error (the error
    # itself, or the macro expansion that led to it).
    reported = set()
    for text in result.stderr.splitlines():
        _, sep, rest = text.partition("cases.cpp:")
        number = rest.split(":", 1)[0]
        if sep and number.isdigit():
            reported.add(int(number))
    return reported, line_of, result.stderr


@pytest.mark.parametrize("case, declaration, compiles", CASES, ids=[c[0] for c in CASES])
def test_declaration_is_checked_against_signature(reported_lines, case, declaration, compiles):
    reported, line_of, stderr = reported_lines
    assert (line_of[case] not in reported) == compiles, stderr
