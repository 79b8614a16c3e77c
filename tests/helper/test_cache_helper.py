import types

import pytest
import torch

from ostrel_kiv.algorithms.caching.helper import cache_helper
from ostrel_kiv.algorithms.caching.helper.cache_helper import CacheHelper
from ostrel_kiv.algorithms.caching.mode.reuse_cache import ReuseCache
from ostrel_kiv.algorithms.caching.schedule.periodic_schedule import PeriodicSchedule

from fixtures.recording_cache import RecordingCache

SUPPORTED = "['default', 'taylor', 'ab', 'bdf']"


class RecordingSchedule(PeriodicSchedule):
    def __init__(self, start_step=1, cache_interval=2):
        super().__init__(start_step=start_step, cache_interval=cache_interval)
        self.log = []

    def adapt_before_step(self, **kwargs):
        self.log.append(("before", kwargs))

    def adapt_after_step(self, **kwargs):
        self.log.append(("after", kwargs))

    def set_params(self, **kwargs):
        self.log.append(("set_params", kwargs))
        super().set_params(**kwargs)


class StepsHelper(CacheHelper):
    """The smallest concrete helper: the step count is whatever the test says."""

    num_steps = 3

    def _get_num_steps(self, *args, **kwargs):
        return self.num_steps


class Backbone:
    def __init__(self):
        self.calls = 0

    def forward(self, x, *args, **kwargs):
        self.calls += 1
        return x + 100 * self.calls


def make_helper(schedule=None, cache=None, num_steps=3):
    backbone = Backbone()
    helper = StepsHelper(RecordingSchedule() if schedule is None else schedule, RecordingCache() if cache is None else cache, backbone, "forward")
    helper.num_steps = num_steps
    return helper, backbone


def counters(helper):
    return helper.step, helper.cache_index, helper.num_backbone_calls_per_step, helper.is_first_step


def used(helper):
    """(operation, step, cache position) of every put/get made since the last call of `used`."""
    out = []
    for position, cache in enumerate(helper.cache_list):
        for name, kwargs in cache.calls:
            if name in ("put", "get"):
                out.append((name, dict(kwargs)["step"], position))
        cache.calls.clear()
    return out


def latent(value):
    return torch.full((2,), float(value))


def test_compiled_abstract_and_subclassable():
    assert cache_helper.__file__.endswith(".so")
    assert CacheHelper.__doc__.startswith("Base class for cache helpers.")
    assert CacheHelper.__abstractmethods__ == frozenset({"_get_num_steps"})

    class Incomplete(CacheHelper):
        pass

    for cls in (CacheHelper, Incomplete):
        with pytest.raises(TypeError, match="abstract"):
            cls(RecordingSchedule(), RecordingCache(), Backbone(), "forward")


def test_construction():
    schedule, cache, backbone = RecordingSchedule(), RecordingCache(), Backbone()
    cache.stored = torch.ones(1)
    helper = StepsHelper(schedule, cache, backbone, "forward")
    assert list(vars(helper)) == [
        "schedule", "backbone", "backbone_call", "call_method", "cache_list", "cache_index",
        "previous_latent", "is_first_step", "num_backbone_calls_per_step", "step", "enabled",
    ]
    assert helper.schedule is schedule and helper.backbone is backbone
    assert helper.backbone_call == backbone.forward and helper.call_method == "forward"
    assert (helper.cache_index, helper.previous_latent, helper.step, helper.enabled) == (0, None, 0, False)
    assert (helper.is_first_step, helper.num_backbone_calls_per_step) == (False, 1)
    caches = helper.cache_list
    assert len(caches) == 100 and len({id(c) for c in caches} | {id(cache)}) == 101
    assert all(type(c) is RecordingCache and torch.equal(c.stored, cache.stored) for c in caches)
    assert caches[0].stored is not cache.stored  # deep copies
    assert "forward" not in vars(backbone)  # built disabled


class Text(str):
    pass


