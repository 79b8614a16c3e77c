import logging
from collections import UserDict

import pytest
import torch
from diffusers import FlowMatchEulerDiscreteScheduler

from ostrel_kiv.algorithms.caching.helper import midpoint_helper
from ostrel_kiv.algorithms.caching.helper.diffusers_helper import DiffusersHelper
from ostrel_kiv.algorithms.caching.helper.factory import create_cache_helper
from ostrel_kiv.algorithms.caching.helper.midpoint_helper import MidpointHelper, get_last_cache_step
from ostrel_kiv.algorithms.caching.mode.cache import Cache
from ostrel_kiv.algorithms.caching.mode.midpoint import MidpointCache
from ostrel_kiv.algorithms.caching.mode.reuse_cache import ReuseCache
from ostrel_kiv.algorithms.caching.schedule.cache_schedule import CacheSchedule
from ostrel_kiv.algorithms.caching.schedule.periodic_schedule import PeriodicSchedule

WARNING = (
    "The `midpoint` cache_mode was designed for the `FlowMatchEulerDiscreteScheduler`."
    "It might not work as expected with other schedulers."
)
PERIODIC_10 = [1, 1, 1, 0, 1, 0, 1, 0, 1, 1]


# ---- fakes ----------------------------------------------------------------------------------


class IndexLog:
    """A scheduler table that records the indices read from it (the fake scheduler reads its own
    copy, so only the helper's reads are logged)."""

    def __init__(self, values):
        self.values = values
        self.reads = []

    def __getitem__(self, index):
        self.reads.append(index)
        return self.values[index]

    def __len__(self):
        return len(self.values)


class FakeScheduler:
    """A flow-matching Euler scheduler in miniature, with distinct sigmas and timesteps."""

    def __init__(self):
        self.calls = []
        self.timesteps = None
        self.sigmas = None

    def set_timesteps(self, num_steps):
        self._sigmas = torch.linspace(1.0, 0.0, num_steps + 1) ** 2
        self.sigmas = IndexLog(self._sigmas)
        self.timesteps = IndexLog(self._sigmas[:-1] * 1000)
        self._index = 0

    def step(self, model_output, timestep, sample, return_dict=False):
        self.calls.append((model_output, timestep, sample))
        i = self._index
        self._index += 1
        return (sample + (self._sigmas[i + 1] - self._sigmas[i]) * model_output,)


class FakeBackbone:
    """Records each real evaluation; its output depends on the latent and the timestep."""

    def __init__(self):
        self.calls = []

    def forward(self, hidden_states, timestep, scale=1.0):
        out = torch.sin(hidden_states * 3.0) * scale + timestep.reshape(-1, 1) * 0.7
        self.calls.append((hidden_states.clone(), timestep.clone(), out))
        return out


class FakePipe:
    def __init__(self):
        self.scheduler = FakeScheduler()
        self.transformer = FakeBackbone()
        self.helper = None

    def __call__(self, num_steps, latents, on_step=None):
        """A denoising loop as diffusers writes it: normalized 1-D timesteps to the backbone."""
        self.scheduler.set_timesteps(num_steps)
        self.scheduler._timesteps = self.scheduler._sigmas[:-1] * 1000
        for i in range(num_steps):
            t = self.scheduler._timesteps[i]
            noise_pred = self.transformer.forward(latents, t.expand(latents.shape[0]) / 1000)
            latents = self.scheduler.step(noise_pred, t, latents)[0]
            if on_step is not None:
                on_step(i, noise_pred)
        return latents


class RecordingMidpointCache(MidpointCache):
    """A midpoint cache that records its puts and, at each get, the steps it holds."""

    def __init__(self):
        super().__init__()
        self.log = []

    def put(self, noise_pred, **kwargs):
        self.log.append(("put", kwargs))
        super().put(noise_pred, **kwargs)

    def get(self, **kwargs):
        self.log.append(("get", kwargs["step"], (self.step_prev, self.step)))
        return super().get(**kwargs)


class RecordingHelper(MidpointHelper):
    """Records the middle step and the step at every middle-latent computation."""

    def _extrapolate_middle_latent(self, latent, middle_step):
        self.middles.append((self.step, middle_step))
        return super()._extrapolate_middle_latent(latent, middle_step)


