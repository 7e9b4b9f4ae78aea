"""Building again with nothing changed does nothing.

``make test`` installs the package from a persistent CMake build folder and tells the suite
where it is (``PLINTH_PACKAGE_BUILD``). Right after that install, both make and the CMake
build must have nothing left to do: a target that always runs, a generated file rewritten on
every build or a prerequisite that the build itself touches would make every later
``make test`` rebuild.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD = os.environ.get("PLINTH_PACKAGE_BUILD")

pytestmark = pytest.mark.skipif(not BUILD, reason="the package was not installed by `make test`")


def _env() -> dict:
    # The suite itself runs under make: the inner make must not join the outer one's jobs.
    return {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}


def test_make_finds_the_installed_package_up_to_date():
    question = subprocess.run(["make", "-q", "install"], cwd=ROOT, env=_env(), capture_output=True, text=True)
    if question.returncode != 0:
        plan = subprocess.run(["make", "-n", "install"], cwd=ROOT, env=_env(), capture_output=True, text=True)
        pytest.fail(f"make would install again:\n{plan.stdout}{plan.stderr}")


def test_the_cmake_build_compiles_nothing_more():
    cmake = Path(sys.executable).with_name("cmake")
    if not cmake.exists():
        pytest.skip("cmake is not installed beside this interpreter")
    done = subprocess.run([str(cmake), "--build", str(ROOT / BUILD)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "ninja: no work to do." in done.stdout, done.stdout
