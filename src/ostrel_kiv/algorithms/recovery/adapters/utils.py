"""What the adapters use to switch parameters on and the recoverers to freeze a model.

Counts are in scalar elements (the sum of `numel()`), as the recoverers report them.
"""

from typing import Any, Iterable, Tuple

from ostrel_kiv.algorithms.recovery.utils import _modules


def is_trainable(param: Any) -> bool:
    """Whether a parameter can be trained: a floating-point (or complex) tensor.

    Quantized weights stored as integers or packed bytes cannot take gradients.
    """
    return bool(param.is_floating_point() or param.is_complex())


def _unfreeze(params: Iterable[Any]) -> Tuple[int, int]:
    activated = skipped = 0
    seen = set()
    for param in params:
        if id(param) in seen:
            continue
        seen.add(id(param))
        if is_trainable(param):
            param.requires_grad = True
            activated += param.numel()
        else:
            skipped += param.numel()
    return activated, skipped


def unfreeze_parameters_by_name(model: Any, target_modules: Tuple[str, ...] = ()) -> Tuple[int, int]:
    """Make trainable every parameter one of whose dotted name parts is in `target_modules`.

    `("bias",)` selects every bias; `("lm_head",)` every parameter of the `lm_head` module.
    Returns (elements made trainable, elements selected but not trainable).
    """
    targets = set(target_modules)
    return _unfreeze(
        param
        for module in _modules(model)
        for name, param in module.named_parameters()
        if targets.intersection(name.split("."))
    )


def unfreeze_submodules_by_class_name(model: Any, target_classes: Tuple[str, ...] = ()) -> Tuple[int, int]:
    """Make trainable the parameters of every submodule whose class name is in `target_classes`."""
    targets = set(target_classes)
    return _unfreeze(
        param
        for module in _modules(model)
        for submodule in module.modules()
        if type(submodule).__name__ in targets
        for param in submodule.parameters(recurse=False)
    )


def freeze_parameters(model: Any) -> None:
    """Afterwards no parameter of the model, pipeline or module requires gradients."""
    for module in _modules(model):
        for param in module.parameters():
            param.requires_grad = False
