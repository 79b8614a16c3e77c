"""`StatefulMetric`: a metric accumulated over the batches of an evaluation (quality, ...)."""

from abc import ABC, abstractmethod
from typing import Any

from ostrel.evaluation.metrics.result import MetricResult

CALL_TYPES = ("single", "pairwise")


class StatefulMetric(ABC):
    """A metric fed batch by batch through `update` and read with `compute`.

    With `call_type` "single" a batch's outputs are compared with its ground truth; with
    "pairwise" they are compared with the outputs of the reference model (the first model the
    evaluation agent measured) on the same batch.
    """

    metric_name: str = ""
    higher_is_better: bool = True

    def __init__(self, call_type: str = "single") -> None:
        if call_type not in CALL_TYPES:
            raise ValueError(f"`call_type` must be one of {CALL_TYPES}, got {call_type!r}.")
        self.call_type = call_type

    def is_pairwise(self) -> bool:
        return self.call_type == "pairwise"

    def reset(self) -> None:
        """Forget what earlier batches contributed."""

    @abstractmethod
    def update(self, inputs: Any, ground_truth: Any, outputs: Any) -> None:
        """Take one batch: its inputs, what `outputs` are compared with, and the model's outputs."""

    @abstractmethod
    def compute(self) -> MetricResult:
        """The metric over every batch since the last `reset`."""

    def __repr__(self) -> str:
        return f"{type(self).__name__}(metric_name={self.metric_name!r})"
