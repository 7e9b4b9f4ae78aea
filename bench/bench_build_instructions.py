"""Instructions per call of a few compiled methods and constructors, in two builds of
the package: a baseline build and this one, counted by valgrind's callgrind in the
same run (repeatable on a busy machine, unlike timings).  Meant for refactors of the
function bodies that must cost nothing on the hot paths.

Run: .venv/bin/python bench/bench_build_instructions.py BASELINE_PYTHONPATH [PYTHONPATH]
where each path holds a `plinth` package with its compiled modules built in place
(for example a checkout of main built with `make dev`), the second defaulting to
./python.  Needs valgrind (prints "skipped" without it).  Each figure is
(I(3000 loops) - I(1000 loops)) / 20000 calls, so start-up cancels out; the hash
seed is fixed so that dictionary probing is the same in both runs.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys

CHILD = r"""
import sys
setup, stmt, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
ns = {}
exec(setup, ns)
body = "\n".join("    " + stmt for _ in range(10))
exec(f"def run(n):\n  for _ in range(n):\n{body}\n", ns)
ns["run"](100)  # warm up: let the interpreter specialise the call sites
ns["run"](n)
"""

API = (
    "import os; os.environ.setdefault('PLINTH_API_ENDPOINT', 'https://portal.example.test/');"
    "from plinth.portal_api import API; api = API(token='made-up-token')"
)
OBJECTS = (
    "from plinth.external.idea_rcs.objects import ResultOfInternalForces, LoadingSLS;"
    "f = ResultOfInternalForces(N=1.0, Qy=2.0, Mz=3.0)"
)
CASES = [
    (API, "api._entity_query_params(include_params=True, privileged=False, limit=100, offset=0)"),
    (API, "api._privileged_query_params(True)"),
    (OBJECTS, "ResultOfInternalForces(N=1.0, Qy=2.0, Mz=3.0)"),
    (OBJECTS, "LoadingSLS(f)"),
    (OBJECTS, "f._serialize()"),
]


def instructions(path: str, setup: str, stmt: str, loops: int) -> int:
    env = dict(os.environ, PYTHONPATH=os.path.abspath(path), PYTHONHASHSEED="0")
    out = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, "-c", CHILD,
         setup, stmt, str(loops)],
        capture_output=True, text=True, env=env, check=True,
    )
    return int(re.search(r"Collected : (\d+)", out.stderr).group(1))


def per_call(path: str, setup: str, stmt: str) -> float:
    return (instructions(path, setup, stmt, 3000) - instructions(path, setup, stmt, 1000)) / 20000


def main() -> None:
    if len(sys.argv) < 2:
        print("skipped: no baseline build given (see the module docstring)")
        return
    if not shutil.which("valgrind"):
        print("skipped: valgrind not found")
        return
    baseline, current = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "python"
    print(f"{'call':<88} {'baseline':>9} {'this':>9} {'ratio':>6}")
    for setup, stmt in CASES:
        b, c = per_call(baseline, setup, stmt), per_call(current, setup, stmt)
        print(f"{stmt:<88} {b:>9.0f} {c:>9.0f} {c / b:>6.3f}")
    print("instructions per call; ratio = this build / baseline (1.000: no cost)")


if __name__ == "__main__":
    main()
