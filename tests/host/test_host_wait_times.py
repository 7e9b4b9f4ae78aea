"""Wait times of stepwise polling."""

from __future__ import annotations

import itertools
import math

import pytest
from hypothesis import given
from hypothesis import strategies as st

from plinth.core import _get_wait_times_for_stepwise_polling


def test_backs_off_from_the_minimum_to_a_cap():
    waits = list(itertools.islice(_get_wait_times_for_stepwise_polling(minimum_interval=1), 8))
    assert waits == [1, 2, 4, 8, 16, 30, 30, 30]


@given(minimum=st.floats(min_value=0, max_value=120, allow_nan=False))
def test_never_below_minimum_non_decreasing_and_settles(minimum):
    waits = list(itertools.islice(_get_wait_times_for_stepwise_polling(minimum_interval=minimum), 60))
    assert waits[0] == minimum
    assert all(w >= minimum for w in waits)
    assert all(b >= a for a, b in zip(waits, waits[1:]))
    assert waits[-1] == max(30.0, minimum)
    # After the first wait the poller always pauses: no busy loop, even from 0.
    assert all(w > 0 for w in waits[1:])


def test_is_endless():
    waits = _get_wait_times_for_stepwise_polling(minimum_interval=0.5)
    assert len(list(itertools.islice(waits, 10_000))) == 10_000
    assert next(waits) == 30


def test_default_minimum_is_one_second():
    assert next(_get_wait_times_for_stepwise_polling()) == 1


@pytest.mark.parametrize(
    "minimum, error",
    [(-1, ValueError), (math.nan, ValueError), (math.inf, ValueError), ("1", TypeError), (True, TypeError), (None, TypeError)],
)
def test_rejects_unusable_minimum_at_once(minimum, error):
    with pytest.raises(error):
        _get_wait_times_for_stepwise_polling(minimum_interval=minimum)
