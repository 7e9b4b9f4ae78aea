"""The shipped type stubs describe the compiled offload module as it is."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from plinth.external import offload

CONFIG = Path(__file__).resolve().parent.parent / "stubtest.ini"


def test_stubtest_finds_no_difference():
    pytest.importorskip("mypy")
    module_dir = Path(offload.__file__).parent
    assert (module_dir / "offload.pyi").is_file()
    package_root = module_dir.parent.parent
    env = dict(os.environ)
    if package_root.name not in ("site-packages", "dist-packages"):
        env["PYTHONPATH"] = str(package_root)
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "plinth.external.offload", "--mypy-config-file", str(CONFIG)],
        capture_output=True, text=True, env=env,
    )
    assert result.returncode == 0, result.stdout + result.stderr
