"""The base class of cache modes."""

from abc import ABC, abstractmethod
from typing import Any


class Cache(ABC):
    """Stores the backbone outputs of computed steps and predicts the outputs of skipped ones.

    A helper keeps one mode object per backbone call position of a step and deep-copies the
    mode it is given, so a mode holds only plain, deep-copyable state.
    """

    @abstractmethod
    def put(self, noise_pred: Any, **kwargs: Any) -> None:
        """Store the output of a backbone call that ran."""

    @abstractmethod
    def get(self, **kwargs: Any) -> Any:
        """Return the predicted output of a skipped backbone call."""

    @abstractmethod
    def reset(self) -> None:
        """Forget every stored output, keeping the mode's parameters."""

    def set_params(self, **kwargs: Any) -> None:
        """Accept any keywords; a mode without parameters changes nothing."""
