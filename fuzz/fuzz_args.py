"""Differential fuzzing of the class layer's argument parser and function type.

Hypothesis draws a parameter list (positional parameters with and without
defaults, *args, keyword-only parameters with and without defaults, **kwargs)
and a seed; from the seed, a burst of calls of every shape (too few and too
many positional arguments, known, repeated and unknown keywords, bound-method
calls) is made against a compiled function of that parameter list and against
a Python function of the same parameter list.  Both must give the same result
(the parameters in declared order) or raise the same exception type with the
same message.

Run under the sanitizer build with `make fuzz-args` (CALLS=... to change the
number of calls); it prints the number of calls made.
"""

from __future__ import annotations

import argparse
import random
import sys
import types

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from plinth import _pyclass_probe

NAMES = ["al", "bo", "cy", "di", "ed", "fa", "gu", "hi", "io", "ju"]
EXTRA_KEYWORDS = ["zz", "args", "kwargs", "self", "q"]


def fresh(name):
    """An equal string that is not the interned one (keywords built at run time)."""
    return "".join(list(name))


@st.composite
def signatures(draw):
    """(parameter list text, positional names, keyword-only names)."""
    names = draw(st.permutations(NAMES))
    n_pos = draw(st.integers(0, 5))
    n_defaults = draw(st.integers(0, n_pos))
    n_kwonly = draw(st.integers(0, 4))
    varargs = draw(st.booleans())
    varkw = draw(st.booleans())
    pos = names[:n_pos]
    kwonly = names[n_pos : n_pos + n_kwonly]
    parts = [p if i < n_pos - n_defaults else f"{p}={i + 100}" for i, p in enumerate(pos)]
    if varargs:
        parts.append("*args")
    elif kwonly:
        parts.append("*")
    for k in kwonly:
        parts.append(f"{k}={names.index(k) + 200}" if draw(st.booleans()) else k)
    if varkw:
        parts.append("**kwargs")
    return ", ".join(parts), pos, kwonly


def python_twin(signature):
    ns: dict = {}
    exec(f"def probe({signature}):\n    return tuple(locals().values())\n", ns)
    return ns["probe"]


def outcome(f, args, kwargs):
    try:
        return f(*args, **kwargs)
    except TypeError as e:
        return TypeError, str(e)


def random_call(rng, pos, kwonly):
    nargs = rng.randint(0, len(pos) + 3)
    args = tuple(rng.randint(0, 9) for _ in range(nargs))
    pool = pos + kwonly + EXTRA_KEYWORDS
    names = rng.sample(pool, rng.randint(0, min(len(pool), 6)))
    kwargs = {(fresh(n) if rng.random() < 0.3 else n): rng.randint(10, 19) for n in names}
    return args, kwargs


class Counter:
    calls = 0


def check(signature, pos, kwonly, seed, burst):
    compiled = _pyclass_probe.make(signature, "echo")
    twin = python_twin(signature)
    rng = random.Random(seed)
    holder = object()
    for _ in range(burst):
        args, kwargs = random_call(rng, pos, kwonly)
        c, p = compiled, twin
        if args and rng.random() < 0.3:
            # As a bound method: the first argument becomes self.
            c, p = types.MethodType(compiled, args[0]), types.MethodType(twin, args[0])
            args = args[1:]
        got, want = outcome(c, args, kwargs), outcome(p, args, kwargs)
        Counter.calls += 2
        if got != want:
            raise AssertionError(f"def probe({signature}) called with {args} {kwargs}: {got!r} != {want!r}")
    del holder


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1_000_000, help="calls to make (compiled and Python together)")
    parser.add_argument("--burst", type=int, default=500, help="calls per drawn parameter list")
    opts = parser.parse_args()
    examples = max(1, opts.calls // (2 * opts.burst))

    @settings(max_examples=examples, deadline=None, database=None, derandomize=False,
              suppress_health_check=list(HealthCheck))
    @given(signatures(), st.integers(0, 2**32))
    def run(sig, seed):
        signature, pos, kwonly = sig
        check(signature, pos, kwonly, seed, opts.burst)

    run()
    print(f"{Counter.calls} calls over {examples} parameter lists: compiled and Python agree")
    sys.exit(0)


if __name__ == "__main__":
    main()