def make_helper(schedule=None, cache=None, helper_class=MidpointHelper):
    pipe = FakePipe()
    helper = helper_class(
        PeriodicSchedule() if schedule is None else schedule,
        MidpointCache() if cache is None else cache,
        pipe,
        pipe.transformer,
    )
    return helper, pipe


class Fixed(CacheSchedule):
    def __init__(self, entries):
        super().__init__()
        self.entries = entries

    def rescale(self, num_steps, **kwargs):
        self.schedule = list(self.entries)


def schedule_of(entries):
    schedule = Fixed(entries)
    schedule.reset(len(entries))
    return schedule


# ---- get_last_cache_step ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "entries, step, expected",
    [
        (PERIODIC_10, 0, 0),
        (PERIODIC_10, 2, 3),
        (PERIODIC_10, 4, 5),
        (PERIODIC_10, 8, 8),
        (PERIODIC_10, 9, 9),
        ([1, 0, 0, 0], 0, 3),
    ],
)
def test_get_last_cache_step(entries, step, expected):
    result = get_last_cache_step(schedule_of(entries), step)
    assert result == expected and type(result) is int


@pytest.mark.parametrize(
    "step, given, note",
    [(True, "bool", True), (2.0, "float", False)],
)
def test_get_last_cache_step_refuses_non_int_step(step, given, note):
    message = f"Argument 'step' has incorrect type (expected int, got {given})"
    with pytest.raises(TypeError) as info:
        get_last_cache_step(schedule_of(PERIODIC_10), step)
    assert str(info.value).startswith(message)
    assert (str(info.value) != message) is note


# ---- a whole run on a fake pipeline -------------------------------------------------------------


def run_recorded(entries):
    """Runs the fake pipeline once through an enabled helper and records what each step did."""
    scheduler_cache = RecordingMidpointCache()
    helper, pipe = make_helper(schedule_of(entries), RecordingMidpointCache(), RecordingHelper)
    helper.middles = []
    helper.enable()
    helper.scheduler_cache = scheduler_cache
    after = []  # (counter, current_compute_step) after each scheduler call
    returned = []

    def on_step(i, noise_pred):
        after.append((helper.step, helper.current_compute_step))
        returned.append(noise_pred)

    result = pipe(len(entries), torch.linspace(-1.0, 1.0, 6).reshape(2, 3), on_step)
    return helper, pipe, scheduler_cache, after, returned, result


def test_run_table_of_the_periodic_schedule():
    helper, pipe, scheduler_cache, after, returned, _ = run_recorded(PERIODIC_10)

    # step s, middle step
    assert helper.middles == [(1, 1.0), (2, 2.5), (4, 4.5), (6, 6.5), (8, 8.0), (9, 9.0)]
    assert all(type(m) is float for _, m in helper.middles)
    # counter and current_compute_step after each step's scheduler call
    assert after == [(0, 0), (2, 2), (3, 4), (4, 4), (5, 6), (6, 6), (7, 8), (8, 8), (9, 9), (10, 10)]
    # keys of the scheduler cache's records, in order
    puts = [entry[1]["step"] for entry in scheduler_cache.log if entry[0] == "put"]
    assert puts == [-1, 1, 3, 5, 7, 8, 9]
    # records held when the middle latent is made: (first noise pred step, middle step) reads
    gets = [(entry[1], entry[2]) for entry in scheduler_cache.log if entry[0] == "get"]
    held = {(None, -1): [1, 1.0], (-1, 1): [2, 2.5], (1, 3): [4, 4.5], (3, 5): [6, 6.5],
            (5, 7): [8, 8.0], (7, 8): [9, 9.0]}
    assert [(step, pair) for step, pair in gets] == [
        (step, pair) for pair, steps in held.items() for step in steps
    ]
    # sigma indices: s, ceil(m), floor(m); timestep indices: ceil(m), floor(m)
    assert pipe.scheduler.sigmas.reads == [1, 1, 1, 2, 3, 2, 4, 5, 4, 6, 7, 6, 8, 8, 8, 9, 9, 9]
    assert pipe.scheduler.timesteps.reads == [1, 1, 3, 2, 5, 4, 7, 6, 8, 8, 9, 9]
    # the call position's cache stores the middle outputs; step 0 by the base computation
    cache_puts = [entry[1]["step"] for entry in helper.cache_list[0].log if entry[0] == "put"]
    assert cache_puts == [0, 1.0, 2.5, 4.5, 6.5, 8.0, 9.0]
    assert len(pipe.transformer.calls) == 7
    # step 2 lies on the line through the outputs at 1.0 and 2.5
    out_1, out_25 = pipe.transformer.calls[1][2], pipe.transformer.calls[2][2]
    torch.testing.assert_close(returned[2], out_1 + (out_25 - out_1) / 1.5 * 1.0)
    # step 3 continues that line beyond 2.5 with half its slope
    torch.testing.assert_close(returned[3], out_25 + (out_25 - out_1) / 1.5 * 0.5 * 0.5)
    # the next run starts afresh
    pipe(10, torch.zeros(2, 3))
    assert helper.current_compute_step == 10 and scheduler_cache.log[-1][0] == "put"
    assert [e[1]["step"] for e in scheduler_cache.log if e[0] == "put"][-7:] == puts


