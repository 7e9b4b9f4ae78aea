"""Instruction counts of the hot paths, for machines too busy for wall-clock figures.

Runs each workload under valgrind's callgrind twice, with n and 3n repetitions, and
prints the difference divided by the work done: instructions per cache hit, per
checker object built or serialised, per entity listed from in-memory pages. The
plain-Python counterparts that the other benchmarks use are counted the same way,
and the ratios printed. Counts are repeatable (hash randomisation is fixed) and do
not depend on what else the machine is doing; they are not times, as instructions
differ in cost, but a change that removes work shows in them at once.

Needs valgrind. Run: PYTHONPATH=python .venv/bin/python bench/bench_instructions.py
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CACHE = r"""
import sys
sys.path.insert(0, {here!r})
from collections import OrderedDict
import bench_cache as b
from plinth.core import _Context
from plinth.portal_api import API, _serialize_target
_Context.job_token = "job"
api = API("example.test", "tok")
kw = dict(workspace_id=12, entity_id=34567, include_params=True, privileged=False)
key = _serialize_target(type(api)._request_entity.__wrapped__, (api,), kw)
_Context.api_local_cache[key] = object()
obj = api if sys.argv[1] == "compiled" else b.PyClient(api)
obj._request_entity(**kw)
f = obj._request_entity
for _ in range(int(sys.argv[2])):
    f(workspace_id=12, entity_id=34567, include_params=True, privileged=False)
"""

OBJECTS = r"""
import gc, sys
sys.path.insert(0, {here!r})
import bench_objects as b
b.SECTIONS = 100
ns = b.compiled if sys.argv[1] == "compiled" else b.baseline
gc.disable()
made = b.build_check_sections(ns)
for _ in range(int(sys.argv[2])):
    if {phase!r} == "build":
        b.build_check_sections(ns)
    else:
        b.serialize_all(made)
"""

LISTING = r"""
import sys
sys.path.insert(0, {here!r})
import bench_list_entities as b
session = b.MemorySession(1000)
run = b.memory_client_run if sys.argv[1] == "compiled" else b.memory_baseline_run
run(session)
for _ in range(int(sys.argv[2])):
    run(session)
"""

# name, script, repetitions n, work per repetition
WORKLOADS = [
    ("cache hit", CACHE.format(here=HERE), 2000, 1),
    ("checker objects built", OBJECTS.format(here=HERE, phase="build"), 1, 5201),
    ("checker objects serialised", OBJECTS.format(here=HERE, phase="serialise"), 1, 5201),
    ("entities listed (pages in memory)", LISTING.format(here=HERE), 1, 1000),
]


def instructions(script: str, side: str, reps: int) -> int:
    env = dict(os.environ, PYTHONHASHSEED="0")
    out = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, "-c", script, side,
         str(reps)], env=env, capture_output=True, text=True, check=True)
    return int(re.search(r"Collected : (\d+)", out.stderr).group(1))


def per_unit(script: str, side: str, reps: int, work: int) -> float:
    return (instructions(script, side, 3 * reps) - instructions(script, side, reps)) / (2 * reps * work)


def main() -> int:
    if not shutil.which("valgrind"):
        print("valgrind not found")
        return 1
    print(f"{'workload':36} {'compiled':>12} {'python':>12} {'ratio':>7}")
    for name, script, reps, work in WORKLOADS:
        c = per_unit(script, "compiled", reps, work)
        p = per_unit(script, "python", reps, work)
        print(f"{name:36} {c:12,.0f} {p:12,.0f} {p / c:7.2f}")
    print("instructions per unit of work; ratio = python / compiled")
    return 0


if __name__ == "__main__":
    sys.exit(main())
