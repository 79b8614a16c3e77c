"""`BaseMetric`: a metric that measures a model as a whole (speed, size, ...)."""

from abc import ABC, abstractmethod
from typing import Any

from ostrel.evaluation.metrics.result import MetricResult


class BaseMetric(ABC):
    """A stateless metric: `compute(model, dataloader)` measures the model and returns its result.

    `metric_name` names the result; `higher_is_better` says in which direction it improves.
    """

    metric_name: str = ""
    higher_is_better: bool = False

    @abstractmethod
    def compute(self, model: Any, dataloader: Any) -> MetricResult:
        """Measure `model`, using `dataloader` for its inputs where the metric needs any."""

    def __repr__(self) -> str:
        return f"{type(self).__name__}(metric_name={self.metric_name!r})"
