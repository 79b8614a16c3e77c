"""`LatencyMetric`: the mean time of one forward pass."""

import time
from typing import Any

from ostrel.evaluation.metrics._calls import call_model, split_batch, to_device
from ostrel.evaluation.metrics.metric_base import BaseMetric
from ostrel.evaluation.metrics.result import MetricResult


class LatencyMetric(BaseMetric):
    """Milliseconds per forward pass on the first batch of the loader.

    `n_warmup_iterations` passes run first and are not timed (compilation, caches, allocator);
    then `n_iterations` passes are timed together and their mean is the result.
    """

    metric_name = "latency"
    higher_is_better = False

    def __init__(self, n_iterations: int = 20, n_warmup_iterations: int = 5, device: Any = None) -> None:
        self.n_iterations = n_iterations
        self.n_warmup_iterations = n_warmup_iterations
        self.device = device

    def compute(self, model: Any, dataloader: Any) -> MetricResult:
        import torch

        if self.n_iterations < 1:
            raise ValueError(f"`n_iterations` must be at least 1, got {self.n_iterations}.")
        inputs, _ = split_batch(next(iter(dataloader)))
        inputs = to_device(inputs, self.device)
        synchronize = torch.cuda.synchronize if torch.cuda.is_available() else (lambda: None)
        with torch.no_grad():
            for _ in range(self.n_warmup_iterations):
                call_model(model, inputs)
            synchronize()
            start = time.perf_counter()
            for _ in range(self.n_iterations):
                call_model(model, inputs)
            synchronize()
            elapsed = time.perf_counter() - start
        return MetricResult(
            self.metric_name,
            {"n_iterations": self.n_iterations, "n_warmup_iterations": self.n_warmup_iterations, "unit": "ms"},
            elapsed * 1000.0 / self.n_iterations,
        )