@pytest.mark.parametrize(
    "call_method, error, message",
    [
        (1, TypeError, "Argument 'call_method' has incorrect type (expected str, got int)"),
        (None, TypeError, "Argument 'call_method' has incorrect type (expected str, got NoneType)"),
        (Text("forward"), TypeError,
         "Argument 'call_method' has incorrect type (expected str, got Text). "
         "Note that subclasses of built-in types are refused."),
        ("missing", AttributeError, "missing"),
    ],
)
def test_construction_refusals(call_method, error, message):
    with pytest.raises(error) as info:
        StepsHelper(RecordingSchedule(), RecordingCache(), Backbone(), call_method)
    assert message in str(info.value)


def test_module_names_are_resolved_at_call_time(monkeypatch):
    copies = []
    monkeypatch.setattr(cache_helper, "copy", types.SimpleNamespace(deepcopy=lambda c: copies.append(c) or c))
    cache = RecordingCache()
    helper, _ = make_helper(cache=cache)
    assert len(copies) == 100 and all(c is cache for c in helper.cache_list)

    compared = []
    monkeypatch.setattr(cache_helper, "torch", types.SimpleNamespace(equal=lambda a, b: compared.append((a, b)) or True))
    first, second = latent(0), latent(1)
    helper.previous_latent = first
    assert helper._is_first_backbone_call_in_step(second) is False  # the patched equal said "same"
    assert compared == [(second, first)]


ONE_PER_STEP = [  # latent, (step, cache) used, counters after the call
    (0, ("put", 0, 0), (0, 1, 1, True)),
    (1, ("put", 1, 0), (2, 1, 1, False)),
    (2, ("get", 2, 0), (3, 1, 1, False)),
]
TWO_PER_STEP = [
    (0, ("put", 0, 0), (0, 1, 1, True)),
    (0, ("put", 0, 1), (0, 2, 2, True)),
    (1, ("put", 1, 0), (1, 1, 2, False)),
    (1, ("put", 1, 1), (2, 2, 2, False)),
    (2, ("get", 2, 0), (2, 1, 2, False)),
    (2, ("get", 2, 1), (3, 2, 2, False)),
]


@pytest.mark.parametrize("table", [TWO_PER_STEP, ONE_PER_STEP], ids=["two_calls", "one_call"])
def test_counter_table_and_protocol(table):
    helper, backbone = make_helper()  # schedule [1, 1, 0]: step 2 is predicted
    helper.enable()
    outputs = []
    for value, expected_use, expected_counters in table:
        outputs.append(backbone.forward(latent(value)))
        assert used(helper) == [expected_use]
        assert counters(helper) == expected_counters
    assert helper.schedule.schedule == [1, 1, 0]
    per_step = len(table) // 3
    assert backbone.calls == 2 * per_step  # the predicted step never ran the backbone
    for k in range(per_step):  # a predicted call returns its own position's stored output
        assert torch.equal(outputs[2 * per_step + k], outputs[per_step + k])

    log = helper.schedule.log
    assert [(kind, kw["step"]) for kind, kw in log] == [
        ("before", 0), ("after", 0), ("before", 1), ("after", 1), ("before", 2), ("after", 2)]
    assert [list(kw) for _, kw in log[:2]] == [["step", "latent"], ["step", "latent", "noise_pred"]]
    assert torch.equal(log[1][1]["noise_pred"], outputs[0])
    assert torch.equal(log[5][1]["noise_pred"], outputs[2 * per_step])

    # the next call of a run of the same length finds `step` at the schedule's end: a new run
    backbone.forward(latent(9))
    assert all(("reset", []) in c.calls for c in helper.cache_list)
    assert counters(helper) == (0, 1, 1, True)


