import pytest
import torch

from ostrel_kiv.algorithms.caching.helper import custom_helper
from ostrel_kiv.algorithms.caching.helper.cache_helper import CacheHelper
from ostrel_kiv.algorithms.caching.helper.custom_helper import CustomHelper
from ostrel_kiv.algorithms.caching.mode.reuse_cache import ReuseCache
from ostrel_kiv.algorithms.caching.schedule.periodic_schedule import PeriodicSchedule

from fixtures.recording_cache import RecordingCache


class RecordingSchedule(PeriodicSchedule):
    def __init__(self, start_step=1, cache_interval=2):
        super().__init__(start_step=start_step, cache_interval=cache_interval)
        self.log = []

    def adapt_before_step(self, **kwargs):
        self.log.append(("before", kwargs["step"]))

    def adapt_after_step(self, **kwargs):
        self.log.append(("after", kwargs["step"]))


class NeverComputes(RecordingSchedule):
    def rescale(self, num_steps, **kwargs):
        self.schedule = [0] * num_steps


class Backbone:
    def __init__(self, tuple_output=False):
        self.calls = 0
        self.tuple_output = tuple_output

    def forward(self, *args, **kwargs):
        self.calls += 1
        x = args[0] if args else kwargs.get("hidden_states", torch.zeros(1))
        out = x + 100 * self.calls
        return (out, torch.zeros(1)) if self.tuple_output else out


class Pipe:
    """Calls its backbone `calls_per_step` times per step, with a new latent at every step."""

    def __init__(self, backbone, calls_per_step=2, fail_at=None):
        self.backbone = backbone
        self.calls_per_step = calls_per_step
        self.fail_at = fail_at
        self.runs = 0

    def generate(self, prompt=None, num_inference_steps=3):
        self.runs += 1
        outputs = []
        # the helper checks the count at the first backbone call; a fallback keeps the loop going
        count = num_inference_steps if type(num_inference_steps) is int else 3
        for step in range(count):
            if step == self.fail_at:
                raise RuntimeError("interrupted")
            x = torch.full((2,), float(step))
            outputs.extend(self.backbone.forward(x) for _ in range(self.calls_per_step))
        return outputs


def configured(calls_per_step=2, schedule=None, tuple_output=False, pipe_kwargs=None):
    backbone = Backbone(tuple_output)
    pipe = Pipe(backbone, calls_per_step, **(pipe_kwargs or {}))
    helper = CustomHelper(RecordingSchedule() if schedule is None else schedule, RecordingCache(empty=torch.full((1,), -1.0)))
    helper.configure(backbone, "forward", pipe, "generate", "num_inference_steps", calls_per_step)
    return helper, pipe, backbone


def used(helper):
    out = []
    for position, cache in enumerate(helper.cache_list):
        for name, kwargs in cache.calls:
            if name in ("put", "get"):
                out.append((dict(kwargs)["step"], position))
        cache.calls.clear()
    return sorted(out)


def test_unconfigured_helper_changes_nothing():
    assert custom_helper.__file__.endswith(".so")
    assert CustomHelper.__doc__.startswith("Cache helper for custom pipelines.")
    assert issubclass(CustomHelper, CacheHelper)
    schedule, cache = RecordingSchedule(), RecordingCache(empty=torch.full((1,), -1.0))
    helper = CustomHelper(schedule, cache)
    assert vars(helper) == {
        "schedule": schedule, "cache": cache, "configured": False, "enabled": False, "pipe_num_steps": 1}
    assert list(vars(helper)) == ["schedule", "cache", "configured", "enabled", "pipe_num_steps"]
    helper.enable()
    helper.disable()
    assert vars(helper)["enabled"] is False and "cache_list" not in vars(helper)


@pytest.mark.parametrize(
    "args, message",
    [
        ((1, 2, "s", 3.0), "Argument 'backbone_call_method' has incorrect type (expected str, got int)"),
        (("forward", None, 1, 2), "Argument 'pipe_call_method' has incorrect type (expected str, got NoneType)"),
        (("forward", "generate", b"n", True), "Argument 'step_argument' has incorrect type (expected str, got bytes)"),
        (("forward", "generate", "n", True),
         "Argument 'num_backbone_calls_per_step' has incorrect type (expected int, got bool). "
         "Note that subclasses of built-in types are refused."),
    ],
)
def test_configure_type_checks_in_order(args, message):
    helper = CustomHelper(RecordingSchedule(), RecordingCache(empty=torch.full((1,), -1.0)))
    before = dict(vars(helper))
    backbone_method, pipe_method, step_argument, calls = args
    with pytest.raises(TypeError) as info:
        helper.configure(Backbone(), backbone_method, Pipe(None), pipe_method, step_argument, calls)
    assert str(info.value) == message
    assert vars(helper) == before


