"""Local test doubles of the diffusion training support (scheduler interface, pack-and-predict).

Installed by this folder's conftest only while the compiled modules are not built in this tree;
they cover what the tiny SD pipeline needs (DDPM, epsilon and v-prediction, the SD predictor).
"""

import sys
import types

import torch
from diffusers import DDPMScheduler


def _scheduler_interface() -> types.ModuleType:
    m = types.ModuleType("ostrel_kiv.algorithms.recovery.finetuners.diffusers.scheduler_interface")

    def get_prediction_type(scheduler):
        return scheduler.config.get("prediction_type", scheduler.config["_class_name"])

    def get_training_scheduler(scheduler):
        return DDPMScheduler.from_config(scheduler.config)

    def sample_timesteps(training_scheduler, batch_size, device):
        indices = torch.randint(0, training_scheduler.config.num_train_timesteps, (batch_size,), dtype=torch.int64)
        timesteps = training_scheduler.config.num_train_timesteps - 1 - indices
        if getattr(training_scheduler, "timesteps", None) is not None:
            timesteps = training_scheduler.timesteps[indices]
        return timesteps.to(device=device)

    def add_noise(training_scheduler, latents, noise, timesteps):
        return training_scheduler.add_noise(latents, noise, timesteps)

    def get_target(training_scheduler, latents, noise, timesteps):
        kind = get_prediction_type(training_scheduler)
        if kind == "epsilon":
            return noise
        if kind == "v_prediction":
            return training_scheduler.get_velocity(latents, noise, timesteps)
        raise ValueError("Unknown prediction type or scheduler " + kind)

    for f in (get_prediction_type, get_training_scheduler, sample_timesteps, add_noise, get_target):
        setattr(m, f.__name__, f)
    return m


def _pack_and_predict() -> types.ModuleType:
    m = types.ModuleType("ostrel_kiv.algorithms.recovery.finetuners.diffusers.pack_and_predict")

    def _pack_and_predict_stable_diffusion(pipeline, noisy_latents, encoder_hidden_states, timesteps):
        prompt_embeds, _ = encoder_hidden_states
        return pipeline.unet(noisy_latents, timesteps, prompt_embeds)[0]

    def get_pack_and_predict_fn(pipeline):
        from ostrel.engine.model_checks import is_sd_pipeline

        if is_sd_pipeline(pipeline):
            return _pack_and_predict_stable_diffusion
        raise ValueError("Unknown pipeline: " + type(pipeline).__name__)

    m._pack_and_predict_stable_diffusion = _pack_and_predict_stable_diffusion
    m.get_pack_and_predict_fn = get_pack_and_predict_fn
    return m


def install_if_missing() -> bool:
    """Install the doubles where the real modules cannot be imported; True when installed."""
    import importlib

    package = "ostrel_kiv.algorithms.recovery.finetuners.diffusers"
    try:
        importlib.import_module(package + ".scheduler_interface")
        importlib.import_module(package + ".pack_and_predict")
        return False
    except ImportError:
        pass
    pkg = importlib.import_module(package)
    for name, build in (("scheduler_interface", _scheduler_interface), ("pack_and_predict", _pack_and_predict)):
        module = build()
        sys.modules[f"{package}.{name}"] = module
        setattr(pkg, name, module)
    return True
