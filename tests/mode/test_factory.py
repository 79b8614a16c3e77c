import pytest

from ostrel_kiv.algorithms.caching.mode.factory import create_cache
from ostrel_kiv.algorithms.caching.mode.midpoint import MidpointCache
from ostrel_kiv.algorithms.caching.mode.reuse_cache import ReuseCache


@pytest.mark.parametrize("name, cls", [("default", ReuseCache), ("midpoint", MidpointCache)])
def test_builds_a_new_object_per_call(name, cls):
    first, second = create_cache(name), create_cache(name)
    assert type(first) is cls and type(second) is cls
    assert first is not second
    first.put(object(), step=1)
    assert second.cache is None


@pytest.mark.parametrize("name", ["reuse", "", None])
def test_unknown_name_lists_the_known_ones(name):
    with pytest.raises(ValueError) as info:
        create_cache(name)
    for known in ("default", "taylor", "ab", "bdf", "midpoint"):
        assert repr(known) in str(info.value)
