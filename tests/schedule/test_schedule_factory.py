import pytest

from ostrel_kiv.algorithms.caching.schedule.adaptive_schedule import AdaptiveSchedule
from ostrel_kiv.algorithms.caching.schedule.auto_schedule import AutoSchedule
from ostrel_kiv.algorithms.caching.schedule.factory import create_schedule
from ostrel_kiv.algorithms.caching.schedule.periodic_schedule import PeriodicSchedule


@pytest.mark.parametrize(
    "name, kwargs, cls, fields",
    [
        ("periodic", {"cache_interval": 3, "start_step": 1}, PeriodicSchedule,
         {"cache_interval": 3, "start_step": 1}),
        ("adaptive", {"threshold": 0.2, "max_skip_steps": 1}, AdaptiveSchedule,
         {"threshold": 0.2, "max_skip_steps": 1}),
        ("auto", {"speed_factor": 0.25, "objective": "quality"}, AutoSchedule,
         {"speed_factor": 0.25, "objective": "quality"}),
        ("periodic", {}, PeriodicSchedule, {"cache_interval": 2, "start_step": 2}),
    ],
)
def test_builds_a_new_empty_schedule_with_the_keywords(name, kwargs, cls, fields):
    first, second = create_schedule(name, **kwargs), create_schedule(name, **kwargs)
    assert type(first) is cls and first is not second
    assert first.num_steps == 0
    for field, value in fields.items():
        assert getattr(first, field) == value


def test_constructor_errors_propagate():
    with pytest.raises(ValueError, match="`cache_interval` must be at least 1"):
        create_schedule(schedule_name="periodic", cache_interval=0, start_step=2)


@pytest.mark.parametrize("name", ["constant", "", None])
def test_unknown_name_lists_the_known_ones(name):
    with pytest.raises(ValueError) as info:
        create_schedule(name)
    for known in ("periodic", "adaptive", "auto"):
        assert repr(known) in str(info.value)
