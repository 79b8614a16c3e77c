import functools
import inspect
import types
import warnings

import pytest
import torch

from ostrel.config.krell_config import KrellConfig
from ostrel_kiv.algorithms.caching import flux_caching, utils
from ostrel_kiv.algorithms.caching.flux_caching import FluxCacheHelper, FluxCachingCacher
from ostrel_kiv.krell import krell

FLUX_WARNING = (
    "`flux_caching` is deprecated and will be removed in future versions.Please use the "
    "`periodic` cacher instead."
)


class Block(torch.nn.Module):
    """A block that counts its own evaluations and returns a new tensor at each."""

    def __init__(self, factor):
        super().__init__()
        self.factor = factor
        self.runs = 0

    def forward(self, hidden_states, scale=1.0):
        """Scales the hidden states."""
        self.runs += 1
        return hidden_states * self.factor * scale


class DualBlock(Block):
    def forward(self, hidden_states, encoder_hidden_states):
        self.runs += 1
        return encoder_hidden_states + 1, hidden_states * self.factor


class Transformer(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.transformer_blocks = torch.nn.ModuleList([DualBlock(2.0), DualBlock(3.0)])
        self.single_transformer_blocks = torch.nn.ModuleList([Block(5.0)])
        self.calls = 0

    def forward(self, hidden_states: torch.Tensor, encoder_hidden_states: torch.Tensor = None) -> torch.Tensor:
        """The transformer's own forward."""
        self.calls += 1
        for block in self.transformer_blocks:
            encoder_hidden_states, hidden_states = block(hidden_states, encoder_hidden_states)
        for block in self.single_transformer_blocks:
            hidden_states = block(hidden_states, scale=0.5)
        return hidden_states

    @property
    def block_runs(self):
        return [b.runs for b in (*self.transformer_blocks, *self.single_transformer_blocks)]


def fake_pipe(num_steps=10):
    return types.SimpleNamespace(
        transformer=Transformer(), scheduler=types.SimpleNamespace(timesteps=list(range(num_steps)))
    )


def run(pipe, num_steps=None, calls=None):
    """A run: `calls` transformer calls (the step count unless given); returns the outputs."""
    if num_steps is not None:
        pipe.scheduler.timesteps = list(range(num_steps))
    calls = len(pipe.scheduler.timesteps) if calls is None else calls
    # a new input at every call, so that a reused output shows
    return [
        pipe.transformer(torch.full((2,), float(i + 1)), encoder_hidden_states=torch.zeros(2))
        for i in range(calls)
    ]


class CountingBuilder:
    """A periodic schedule builder that counts its calls; `keywords` as a partial has them."""

    def __init__(self, cache_interval=2, start_step=1, schedule=None):
        self.keywords = {"cache_interval": cache_interval, "start_step": start_step}
        self.calls = []
        self.schedule = schedule

    def __call__(self, num_steps):
        self.calls.append(num_steps)
        if self.schedule is not None:
            return self.schedule(num_steps)
        return utils.create_periodic_schedule(num_steps, **self.keywords)


@pytest.fixture
def pipe():
    return fake_pipe()


@pytest.fixture
def builder():
    return CountingBuilder()


@pytest.fixture
def helper(pipe, builder):
    return FluxCacheHelper(pipe, builder)


def all_forwards(pipe):
    t = pipe.transformer
    return [t.forward] + [b.forward for b in (*t.transformer_blocks, *t.single_transformer_blocks)]


# FluxCacheHelper


def test_constructor_builds_a_50_step_schedule_and_installs_nothing(pipe, builder, helper):
    assert builder.calls == [50]
    assert (helper.model, helper.scheduler, helper.num_steps, helper.cur_timestep) == (pipe, builder, 50, 0)
    assert helper.schedule == utils.create_periodic_schedule(50, cache_interval=2, start_step=1)
    assert helper.original_transformer_forward is None
    assert helper.function_dicts[0] is helper.original_transformer_blocks_forward
    assert helper.function_dicts[1] is helper.original_single_blocks_forward
    assert helper.cache_transformer == {} and helper.cache_single == {} and not helper.enabled
    assert "forward" not in vars(pipe.transformer)


def test_blocks_run_only_at_computing_steps(pipe, helper):
    helper.enable()
    outputs = run(pipe, 10)
    schedule = helper.schedule
    assert schedule == [1, 1, 0, 1, 0, 1, 0, 1, 0, 1]
    assert pipe.transformer.calls == 10  # the transformer itself runs at every step
    assert pipe.transformer.block_runs == [sum(schedule)] * 3
    # a skipped step returns the outputs of the last computing step, although its input changed
    for step, entry in enumerate(schedule[1:], start=1):
        assert torch.equal(outputs[step], outputs[step - 1]) is not bool(entry)
    assert helper.cur_timestep == 10


def test_skipped_block_returns_exactly_the_stored_object(pipe, helper):
    helper.enable()
    run(pipe, 10, calls=2)  # steps 0 and 1 compute
    stored_dual, stored_single = helper.cache_transformer[0], helper.cache_single[0]
    assert stored_dual is not stored_single  # layer 0 of each family is stored apart
    assert helper.schedule[helper.cur_timestep] == 0
    runs = pipe.transformer.block_runs
    dual, single = pipe.transformer.transformer_blocks[0], pipe.transformer.single_transformer_blocks[0]
    assert dual(torch.zeros(1), torch.zeros(1)) is stored_dual
    assert single(torch.zeros(1)) is stored_single
    assert pipe.transformer.block_runs == runs


def test_a_skipped_layer_with_nothing_stored_runs_its_block(pipe):
    helper = FluxCacheHelper(pipe, CountingBuilder(schedule=lambda n: [0] * n))
    helper.enable()
    first = run(pipe, 4, calls=1)[0]
    assert pipe.transformer.block_runs == [1, 1, 1]
    assert torch.equal(first, torch.ones(2) * 2 * 3 * 5 * 0.5)
    assert torch.equal(helper.cache_single[0], first)
    run(pipe, calls=3)
    assert pipe.transformer.block_runs == [1, 1, 1]


def test_step_count_follows_the_pipeline_scheduler(pipe, builder, helper):
    helper.enable()
    assert builder.calls == [50, 50]
    run(pipe, 28)
    assert (helper.num_steps, helper.cur_timestep, len(helper.schedule)) == (28, 28, 28)
    assert builder.calls == [50, 50, 28]
    run(pipe, 50)
    assert builder.calls == [50, 50, 28, 50]

    helper.disable()
    helper.enable()
    run(pipe, 50)
    assert builder.calls == [50, 50, 28, 50, 50, 50]  # enable's schedule serves a 50-step run


def test_runs_of_the_same_length_restart_at_step_zero(pipe, helper):
    helper.enable()
    run(pipe, 6)
    stored = helper.cache_transformer[1]
    assert helper.cur_timestep == 6
    run(pipe, calls=1)
    assert helper.cur_timestep == 1
    assert helper.cache_transformer[1] is not stored  # step 0 computed again

    # an interrupted run: the next one of the same length goes on counting
    run(pipe, calls=2)
    assert helper.cur_timestep == 3
    run(pipe, calls=3)
    assert helper.cur_timestep == 6
    run(pipe, calls=1)
    assert helper.cur_timestep == 1


def test_a_failing_forward_leaves_counter_and_stored_outputs(pipe, helper):
    helper.enable()
    run(pipe, 5, calls=1)
    stored = dict(helper.cache_transformer)
    with pytest.raises(TypeError):
        pipe.transformer(None, encoder_hidden_states=torch.zeros(2))
    assert helper.cur_timestep == 1
    assert helper.cache_transformer.keys() == stored.keys()
    assert all(helper.cache_transformer[k] is v for k, v in stored.items())


def test_wrappers_pass_arguments_and_keep_the_replaced_metadata(pipe, helper):
    transformer = pipe.transformer
    originals = all_forwards(pipe)
    helper.enable()
    for module, original in zip([transformer, *transformer.transformer_blocks, *transformer.single_transformer_blocks], originals):
        wrapper = module.forward
        assert wrapper is vars(module)["forward"] and wrapper != original
        assert wrapper.__wrapped__ == original
        assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__, wrapper.__doc__) == (
            original.__name__, original.__qualname__, original.__module__, original.__doc__)
        assert inspect.signature(wrapper) == inspect.signature(original)
    assert transformer.forward.__annotations__ == Transformer.forward.__annotations__
    assert helper.original_transformer_forward == originals[0]
    # positional and keyword arguments reach the block unchanged
    assert torch.equal(transformer.single_transformer_blocks[0](torch.ones(1), scale=0.25), torch.tensor([1.25]))


