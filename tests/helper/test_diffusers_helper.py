import pytest
import torch
from diffusers.models.modeling_outputs import Transformer2DModelOutput

from ostrel_kiv.algorithms.caching.helper.cache_helper import CacheHelper
from ostrel_kiv.algorithms.caching.helper.comfy_helper import ComfyHelper
from ostrel_kiv.algorithms.caching.helper.custom_helper import CustomHelper
from ostrel_kiv.algorithms.caching.helper.diffusers_helper import DiffusersHelper
from ostrel_kiv.algorithms.caching.helper.factory import create_cache_helper
from ostrel_kiv.algorithms.caching.helper.midpoint_helper import MidpointHelper
from ostrel_kiv.algorithms.caching.mode.midpoint import MidpointCache
from ostrel_kiv.algorithms.caching.mode.reuse_cache import ReuseCache
from ostrel_kiv.algorithms.caching.schedule.periodic_schedule import PeriodicSchedule


class FakeScheduler:
    def set_timesteps(self, num_steps):
        self.timesteps = torch.linspace(1000.0, 100.0, num_steps)


class FakeBackbone:
    """Returns its output as a tensor, a tuple or a diffusers output object."""

    def __init__(self, form="tensor"):
        self.form = form
        self.calls = 0

    def forward(self, hidden_states, timestep=None):
        self.calls += 1
        out = hidden_states * 2.0 + (0.0 if timestep is None else timestep / 1000)
        if self.form == "tuple":
            return (out,)
        if self.form == "output":
            return Transformer2DModelOutput(sample=out)
        return out


class FakePipe:
    def __init__(self, form="tensor"):
        self.scheduler = FakeScheduler()
        self.transformer = FakeBackbone(form)

    def __call__(self, num_steps, stop_after=None):
        """A denoising loop; `stop_after` interrupts it after that many steps."""
        self.scheduler.set_timesteps(num_steps)
        latents = torch.ones(1, 2)
        outputs = []
        for i, t in enumerate(self.scheduler.timesteps):
            if i == stop_after:
                break
            out = self.transformer.forward(latents, timestep=t)
            outputs.append(out)
            sample = out if isinstance(out, torch.Tensor) else out[0]
            latents = latents - 0.1 * sample
        return latents, outputs


def make_helper(form="tensor", schedule=None):
    pipe = FakePipe(form)
    helper = DiffusersHelper(PeriodicSchedule() if schedule is None else schedule, ReuseCache(), pipe, pipe.transformer)
    helper.enable()
    return helper, pipe


def test_step_count_comes_from_the_scheduler():
    helper, pipe = make_helper()
    assert isinstance(helper, CacheHelper) and helper.backbone_call == FakeBackbone.forward.__get__(pipe.transformer)
    pipe.scheduler.set_timesteps(7)
    num_steps = helper._get_num_steps("ignored", hidden_states=None)
    assert num_steps == 7 and type(num_steps) is int
    pipe(10)
    assert helper.schedule.num_steps == 10 and helper.step == 10
    assert pipe.transformer.calls == sum(helper.schedule.schedule) == 7


@pytest.mark.parametrize("stop_after", [1, 4, 9])
def test_new_timesteps_start_a_new_run_after_an_interrupted_one(stop_after):
    helper, pipe = make_helper()
    pipe(10, stop_after=stop_after)  # interrupted part-way through a run of the same length
    interrupted_calls = pipe.transformer.calls
    latents, _ = pipe(10)
    fresh_helper, fresh_pipe = make_helper()
    expected, _ = fresh_pipe(10)
    torch.testing.assert_close(latents, expected, rtol=0, atol=0)
    assert helper.step == fresh_helper.step == 10
    assert pipe.transformer.calls - interrupted_calls == fresh_pipe.transformer.calls == 7


def test_same_timesteps_continue_the_run():
    helper, pipe = make_helper()
    pipe.scheduler.set_timesteps(10)
    for k in range(3):
        pipe.transformer.forward(torch.full((1, 2), float(k)))
    assert helper.step == 3  # still the same timesteps: no reset between the calls


@pytest.mark.parametrize("form", ["tensor", "tuple", "output"])
def test_output_forms_round_trip(form):
    helper, pipe = make_helper(form)
    _, outputs = pipe(10)
    assert pipe.transformer.calls == 7  # three steps answered from the cache
    kind = {"tensor": torch.Tensor, "tuple": tuple, "output": Transformer2DModelOutput}[form]
    assert all(isinstance(out, kind) for out in outputs)
    samples = [out if form == "tensor" else out[0] for out in outputs]
    if form == "output":
        assert all(out.sample is sample for out, sample in zip(outputs, samples))
        assert all(list(out.keys()) == ["sample"] for out in outputs)
    if form == "tuple":
        assert all(len(out) == 1 for out in outputs)
    assert all(isinstance(sample, torch.Tensor) for sample in samples)
    # step 3 is skipped: the reuse cache hands back step 2's output
    assert samples[3] is samples[2]
    assert not torch.equal(samples[2], samples[1])