def test_keywords_handed_to_the_caches():
    helper, backbone = make_helper()
    helper.enable()
    for value in (0, 1, 2):
        backbone.forward(latent(value))
    put, _, get = [call for call in helper.cache_list[0].calls if call[0] != "reset"]
    assert [k for k, _ in put[1]] == ["noise_pred", "step", "schedule", "latent"]
    assert [k for k, _ in get[1]] == ["step", "latent", "schedule"]
    schedule_copy = dict(get[1])["schedule"]
    assert schedule_copy == [1, 1, 0] and schedule_copy is not helper.schedule.schedule
    assert dict(put[1])["schedule"] is not schedule_copy
    assert torch.equal(dict(get[1])["latent"], latent(2))


def test_backbone_call_receives_the_call_arguments_unchanged():
    seen = []

    class Model(torch.nn.Module):
        def forward(self, x, scale, *, shift=0.0):
            seen.append((scale, shift))
            return x * scale + shift

    model = Model()
    helper = StepsHelper(RecordingSchedule(), ReuseCache(), model, "forward")
    helper.enable()
    outputs = [model(latent(v), 2.0, shift=1.0) for v in (0, 1, 2)]
    assert seen == [(2.0, 1.0), (2.0, 1.0)]  # step 2 predicted
    assert outputs[2] is outputs[1]  # the reuse cache hands back the stored object
    assert torch.equal(outputs[0], torch.ones(2))


def test_a_different_step_count_resets_mid_run():
    helper, backbone = make_helper(num_steps=5)
    helper.enable()
    backbone.forward(latent(0))
    backbone.forward(latent(1))
    assert helper.step == 2 and helper.schedule.num_steps == 5
    helper.num_steps = 4
    backbone.forward(latent(2))
    assert helper.schedule.num_steps == 4
    assert counters(helper) == (0, 1, 1, True)
    assert helper.schedule.log[-2] == ("before", {"step": 0, "latent": helper.previous_latent})


def test_new_run_test_reads_the_step_then_the_schedule_length_for_each_comparison():
    reads = []

    class Schedule(RecordingSchedule):
        @property
        def num_steps(self):
            reads.append("num_steps")
            return len(self.schedule)

    class Helper(StepsHelper):
        @property
        def step(self):
            reads.append("step")
            return vars(self)["step"]

        @step.setter
        def step(self, value):
            vars(self)["step"] = value

        def _reset(self, num_steps):
            reads.append("reset")
            super()._reset(num_steps)

        def _extract_latent(self, *args, **kwargs):
            reads.append("latent")
            return super()._extract_latent(*args, **kwargs)

    backbone = Backbone()
    helper = Helper(Schedule(), RecordingCache(), backbone, "forward")
    helper.enable()

    def test_reads(value):
        reads.clear()
        backbone.forward(latent(value))
        return reads[: min(reads.index(r) for r in ("reset", "latent") if r in reads) + 1]

    # `step >= num_steps` holds (0 >= 0): the length is read once
    assert test_reads(0) == ["step", "num_steps", "reset"]
    # within the run neither test holds: the length is read again for the second comparison
    assert test_reads(1) == ["step", "num_steps", "num_steps", "latent"]
    helper.num_steps = 5
    assert test_reads(2) == ["step", "num_steps", "num_steps", "reset"]


def test_prediction_is_taken_from_the_cache_list_as_it_stands_at_that_moment():
    helper, backbone = make_helper()  # schedule [1, 1, 0]: step 2 is predicted
    helper.enable()
    backbone.forward(latent(0))
    backbone.forward(latent(1))
    replacement = [RecordingCache(empty=torch.zeros(2)) for _ in range(100)]

    def swap_caches(**kwargs):  # a schedule that changes the helper's caches as the step begins
        helper.cache_list = replacement

    helper.schedule.adapt_before_step = swap_caches
    assert torch.equal(backbone.forward(latent(2)), torch.zeros(2))
    assert [name for name, _ in replacement[0].calls] == ["get"]