def test_run_computing_every_step_matches_the_backbone():
    helper, pipe, scheduler_cache, after, returned, result = run_recorded([1] * 6)
    timesteps = pipe.scheduler._timesteps
    assert helper.middles == [(s, float(s)) for s in range(1, 6)]
    assert [e[1]["step"] for e in scheduler_cache.log if e[0] == "put"] == [-1, 1, 2, 3, 4, 5]
    assert len(pipe.transformer.calls) == 6
    latents = [sample for _, _, sample in pipe.scheduler.calls]
    for s, (latent_in, timestep_in, out) in enumerate(pipe.transformer.calls):
        torch.testing.assert_close(latent_in, latents[s])  # no sigma difference at the middle
        torch.testing.assert_close(timestep_in, (timesteps[s] / 1000).expand(2))
        torch.testing.assert_close(returned[s], out)
    torch.testing.assert_close(result, FakePipe()(6, torch.linspace(-1.0, 1.0, 6).reshape(2, 3)))


class ListAndMappingHooks(MidpointHelper):
    """Overrides that hand back a list and a non-dict mapping, as `args, kwargs = ...` allows."""

    def _change_timestep(self, step, *args, **kwargs):
        args, kwargs = super()._change_timestep(step, *args, **kwargs)
        return [list(args), UserDict(kwargs)]

    def _change_latent(self, latent, *args, **kwargs):
        args, kwargs = super()._change_latent(latent, *args, **kwargs)
        return [list(args), UserDict(kwargs)]


def test_overridden_hooks_may_return_any_sequence_and_mapping():
    helper, pipe = make_helper(schedule_of([1] * 6), helper_class=ListAndMappingHooks)
    helper.enable()
    result = pipe(6, torch.linspace(-1.0, 1.0, 6).reshape(2, 3))
    torch.testing.assert_close(result, FakePipe()(6, torch.linspace(-1.0, 1.0, 6).reshape(2, 3)))
    assert len(pipe.transformer.calls) == 6


def test_first_computing_step_without_a_scheduler_record_fails_before_the_backbone():
    helper, pipe = make_helper(schedule_of([1, 1, 0]))
    helper.enable()
    pipe.scheduler.set_timesteps(3)
    x = torch.ones(1, 3)
    t = torch.ones(1)
    pipe.transformer.forward(x, t)  # step 0; the pipeline never calls the scheduler
    with pytest.raises(ValueError, match="^Cache for current noise prediction is empty$"):
        pipe.transformer.forward(x + 1, t)
    assert len(pipe.transformer.calls) == 1 and helper.current_compute_step == 0