def test_enable_and_disable_do_nothing_when_already_in_that_state(pipe, helper):
    originals = all_forwards(pipe)
    helper.cur_timestep = 7
    helper.disable()
    assert helper.cur_timestep == 7 and "forward" not in vars(pipe.transformer)

    helper.enable()
    wrappers = all_forwards(pipe)
    run(pipe, 10, calls=3)
    helper.enable()
    assert all_forwards(pipe) == wrappers
    assert len(helper.original_transformer_blocks_forward) == 2
    run(pipe, calls=1)
    assert helper.cur_timestep == 4  # one step per transformer call, not two

    helper.disable()
    assert all_forwards(pipe) == originals
    assert (helper.num_steps, helper.cur_timestep, helper.cache_transformer, helper.cache_single) == (50, 0, {}, {})


def test_enable_after_disable_wraps_again(pipe, helper):
    originals = all_forwards(pipe)
    helper.enable()
    helper.disable()
    helper.enable()
    assert helper.original_transformer_forward == originals[0]
    assert helper.original_transformer_blocks_forward == originals[1:3] * 2
    assert helper.original_single_blocks_forward == originals[3:] * 2
    run(pipe, 4, calls=1)
    assert pipe.transformer.calls == 1 and pipe.transformer.block_runs == [1, 1, 1]
    helper.disable()
    assert all_forwards(pipe) == originals


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({}, ValueError, "Either cache_interval or start_step must be provided."),
        ({"cache_interval": 0}, ValueError, "cache_interval must be at least 1."),
        ({"start_step": -1}, ValueError, "start_step must be non-negative."),
        ({"cache_interval": None, "start_step": None}, ValueError, "Either cache_interval or start_step must be provided."),
        ({"cache_interval": True}, TypeError,
         "Argument 'cache_interval' has incorrect type (expected int, got bool). "
         "Note that subclasses of built-in types are refused."),
        ({"cache_interval": 0, "start_step": 2.0}, TypeError,
         "Argument 'start_step' has incorrect type (expected int, got float)"),
    ],
)
def test_set_params_refusals(helper, builder, kwargs, error, message):
    schedule = helper.schedule
    with pytest.raises(error) as info:
        helper.set_params(**kwargs)
    assert str(info.value) == message
    assert builder.keywords == {"cache_interval": 2, "start_step": 1} and helper.schedule is schedule


