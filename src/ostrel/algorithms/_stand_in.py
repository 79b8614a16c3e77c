"""Algorithms of the base library that this build declares without their backends."""

from typing import Any


class StandInMixin:
    """Declares an algorithm whose backend this build does not include.

    Its model check says which models the algorithm runs on (so a search can reason about it);
    applying it raises `NotImplementedError`.
    """

    def import_algorithm_packages(self) -> dict:
        return {}

    def _apply(self, model: Any, krell_config: Any) -> Any:
        raise NotImplementedError(
            f"The {self.algorithm_group} {self.algorithm_name!r} is a stand-in in this build: it is "
            "declared (hyperparameters, compatibility, supported models) but cannot be applied."
        )


def cuda_available() -> bool:
    import torch

    return torch.cuda.is_available()


def is_module(model: Any) -> bool:
    import torch

    return isinstance(model, torch.nn.Module)


def is_transformers_model(model: Any) -> bool:
    import transformers

    return isinstance(model, transformers.PreTrainedModel)
