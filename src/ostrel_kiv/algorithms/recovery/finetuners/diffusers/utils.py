"""Utilities of diffusion-pipeline finetuning: the denoiser, prompt encoding, component placement."""

import inspect
from typing import Any, Dict, Optional, Tuple

from ostrel.logging.logger import ostrel_logger

# The pipeline attributes that hold a denoiser, in the order they are looked for.
_DENOISER_ATTRIBUTES = ("unet", "transformer")


def get_denoiser_attr(pipeline: Any) -> Tuple[Optional[Any], str]:
    """The pair (denoiser module, name of the pipeline attribute that holds it).

    The module is None when the pipeline has neither a `unet` nor a `transformer` module; the
    name is then "unet".
    """
    import torch

    for name in _DENOISER_ATTRIBUTES:
        module = getattr(pipeline, name, None)
        if isinstance(module, torch.nn.Module):
            return module, name
    return None, _DENOISER_ATTRIBUTES[0]


def uses_prompt_2(pipeline: Any) -> bool:
    """Whether the pipeline's `encode_prompt` takes the prompt a second time (`prompt_2`)."""
    encode_prompt = getattr(pipeline, "encode_prompt", None)
    if encode_prompt is None:
        return False
    return "prompt_2" in inspect.signature(encode_prompt).parameters


def get_encode_arguments(pipeline: Any) -> Dict[str, Any]:
    """Further keyword arguments for the pipeline's `encode_prompt` during training.

    Training encodes one prompt per image, without classifier-free guidance, wherever the
    pipeline's encoder takes these options.
    """
    parameters = inspect.signature(pipeline.encode_prompt).parameters
    options = {"num_images_per_prompt": 1, "do_classifier_free_guidance": False}
    return {k: v for k, v in options.items() if k in parameters}


def move_secondary_components(pipeline: Any, device: Any) -> None:
    """Move every module component of the pipeline but its denoiser to `device`."""
    import torch

    denoiser, _ = get_denoiser_attr(pipeline)
    for component in getattr(pipeline, "components", {}).values():
        if isinstance(component, torch.nn.Module) and component is not denoiser:
            component.to(device)


def check_resolution_mismatch(pipeline: Any, train_dataloader: Any) -> bool:
    """Warn when the training images' size differs from the pipeline's default resolution.

    Returns whether they differ; the finetuner trains either way.
    """
    expected = _default_resolution(pipeline)
    if expected is None:
        return False
    try:
        _, images = next(iter(train_dataloader))
    except (StopIteration, TypeError, ValueError):
        return False
    size = tuple(images.shape[-2:])
    if size != (expected, expected):
        ostrel_logger.warning(
            f"The training images are {size[0]}x{size[1]}, the pipeline's default resolution is "
            f"{expected}x{expected}: finetuning at another resolution may lower quality."
        )
        return True
    return False


def _default_resolution(pipeline: Any) -> Optional[int]:
    denoiser, _ = get_denoiser_attr(pipeline)
    sample_size = getattr(getattr(denoiser, "config", None), "sample_size", None)
    scale = getattr(pipeline, "vae_scale_factor", None)
    if isinstance(sample_size, int) and isinstance(scale, int):
        return sample_size * scale
    return None