def test_prediction_is_asked_of_the_call_position_as_it_stands_after_the_store():
    helper, pipe = make_helper(schedule_of([1, 1, 1]))
    pipe.scheduler.set_timesteps(3)
    helper.scheduler_cache.put(torch.zeros(1, 3), step=-1, schedule=[1, 1, 1])
    helper.step = 1
    replacement = RecordingMidpointCache()
    replacement.put(torch.full((1, 3), 7.0), step=0.0)

    class Replacing(MidpointCache):
        def put(self, noise_pred, **kwargs):  # a store that hands the position to another mode
            helper.cache_list[0] = replacement

    helper.cache_list[0] = Replacing()
    result = helper._compute_step(torch.ones(1, 3), torch.ones(1, 3), torch.ones(1))
    torch.testing.assert_close(result, torch.full((1, 3), 7.0))
    assert [entry[:2] for entry in replacement.log] == [("put", {"step": 0.0}), ("get", 1)]


# ---- argument rewriting ---------------------------------------------------------------------


def helper_with_timesteps(values):
    helper, pipe = make_helper()
    pipe.scheduler.timesteps = torch.tensor(values)
    return helper


@pytest.mark.parametrize(
    "passed, expected",
    [
        (torch.tensor([0.5, 0.5]), torch.tensor([0.55, 0.55])),
        (torch.tensor([0.5, 0.5], dtype=torch.float64), torch.tensor([0.55, 0.55], dtype=torch.float64)),
        (torch.tensor(1.0), torch.tensor(0.55)),  # a 0-d 1 is normalized
        (torch.tensor([1.0, 1.0]), torch.tensor([550.0, 550.0])),  # a 1-D 1 is not
        (torch.tensor(700.0), torch.tensor(550.0)),
        (torch.tensor(700, dtype=torch.int64), torch.tensor(550, dtype=torch.int64)),
    ],
)
def test_change_timestep_values(passed, expected):
    helper = helper_with_timesteps([1000.0, 800.0, 600.0, 500.0])  # floor 2 -> 600, ceil 3 -> 500
    args, kwargs = helper._change_timestep(2.5, "latent", passed)
    assert args[1].dtype == expected.dtype and args[1].shape == expected.shape
    torch.testing.assert_close(args[1], expected)


def test_change_timestep_positional_and_keyword():
    helper = helper_with_timesteps([1000.0, 800.0, 600.0, 500.0])
    t = torch.tensor([0.8])
    args, kwargs = helper._change_timestep(1, "x", t, "third", "fourth", extra=5)
    assert args[0] == "x" and args[2:] == ("third", "fourth") and kwargs == {"extra": 5}
    torch.testing.assert_close(args[1], torch.tensor([0.8]))

    given = {"timestep": t, "extra": 5}
    args, kwargs = helper._change_timestep(2, "x", "second", **given)
    assert args == ("x", "second") and set(kwargs) == {"timestep", "extra"}
    torch.testing.assert_close(kwargs["timestep"], torch.tensor([0.6]))
    assert given["timestep"] is t  # the caller's mapping is left alone


class SizeOnly:
    """A timestep that offers nothing but its size."""

    def __init__(self, size):
        self._size = size

    def size(self):
        return self._size


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("x",), {}, "Timestep must be provided."),
        ((), {"hidden_states": 1}, "Timestep must be provided."),
        (("x", torch.ones(1, 2)), {}, "Timestep that is passed to the backbone must be a scalar or a 1D tensor."),
        (("x",), {"timestep": torch.ones(2, 2, 1)}, "Timestep that is passed to the backbone must be a scalar or a 1D tensor."),
        # refused by its dimensions before anything else of it is read
        (("x", SizeOnly((2, 2))), {}, "Timestep that is passed to the backbone must be a scalar or a 1D tensor."),
    ],
)
def test_change_timestep_errors(args, kwargs, message):
    helper = helper_with_timesteps([1000.0, 800.0, 600.0, 500.0])
    with pytest.raises(ValueError) as info:
        helper._change_timestep(1.5, *args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, kwargs, expected_args, expected_kwargs",
    [
        (("old", 2, 3), {"k": 1}, ("new", 2, 3), {"k": 1}),
        (("first", 2), {"hidden_states": "old"}, ("first", 2), {"hidden_states": "new"}),
        ((), {"k": 1}, ("new",), {"k": 1}),
    ],
)
def test_change_latent(args, kwargs, expected_args, expected_kwargs):
    helper, _ = make_helper()
    assert helper._change_latent("new", *args, **kwargs) == (expected_args, expected_kwargs)