@pytest.mark.parametrize("calls", [0, -1, 101, 2**70])
def test_configure_refuses_call_counts_outside_1_to_100(calls):
    helper = CustomHelper(RecordingSchedule(), RecordingCache(empty=torch.full((1,), -1.0)))
    before = dict(vars(helper))
    with pytest.raises(ValueError, match="between 1 and 100"):
        helper.configure(Backbone(), "forward", Pipe(None), "generate", "n", calls)
    assert vars(helper) == before


def test_configure_hooks_both_calls():
    helper, pipe, backbone = configured()
    original_forward = Backbone.forward.__get__(backbone)
    assert helper.configured is True and helper.enabled is True
    assert pipe.generate == helper._wrapped_pipe_call and backbone.forward == helper._wrapped_backbone_call
    assert helper.pipe_call == Pipe.generate.__get__(pipe) and helper.backbone_call == original_forward
    assert (helper.step_argument, helper.num_backbone_calls, helper.call_method) == (
        "num_inference_steps", 2, "forward")
    fields = list(vars(helper))
    assert fields[fields.index("pipe_num_steps") + 1:][:5] == [
        "pipe", "pipe_call_method", "pipe_call", "step_argument", "num_backbone_calls"]
    caches = helper.cache_list
    assert len(caches) == 100 and all(type(c) is RecordingCache for c in caches)
    assert len({id(c) for c in caches} | {id(helper.cache)}) == 101


def test_default_is_one_call_per_step():
    backbone = Backbone()
    pipe = Pipe(backbone, calls_per_step=1)
    helper = CustomHelper(RecordingSchedule(), RecordingCache(empty=torch.full((1,), -1.0)))
    helper.configure(backbone, "forward", pipe, "generate", "num_inference_steps")
    pipe.generate(num_inference_steps=3)
    assert used(helper) == [(0, 0), (1, 0), (2, 0)]


def test_step_table_protocol_and_outputs():
    helper, pipe, backbone = configured()  # three steps: schedule [1, 1, 0]

    outputs = pipe.generate("a cat", num_inference_steps=3)
    assert helper.pipe_num_steps == 3 and helper.schedule.schedule == [1, 1, 0]
    assert used(helper) == [(0, 0), (0, 1), (1, 0), (1, 1), (2, 0), (2, 1)]
    assert (helper.step, helper.cache_index) == (3, 0)
    assert helper.schedule.log == [("before", 0), ("after", 0), ("before", 1), ("after", 1),
                                   ("before", 2), ("after", 2)]
    assert backbone.calls == 4
    assert torch.equal(outputs[4], outputs[2]) and torch.equal(outputs[5], outputs[3])


def test_each_pipeline_call_starts_clean_also_after_an_interruption():
    helper, pipe, backbone = configured(pipe_kwargs={"fail_at": 1})
    with pytest.raises(RuntimeError, match="interrupted"):
        pipe.generate(num_inference_steps=3)
    assert (helper.step, helper.cache_index) == (1, 0)
    pipe.fail_at = None
    used(helper)
    pipe.generate(num_inference_steps=3)
    assert used(helper)[:2] == [(0, 0), (0, 1)]
    first_cache = helper.cache_list[0]
    pipe.generate(num_inference_steps=3)
    # reset at the pipeline call (to one step), then again at its first backbone call (to three)
    assert [name for name, _ in first_cache.calls][:3] == ["reset", "reset", "put"]


@pytest.mark.parametrize(
    "call",
    [
        lambda pipe: pipe.generate("a cat"),
        lambda pipe: pipe.generate("a cat", 3),  # the count given by position is not found
        lambda pipe: pipe.generate(steps=3),
    ],
)
def test_missing_step_keyword(call):
    helper, pipe, backbone = configured()
    helper.step = 7
    with pytest.raises(ValueError) as info:
        call(pipe)
    assert str(info.value) == "The argument num_inference_steps was not found in the kwargs of the pipe call."
    assert pipe.runs == 0 and helper.step == 0 and helper.schedule.num_steps == 1


