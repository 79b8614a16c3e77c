"""The base library's check of a configuration against a model."""

from typing import Any, Dict, Iterator, Tuple

from ostrel.config.krell_space import ALGORITHM_GROUPS


def chosen_algorithms(krell_config: Any, algorithms: Dict[str, Dict[str, Any]]) -> Iterator[Tuple[str, str, Any]]:
    """(group, name, algorithm) of every group that `krell_config` sets, in application order.

    `ValueError` for a name the algorithm table does not hold.
    """
    for group in ALGORITHM_GROUPS:
        name = krell_config.get(group)
        if name is None:
            continue
        algorithm = algorithms.get(group, {}).get(name)
        if algorithm is None:
            raise ValueError(f"Unknown algorithm {name!r} for group {group!r}.")
        yield group, name, algorithm


def check_requirements(group: str, name: str, algorithm: Any, krell_config: Any) -> None:
    """Raise `ValueError` unless `krell_config` holds the tokenizer, processor and data that
    `algorithm` (chosen as `name` for `group`) declares it requires.

    Checked before anything is applied, so that a missing piece is reported by name instead of
    surfacing later as an error inside the algorithm.
    """
    for flag, attribute, what in (
        ("tokenizer_required", "tokenizer", "a tokenizer"),
        ("processor_required", "processor", "a processor"),
        ("dataset_required", "data", "data"),
    ):
        if getattr(algorithm, flag, False) and getattr(krell_config, attribute, None) is None:
            raise ValueError(
                f"The {group} {name!r} requires {what}; add it to the configuration "
                f"(`add_{'data' if attribute == 'data' else attribute}`)."
            )


def check_model_compatibility(model: Any, krell_config: Any, algorithms: Dict[str, Dict[str, Any]]) -> None:
    """Raise `ValueError` unless every algorithm chosen in `krell_config` can be applied to `model`.

    `algorithms` is an algorithm table (group -> algorithm name -> algorithm). A chosen algorithm
    must be in the table, accept the model (its `model_check_fn`, unless its configuration
    declares a custom model, which the user sets up by hand), and find in the configuration the
    tokenizer, processor and data it requires (`check_requirements`).
    """
    for group, name, algorithm in chosen_algorithms(krell_config, algorithms):
        check_requirements(group, name, algorithm, krell_config)
        if krell_config.get(f"{name}_custom_model", False):
            continue
        if not algorithm.model_check_fn(model):
            raise ValueError(f"The {group} {name!r} does not support this model ({type(model).__name__}).")
