"""`DiskMemoryMetric`: the bytes a model's weights take when saved."""

from typing import Any, Iterator

from ostrel.evaluation.metrics.metric_base import BaseMetric
from ostrel.evaluation.metrics.result import MetricResult


def _modules(model: Any) -> Iterator[Any]:
    """The torch modules that make up a model: itself, or a pipeline's module components."""
    import torch

    from ostrel.engine.ostrel_model import OstrelModel

    while isinstance(model, OstrelModel):
        model = model.model
    if isinstance(model, torch.nn.Module):
        yield model
        return
    for component in getattr(model, "components", {}).values():
        if isinstance(component, torch.nn.Module):
            yield component


def _tensors(value: Any) -> Iterator[Any]:
    import torch

    if isinstance(value, torch.Tensor):
        yield value
    elif isinstance(value, (tuple, list)):  # packed weights of quantized layers
        for item in value:
            yield from _tensors(item)


class DiskMemoryMetric(BaseMetric):
    """Bytes of the model's state: its parameters and buffers, and the packed weights of
    quantized layers, each tensor counted once (tied weights are one tensor)."""

    metric_name = "disk_memory"
    higher_is_better = False

    def compute(self, model: Any, dataloader: Any = None) -> MetricResult:
        seen = set()
        total = 0
        for module in _modules(model):
            for value in module.state_dict(keep_vars=True).values():
                for tensor in _tensors(value):
                    if id(tensor) in seen:
                        continue
                    seen.add(id(tensor))
                    total += tensor.numel() * tensor.element_size()
        return MetricResult(self.metric_name, {"unit": "bytes"}, total)
