"""What every algorithm group shares: the declarations the base library reads and the hooks it calls."""

from typing import Any


class OstrelAlgorithm:
    """An algorithm of one group.

    An algorithm declares who it is through class attributes (`algorithm_name`, `references`,
    `tokenizer_required`, `processor_required`, `runs_on`, `dataset_required`,
    `compatible_algorithms`) and implements four hooks: `get_hyperparameters`, `model_check_fn`,
    `_apply` and `import_algorithm_packages`. Algorithms have no constructor arguments; the base
    library instantiates each once and calls its hooks.
    """

    algorithm_group: str = ""
    algorithm_name: str = ""

    def get_hyperparameters(self) -> list:
        """Return the hyperparameters of this algorithm, named without the algorithm prefix."""
        raise NotImplementedError(f"{type(self).__name__} does not define get_hyperparameters")

    def model_check_fn(self, model: Any) -> bool:
        """Return whether the algorithm supports `model`."""
        raise NotImplementedError(f"{type(self).__name__} does not define model_check_fn")

    def import_algorithm_packages(self) -> dict:
        """Import what `_apply` needs that is not imported with the algorithm's module."""
        return {}

    def _apply(self, model: Any, krell_config: Any) -> Any:
        """Change `model` as the configuration view says and return the model."""
        raise NotImplementedError(f"{type(self).__name__} does not define _apply")

    def apply(self, model: Any, krell_config: Any) -> Any:
        """Apply this algorithm to `model` with the settings of the whole configuration `krell_config`.

        The algorithm sees the configuration through a view that resolves its hyperparameters
        by their bare names.
        """
        from ostrel.config.krell_config import KrellConfigPrefixWrapper

        return self._apply(model, KrellConfigPrefixWrapper(krell_config, f"{self.algorithm_name}_"))
