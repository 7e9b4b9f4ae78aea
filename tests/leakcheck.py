"""Reference-leak checks shared by the test folders.

An operation that leaks even one object per call leaves at least `rounds` more
allocated blocks behind after `rounds` calls; caches that the libraries fill
once (compiled patterns, pooled buffers) grow by a bounded amount whatever the
count.  So the check allows up to half of `rounds` and no more.
"""

from __future__ import annotations

import gc
import sys
from typing import Callable, Type


def growth(operation: Callable[[], object], rounds: int = 2000, warmup: int = 200) -> int:
    """Allocated blocks left behind by `rounds` calls of `operation` after a warm-up."""
    for _ in range(warmup):
        operation()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(rounds):
        operation()
    gc.collect()
    return sys.getallocatedblocks() - before


def assert_no_leak(operation: Callable[[], object], rounds: int = 2000, warmup: int = 200) -> None:
    left = growth(operation, rounds, warmup)
    assert left < rounds // 2, f"{left} blocks left behind by {rounds} calls"


def expect_error(call: Callable[[], object], error: Type[BaseException]) -> None:
    try:
        call()
    except error:
        return
    raise AssertionError("no error")
