import math

import pytest
import torch

from ostrel_kiv.algorithms.caching.schedule.adaptive_schedule import AdaptiveSchedule
from ostrel_kiv.algorithms.caching.schedule.cache_schedule import CacheSchedule
from ostrel_kiv.algorithms.caching.schedule.factory import create_schedule

THRESHOLD_MSG = "The parameter `threshold` must be non-negative."
MAX_SKIP_MSG = "The parameter `max_skip_steps` must be non-negative."


def latents_with_steps(diffs):
    """1-element float64 latents whose consecutive mean-abs differences are `diffs`."""
    latents = [torch.zeros(1, dtype=torch.float64)]
    for d in diffs:
        latents.append(latents[-1] + d)
    return latents


def run(schedule, latents):
    schedule.reset(len(latents))
    for step, latent in enumerate(latents):
        schedule.adapt_before_step(step=step, latent=latent)
    return schedule.schedule


def test_defaults_and_factory():
    s = AdaptiveSchedule()
    assert isinstance(s, CacheSchedule)
    assert type(s.threshold) is float and s.threshold == 0.01
    assert s.max_skip_steps == 4
    assert AdaptiveSchedule.MIN_HISTORY_LENGTH == 4
    assert (s.schedule, s.prev_latents, s.diff_list, s.mask) == ([], [], [], [])

    built = create_schedule("adaptive", threshold=0.2, max_skip_steps=1)
    assert type(built) is AdaptiveSchedule
    assert (built.threshold, built.max_skip_steps) == (0.2, 1)


def test_worked_trace_of_thirteen_steps():
    diffs = [1.0, 0.9, 0.8, 0.7, 0.7, 0.6, 0.5, 0.4, 0.3, 0.2, 0.1, 0.1]
    s = AdaptiveSchedule(threshold=0.01, max_skip_steps=4)
    schedule = run(s, latents_with_steps(diffs))

    assert schedule == [1, 1, 1, 1, 1, 0, 1, 1, 0, 0, 0, 0, 1]
    # The first two differences are the int 0, the rest 0-d tensors.
    assert s.diff_list[:2] == [0, 0] and all(type(v) is int for v in s.diff_list[:2])
    assert [float(v) for v in s.diff_list[2:]] == pytest.approx(diffs)
    assert all(torch.is_tensor(v) and v.dim() == 0 for v in s.diff_list[2:])
    # Decisions of steps 4..12; the one of step 11 is forced by the run-length limit.
    assert [bool(v) for v in s.mask] == [False, True, True, False, False, False, False, True, True]
    assert s.mask[7] is True
    for i, v in enumerate(s.mask):
        if i != 7:
            assert torch.is_tensor(v) and v.dtype == torch.bool and v.dim() == 0
    assert len(s.prev_latents) == 13


@pytest.mark.parametrize(
    "max_skip_steps, expected",
    [
        (4, [1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]),
        (2, [1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0]),
        (0, [1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1] + [0] * 10),
    ],
)
def test_constant_change_runs(max_skip_steps, expected):
    s = AdaptiveSchedule(max_skip_steps=max_skip_steps)
    assert run(s, latents_with_steps([0.5] * 20)) == expected


