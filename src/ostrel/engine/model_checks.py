"""Predicates that tell which kind of model an algorithm is given.

Library classes are looked up when a check runs, so importing this module stays cheap.
"""

from typing import Any


def _diffusers(name: str) -> Any:
    import diffusers

    return getattr(diffusers, name)


def _is_module(obj: Any) -> bool:
    import torch

    return isinstance(obj, torch.nn.Module)


def is_diffusers_model(model: Any) -> bool:
    """A diffusers pipeline."""
    return isinstance(model, _diffusers("DiffusionPipeline"))


def is_unet_pipeline(model: Any) -> bool:
    """A diffusers pipeline whose denoising backbone is a UNet (its `unet` component)."""
    return is_diffusers_model(model) and _is_module(getattr(model, "unet", None))


def is_transformer_pipeline(model: Any) -> bool:
    """A diffusers pipeline whose denoising backbone is a transformer (its `transformer` component)."""
    return is_diffusers_model(model) and _is_module(getattr(model, "transformer", None))


def _has_transformer(model: Any, transformer_class: str) -> bool:
    return is_transformer_pipeline(model) and isinstance(
        model.transformer, _diffusers(transformer_class)
    )


def is_flux_pipeline(model: Any) -> bool:
    """A Flux pipeline (text-to-image, img2img, inpainting, ...): a Flux transformer as backbone."""
    return _has_transformer(model, "FluxTransformer2DModel")


def is_sana_pipeline(model: Any) -> bool:
    """A Sana pipeline: a Sana transformer as backbone."""
    return _has_transformer(model, "SanaTransformer2DModel")


_SD_PIPELINES = (
    "StableDiffusionPipeline",
    "StableDiffusionImg2ImgPipeline",
    "StableDiffusionInpaintPipeline",
)
_SDXL_PIPELINES = (
    "StableDiffusionXLPipeline",
    "StableDiffusionXLImg2ImgPipeline",
    "StableDiffusionXLInpaintPipeline",
)


def is_sd_pipeline(model: Any) -> bool:
    """A Stable Diffusion (1.x/2.x) pipeline with its UNet."""
    return is_unet_pipeline(model) and isinstance(
        model, tuple(_diffusers(name) for name in _SD_PIPELINES)
    )


def is_sdxl_pipeline(model: Any) -> bool:
    """A Stable Diffusion XL pipeline with its UNet."""
    return is_unet_pipeline(model) and isinstance(
        model, tuple(_diffusers(name) for name in _SDXL_PIPELINES)
    )


def is_causal_lm(model: Any) -> bool:
    """A transformers model with a causal language-modelling head."""
    import transformers
    from transformers.models.auto.modeling_auto import MODEL_FOR_CAUSAL_LM_MAPPING_NAMES

    if not isinstance(model, transformers.PreTrainedModel):
        return False
    name = type(model).__name__
    return name.endswith("ForCausalLM") or name in MODEL_FOR_CAUSAL_LM_MAPPING_NAMES.values()
