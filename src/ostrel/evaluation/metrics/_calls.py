"""How an evaluation feeds a batch to a model."""

from typing import Any, Tuple


def split_batch(batch: Any) -> Tuple[Any, Any]:
    """(inputs, ground truth) of a batch.

    A batch that is a pair whose first item is not a string is (inputs, ground truth); any other
    batch (a list of prompts, a tensor, a dict of keyword inputs) is all inputs, without ground
    truth.
    """
    if isinstance(batch, (tuple, list)) and len(batch) == 2 and not isinstance(batch[0], str):
        return batch[0], batch[1]
    return batch, None


def to_device(inputs: Any, device: Any) -> Any:
    """Tensors of the inputs (also inside a dict, list or tuple) moved to `device`."""
    if device is None:
        return inputs
    if hasattr(inputs, "to") and hasattr(inputs, "device"):
        return inputs.to(device)
    if isinstance(inputs, dict):
        return {key: to_device(value, device) for key, value in inputs.items()}
    if isinstance(inputs, (list, tuple)):
        return type(inputs)(to_device(value, device) for value in inputs)
    return inputs


def call_model(model: Any, inputs: Any) -> Any:
    """The model's output for one batch's inputs: a dict is passed as keywords, anything else as
    the one positional argument."""
    if isinstance(inputs, dict):
        return model(**inputs)
    return model(inputs)