@pytest.mark.parametrize(
    "count, message",
    [
        (3.0, "Expected int, got float"),
        (None, "Argument 'num_steps' has incorrect type (expected int, got NoneType)"),
    ],
)
def test_step_count_types(count, message):
    helper, pipe, backbone = configured()
    with pytest.raises(TypeError) as info:
        pipe.generate(num_inference_steps=count)
    assert str(info.value) == message
    assert backbone.calls == 0 and helper.schedule.num_steps == 1


def test_tuple_outputs_are_packed_in_one_element_tuples():
    helper, pipe, backbone = configured(tuple_output=True)
    outputs = pipe.generate(num_inference_steps=3)
    assert all(type(o) is tuple and len(o) == 1 for o in outputs)
    stored = [c for c in helper.cache_list[0].calls if c[0] == "put"]
    assert all(dict(kw)["noise_pred"].shape == (2,) for _, kw in stored)
    assert torch.equal(outputs[4][0], outputs[2][0])  # predicted in the same form


def test_latent_falls_back_to_an_empty_tensor():
    helper, _, backbone = configured(calls_per_step=1)
    helper.pipe_num_steps = 2
    backbone.forward(timestep=1)
    (name, kwargs), = [c for c in helper.cache_list[0].calls if c[0] == "put"]
    assert type(dict(kwargs)["latent"]) is torch.Tensor and dict(kwargs)["latent"].numel() == 0
    assert torch.equal(helper._extract_latent(torch.ones(1), hidden_states=torch.zeros(1)), torch.ones(1))
    assert torch.equal(helper._extract_latent(hidden_states=torch.zeros(1)), torch.zeros(1))


def test_keywords_handed_to_the_caches():
    helper, pipe, _ = configured(calls_per_step=1)
    pipe.generate(num_inference_steps=3)
    put, get = [c for c in helper.cache_list[0].calls if c[0] != "reset"][1:3]
    assert [k for k, _ in put[1]] == ["noise_pred", "step", "schedule", "latent"]
    assert [k for k, _ in get[1]] == ["step", "latent", "schedule"]
    assert dict(get[1])["schedule"] == [1, 1, 0]


def test_disable_and_enable_again():
    helper, pipe, backbone = configured()
    helper.disable()
    assert vars(pipe)["generate"] == helper.pipe_call and vars(backbone)["forward"] == helper.backbone_call
    assert helper.enabled is False and helper.schedule.num_steps == 42
    helper.disable()
    assert helper.schedule.num_steps == 42
    pipe.generate(num_inference_steps=3)
    assert backbone.calls == 6  # uncached
    helper.enable()
    assert pipe.generate == helper._wrapped_pipe_call and backbone.forward == helper._wrapped_backbone_call


def test_configure_on_an_enabled_helper_disables_first():
    helper, pipe, backbone = configured()
    helper.configure(backbone, "forward", pipe, "generate", "num_inference_steps", 2)
    assert helper.pipe_call == Pipe.generate.__get__(pipe)
    assert helper.backbone_call == Backbone.forward.__get__(backbone)
    pipe.generate(num_inference_steps=3)
    assert backbone.calls == 4 and pipe.runs == 1


def test_prediction_before_any_computed_call():
    helper, pipe, backbone = configured(calls_per_step=1, schedule=NeverComputes())
    outputs = pipe.generate(num_inference_steps=2)
    assert backbone.calls == 0 and "return_tuple" not in vars(helper)
    assert all(torch.equal(o, torch.full((1,), -1.0)) for o in outputs)


def test_runs_with_the_reuse_cache():
    backbone = Backbone()
    pipe = Pipe(backbone, calls_per_step=2)
    helper = CustomHelper(PeriodicSchedule(start_step=1, cache_interval=3), ReuseCache())
    helper.configure(backbone, "forward", pipe, "generate", "num_inference_steps", 2)
    outputs = pipe.generate(num_inference_steps=4)  # schedule [1, 1, 0, 0]
    assert backbone.calls == 4
    assert outputs[4] is outputs[2] and outputs[7] is outputs[3]
