import copy
import math

import pytest
import torch

from ostrel_kiv.algorithms.caching.mode.cache import Cache
from ostrel_kiv.algorithms.caching.mode.factory import create_cache
from ostrel_kiv.algorithms.caching.mode.taylor_cache import TaylorCache

NO_STEP = "Taylor cache mode is not available for the given model."
EMPTY = "Taylor cache is empty."
BAD_ORDER = "`max_order` must be an integer between 1 and 4."


def t(value):
    return torch.tensor([value])


def values(cache):
    return {k: v.item() for k, v in cache.cache.items()}


def test_factory_builds_a_cache_mode_with_default_order():
    mode = create_cache("taylor")
    assert type(mode) is TaylorCache and isinstance(mode, Cache)
    assert (mode.max_order, mode.cache, mode.last_activated_step) == (1, {}, 0)


@pytest.mark.parametrize(
    "max_order, expected_gets",
    [
        (2, {3: 4.0, 5: 12.5, 6: 17.0}),
        (1, {3: 4.0, 5: 12.0, 6: 15.0}),
    ],
)
def test_worked_example(max_order, expected_gets):
    cache = TaylorCache(max_order=max_order)
    cache.put(t(1.0), step=0)
    assert values(cache) == {0: 1.0} and cache.last_activated_step == 0
    cache.put(t(3.0), step=2)
    assert values(cache) == {0: 3.0, 1: 1.0} and cache.last_activated_step == 2
    assert cache.get(step=3).item() == expected_gets[3]
    cache.put(t(9.0), step=4)
    expected = {0: 9.0, 1: 3.0, 2: 1.0} if max_order == 2 else {0: 9.0, 1: 3.0}
    assert values(cache) == expected and list(cache.cache) == sorted(expected)
    assert cache.last_activated_step == 4
    assert cache.get(step=5).item() == expected_gets[5]
    assert cache.get(step=6).item() == expected_gets[6]
    assert cache.get(step=6).item() == expected_gets[6]  # get leaves the state alone


def reference_get(entries, d):
    result = torch.zeros_like(entries[0])
    for k in sorted(entries):
        result += (1 / math.factorial(k)) * entries[k] * d**k
    return result


def test_float32_sum_matches_the_documented_term_order():
    gen = torch.Generator().manual_seed(0)
    outputs = [torch.randn(64, generator=gen) * 10 for _ in range(6)]
    steps = [0, 1, 2.5, 4, 7, 8]
    cache = TaylorCache(max_order=4)
    ref, last = {}, 0
    for step, out in zip(steps, outputs):
        cache.put(out, step=step, latent=None, schedule=[1, 0], unknown=1)
        new = {0: out.clone()}
        for i in range(4):
            if i not in ref:
                break
            new[i + 1] = (new[i] - ref[i]) / (step - last)
        ref, last = new, step
    assert sorted(cache.cache) == [0, 1, 2, 3, 4]
    for k in ref:
        assert torch.equal(cache.cache[k], ref[k])
    for step in (8, 9, 10.5, 13):
        assert torch.equal(cache.get(step=step), reference_get(ref, step - last))


def test_single_output_is_returned_at_any_step_and_at_its_own_step():
    cache = TaylorCache(max_order=3)
    cache.put(t(2.5), step=4)
    for step in (4, 5, 9.5, 100):
        assert cache.get(step=step).item() == 2.5
    cache.put(t(4.0), step=6)
    assert cache.get(step=6).item() == 4.0


@pytest.mark.parametrize("kwargs", [{}, {"step": None}, {"latent": t(0.0)}])
def test_missing_step_is_refused_without_change(kwargs):
    cache = TaylorCache(max_order=2)
    with pytest.raises(ValueError, match=f"^{NO_STEP}$"):
        cache.get(**kwargs)  # the step is checked before emptiness
    cache.put(t(1.0), step=0)
    cache.put(t(3.0), step=2)
    before = cache.cache
    with pytest.raises(ValueError, match=f"^{NO_STEP}$"):
        cache.put(t(5.0), **kwargs)
    with pytest.raises(ValueError, match=f"^{NO_STEP}$"):
        cache.get(**kwargs)
    assert cache.cache is before and values(cache) == {0: 3.0, 1: 1.0}
    assert cache.last_activated_step == 2


def test_empty_and_reset():
    cache = TaylorCache(max_order=3)
    with pytest.raises(ValueError, match=f"^{EMPTY}$"):
        cache.get(step=0)
    for step in range(4):
        cache.put(t(float(step * step)), step=step)
    cache.reset()
    assert (cache.cache, cache.last_activated_step, cache.max_order) == ({}, 0, 3)
    with pytest.raises(ValueError, match=f"^{EMPTY}$"):
        cache.get(step=1)
    cache.put(t(5.0), step=7)
    assert values(cache) == {0: 5.0} and cache.last_activated_step == 7


def test_step_that_does_not_subtract_leaves_state():
    cache = TaylorCache()
    cache.put(t(1.0), step=1)
    with pytest.raises(TypeError):
        cache.put(t(2.0), step="2")
    assert values(cache) == {0: 1.0} and cache.last_activated_step == 1


def type_message(got, note=False):
    text = f"Argument 'max_order' has incorrect type (expected int, got {got})"
    return text + (". Note that subclasses of built-in types are refused." if note else "")