# ---- the scheduler hook -------------------------------------------------------------------------


def test_extract_noise_pred():
    helper, _ = make_helper()
    assert helper._extract_noise_pred("first", "second", model_output="kw") == "first"
    assert helper._extract_noise_pred(model_output=None, sample=1) is None
    with pytest.raises(ValueError) as info:
        helper._extract_noise_pred(sample=1, timestep=2)
    assert str(info.value) == "Model does not support midpoint caching."


def test_scheduler_hook_with_keywords_only_and_refused_call():
    helper, pipe = make_helper()
    helper.scheduler_cache = RecordingMidpointCache()
    helper.schedule.reset(10)
    helper.enable()
    output, sample = torch.ones(2), torch.zeros(2)
    pipe.scheduler.set_timesteps(10)
    result = pipe.scheduler.step(model_output=output, timestep=5, sample=sample)
    torch.testing.assert_close(result[0], sample + (pipe.scheduler._sigmas[1] - 1.0) * output)
    assert pipe.scheduler.calls == [(output, 5, sample)]
    assert helper.scheduler_cache.log == [("put", {"step": -1, "schedule": PERIODIC_10})]
    assert helper.scheduler_cache.cache is output
    with pytest.raises(ValueError, match="^Model does not support midpoint caching.$"):
        pipe.scheduler.step(timestep=5, sample=sample)
    assert len(pipe.scheduler.calls) == 1 and len(helper.scheduler_cache.log) == 1
    # a counter away from current_compute_step is not recorded but still steps
    helper.step = 3
    pipe.scheduler.step(output, 5, sample)
    assert len(pipe.scheduler.calls) == 2 and len(helper.scheduler_cache.log) == 1


def test_enable_and_disable_hook_the_scheduler_once():
    helper, pipe = make_helper()
    saved_step = pipe.scheduler.step
    assert helper.scheduler is pipe.scheduler and helper.scheduler_call == saved_step
    helper.disable()  # a new helper: nothing to undo, no reset
    assert "step" not in vars(pipe.scheduler) and helper.schedule.num_steps == 0
    helper.enable()
    installed = pipe.scheduler.step
    assert installed == helper._wrapped_scheduler_call
    assert pipe.transformer.forward == helper._wrapped_backbone_call
    helper.enable()
    assert pipe.scheduler.step is installed
    helper.current_compute_step = 4
    helper.scheduler_cache.put(torch.ones(1), step=1)
    helper.disable()
    assert vars(pipe.scheduler)["step"] == saved_step
    assert vars(pipe.scheduler)["step"].__func__ is FakeScheduler.step
    assert pipe.transformer.forward == helper.backbone_call
    assert helper.enabled is False and helper.schedule.num_steps == 42
    assert helper.current_compute_step == 0 and helper.scheduler_cache.cache is None
    replacement = object()
    pipe.scheduler.step = replacement
    helper.disable()
    assert pipe.scheduler.step is replacement


def test_enable_installs_the_most_derived_scheduler_hook():
    class Derived(MidpointHelper):
        def _wrapped_scheduler_call(self, *args, **kwargs):
            return "derived"

    helper, pipe = make_helper(helper_class=Derived)
    helper.enable()
    assert pipe.scheduler.step(1, 2, 3) == "derived"


# ---- construction, parameters, reset ------------------------------------------------------------


class EulerSubclass(FlowMatchEulerDiscreteScheduler):
    pass


@pytest.mark.parametrize(
    "scheduler, warned",
    [(FakeScheduler(), True), (FlowMatchEulerDiscreteScheduler(), False), (EulerSubclass(), False)],
)
def test_construction_and_warning(caplog, scheduler, warned):
    caplog.set_level(logging.DEBUG, logger="ostrel")
    pipe = FakePipe()
    pipe.scheduler = scheduler
    helper = MidpointHelper(PeriodicSchedule(), MidpointCache(), pipe, pipe.transformer)
    messages = [(r.levelno, r.getMessage()) for r in caplog.records]
    assert messages == ([(logging.WARNING, WARNING)] if warned else [])
    assert isinstance(helper, DiffusersHelper) and midpoint_helper.__file__.endswith(".so")
    assert MidpointHelper.__doc__ == "Helper class for midpoint caching."
    assert list(vars(helper))[-4:] == ["scheduler", "scheduler_call", "scheduler_cache", "current_compute_step"]
    assert type(helper.scheduler_cache) is MidpointCache and helper.scheduler_cache.cache is None
    assert helper.current_compute_step == 0 and helper.enabled is False
    assert helper.backbone is pipe.transformer and len(helper.cache_list) == 100


