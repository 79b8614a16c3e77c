"""Applies the algorithms of a configuration to a model."""

import os
from typing import Any

from ostrel.config.krell_config import KrellConfigPrefixWrapper
from ostrel.krell import check_requirements, chosen_algorithms
from ostrel.engine.ostrel_model import OstrelModel


def krell(model: Any, krell_config: Any) -> Any:
    """Apply to `model` the algorithm configured for each group, group by group, and return the
    result as an `OstrelKivModel`.

    Every chosen algorithm must find in the configuration the tokenizer, processor and data it
    requires (`check_requirements`, which `check_model_compatibility` applies too); otherwise
    `ValueError` is raised before anything is created or applied. Then the configuration's cache
    directory is created. For each group of `ALGORITHM_GROUPS` in order whose entry in
    `krell_config` names an algorithm, the algorithm must accept the model as it stands after the
    earlier groups (its `model_check_fn`), unless its configuration declares the model a custom
    one (its `custom_model` hyperparameter is set: the user configures such a model by hand);
    then its packages are imported and it is applied with its view of the configuration. The
    model the algorithm returns is the one the next group receives. A model that is already
    wrapped is unwrapped first, so wrappers do not nest.
    """
    from ostrel_kiv.algorithms import OSTREL_KIV_ALGORITHMS
    from ostrel_kiv.engine.ostrel_kiv_model import OstrelKivModel

    while isinstance(model, OstrelModel):
        model = model.model
    chosen = list(chosen_algorithms(krell_config, OSTREL_KIV_ALGORITHMS))
    for group, name, algorithm in chosen:
        check_requirements(group, name, algorithm, krell_config)
    os.makedirs(krell_config.cache_dir, exist_ok=True)
    for group, name, algorithm in chosen:
        view = KrellConfigPrefixWrapper(krell_config, f"{algorithm.algorithm_name}_")
        custom_model = krell_config.get(f"{algorithm.algorithm_name}_custom_model", False)
        if not custom_model and not algorithm.model_check_fn(model):
            raise ValueError(
                f"The {group} {name!r} does not support this model ({type(model).__name__})."
            )
        algorithm.import_algorithm_packages()
        model = algorithm._apply(model, view)
    return OstrelKivModel(model, krell_config)
