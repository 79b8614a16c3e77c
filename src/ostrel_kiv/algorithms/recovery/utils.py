"""Utilities shared by the recoverers, their adapters and their finetuners."""

import zlib
from numbers import Number
from typing import Any, Dict, List, Mapping, Tuple


def split_defaults(defaults: Mapping[str, Any]) -> Tuple[Dict[str, str], Dict[str, Any]]:
    """Split a mapping of defaults into its string-valued and its numeric entries.

    Booleans count as numeric (they are ints); values of any other kind belong to neither part.
    """
    string_defaults = {k: v for k, v in defaults.items() if isinstance(v, str)}
    numeric_defaults = {k: v for k, v in defaults.items() if isinstance(v, Number)}
    return string_defaults, numeric_defaults


def _modules(model: Any) -> List[Any]:
    """The torch modules of a module or of a pipeline (its module components)."""
    import torch

    if isinstance(model, torch.nn.Module):
        return [model]
    components = getattr(model, "components", None)
    if isinstance(components, Mapping):
        return [c for c in components.values() if isinstance(c, torch.nn.Module)]
    return []


def get_trainable_parameters(model: Any) -> List[Any]:
    """The parameters of a module or pipeline that require gradients (each shared one once)."""
    seen, result = set(), []
    for module in _modules(model):
        for parameter in module.parameters():
            if parameter.requires_grad and id(parameter) not in seen:
                seen.add(id(parameter))
                result.append(parameter)
    return result


def get_dtype(model: Any) -> Any:
    """The floating-point dtype of a model: that of its first floating-point parameter."""
    import torch

    for module in _modules(model):
        for parameter in module.parameters():
            if parameter.is_floating_point():
                return parameter.dtype
    return torch.float32


def get_device(model: Any) -> Any:
    """The device of a model: that of its first parameter (the CPU for a model without any)."""
    import torch

    for module in _modules(model):
        for parameter in module.parameters():
            return parameter.device
    return torch.device("cpu")


def str_to_int(text: str) -> int:
    """A non-negative int that depends only on `text`, the same in every process and run.

    (Python's own `hash` of a string is salted per process, so it cannot seed reproducibly.)
    """
    return zlib.crc32(text.encode("utf-8"))