@pytest.mark.parametrize("output", [[torch.ones(1)], (), ("not a tensor",), {"sample": torch.ones(1)}, 3.0])
def test_other_outputs_are_refused(output):
    pipe = FakePipe()
    pipe.transformer.forward = lambda hidden_states, timestep=None: output
    helper = DiffusersHelper(PeriodicSchedule(), ReuseCache(), pipe, pipe.transformer)
    helper.enable()
    pipe.scheduler.set_timesteps(4)
    with pytest.raises(ValueError, match="^Noise prediction is not a tensor.$"):
        pipe.transformer.forward(torch.ones(1, 2))


# ---- interrupted runs of a real pipeline --------------------------------------------------------


class Stop(Exception):
    pass


def stop_at(step):
    def callback(pipe, i, t, callback_kwargs):
        if i == step:
            raise Stop
        return callback_kwargs

    return callback


@pytest.mark.parametrize(
    "helper_class, cache", [(DiffusersHelper, ReuseCache), (MidpointHelper, MidpointCache)]
)
def test_interrupted_flux_run_then_full_run_matches_a_fresh_helper(tiny_flux, helper_class, cache):
    pipe = tiny_flux.pipe
    helper = helper_class(PeriodicSchedule(), cache(), pipe, pipe.transformer)
    helper.enable()
    with pytest.raises(Stop):
        tiny_flux.run(num_inference_steps=10, callback_on_step_end=stop_at(4))
    assert helper.step == 5
    after_interruption = tiny_flux.run(num_inference_steps=10)
    helper.disable()

    fresh = helper_class(PeriodicSchedule(), cache(), pipe, pipe.transformer)
    fresh.enable()
    tiny_flux.reset_counters()
    expected = tiny_flux.run(num_inference_steps=10)
    assert tiny_flux.transformer_calls.count == 7
    torch.testing.assert_close(after_interruption, expected, rtol=0, atol=0)


# ---- the helper factory ---------------------------------------------------------------------


class ComfyModel(torch.nn.Module):
    __module__ = "comfy.ldm.flux.model"

    def forward(self, x, timestep=None, transformer_options=None):
        return x


@pytest.mark.parametrize(
    "model_name, cache, custom_model, expected",
    [
        ("flux", ReuseCache(), True, CustomHelper),
        ("comfy", ReuseCache(), True, CustomHelper),
        ("comfy", MidpointCache(), False, ComfyHelper),
        ("flux", MidpointCache(), False, MidpointHelper),
        ("flux", ReuseCache(), False, DiffusersHelper),
        ("sd", MidpointCache(), False, DiffusersHelper),  # DDIM has no sigmas to step along
        ("sd", ReuseCache(), False, DiffusersHelper),
    ],
)
def test_factory_picks_the_helper(tiny_sd_pipe, tiny_flux_pipe, model_name, cache, custom_model, expected):
    model = {"sd": tiny_sd_pipe, "flux": tiny_flux_pipe, "comfy": ComfyModel()}[model_name]
    schedule = PeriodicSchedule()
    forward = model.forward if model_name == "comfy" else None
    helper = create_cache_helper(model, schedule, cache, custom_model)
    assert type(helper) is expected and helper.enabled is False
    if expected is not CustomHelper:
        assert helper.schedule is schedule and type(helper.cache_list[0]) is type(cache)
    if expected in (DiffusersHelper, MidpointHelper):
        backbone = tiny_sd_pipe.unet if model_name == "sd" else tiny_flux_pipe.transformer
        assert helper.backbone is backbone and helper.pipe is model
    if expected is ComfyHelper:
        assert helper.backbone is model and helper.backbone_call == forward
    assert "forward" not in vars(model)  # built disabled: nothing hooked


@pytest.mark.parametrize("model", [torch.nn.Linear(2, 2), object()])
def test_factory_refuses_an_unknown_model(model):
    with pytest.raises(ValueError, match="Caching does not support a model of type"):
        create_cache_helper(model, PeriodicSchedule(), ReuseCache(), False)


def test_factory_takes_the_midpoint_helper_for_any_scheduler_with_sigmas(tiny_sd):
    from diffusers import EulerDiscreteScheduler

    tiny_sd.pipe.scheduler = EulerDiscreteScheduler.from_config(tiny_sd.pipe.scheduler.config)
    helper = create_cache_helper(tiny_sd.pipe, PeriodicSchedule(), MidpointCache(), False)
    assert type(helper) is MidpointHelper