def test_set_params_rewrites_the_builder_keywords(pipe):
    builder = functools.partial(utils.create_periodic_schedule, cache_interval=2, start_step=2)
    helper = FluxCacheHelper(pipe, builder)
    helper.enable()
    run(pipe, 12, calls=5)
    helper.set_params(cache_interval=3)
    assert builder.keywords == {"cache_interval": 3, "start_step": 2}
    assert helper.schedule == utils.create_periodic_schedule(12, cache_interval=3, start_step=2)
    assert (helper.num_steps, helper.cur_timestep) == (12, 5) and helper.cache_transformer

    schedule = helper.schedule
    with pytest.raises(ValueError, match="start_step must be non-negative."):
        helper.set_params(4, -1)
    assert builder.keywords == {"cache_interval": 4, "start_step": 2} and helper.schedule is schedule
    helper.set_params(start_step=0)
    assert helper.schedule == utils.create_periodic_schedule(12, cache_interval=4, start_step=0)


def test_save_and_retrieve(helper):
    a, b, c = object(), object(), object()
    assert helper.save_cache_transformer(0, a, b) is None
    assert helper.retrieve_cache_transformer(layer_idx=0) == (a, b)
    helper.save_cache_single(0, c)
    assert helper.retrieve_cache_single(0) is c
    assert helper.retrieve_cache_single(5) is None and helper.retrieve_cache_transformer(5) is None
    helper.cache_transformer[1] = [a, b]
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        helper.retrieve_cache_transformer(1)
    with pytest.raises(TypeError, match="Argument 'layer_idx' has incorrect type"):
        helper.save_cache_single(1.0, c)


