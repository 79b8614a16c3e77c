"""The periodic, adaptive and auto cachers applied through `krell` to tiny pipelines and models.

Evaluation counts are real backbone work: the fixtures' counters sit inside the backbone, so a
step served from the cache does not count.
"""

import sys
import types

import pytest
import torch

from ostrel.config.krell_config import KrellConfig
from ostrel_kiv.algorithms.caching.helper.comfy_helper import ComfyHelper
from ostrel_kiv.algorithms.caching.helper.custom_helper import CustomHelper
from ostrel_kiv.engine.ostrel_kiv_model import OstrelKivModel
from ostrel_kiv.krell import krell

STEPS = 10
PERIODIC_DEFAULT_EVALUATIONS = 7  # [1, 1, 1, 0, 1, 0, 1, 0, 1, 1]


def cache(model, cacher, **hyperparameters):
    config = KrellConfig()
    config["cacher"] = cacher
    for name, value in hyperparameters.items():
        config[f"{cacher}_{name}"] = value
    result = krell(model, config)
    # a custom model's helper stays off until the user configures it
    assert isinstance(result, OstrelKivModel) and result.model is model
    assert model.cache_helper.enabled is not hyperparameters.get("custom_model", False)
    return model.cache_helper


@pytest.fixture(params=["sd", "flux"])
def tiny(request):
    """The function-scoped tiny SD or Flux pipeline, with `backbone` and `evaluations()`."""
    tiny = request.getfixturevalue(f"tiny_{request.param}")
    counter = tiny.unet_calls if request.param == "sd" else tiny.transformer_calls
    tiny.name = request.param
    tiny.backbone = tiny.pipe.unet if request.param == "sd" else tiny.pipe.transformer
    tiny.evaluations = lambda: counter.count
    return tiny


@pytest.fixture(scope="module")
def uncached(tiny_sd_pipe, tiny_flux_pipe):
    """The uncached outputs of both pipelines, from copies of the session pipelines."""
    from fixtures.tiny_pipelines import TinyFlux, TinySD, fresh_copy

    return {
        "sd": TinySD(fresh_copy(tiny_sd_pipe)).run(STEPS),
        "flux": TinyFlux(fresh_copy(tiny_flux_pipe)).run(STEPS),
    }


@pytest.mark.parametrize("cacher", ["periodic", "adaptive", "auto"])
def test_seeded_cached_runs_repeat_and_evaluate_as_scheduled(tiny, cacher, uncached):
    helper = cache(tiny.pipe, cacher)
    first = tiny.run(STEPS)
    evaluations = tiny.evaluations()
    assert evaluations == sum(helper.schedule.schedule) and helper.schedule.num_steps == STEPS
    if cacher == "periodic":
        assert evaluations == PERIODIC_DEFAULT_EVALUATIONS
        assert not torch.equal(first, uncached[tiny.name])
    if cacher == "auto":
        # a diffusers pipeline: the schedule gets its pipeline's and scheduler's class names
        assert helper.schedule.model_name == type(tiny.pipe).__name__
        assert helper.schedule.scheduler_name == type(tiny.pipe.scheduler).__name__
    second = tiny.run(STEPS)
    assert torch.equal(first, second)
    assert tiny.evaluations() == 2 * evaluations


@pytest.mark.filterwarnings("ignore:`taylor_caching` is deprecated:DeprecationWarning")
@pytest.mark.parametrize("cacher", ["periodic", "taylor", "auto"])
def test_a_deep_copy_of_a_cached_pipeline_caches_on_its_own(tiny_sd, cacher, uncached):
    """A copy (as a search makes of every trial's model) gets its own helper hooked on its own
    backbone: it caches alike, and switching it off leaves the original cached."""
    import copy

    from fixtures.tiny_pipelines import TinySD

    cache(tiny_sd.pipe, cacher)
    original = tiny_sd.run(STEPS)
    clone = TinySD(copy.deepcopy(tiny_sd.pipe))
    helper = clone.pipe.cache_helper
    assert helper is not tiny_sd.pipe.cache_helper and helper.backbone is clone.pipe.unet
    assert torch.equal(clone.run(STEPS), original)
    assert clone.unet_calls.count == tiny_sd.unet_calls.count < STEPS
    helper.disable()
    assert torch.equal(clone.run(STEPS), uncached["sd"])
    assert tiny_sd.pipe.cache_helper.enabled and torch.equal(tiny_sd.run(STEPS), original)


