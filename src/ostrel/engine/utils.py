"""Engine utilities of the base library: device moves, memory cleanup, a model's dtype."""

import gc
from typing import Any

from ostrel.logging.logger import ostrel_logger


def move_to_device(model: Any, device: Any, raise_error: bool = False) -> None:
    """Move `model` (a module or a pipeline) to `device` in place.

    A failure (an unknown device, no CUDA, a model without `to`) raises `ValueError` (from the
    error that stopped the move) when `raise_error` is true and is logged otherwise.
    """
    try:
        model.to(device)
    except Exception as error:  # noqa: BLE001 - the caller chooses how a failure is reported
        if raise_error:
            raise ValueError(f"Could not move the model to {device}: {error}") from error
        ostrel_logger.warning(f"Could not move the model to {device}: {error}")


def safe_memory_cleanup() -> None:
    """Collect garbage and, where CUDA is present, release the cached device memory."""
    import torch

    gc.collect()
    if torch.cuda.is_available():
        torch.cuda.empty_cache()


def determine_dtype(model: Any) -> Any:
    """The weight dtype of a module or of a pipeline (its `dtype`, else its first parameter's)."""
    import torch

    dtype = getattr(model, "dtype", None)
    if isinstance(dtype, torch.dtype):
        return dtype
    if isinstance(model, torch.nn.Module):
        for parameter in model.parameters():
            return parameter.dtype
    raise ValueError(f"Cannot determine the dtype of {type(model).__name__}.")
