"""`Task`: what a model is evaluated on (data) and with (metrics)."""

from typing import Any, List

from ostrel.evaluation.metrics.metric_base import BaseMetric
from ostrel.evaluation.metrics.metric_stateful import StatefulMetric


class Task:
    """Metrics, the data module that gives their inputs, and the device the inputs go to.

    `dataloader` is the loader an evaluation reads, at first the data module's test loader; it
    may be replaced (after `datamodule.limit_datasets`, for instance).
    """

    def __init__(self, metrics: List[Any], datamodule: Any, device: Any = "cpu") -> None:
        metrics = list(metrics)
        for metric in metrics:
            if not isinstance(metric, (BaseMetric, StatefulMetric)):
                raise TypeError(
                    f"A task metric must be a BaseMetric or a StatefulMetric, got {type(metric).__name__}."
                )
        self.metrics = metrics
        self.datamodule = datamodule
        self.device = device
        self.dataloader = datamodule.test_dataloader()

    def get_stateless_metrics(self) -> List[BaseMetric]:
        """The metrics that measure the model as a whole (latency, size, ...)."""
        return [metric for metric in self.metrics if isinstance(metric, BaseMetric)]

    def get_stateful_metrics(self) -> List[StatefulMetric]:
        """The metrics accumulated over the batches of the loader."""
        return [metric for metric in self.metrics if isinstance(metric, StatefulMetric)]

    def is_pairwise_evaluation(self) -> bool:
        """Whether some metric compares the model with a reference model."""
        return any(metric.is_pairwise() for metric in self.get_stateful_metrics())
