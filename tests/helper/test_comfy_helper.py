import pytest
import torch

from ostrel_kiv.algorithms.caching.helper import comfy_helper
from ostrel_kiv.algorithms.caching.helper.cache_helper import CacheHelper
from ostrel_kiv.algorithms.caching.helper.comfy_helper import ComfyHelper
from ostrel_kiv.algorithms.caching.mode.reuse_cache import ReuseCache
from ostrel_kiv.algorithms.caching.schedule.periodic_schedule import PeriodicSchedule


class ComfyModel(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.calls = 0

    def forward(self, x, timestep=None, transformer_options=None):
        self.calls += 1
        return x + self.calls


def options(num_sigmas):
    return {"sample_sigmas": torch.linspace(1.0, 0.0, num_sigmas)}


def make_helper():
    model = ComfyModel()
    helper = ComfyHelper(PeriodicSchedule(start_step=1, cache_interval=2), ReuseCache(), model)
    return helper, model


def state(helper):
    return helper.step, helper.cache_index, helper.previous_latent, helper.schedule.num_steps


def test_construction():
    assert comfy_helper.__file__.endswith(".so") and issubclass(ComfyHelper, CacheHelper)
    helper, model = make_helper()
    assert helper.model is model and helper.backbone is model
    assert helper.call_method == "forward" and helper.backbone_call == model.forward
    assert list(vars(helper))[-1] == "model" and len(helper.cache_list) == 100
    helper = ComfyHelper(schedule=PeriodicSchedule(), cache=ReuseCache(), model=model)
    assert helper.model is model


@pytest.mark.parametrize(
    "args, sigmas, expected",
    [
        ((), list(range(21)), 20),
        ((torch.ones(1), torch.zeros(3), "ignored"), torch.linspace(1, 0, 21), 20),
        ((), (0.5,), 0),
    ],
)
def test_step_count_from_sigmas(args, sigmas, expected):
    helper, _ = make_helper()
    result = helper._get_num_steps(*args, transformer_options={"sample_sigmas": sigmas})
    assert type(result) is int and result == expected


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({}, ValueError, "Expected 'transformer_options' in kwargs"),
        ({"transformer_options": None}, ValueError, "Expected 'transformer_options' in kwargs"),
        ({"transformer_options": {}}, KeyError, "'sample_sigmas'"),
        ({"transformer_options": {"sample_sigmas": 3}}, TypeError, "object of type 'int' has no len()"),
    ],
)
def test_step_count_refusals_leave_the_helper_untouched(kwargs, error, message):
    helper, model = make_helper()
    helper.enable()
    model(torch.zeros(2), transformer_options=options(4))
    before = state(helper)
    with pytest.raises(error) as info:
        model(torch.ones(2), **kwargs)
    assert str(info.value) == message
    assert state(helper) == before and model.calls == 1


def test_sampling_runs_through_the_hooked_forward():
    helper, model = make_helper()
    helper.enable()
    assert model.forward == helper._wrapped_backbone_call
    outputs = [model(torch.full((2,), float(i)), transformer_options=options(4)) for i in range(3)]
    assert helper.schedule.schedule == [1, 1, 0] and model.calls == 2
    assert outputs[2] is outputs[1]
    model(torch.zeros(2), transformer_options=options(6))  # another run length: a new run
    assert helper.schedule.num_steps == 5 and (helper.step, helper.cache_index) == (0, 1)
    helper.disable()
    assert vars(model)["forward"] == helper.backbone_call
    model(torch.zeros(2))  # the model's own forward again: no sigmas needed
    assert model.calls == 4