@pytest.mark.parametrize(
    "value, error, message",
    [
        (0, ValueError, BAD_ORDER),
        (5, ValueError, BAD_ORDER),
        (-(10**30), ValueError, BAD_ORDER),
        (True, TypeError, type_message("bool", note=True)),
        (2.0, TypeError, type_message("float")),
        (None, TypeError, type_message("NoneType")),
    ],
)
def test_invalid_max_order(value, error, message):
    with pytest.raises(error) as info:
        TaylorCache(max_order=value)
    assert str(info.value) == message
    cache = TaylorCache(max_order=2)
    cache.put(t(1.0), step=0)
    with pytest.raises(error) as info:
        cache.set_params(max_order=value)  # a key given as None is a given value here
    assert str(info.value) == message
    assert cache.max_order == 2 and values(cache) == {0: 1.0}


def test_positional_and_unknown_arguments_are_refused():
    with pytest.raises(TypeError):
        TaylorCache(1, 2)
    with pytest.raises(TypeError):
        TaylorCache(order=2)
    cache = TaylorCache()
    with pytest.raises(TypeError):
        cache.get(3)
    with pytest.raises(TypeError):
        cache.reset(1)


def test_raising_max_order_keeps_entries_and_grows_one_order_per_put():
    cache = TaylorCache(max_order=1)
    cache.put(t(1.0), step=0)
    cache.put(t(2.0), step=1)
    cache.set_params(max_order=3, cache_mode="taylor")
    assert cache.max_order == 3 and values(cache) == {0: 2.0, 1: 1.0}
    cache.put(t(4.0), step=2)
    assert sorted(cache.cache) == [0, 1, 2]
    cache.put(t(8.0), step=3)
    assert values(cache) == {0: 8.0, 1: 4.0, 2: 2.0, 3: 1.0}


def test_lowering_max_order_keeps_old_terms_until_next_put():
    cache = TaylorCache(max_order=3)
    for step in range(4):
        cache.put(t(float(2**step)), step=step)
    assert values(cache) == {0: 8.0, 1: 4.0, 2: 2.0, 3: 1.0}
    cache.set_params(max_order=1)
    # 8 + 4*2 + 2*4/2 + 1*8/6: all four terms still count
    assert cache.get(step=5).item() == pytest.approx(8 + 8 + 4 + 8 / 6)
    cache.put(t(16.0), step=4)
    assert values(cache) == {0: 16.0, 1: 8.0}


def test_set_params_without_own_key_changes_nothing():
    cache = TaylorCache(max_order=2)
    cache.put(t(1.0), step=0)
    stored = cache.cache
    cache.set_params(cache_mode="ab", schedule="periodic", order=4)
    assert cache.max_order == 2 and cache.cache is stored and cache.last_activated_step == 0


def test_stored_and_returned_tensors_are_owned_copies():
    cache = TaylorCache(max_order=2)
    given = torch.tensor([1.0, 2.0], requires_grad=True)
    cache.put(given * 1, step=0)
    source = torch.tensor([3.0, 4.0])
    cache.put(source, step=1)
    assert cache.cache[0] is not source and not cache.cache[0].requires_grad
    source.fill_(100.0)
    result = cache.get(step=2)
    assert result.tolist() == [5.0, 6.0]
    result.fill_(-1.0)
    assert cache.get(step=1) is not cache.cache[0]
    assert cache.get(step=2).tolist() == [5.0, 6.0]


def test_deep_copies_are_independent():
    original = TaylorCache(max_order=2)
    first = copy.deepcopy(original)
    second = copy.deepcopy(original)
    first.put(t(1.0), step=0)
    first.put(t(2.0), step=1)
    assert original.cache == {} and second.cache == {}
    third = copy.deepcopy(first)
    third.put(t(10.0), step=2)
    third.cache[0].fill_(0.0)
    assert values(first) == {0: 2.0, 1: 1.0} and first.last_activated_step == 1


def test_repeated_step_replaces_the_output_and_keeps_the_estimates():
    cache = TaylorCache(max_order=2)
    cache.put(t(1.0), step=0)
    cache.put(t(3.0), step=2)
    cache.put(t(9.0), step=4)
    cache.put(t(10.0), step=4)
    assert values(cache) == {0: 10.0, 1: 3.0, 2: 1.0}
    assert all(torch.isfinite(v).all() for v in cache.cache.values())
    assert cache.last_activated_step == 4
    assert cache.get(step=5).item() == 10.0 + 3.0 + 0.5
    cache.put(t(16.0), step=6)  # differences against the replacing output
    assert values(cache) == {0: 16.0, 1: 3.0, 2: 0.0}


def test_repeated_step_with_a_single_output_replaces_it():
    cache = TaylorCache(max_order=2)
    cache.put(t(1.0), step=3)
    cache.put(t(2.0), step=3.0)
    assert values(cache) == {0: 2.0}
    cache.put(t(5.0), step=4)
    assert values(cache) == {0: 5.0, 1: 3.0}


def test_order_loop_takes_any_int_a_subclass_validator_lets_through():
    class Wide(TaylorCache):
        def _validate_max_order(self, max_order):
            pass

    cache = Wide(max_order=2**64)
    for step in range(3):
        cache.put(t(float(2**step)), step=step)
    assert values(cache) == {0: 4.0, 1: 2.0, 2: 1.0}

    cache.max_order = 2.5  # an order the loop cannot count to is refused as range() refuses it
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        cache.put(t(8.0), step=3)
    assert values(cache) == {0: 4.0, 1: 2.0, 2: 1.0} and cache.last_activated_step == 2
