"""Training schedulers, timesteps, noising and targets from a pipeline's scheduler."""

import logging
from types import SimpleNamespace

import pytest
import torch
from diffusers import DDIMScheduler, DDPMScheduler, FlowMatchEulerDiscreteScheduler

from fixtures.tiny_training import saved_scheduler
from ostrel_kiv.algorithms.recovery.finetuners.diffusers import scheduler_interface as si


def _fake(class_name="DDPMScheduler", **config):
    config = SimpleNamespace(_class_name=class_name, **config)
    return SimpleNamespace(config=config)


@pytest.mark.parametrize(
    "scheduler, kind, training_class",
    [
        (saved_scheduler(DDIMScheduler), "epsilon", DDPMScheduler),
        (saved_scheduler(DDIMScheduler, prediction_type="v_prediction"), "v_prediction", DDPMScheduler),
        (saved_scheduler(FlowMatchEulerDiscreteScheduler), "flow_prediction", FlowMatchEulerDiscreteScheduler),
    ],
)
def test_understood_schedulers_get_a_new_training_scheduler_and_their_target(scheduler, kind, training_class):
    assert si.get_prediction_type(scheduler) == kind
    training = si.get_training_scheduler(scheduler)
    assert type(training) is training_class and training is not scheduler
    assert training.config.num_train_timesteps == scheduler.config.num_train_timesteps
    assert si.get_prediction_type(training) == kind

    latents, noise = torch.randn(2, 4, 8, 8), torch.randn(2, 4, 8, 8)
    torch.manual_seed(3)
    timesteps = si.sample_timesteps(training, 2, "cpu")
    noisy = si.add_noise(training, latents, noise, timesteps)
    assert noisy.shape == latents.shape
    target = si.get_target(training, latents, noise, timesteps)
    if kind == "epsilon":
        assert target is noise
    elif kind == "v_prediction":
        assert torch.equal(target, training.get_velocity(latents, noise, timesteps))
    else:
        assert timesteps.dtype == training.timesteps.dtype  # gathered from the float table
        assert torch.equal(target, noise - latents)


@pytest.mark.parametrize("configured", ["sample", "Flow_Prediction"])
def test_other_prediction_types_keep_the_pipelines_scheduler_and_fail_at_the_target(configured, caplog):
    scheduler = saved_scheduler(DDPMScheduler, prediction_type=configured)
    assert si.get_prediction_type(scheduler) == configured  # equality does not fold case
    with caplog.at_level(logging.WARNING, logger="ostrel"):
        assert si.get_training_scheduler(scheduler) is scheduler
    assert (
        "Could not infer a scheduler for finetuning DDPMScheduler, defaulting to the native "
        "scheduler, which may cause numerical issues." in caplog.text
    )
    x = torch.zeros(1)
    with pytest.raises(ValueError, match=f"^Unknown prediction type or scheduler {configured}$"):
        si.get_target(scheduler, x, x, x)


def test_prediction_type_reads_the_recorded_class_name_first():
    assert si.get_prediction_type(_fake("MyFLOWMATCHScheduler")) == "flow_prediction"
    assert si.get_prediction_type(_fake(prediction_type="flowmatch_v2")) == "flow_prediction"
    # in memory, without a recorded class name: the attribute error, also with a prediction type
    with pytest.raises(AttributeError):
        si.get_prediction_type(DDPMScheduler(prediction_type="epsilon"))
    with pytest.raises(TypeError):
        si.get_prediction_type(_fake(prediction_type=b"epsilon"))


def test_sample_timesteps_from_the_global_generator():
    no_table = SimpleNamespace(config=SimpleNamespace(num_train_timesteps=1000), timesteps=None)
    torch.manual_seed(0)
    drawn = si.sample_timesteps(no_table, 64, torch.device("cpu"))
    torch.manual_seed(0)
    indices = torch.randint(0, 1000, (64,))
    assert drawn.dtype == torch.int64 and torch.equal(drawn, 999 - indices)

    table = SimpleNamespace(config=SimpleNamespace(num_train_timesteps=4), timesteps=torch.tensor([7.5, 5.0, 2.5, 0.0]))
    torch.manual_seed(1)
    first = si.sample_timesteps(table, 16, "cpu")
    torch.manual_seed(1)
    assert torch.equal(first, si.sample_timesteps(table, 16, "cpu"))
    assert set(first.tolist()) <= {7.5, 5.0, 2.5, 0.0}

    assert si.sample_timesteps(no_table, 0, "cpu").shape == (0,)
    for bad in (True, 2.0, None):
        with pytest.raises(TypeError, match="batch_size"):
            si.sample_timesteps(no_table, bad, "cpu")


def test_add_noise_prefers_add_noise_then_scale_noise_with_its_own_order():
    calls = []
    both = SimpleNamespace(add_noise=lambda *a: calls.append(("add", a)) or "added",
                           scale_noise=lambda *a: calls.append(("scale", a)))
    scale_only = SimpleNamespace(scale_noise=lambda *a: calls.append(("scale", a)) or "scaled")
    assert si.add_noise(both, "l", "n", "t") == "added"
    assert si.add_noise(scale_only, "l", "n", "t") == "scaled"
    assert calls == [("add", ("l", "n", "t")), ("scale", ("l", "t", "n"))]
    with pytest.raises(ValueError, match="^Unknown method for adding noise to latents$"):
        si.add_noise(SimpleNamespace(), "l", "n", "t")
