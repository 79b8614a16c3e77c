import copy
import inspect
import pickle

import pytest

from ostrel_kiv.algorithms.caching.schedule import cache_schedule, periodic_schedule
from ostrel_kiv.algorithms.caching.schedule.cache_schedule import CacheSchedule
from ostrel_kiv.algorithms.caching.schedule.periodic_schedule import PeriodicSchedule


def test_modules_are_compiled():
    for module in (cache_schedule, periodic_schedule):
        assert module.__file__.endswith(".so")


@pytest.mark.parametrize(
    "n, start_step, interval, expected",
    [
        (10, 2, 2, [1, 1, 1, 0, 1, 0, 1, 0, 1, 1]),
        (6, 2, 2, [1, 1, 1, 0, 1, 0]),  # exactly 6 steps: no forced last step
        (7, 2, 2, [1, 1, 1, 0, 1, 0, 1]),
        (8, 2, 3, [1, 1, 1, 0, 0, 1, 0, 1]),
        (12, 3, 4, [1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1]),
        (5, 0, 1, [1, 1, 1, 1, 1]),
        (3, 5, 2, [1, 1, 1, 1, 1]),  # start beyond the run: start_step entries
        (0, 2, 2, [1, 1]),
        (9, 0, 4, [1, 0, 0, 0, 1, 0, 0, 0, 1]),  # start 0: the pattern begins at step 0
    ],
)
def test_rescale_pattern(n, start_step, interval, expected):
    schedule = PeriodicSchedule(start_step=start_step, cache_interval=interval)
    schedule.reset(n)
    assert schedule.schedule == expected
    assert all(type(entry) is int for entry in schedule.schedule)
    assert schedule.num_steps == len(expected) == len(schedule)
    assert list(schedule) == expected  # iteration through indexing stops at the end


def test_defaults_and_string_form():
    schedule = PeriodicSchedule()
    assert (schedule.start_step, schedule.cache_interval, schedule.num_steps) == (2, 2, 0)
    assert str(schedule) == "CacheSchedule(steps=0, schedule=[])"
    schedule.reset(10)
    assert str(schedule) == "CacheSchedule(steps=10, schedule=[1, 1, 1, 0, 1, 0, 1, 0, 1, 1])"


def test_copy_is_a_fresh_list_each_read():
    schedule = PeriodicSchedule()
    schedule.reset(7)
    first, second = schedule.copy, schedule.copy
    assert first == schedule.schedule and first is not schedule.schedule and first is not second
    first[0] = 0
    assert schedule.schedule[0] == 1


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"start_step": True}, TypeError,
         "Argument 'start_step' has incorrect type (expected int, got bool). "
         "Note that subclasses of built-in types are refused."),
        ({"cache_interval": 2.0}, TypeError,
         "Argument 'cache_interval' has incorrect type (expected int, got float)"),
        ({"start_step": None}, TypeError,
         "Argument 'start_step' has incorrect type (expected int, got NoneType)"),
        ({"start_step": -1, "cache_interval": 0}, ValueError,
         "The parameter `start_step` must be non-negative."),
        ({"cache_interval": 0}, ValueError, "The parameter `cache_interval` must be at least 1."),
        ({"interval": 3}, TypeError,
         "PeriodicSchedule.__init__() got an unexpected keyword argument 'interval'"),
        # a keyword name need not be valid UTF-8 (os.fsdecode makes such strings)
        ({"interval\udcff": 3}, TypeError,
         "PeriodicSchedule.__init__() got an unexpected keyword argument 'interval\udcff'"),
    ],
)
def test_constructor_refusals(kwargs, error, message):
    with pytest.raises(error) as info:
        PeriodicSchedule(**kwargs)
    assert str(info.value) == message


def test_argument_type_checks_follow_parameter_order():
    with pytest.raises(TypeError, match="'start_step'"):
        PeriodicSchedule(start_step=1.0, cache_interval=1.0)


def test_set_params_validates_before_storing_and_rebuilds_nothing():
    schedule = PeriodicSchedule()
    schedule.reset(10)
    before = list(schedule.schedule)
    schedule.set_params(cache_interval=3, unrelated="ignored")
    assert (schedule.start_step, schedule.cache_interval) == (2, 3)
    assert schedule.schedule == before  # takes effect at the next reset
    schedule.reset(10)
    assert schedule.schedule == [1, 1, 1, 0, 0, 1, 0, 0, 1, 1]

    for bad in ({"start_step": 1, "cache_interval": 0}, {"start_step": None}):
        with pytest.raises((ValueError, TypeError)):
            schedule.set_params(**bad)
        assert (schedule.start_step, schedule.cache_interval) == (2, 3)


