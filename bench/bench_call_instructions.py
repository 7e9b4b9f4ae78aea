"""Instructions per call of the class layer's function type against a Python
method of the same signature, for every call shape, counted by valgrind's
callgrind (repeatable on a busy machine, unlike timings).

Run: PYTHONPATH=python .venv/bin/python bench/bench_call_instructions.py
(needs valgrind; prints "skipped" without it).  Each figure is
(I(3000 loops) - I(1000 loops)) / 20000 calls, so start-up cancels out.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys

from bench_method_call import SHAPES

CHILD = """
import sys
from plinth import _pyclass_probe
sig, stmt, kind, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
ns = {}
if kind == "python":
    exec(f"class C:\\n    def m({sig}):\\n        pass\\n", ns)
else:
    ns["C"] = type("C", (), {"m": _pyclass_probe.make(sig, "noop", "m")})
body = "\\n".join("    " + stmt for _ in range(10))
exec(f"def run(obj, n):\\n  for _ in range(n):\\n{body}\\n", ns)
obj = ns["C"]()
ns["run"](obj, 100)  # warm up: let the interpreter specialise the call site
ns["run"](obj, n)
"""


def instructions(sig, stmt, kind, loops):
    out = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, "-c", CHILD,
         sig, stmt, kind, str(loops)],
        capture_output=True, text=True, env=os.environ, check=True,
    )
    return int(re.search(r"Collected : (\d+)", out.stderr).group(1))


def per_call(sig, stmt, kind):
    return (instructions(sig, stmt, kind, 3000) - instructions(sig, stmt, kind, 1000)) / 20000


def main() -> None:
    if not shutil.which("valgrind"):
        print("skipped: valgrind not found")
        return
    print(f"{'no-op method, call shape':<64} {'compiled':>9} {'python':>9} {'ratio':>6}")
    for sig, stmt in SHAPES:
        c, p = per_call(sig, stmt, "compiled"), per_call(sig, stmt, "python")
        print(f"{stmt + '  def m(' + sig + ')':<64} {c:>9.0f} {p:>9.0f} {c / p:>6.2f}")
    print("instructions per call; ratio = compiled / Python (1.00 or less: parity reached)")


if __name__ == "__main__":
    main()