def test_later_step_with_more_or_fewer_calls():
    helper, backbone = make_helper(num_steps=8)
    helper.enable()
    for value in (0, 0, 1, 1, 2):
        backbone.forward(latent(value))
    used(helper)
    backbone.forward(latent(2))
    backbone.forward(latent(2))  # a third call in step 2: step already advanced, next cache
    assert used(helper)[-1][1:] == (3, 2)
    backbone.forward(latent(3))  # first call of the next step: position 0, step unchanged
    assert used(helper)[-1][1:] == (3, 0) and helper.cache_index == 1


def test_enable_disable_idempotent_and_restoring():
    helper, backbone = make_helper()
    original = backbone.forward
    helper.schedule.reset(5)
    helper.disable()  # disabled already: no reset
    assert helper.schedule.num_steps == 5 and not any(c.calls for c in helper.cache_list)

    helper.enable()
    helper.enable()
    assert helper.enabled is True and backbone.forward == helper._wrapped_backbone_call
    backbone.forward(latent(0))
    backbone.forward(latent(1))
    backbone.forward = lambda x: x  # installed later: neither called by nor restored by the helper

    helper.disable()
    assert vars(backbone)["forward"] == original and helper.enabled is False
    assert helper.schedule.num_steps == 42 and (helper.step, helper.cache_index) == (0, 0)
    assert all(c.calls[-1] == ("reset", []) for c in helper.cache_list)
    resets = sum(len(c.calls) for c in helper.cache_list)
    helper.disable()
    assert sum(len(c.calls) for c in helper.cache_list) == resets

    helper.enable()  # resumes without a reset of its own; the next run rescales
    assert backbone.forward == helper._wrapped_backbone_call
    assert helper.schedule.num_steps == 42


def test_enable_installs_the_most_derived_wrapper():
    class Counting(StepsHelper):
        def _wrapped_backbone_call(self, *args, **kwargs):
            self.wrapped = getattr(self, "wrapped", 0) + 1
            return super()._wrapped_backbone_call(*args, **kwargs)

    backbone = Backbone()
    helper = Counting(RecordingSchedule(), RecordingCache(), backbone, "forward")
    helper.enable()
    backbone.forward(latent(0))
    assert helper.wrapped == 1 and backbone.calls == 1


def test_python_subclass_hooks_are_called_through_the_instance():
    class TupleHelper(StepsHelper):
        def _extract_latent(self, *args, **kwargs):
            return kwargs["sample"]

        def _unpack_noise_pred(self, noise_pred):
            return noise_pred[0]

        def _pack_noise_pred(self, noise_pred):
            return (noise_pred, "packed")

    class TupleBackbone:
        def forward(self, **kwargs):
            return (kwargs["sample"] * 2, "extra")

    backbone = TupleBackbone()
    helper = TupleHelper(RecordingSchedule(), RecordingCache(), backbone, "forward")
    helper.enable()
    results = [backbone.forward(sample=latent(v)) for v in (1, 2, 3)]
    assert [r[1] for r in results] == ["packed"] * 3
    assert torch.equal(results[2][0], results[1][0])  # predicted: the unpacked stored output


def test_set_params_cache_mode_and_keywords(monkeypatch):
    helper, _ = make_helper()
    old = helper.cache_list
    made = []

    def fake_create_cache(name):
        made.append(name)
        return RecordingCache()

    monkeypatch.setattr(cache_helper, "create_cache", fake_create_cache)
    helper.set_params(cache_mode="taylor", max_order=2)
    assert made == ["taylor"] * 100
    assert helper.cache_list is not old and len({id(c) for c in helper.cache_list}) == 100
    expected = ("set_params", [("cache_mode", "taylor"), ("max_order", 2)])
    assert all(c.calls == [expected] for c in helper.cache_list)  # fresh, not reset
    assert helper.schedule.log == [("set_params", {"cache_mode": "taylor", "max_order": 2})]