class RecordingParams(Cache):
    def __init__(self):
        self.params = []

    def put(self, noise_pred, **kwargs):
        pass

    def get(self, **kwargs):
        return None

    def reset(self):
        pass

    def set_params(self, **kwargs):
        self.params.append(kwargs)


def test_set_params_passes_every_keyword_and_switches_nothing():
    class ParamsSchedule(PeriodicSchedule):
        def set_params(self, **kwargs):
            self.params = kwargs

    helper, _ = make_helper(ParamsSchedule(), RecordingParams())
    caches, schedule, scheduler_cache = list(helper.cache_list), helper.schedule, helper.scheduler_cache
    keywords = {"cache_mode": "taylor", "schedule": "adaptive", "max_order": 2}
    helper.set_params(**keywords)
    assert helper.schedule is schedule and helper.cache_list == caches
    assert all(cache.params == [keywords] for cache in helper.cache_list)
    assert schedule.params == keywords and helper.scheduler_cache is scheduler_cache


@pytest.mark.parametrize("num_steps, given", [(True, "bool"), (10.0, "float"), (None, "NoneType")])
def test_reset_refuses_a_non_int_before_any_change(num_steps, given):
    helper, _ = make_helper()
    helper.current_compute_step = 5
    helper.schedule.reset(10)
    with pytest.raises(TypeError, match=rf"^Argument 'num_steps' has incorrect type \(expected int, got {given}\)"):
        helper._reset(num_steps)
    assert helper.current_compute_step == 5 and helper.schedule.num_steps == 10
    helper._reset(7)
    assert helper.current_compute_step == 0 and helper.schedule.num_steps == 7


# ---- end to end on the tiny Flux pipeline ------------------------------------------------------


def flux_helper(tiny_flux, schedule):
    helper = create_cache_helper(tiny_flux.pipe, schedule, MidpointCache(), False)
    assert type(helper) is MidpointHelper and helper.enabled is False
    helper.enable()
    return helper


def test_flux_computing_every_step_matches_uncached(tiny_flux):
    uncached = tiny_flux.run(num_inference_steps=6)
    uncached_calls = tiny_flux.transformer_calls.count
    tiny_flux.reset_counters()
    flux_helper(tiny_flux, Fixed([1] * 6))
    cached = tiny_flux.run(num_inference_steps=6)
    assert tiny_flux.transformer_calls.count == uncached_calls == 6
    torch.testing.assert_close(cached, uncached, atol=1e-5, rtol=1e-5)


def test_flux_periodic_schedule_is_close_and_cheaper(tiny_flux):
    pipe = tiny_flux.pipe
    transformer_forward, scheduler_step = pipe.transformer.forward, pipe.scheduler.step
    uncached = tiny_flux.run(num_inference_steps=10)
    tiny_flux.reset_counters()
    helper = flux_helper(tiny_flux, PeriodicSchedule())
    cached = tiny_flux.run(num_inference_steps=10)
    assert tiny_flux.transformer_calls.count == 7  # 10 steps, 3 of them predicted
    assert torch.isfinite(cached).all()
    assert (cached - uncached).abs().max() < 0.05  # images in [0, 1]
    again = tiny_flux.run(num_inference_steps=10)  # a second run starts afresh
    torch.testing.assert_close(again, cached)

    helper.disable()
    assert pipe.transformer.forward == transformer_forward
    assert pipe.scheduler.step == scheduler_step
    tiny_flux.reset_counters()
    torch.testing.assert_close(tiny_flux.run(num_inference_steps=10), uncached)
    assert tiny_flux.transformer_calls.count == 10