def test_auto_default_on_flux_computes_half_the_steps(tiny_flux):
    cache(tiny_flux.pipe, "auto")
    tiny_flux.run(STEPS)
    # the 100-step fidelity order of the Flux pipeline, resampled to 10 steps: 1,1,1,0,0,1,0,0,0,1
    assert tiny_flux.transformer_calls.count == 5


@pytest.mark.parametrize(
    "cacher, hyperparameters",
    [("periodic", {"cache_interval": 1, "cache_mode": mode}) for mode in ["default", "taylor", "ab", "bdf", "midpoint"]]
    + [("auto", {"speed_factor": 1.0}), ("auto", {"speed_factor": 1.0, "cache_mode": "midpoint"})],
)
def test_schedules_that_compute_every_step_reproduce_the_uncached_run(tiny, cacher, hyperparameters, uncached):
    helper = cache(tiny.pipe, cacher, **hyperparameters)
    output = tiny.run(STEPS)
    assert tiny.evaluations() == STEPS and helper.step == STEPS
    if hyperparameters.get("cache_mode") == "midpoint":
        torch.testing.assert_close(output, uncached[tiny.name])
    else:
        assert torch.equal(output, uncached[tiny.name])


def test_adaptive_with_a_low_threshold_on_sd_reproduces_the_uncached_run(tiny_sd, uncached):
    cache(tiny_sd.pipe, "adaptive", threshold=0.001, max_skip_steps=1)
    assert torch.equal(tiny_sd.run(STEPS), uncached["sd"])
    assert tiny_sd.unet_calls.count == STEPS


@pytest.mark.parametrize("cache_mode", ["default", "midpoint"])
def test_disable_restores_the_original_calls_and_output(tiny, cache_mode, uncached):
    forward, step = tiny.backbone.forward, tiny.pipe.scheduler.step
    helper = cache(tiny.pipe, "periodic", cache_mode=cache_mode)
    assert tiny.backbone.forward != forward
    tiny.run(STEPS)
    helper.disable()
    assert tiny.backbone.forward == forward and tiny.pipe.scheduler.step == step
    before = tiny.evaluations()
    assert torch.equal(tiny.run(STEPS), uncached[tiny.name])
    assert tiny.evaluations() - before == STEPS


@pytest.mark.parametrize("cacher", ["periodic", "adaptive", "auto"])
def test_applying_again_replaces_the_helper_and_disable_switches_caching_off(tiny, cacher, uncached):
    forward = tiny.backbone.forward
    first = cache(tiny.pipe, cacher)
    second = cache(tiny.pipe, cacher)
    assert tiny.pipe.cache_helper is second and not first.enabled
    # the new helper wraps the backbone's own forward, not the first helper's wrapper
    assert second.backbone_call == forward
    tiny.run(STEPS)
    assert tiny.evaluations() == sum(second.schedule.schedule)
    second.disable()
    assert tiny.backbone.forward == forward
    before = tiny.evaluations()
    assert torch.equal(tiny.run(STEPS), uncached[tiny.name])
    assert tiny.evaluations() - before == STEPS


def test_true_cfg_on_flux_uses_two_cache_positions(tiny_flux):
    helper = cache(tiny_flux.pipe, "periodic")
    negative = {
        "true_cfg_scale": 2.0,
        "negative_prompt_embeds": torch.zeros_like(tiny_flux.pipe._tiny_prompt_embeds),
        "negative_pooled_prompt_embeds": torch.zeros_like(tiny_flux.pipe._tiny_pooled_prompt_embeds),
    }
    first = tiny_flux.run(STEPS, **negative)
    assert helper.num_backbone_calls_per_step == 2
    assert tiny_flux.transformer_calls.count == 2 * PERIODIC_DEFAULT_EVALUATIONS
    conditional, unconditional = (helper.cache_list[i].cache for i in (0, 1))
    assert isinstance(conditional, torch.Tensor) and isinstance(unconditional, torch.Tensor)
    assert not torch.equal(conditional, unconditional)
    assert helper.cache_list[2].cache is None
    assert torch.equal(tiny_flux.run(STEPS, **negative), first)
    assert tiny_flux.transformer_calls.count == 4 * PERIODIC_DEFAULT_EVALUATIONS


# ComfyUI and custom models