def test_unchanging_latent_skips_like_constant_change():
    # Also the same tensor object at every step: every difference is 0.
    latent = torch.ones(2, 3)
    s = AdaptiveSchedule()
    assert run(s, [latent] * 21) == [1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    assert all(float(d) == 0.0 for d in s.diff_list)


@pytest.mark.parametrize("num_steps", [1, 5])
def test_short_runs_compute_every_step(num_steps):
    s = AdaptiveSchedule()
    assert run(s, latents_with_steps([0.5] * (num_steps - 1))) == [1] * num_steps


def test_threshold_zero_skips_only_exact_linear_trend():
    # d = 1, 2, 3, 4 is exactly linear (decision at step 4 false); d5 = 4 breaks the trend.
    s = AdaptiveSchedule(threshold=0)
    run(s, latents_with_steps([1.0, 2.0, 3.0, 4.0, 4.0]))
    assert [bool(v) for v in s.mask] == [False, True]


def test_min_history_length_is_read_through_the_instance():
    class Early(AdaptiveSchedule):
        MIN_HISTORY_LENGTH = 2

    s = Early()
    # Decisions start at step 2 (true there: the older difference is the int 0); from step 3 on
    # they are false, and the limit forces a true decision at step 7.
    assert run(s, latents_with_steps([0.5] * 8)) == [1, 1, 1, 1, 0, 0, 0, 0, 1]
    assert len(s.mask) == 7


def test_missing_latent_and_bad_step_change_nothing():
    s = AdaptiveSchedule()
    latents = latents_with_steps([0.5] * 2)
    s.reset(5)
    for step, latent in enumerate(latents):
        s.adapt_before_step(step, latent)
    before = (list(s.prev_latents), list(s.diff_list), list(s.mask))

    with pytest.raises(ValueError, match="^Model does not support adaptive caching$"):
        s.adapt_before_step(3)
    with pytest.raises(TypeError, match="Argument 'step' has incorrect type"):
        s.adapt_before_step(True, latents[0])
    assert (s.prev_latents, s.diff_list, s.mask) == before


def test_latents_are_stored_by_reference():
    s = AdaptiveSchedule()
    s.reset(3)
    latent = torch.zeros(2)
    s.adapt_before_step(0, latent, noise_pred=None, other=1)
    assert s.prev_latents[0] is latent
    latent.add_(1.0)
    assert float(s.prev_latents[0][0]) == 1.0


def test_reset_in_the_middle_of_a_run_empties_the_lists():
    s = AdaptiveSchedule()
    run(s, latents_with_steps([0.5] * 9))
    assert 0 in s.schedule and s.mask
    s.reset(4)
    assert s.schedule == [1, 1, 1, 1]
    assert (s.prev_latents, s.diff_list, s.mask) == ([], [], [])
    assert s.num_steps == 4


def test_rescale_ignores_keywords():
    s = AdaptiveSchedule()
    s.rescale(3, threshold=5.0, start_step=1)
    assert s.schedule == [1, 1, 1]
    assert s.threshold == 0.01


def test_estimate_skipping_without_history_raises_before_appending():
    s = AdaptiveSchedule()
    s.reset(3)
    s.adapt_before_step(0, torch.zeros(1))
    with pytest.raises(IndexError):
        s.estimate_skipping(torch.zeros(1))  # diff_list has one entry only
    assert s.diff_list == [0]


def test_clearing_a_step_beyond_the_schedule_raises_index_error():
    s = AdaptiveSchedule()
    latents = latents_with_steps([0.5] * 5)
    run(s, latents)  # last decision false
    with pytest.raises(IndexError):
        s.adapt_before_step(6, latents[-1] + 0.5)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"threshold": -0.1, "max_skip_steps": -1}, ValueError, THRESHOLD_MSG),
        ({"threshold": float("nan")}, ValueError, THRESHOLD_MSG),
        ({"max_skip_steps": -1}, ValueError, MAX_SKIP_MSG),
        ({"max_skip_steps": True}, TypeError, "Argument 'max_skip_steps' has incorrect type"),
        ({"max_skip_steps": 2.0}, TypeError, "Argument 'max_skip_steps' has incorrect type"),
        ({"threshold": None}, TypeError, None),
    ],
)
def test_constructor_refuses(kwargs, error, message):
    with pytest.raises(error) as info:
        AdaptiveSchedule(**kwargs)
    if message is not None:
        assert str(info.value).startswith(message)
        if error is ValueError:
            assert str(info.value) == message


def test_constructor_converts_threshold():
    s = AdaptiveSchedule(threshold=1, max_skip_steps=0)
    assert type(s.threshold) is float and s.threshold == 1.0
    assert AdaptiveSchedule(threshold=True).threshold == 1.0


def test_set_params_stores_values_unconverted():
    s = AdaptiveSchedule()
    s.set_params(threshold=1, other=3, schedule="periodic")
    assert type(s.threshold) is int and s.threshold == 1
    assert s.max_skip_steps == 4
    s.set_params(max_skip_steps=0)
    assert (s.threshold, s.max_skip_steps) == (1, 0)
    s.set_params(other=3)
    assert (s.threshold, s.max_skip_steps) == (1, 0)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"threshold": 0.5, "max_skip_steps": -1}, ValueError),
        ({"threshold": float("nan")}, ValueError),
        ({"threshold": -1.0, "max_skip_steps": 1}, ValueError),
        ({"threshold": None}, TypeError),  # a key given as None is not a missing key
        ({"threshold": 0.5, "max_skip_steps": None}, TypeError),
    ],
)
def test_failed_set_params_stores_nothing(kwargs, error):
    s = AdaptiveSchedule(threshold=0.2, max_skip_steps=3)
    with pytest.raises(error):
        s.set_params(**kwargs)
    assert (s.threshold, s.max_skip_steps) == (0.2, 3)


def test_set_params_keeps_the_run_state():
    s = AdaptiveSchedule()
    latents = latents_with_steps([0.5] * 6)
    run(s, latents)
    state = (list(s.schedule), len(s.prev_latents), len(s.diff_list), len(s.mask))
    s.set_params(threshold=0.5, max_skip_steps=1)
    assert (s.schedule, len(s.prev_latents), len(s.diff_list), len(s.mask)) == state
    assert not math.isnan(s.threshold)