class RecordingList(list):
    """A list whose own `append` records what it was given before appending."""

    def __init__(self):
        super().__init__()
        self.appended = []

    def append(self, value):
        self.appended.append(value)
        super().append(value)


@pytest.mark.parametrize("family, attribute", [
    ("transformer", "original_transformer_blocks_forward"),
    ("single", "original_single_blocks_forward"),
])
@pytest.mark.parametrize("held", [(), None, "forwards"], ids=["tuple", "None", "str"])
def test_wrapping_a_block_appends_as_python_does_to_a_non_list(pipe, helper, family, attribute, held):
    """`self.<list>.append(block.forward)`: an object without `append` raises AttributeError."""
    block = pipe.transformer.transformer_blocks[0]
    setattr(helper, attribute, held)
    with pytest.raises(AttributeError) as expected:
        held.append
    with pytest.raises(AttributeError) as info:
        getattr(helper, f"wrap_block_forward_{family}")(block, 0)
    assert str(info.value) == str(expected.value)
    assert "forward" not in vars(block) and getattr(helper, attribute) is held


@pytest.mark.parametrize("family, attribute, cache", [
    ("transformer", "original_transformer_blocks_forward", "cache_transformer"),
    ("single", "original_single_blocks_forward", "cache_single"),
])
def test_wrapping_a_block_calls_a_list_subclass_append(pipe, helper, family, attribute, cache):
    block = pipe.transformer.single_transformer_blocks[0]
    original = block.forward
    forwards = RecordingList()
    setattr(helper, attribute, forwards)
    getattr(helper, f"wrap_block_forward_{family}")(block, 0)
    assert forwards.appended == [original] and forwards == [original]
    # the installed wrapper runs the forward that the subclass holds
    assert torch.equal(block(torch.ones(1)), torch.tensor([5.0]))
    assert block.runs == 1 and torch.equal(getattr(helper, cache)[0], torch.tensor([5.0]))


# FluxCachingCacher


def test_cacher_declarations(monkeypatch):
    cacher = FluxCachingCacher()
    assert FluxCachingCacher.algorithm_name == "flux_caching"
    assert FluxCachingCacher.__annotations__["compatible_algorithms"] == dict[str, list[str]]
    assert FluxCachingCacher.compatible_algorithms == {
        "factorizer": ["qkv_diffusers"],
        "distiller": ["hyper"],
        "compiler": ["torch_compile", "stable_fast"],
        "quantizer": ["diffusers_int8", "diffusers_higgs", "fp8", "torchao"],
    }
    hyperparameters = cacher.get_hyperparameters()
    assert [(hp.name, list(hp.sequence), hp.default_value) for hp in hyperparameters] == [
        ("cache_interval", list(range(1, 8)), 2),
        ("start_step", list(range(0, 11)), 2),
    ]
    assert hyperparameters[1].meta == {"desc": "How many steps to wait before starting to cache."}
    assert cacher.get_hyperparameters()[0] is not hyperparameters[0]
    packages = cacher.import_algorithm_packages()
    assert packages == {} and packages is not cacher.import_algorithm_packages()

    verdict = object()
    monkeypatch.setattr(flux_caching, "is_flux_pipeline", lambda model: verdict)
    assert cacher.model_check_fn(model=object()) is verdict
    monkeypatch.setattr(flux_caching, "is_flux_pipeline", lambda model: 0)
    assert cacher.model_check_fn(object()) == 0


def test_apply_attaches_an_enabled_helper_with_int_keywords(pipe):
    with pytest.warns(DeprecationWarning):
        assert FluxCachingCacher()._apply(pipe, {"cache_interval": 3.0, "start_step": True}) is pipe
    helper = pipe.flux_cache_helper
    assert isinstance(helper, FluxCacheHelper) and helper.enabled and helper.model is pipe
    assert isinstance(helper.scheduler, functools.partial)
    assert helper.scheduler.func is utils.create_periodic_schedule
    assert helper.scheduler.keywords == {"cache_interval": 3, "start_step": 1}
    assert [type(v) for v in helper.scheduler.keywords.values()] == [int, int]
    assert pipe.transformer.forward.__wrapped__ == helper.original_transformer_forward
    assert not hasattr(pipe, "cache_helper")


