"""Builds the cache helper that fits a model."""

from typing import Any

from ostrel_kiv.algorithms.caching.helper.comfy_helper import ComfyHelper
from ostrel_kiv.algorithms.caching.helper.custom_helper import CustomHelper
from ostrel_kiv.algorithms.caching.helper.diffusers_helper import DiffusersHelper
from ostrel_kiv.algorithms.caching.helper.midpoint_helper import MidpointHelper
from ostrel_kiv.algorithms.caching.mode.midpoint import MidpointCache
from ostrel_kiv.algorithms.caching.utils import get_model_backbone, is_comfy_model, is_diffusers_model


def create_cache_helper(model: Any, schedule: Any, cache: Any, custom_model: bool) -> Any:
    """Return a disabled helper that caches `model` with `schedule` and `cache`.

    A custom model gets a `CustomHelper` that the user configures; a ComfyUI model a
    `ComfyHelper`; a diffusers pipeline a `MidpointHelper` when the cache mode is the midpoint
    cache and the pipeline's scheduler has the `sigmas` that the midpoint helper steps the latent
    along, and a `DiffusersHelper` otherwise (the midpoint cache then inter- and extrapolates the
    outputs of the computed steps themselves).
    """
    if custom_model:
        return CustomHelper(schedule, cache)
    if is_comfy_model(model):
        return ComfyHelper(schedule, cache, model)
    if is_diffusers_model(model):
        midpoint = isinstance(cache, MidpointCache) and hasattr(model.scheduler, "sigmas")
        helper_class = MidpointHelper if midpoint else DiffusersHelper
        return helper_class(schedule, cache, model, get_model_backbone(model))
    raise ValueError(
        f"Caching does not support a model of type {type(model).__name__}: expected a diffusers "
        "pipeline, a ComfyUI model, or custom_model=True with a helper configured by hand."
    )
