"""The shipped type stubs describe the compiled module as it is."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

import plinth

CONFIG = Path(__file__).resolve().parent.parent / "stubtest.ini"


def test_stubtest_finds_no_difference():
    pytest.importorskip("mypy")
    package_dir = Path(plinth.__file__).parent
    assert (package_dir / "portal_api.pyi").is_file() and (package_dir / "py.typed").is_file()
    env = dict(os.environ)
    if package_dir.parent.name not in ("site-packages", "dist-packages"):
        # A source checkout: let mypy find the package there. An installed package is
        # found through its py.typed marker, and site-packages must not be a search path.
        env["PYTHONPATH"] = str(package_dir.parent)
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "plinth.portal_api", "--mypy-config-file", str(CONFIG)],
        capture_output=True, text=True, env=env,
    )
    assert result.returncode == 0, result.stdout + result.stderr
