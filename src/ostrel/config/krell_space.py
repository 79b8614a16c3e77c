"""Algorithm groups and the hyperparameter kinds the base library adds to ConfigSpace's."""

from typing import Any, Hashable, Mapping, Optional

from ConfigSpace import CategoricalHyperparameter

# The order in which `krell` applies the groups: compression first (its result is what the
# later groups see), then recovery of the compressed model's quality, then the groups that
# only change how the model runs.
ALGORITHM_GROUPS = [
    "factorizer",
    "pruner",
    "quantizer",
    "distiller",
    "recoverer",
    "cacher",
    "compiler",
    "distributer",
    "enhancer",
]


class Boolean(CategoricalHyperparameter):
    """A hyperparameter whose values are True and False."""

    def __init__(
        self,
        name: str,
        default: bool = False,
        meta: Optional[Mapping[Hashable, Any]] = None,
    ) -> None:
        super().__init__(name, choices=[True, False], default_value=default, meta=meta)
