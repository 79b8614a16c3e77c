import copy

import pytest
import torch

from ostrel_kiv.algorithms.caching.mode.cache import Cache
from ostrel_kiv.algorithms.caching.mode.midpoint import MidpointCache

EMPTY = "^Cache for current noise prediction is empty$"
STEP_GET = "^Step is required to retrieve a noise prediction$"
SCHEDULE_GET = "^Schedule is required to retrieve a noise prediction$"
STEP_PUT = "^Step is required to store a noise prediction$"

# Dyadic values keep every prediction below exact: gradient between steps 2 and 4 is [1, 4].
A = torch.tensor([1.0, -2.0], dtype=torch.float64)
B = torch.tensor([3.0, 6.0], dtype=torch.float64)


def t(*values):
    return torch.tensor(values, dtype=torch.float64)


def fields(c):
    return (c.step_prev, c.cache_prev, c.step, c.cache)


@pytest.fixture
def two_outputs():
    c = MidpointCache()
    c.put(A, step=2)
    c.put(B, step=4, schedule=[1] * 20, latent=torch.zeros(1))
    return c


def test_new_cache():
    c = MidpointCache()
    assert isinstance(c, Cache)
    assert MidpointCache.__doc__ == "Implementation of the midpoint cache."
    assert fields(c) == (None, None, None, None)
    with pytest.raises(ValueError, match=EMPTY):
        c.get()  # emptiness is checked before the keywords


def test_one_output_is_returned_itself():
    c = MidpointCache()
    c.put(noise_pred=A, step=2)
    assert c.get(step=7, schedule=[1] * 10) is A
    assert c.get(step=0, schedule=[], latent=B) is A
    with pytest.raises(ValueError, match=SCHEDULE_GET):
        c.get(step=7)
    with pytest.raises(ValueError, match=STEP_GET):
        c.get(schedule=[1])


@pytest.mark.parametrize(
    "num_items, target, expected",
    [
        (20, 3, t(2.0, 2.0)),  # mean of A and B
        (20, 4, B),
        (20, 2, A),
        (20, 1, t(0.0, -6.0)),  # backwards along the line, undamped
        (20, 6, t(4.0, 10.0)),  # B + g * 2 * 0.5
        (20, 10, t(6.0, 18.0)),  # exactly half the run: still 0.5
        (20, 12, t(9.0, 30.0)),  # B + g * 8 * 0.75
        (25, 12, t(7.0, 22.0)),  # 12 <= 12.5: 0.5
        (25, 13, t(9.75, 33.0)),  # B + g * 9 * 0.75
        (20, 3.5, t(2.5, 4.0)),
    ],
)
def test_line_through_two_outputs(two_outputs, num_items, target, expected):
    out = two_outputs.get(step=target, schedule=[0] * num_items, latent=A)
    assert torch.equal(out, expected)
    assert out is not A and out is not B
    assert fields(two_outputs) == (2, A, 4, B)  # get leaves the state alone


def test_fractional_steps_interpolate():
    c = MidpointCache()
    c.put(A, step=1.0)
    c.put(B, step=2.5)
    out = c.get(step=2, schedule=[1] * 10)
    assert torch.allclose(out, A + (B - A) * ((2 - 1.0) / (2.5 - 1.0)))


def test_third_put_drops_the_oldest_output():
    c = MidpointCache()
    c.put(t(100.0, 100.0), step=2)
    c.put(A, step=4)
    c.put(B, step=6)
    assert fields(c) == (4, A, 6, B)
    assert torch.equal(c.get(step=5, schedule=[1] * 20), t(2.0, 2.0))


@pytest.mark.parametrize("stored", [1, 2])
def test_put_without_step_is_refused_before_shifting(stored):
    c = MidpointCache()
    c.put(A, step=2)
    if stored == 2:
        c.put(B, step=4)
    before = fields(c)
    with pytest.raises(ValueError, match=STEP_PUT):
        c.put(torch.zeros(2), schedule=[1] * 20)
    assert fields(c) == before


def test_put_without_step_on_empty_cache():
    c = MidpointCache()
    with pytest.raises(ValueError, match=STEP_PUT):
        c.put(A)
    assert fields(c) == (None, None, None, None)


def test_two_outputs_at_one_step_give_the_newer_output():
    c = MidpointCache()
    c.put(A, step=3)
    c.put(B, step=3.0)
    for target in (1, 3, 5, 15):
        assert c.get(step=target, schedule=[1] * 20) is B


@pytest.mark.parametrize("put_kwargs", [{"noise_pred": None, "step": 5}, {"noise_pred": A, "step": None}])
def test_none_output_or_step_reads_as_empty(put_kwargs):
    c = MidpointCache()
    c.put(B, step=4)
    c.put(**put_kwargs)
    with pytest.raises(ValueError, match=EMPTY):
        c.get(step=5, schedule=[1] * 10)


def test_checks_come_in_order():
    c = MidpointCache()
    c.put(A, step=2)
    c.put(B, step=4)
    with pytest.raises(ValueError, match=STEP_GET):
        c.get()
    with pytest.raises(TypeError):
        c.get(step=3, schedule=None)  # no number of items


def test_reset_and_set_params():
    c = MidpointCache()
    c.put(A, step=2)
    c.put(B, step=4)
    c.set_params(max_order=2, cache_mode="midpoint")
    assert fields(c) == (2, A, 4, B)
    c.reset()
    assert fields(c) == (None, None, None, None)
    with pytest.raises(ValueError, match=EMPTY):
        c.get(step=1, schedule=[1])


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.get(3),
        lambda c: c.reset(1),
        lambda c: c.put(),
        lambda c: c.put(A, B, step=1),
        lambda c: MidpointCache(1),
    ],
)
def test_wrong_argument_shapes_change_nothing(two_outputs, call):
    with pytest.raises(TypeError):
        call(two_outputs)
    assert fields(two_outputs) == (2, A, 4, B)


def test_deep_copies_are_independent(two_outputs):
    clone = copy.deepcopy(two_outputs)
    clone.put(t(0.0, 0.0), step=8)
    assert fields(two_outputs) == (2, A, 4, B)
    assert clone.step_prev == 4 and torch.equal(clone.cache_prev, B)
    assert clone.cache_prev is not B

    fresh = copy.deepcopy(MidpointCache())
    fresh.put(A, step=1)
    assert fields(MidpointCache()) == (None, None, None, None)