def test_apply_warns_first_and_attributes_the_warning_to_the_caller(pipe):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(KeyError):
            FluxCachingCacher()._apply(pipe, {"cache_interval": 2})
    assert [(w.category, str(w.message), w.filename) for w in caught] == [
        (DeprecationWarning, FLUX_WARNING, __file__)
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            FluxCachingCacher()._apply(pipe, {"cache_interval": 2, "start_step": 2})
    with pytest.warns(DeprecationWarning), pytest.raises(ValueError):
        FluxCachingCacher()._apply(pipe, {"cache_interval": "two", "start_step": 2})
    assert not hasattr(pipe, "flux_cache_helper") and "forward" not in vars(pipe.transformer)


def test_reapplying_disables_the_previous_helper(pipe):
    originals = all_forwards(pipe)
    with pytest.warns(DeprecationWarning):
        FluxCachingCacher()._apply(pipe, {"cache_interval": 2, "start_step": 1})
        first = pipe.flux_cache_helper
        FluxCachingCacher()._apply(pipe, {"cache_interval": 3, "start_step": 0})
    second = pipe.flux_cache_helper
    assert not first.enabled and second.enabled
    assert second.original_transformer_forward == originals[0]
    assert second.original_transformer_blocks_forward + second.original_single_blocks_forward == originals[1:]
    run(pipe, 9)
    assert second.cur_timestep == 9 and first.cur_timestep == 0
    assert pipe.transformer.block_runs == [sum(second.schedule)] * 3
    second.disable()
    assert all_forwards(pipe) == originals


# end to end on the tiny Flux pipeline


def block_runs_per_step(tiny, num_steps):
    """Runs `tiny`; returns the output, and per step the transformer's and all blocks' evaluations."""
    marks = []

    def on_step_end(pipe, i, t, kwargs):
        marks.append((tiny.transformer_calls.count, tiny.block_count))
        return {}

    tiny.reset_counters()
    output = tiny.run(num_steps, callback_on_step_end=on_step_end)
    marks = [(0, 0)] + marks
    per_step = [(b[0] - a[0], b[1] - a[1]) for a, b in zip(marks, marks[1:])]
    return output, per_step


def test_tiny_flux_skips_every_block_at_skipped_steps(tiny_flux):
    num_blocks = len(tiny_flux.block_calls)
    reference, per_step = block_runs_per_step(tiny_flux, 9)
    assert per_step == [(1, num_blocks)] * 9

    config = KrellConfig()
    config["cacher"] = "flux_caching"
    config["flux_caching_cache_interval"] = 3
    config["flux_caching_start_step"] = 1
    with pytest.warns(DeprecationWarning):
        assert krell(tiny_flux.pipe, config).model is tiny_flux.pipe
    helper = tiny_flux.pipe.flux_cache_helper
    output, per_step = block_runs_per_step(tiny_flux, 9)
    assert helper.schedule == [1, 1, 0, 0, 1, 0, 0, 1, 1]
    assert per_step == [(1, num_blocks if entry else 0) for entry in helper.schedule]
    assert not torch.equal(output, reference) and torch.isfinite(output).all()

    helper.disable()
    output, per_step = block_runs_per_step(tiny_flux, 9)
    assert torch.equal(output, reference) and per_step == [(1, num_blocks)] * 9


def test_tiny_flux_with_every_step_computing_matches_the_uncached_run(tiny_flux):
    transformer = tiny_flux.pipe.transformer
    original = transformer.forward
    reference, _ = block_runs_per_step(tiny_flux, 6)
    with pytest.warns(DeprecationWarning):
        FluxCachingCacher()._apply(tiny_flux.pipe, {"cache_interval": 1, "start_step": 0})
    assert inspect.signature(transformer.forward) == inspect.signature(original)
    output, per_step = block_runs_per_step(tiny_flux, 6)
    assert torch.equal(output, reference)
    assert per_step == [(1, len(tiny_flux.block_calls))] * 6