class FakeComfyBackbone(torch.nn.Module):
    """A backbone as ComfyUI's sampler calls it: `forward(x, sigma, transformer_options=...)`."""

    def __init__(self):
        super().__init__()
        with torch.random.fork_rng(devices=[]):
            torch.manual_seed(0)
            self.proj = torch.nn.Linear(4, 4)
        self.evaluations = 0

    def forward(self, x, sigma, transformer_options=None):
        self.evaluations += 1
        return self.proj(x) * sigma


@pytest.fixture
def comfy_model(monkeypatch):
    module = types.ModuleType("comfy.fake_model")
    monkeypatch.setitem(sys.modules, "comfy.fake_model", module)
    cls = type("FakeComfyBackbone", (FakeComfyBackbone,), {"__module__": module.__name__})
    module.FakeComfyBackbone = cls
    return cls()


def comfy_sample(model, steps=STEPS):
    sigmas = torch.linspace(1.0, 0.0, steps + 1)
    x = torch.randn(2, 4, generator=torch.Generator().manual_seed(0))
    with torch.no_grad():
        for i in range(steps):
            denoised = model(x, sigmas[i], transformer_options={"sample_sigmas": sigmas})
            x = x + (sigmas[i + 1] - sigmas[i]) * denoised
    return x


@pytest.mark.parametrize(
    "cacher, hyperparameters, evaluations",
    [
        ("periodic", {}, PERIODIC_DEFAULT_EVALUATIONS),
        ("periodic", {"cache_interval": 1}, STEPS),
        ("auto", {}, None),
        ("adaptive", {}, None),
    ],
)
def test_comfy_model_runs_cached(comfy_model, cacher, hyperparameters, evaluations):
    forward = comfy_model.forward
    reference = comfy_sample(comfy_model)
    comfy_model.evaluations = 0
    helper = cache(comfy_model, cacher, **hyperparameters)
    assert type(helper) is ComfyHelper
    output = comfy_sample(comfy_model)
    assert comfy_model.evaluations == sum(helper.schedule.schedule)
    if evaluations is not None:
        assert comfy_model.evaluations == evaluations
    if cacher == "auto":
        # not a diffusers pipeline: the schedule keeps its default names
        assert (helper.schedule.model_name, helper.schedule.scheduler_name) == ("", "")
    assert torch.equal(output, reference) is (comfy_model.evaluations == STEPS)
    helper.disable()
    assert comfy_model.forward == forward
    assert torch.equal(comfy_sample(comfy_model), reference)


class CustomBackbone(torch.nn.Module):
    def __init__(self):
        super().__init__()
        with torch.random.fork_rng(devices=[]):
            torch.manual_seed(1)
            self.proj = torch.nn.Linear(4, 4)
        self.evaluations = 0

    def forward(self, hidden_states, scale):
        self.evaluations += 1
        return self.proj(hidden_states) * scale


class CustomPipeline:
    """A pipeline that no model check knows: its own loop, two backbone calls per step."""

    def __init__(self, transformer):
        self.transformer = transformer

    def generate(self, latent, num_steps=STEPS):
        with torch.no_grad():
            for _ in range(num_steps):
                conditional = self.transformer(latent, 1.0)
                unconditional = self.transformer(latent, 0.5)
                latent = latent - 0.1 * (unconditional + 2.0 * (conditional - unconditional))
        return latent


def test_custom_model_caches_once_configured():
    pipe = CustomPipeline(CustomBackbone())
    backbone, latent = pipe.transformer, torch.randn(1, 4, generator=torch.Generator().manual_seed(0))
    forward, generate = backbone.forward, pipe.generate
    reference = pipe.generate(latent, num_steps=STEPS)
    helper = cache(pipe, "periodic", custom_model=True)
    assert type(helper) is CustomHelper and not helper.configured
    # unconfigured, the helper touches nothing
    backbone.evaluations = 0
    assert torch.equal(pipe.generate(latent, num_steps=STEPS), reference)
    assert backbone.evaluations == 2 * STEPS and backbone.forward == forward

    helper.configure(backbone, "forward", pipe, "generate", "num_steps", 2)
    backbone.evaluations = 0
    cached = pipe.generate(latent, num_steps=STEPS)
    assert backbone.evaluations == 2 * PERIODIC_DEFAULT_EVALUATIONS
    assert not torch.equal(cached, reference)
    assert torch.equal(pipe.generate(latent, num_steps=STEPS), cached)

    helper.disable()
    assert backbone.forward == forward and pipe.generate == generate
    assert torch.equal(pipe.generate(latent, num_steps=STEPS), reference)