def test_set_params_with_the_real_factories():
    helper, _ = make_helper()
    helper.set_params(cache_mode="default")
    assert all(type(c) is ReuseCache for c in helper.cache_list)
    old_schedule = helper.schedule
    helper.set_params(schedule="periodic", cache_interval=3)
    assert type(helper.schedule) is PeriodicSchedule and helper.schedule is not old_schedule
    assert (helper.schedule.cache_interval, helper.schedule.start_step, helper.schedule.num_steps) == (3, 2, 0)


@pytest.mark.parametrize(
    "mode, error, message",
    [
        ("midpoint", ValueError,
         "Switching to the cache mode midpoint is not supported. "
         f"Use one of the following cache modes: {SUPPORTED}."),
        (1, TypeError, "Argument 'cache_mode' has incorrect type (expected str, got int)"),
    ],
)
def test_set_params_refusals_change_nothing(mode, error, message):
    helper, _ = make_helper()
    caches = list(helper.cache_list)
    with pytest.raises(error) as info:
        helper.set_params(cache_mode=mode, cache_interval=5)
    assert str(info.value) == message
    assert helper.cache_list == caches and not any(c.calls for c in caches)
    assert helper.schedule.log == [] and helper.schedule.cache_interval == 2


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((latent(1),), {"hidden_states": latent(2)}, latent(1)),
        ((), {"hidden_states": latent(2)}, latent(2)),
        ((), {"hidden_states": None}, None),
    ],
)
def test_extract_latent(args, kwargs, expected):
    helper, _ = make_helper()
    result = helper._extract_latent(*args, **kwargs)
    assert result is None if expected is None else torch.equal(result, expected)


def test_no_latent_and_non_tensor_outputs_are_refused():
    helper, backbone = make_helper()
    with pytest.raises(ValueError, match=r"^Model does not support caching\.$"):
        helper._extract_latent(timestep=3)
    parameter = torch.nn.Parameter(torch.ones(1))
    assert helper._unpack_noise_pred(parameter) is parameter
    assert helper._pack_noise_pred(parameter) is parameter

    backbone.forward = lambda x: (x, x)
    helper.backbone_call = backbone.forward
    helper.enable()
    with pytest.raises(ValueError, match=r"^Noise prediction is not a tensor\.$"):
        backbone.forward(latent(0))
    assert not any(name == "put" for c in helper.cache_list for name, _ in c.calls)


@pytest.mark.parametrize(
    "value, message",
    [
        (3.0, "Argument 'num_steps' has incorrect type (expected int, got float)"),
        (True, "Argument 'num_steps' has incorrect type (expected int, got bool). "
               "Note that subclasses of built-in types are refused."),
    ],
)
def test_step_count_must_be_an_int(value, message):
    helper, backbone = make_helper(num_steps=value)
    helper.enable()
    with pytest.raises(TypeError) as info:
        backbone.forward(latent(0))
    assert str(info.value) == message
    assert not any(c.calls for c in helper.cache_list) and helper.schedule.num_steps == 0


@pytest.mark.parametrize("calls_per_step", [1, 2])
def test_single_step_runs_in_a_row_are_each_a_new_run(calls_per_step):
    helper, backbone = make_helper(num_steps=1)
    helper.enable()
    for run in range(3):
        for _ in range(calls_per_step):
            backbone.forward(latent(run))
        assert used(helper) == [("put", 0, k) for k in range(calls_per_step)]
        assert (helper.step, helper.cache_index) == (0, calls_per_step)
    befores = [kw["step"] for kind, kw in helper.schedule.log if kind == "before"]
    assert befores == [0, 0, 0]
    assert backbone.calls == 3 * calls_per_step


def test_more_than_100_calls_in_one_step_are_refused():
    helper, backbone = make_helper()
    helper.enable()
    x = latent(0)
    for _ in range(100):
        backbone.forward(x)
    assert helper.cache_index == 100 and backbone.calls == 100
    with pytest.raises(ValueError, match="More than 100 backbone calls in one step"):
        backbone.forward(x)
    assert backbone.calls == 100
