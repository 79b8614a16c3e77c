import copy

import pytest
import torch

from ostrel_kiv.algorithms.caching.mode.cache import Cache
from ostrel_kiv.algorithms.caching.mode.reuse_cache import ReuseCache


def test_is_a_cache_mode_and_starts_empty():
    c = ReuseCache()
    assert isinstance(c, Cache)
    assert c.cache is None
    with pytest.raises(ValueError, match="^Cache is empty$"):
        c.get()


def test_put_and_get_keep_the_very_object():
    c = ReuseCache()
    t = torch.zeros(2, 3)
    c.put(t, step=3, schedule=[1, 0, 1], latent=torch.ones(1), unknown="x")
    first = c.get(step=4, latent=None, schedule=[1])
    second = c.get()
    assert first is t and second is t
    t.add_(2.0)  # changed in place by its owner: the stored object is the same
    assert torch.equal(c.get(), torch.full((2, 3), 2.0))


def test_put_by_keyword_replaces_the_stored_object():
    c = ReuseCache()
    a, b = torch.zeros(1), torch.ones(1)
    c.put(a)
    c.put(noise_pred=b)
    assert c.get() is b


@pytest.mark.parametrize("emptying", ["reset", "put_none"])
def test_emptying(emptying):
    c = ReuseCache()
    c.put(torch.zeros(1))
    if emptying == "reset":
        c.reset()
    else:
        c.put(None)
    assert c.cache is None
    with pytest.raises(ValueError, match="^Cache is empty$"):
        c.get()


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.get(1),
        lambda c: c.reset(1),
        lambda c: c.put(),
        lambda c: c.put(torch.zeros(1), torch.zeros(1)),
        lambda c: ReuseCache(1),
        lambda c: ReuseCache(cache=None),
    ],
)
def test_wrong_argument_shapes_change_nothing(call):
    c = ReuseCache()
    t = torch.zeros(1)
    c.put(t)
    with pytest.raises(TypeError):
        call(c)
    assert c.get() is t


def test_set_params_accepts_foreign_keys_and_changes_nothing():
    c = ReuseCache()
    t = torch.zeros(1)
    c.put(t)
    c.set_params(cache_mode="taylor", max_order=2, schedule="periodic")
    assert c.get() is t
    assert vars(c) == {"cache": t}


def test_deep_copies_are_independent():
    fresh = ReuseCache()
    clone = copy.deepcopy(fresh)
    assert type(clone) is ReuseCache
    clone.put(torch.ones(1))
    with pytest.raises(ValueError, match="^Cache is empty$"):
        fresh.get()

    holding = ReuseCache()
    holding.put(torch.zeros(2))
    clone = copy.deepcopy(holding)
    assert clone.get() is not holding.get()
    assert torch.equal(clone.get(), holding.get())
    clone.reset()
    assert holding.get() is not None
