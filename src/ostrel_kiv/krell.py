"""Applies the algorithms of a configuration to a model."""

import os
from typing import Any

from ostrel.config.krell_config import KrellConfigPrefixWrapper
from ostrel.krell import chosen_algorithms
from ostrel.engine.ostrel_model import OstrelModel


def krell(model: Any, krell_config: Any) -> Any:
    """Apply to `model` the algorithm configured for each group, group by group, and return the
    result as an `OstrelKivModel`.

    The configuration's cache directory is created first. For each group of `ALGORITHM_GROUPS`
    in order whose entry in `krell_config` names an algorithm, the algorithm must accept the
    model as it stands after the earlier groups (its `model_check_fn`), unless its configuration
    declares the model a custom one (its `custom_model` hyperparameter is set: the user
    configures such a model by hand); then its packages are imported and it is applied with its
    view of the configuration. The model the algorithm returns is the one the next group
    receives. A model that is already wrapped is unwrapped first, so wrappers do not nest.
    """
    from ostrel_kiv.algorithms import OSTREL_KIV_ALGORITHMS
    from ostrel_kiv.engine.ostrel_kiv_model import OstrelKivModel

    while isinstance(model, OstrelModel):
        model = model.model
    os.makedirs(krell_config.cache_dir, exist_ok=True)
    for group, name, algorithm in chosen_algorithms(krell_config, OSTREL_KIV_ALGORITHMS):
        view = KrellConfigPrefixWrapper(krell_config, f"{algorithm.algorithm_name}_")
        custom_model = krell_config.get(f"{algorithm.algorithm_name}_custom_model", False)
        if not custom_model and not algorithm.model_check_fn(model):
            raise ValueError(
                f"The {group} {name!r} does not support this model ({type(model).__name__})."
            )
        algorithm.import_algorithm_packages()
        model = algorithm._apply(model, view)
    return OstrelKivModel(model, krell_config)