def test_rescale_overrides_apply_to_one_call_only():
    schedule = PeriodicSchedule()
    schedule.rescale(10, start_step=4)
    assert schedule.schedule == [1, 1, 1, 1, 1, 0, 1, 0, 1, 1]
    assert schedule.start_step == 2
    schedule.reset(10)
    assert schedule.schedule == [1, 1, 1, 0, 1, 0, 1, 0, 1, 1]


def test_zero_interval_override_fails_after_the_list_is_laid_out():
    schedule = PeriodicSchedule()
    with pytest.raises(ValueError, match="must not be zero"):
        schedule.rescale(10, cache_interval=0)
    assert schedule.schedule == [1, 1] + [0] * 8


def test_reset_takes_no_other_keyword():
    with pytest.raises(TypeError, match="unexpected keyword argument 'start_step'"):
        PeriodicSchedule().reset(10, start_step=1)


@pytest.mark.parametrize(
    "index, error, message",
    [
        (-1, ValueError, "Index cannot be negative"),
        (10, IndexError, "Index 10 out of bounds for schedule of length 10"),
        (12, IndexError, "Index 12 out of bounds for schedule of length 10"),
        (2**70, IndexError, f"Index {2**70} out of bounds for schedule of length 10"),
        (slice(0, 2), TypeError, "Argument 'idx' has incorrect type (expected int, got slice)"),
        (True, TypeError, None),
    ],
)
def test_indexing_refusals(index, error, message):
    schedule = PeriodicSchedule()
    schedule.reset(10)
    with pytest.raises(error) as info:
        schedule[index]
    if message:
        assert str(info.value) == message


def test_adapt_hooks_accept_extra_keywords_and_check_step():
    schedule = PeriodicSchedule()
    schedule.reset(10)
    before = list(schedule.schedule)
    assert schedule.adapt_before_step(step=3, extra=1) is None
    assert schedule.adapt_after_step(step=3, noise_pred=None, latent=None, extra=1) is None
    assert schedule.schedule == before
    with pytest.raises(TypeError):
        schedule.adapt_before_step(step=True)


def test_base_is_abstract_and_python_subclasses_inherit_it():
    with pytest.raises(TypeError, match="abstract"):
        CacheSchedule()

    class NoRescale(CacheSchedule):
        pass

    with pytest.raises(TypeError, match="abstract"):
        NoRescale()

    class Custom(CacheSchedule):
        def rescale(self, num_steps, **kwargs):
            self.schedule = [True] * num_steps

    custom = Custom()
    custom.reset(3)  # the base reset dispatches to the subclass
    assert custom.schedule == [True, True, True]
    with pytest.raises(TypeError) as info:
        custom[0]
    assert str(info.value) == "Expected int, got bool"


def test_subclass_overrides_are_called_through_the_instance():
    calls = []

    class Logged(PeriodicSchedule):
        def _validate_params(self, start_step, cache_interval):
            calls.append((start_step, cache_interval))
            super()._validate_params(start_step, cache_interval)

        def get_iter(self, idx):
            calls.append(idx)
            return super().get_iter(idx)

    schedule = Logged(start_step=1, cache_interval=3)
    schedule.reset(5)
    assert schedule[4] == 1
    assert calls == [(1, 3), 4]


def test_deep_copy_and_pickle_are_independent():
    schedule = PeriodicSchedule(start_step=1, cache_interval=3)
    schedule.reset(8)
    for clone in (copy.deepcopy(schedule), pickle.loads(pickle.dumps(schedule))):
        assert type(clone) is PeriodicSchedule
        assert clone.schedule == schedule.schedule and clone.schedule is not schedule.schedule
        clone.set_params(cache_interval=5)
        assert schedule.cache_interval == 3


def test_signatures_are_introspectable():
    assert str(inspect.signature(PeriodicSchedule.__init__)) == "(self, start_step=2, cache_interval=2)"
    assert str(inspect.signature(PeriodicSchedule().rescale)) == "(num_steps, **kwargs)"
    assert PeriodicSchedule.rescale.__qualname__ == "PeriodicSchedule.rescale"
    assert PeriodicSchedule.__init__.__annotations__ == {"start_step": "int", "cache_interval": "int"}
    assert CacheSchedule.__len__.__annotations__ == {"return": "int"}
    assert PeriodicSchedule.__module__ == "ostrel_kiv.algorithms.caching.schedule.periodic_schedule"


@pytest.mark.parametrize("interval", [2**31, 2**63 - 1, 2**70])
def test_interval_beyond_the_run_computes_only_the_start_and_last_steps(interval):
    schedule = PeriodicSchedule(cache_interval=interval)
    schedule.reset(10)
    assert schedule.schedule == [1, 1, 1, 0, 0, 0, 0, 0, 0, 1]


def test_module_binds_the_base_class_it_derives_from():
    assert periodic_schedule.CacheSchedule is CacheSchedule
