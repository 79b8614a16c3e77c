"""Task, metrics and the evaluation agent on a tiny module."""

import pytest
import torch

from fixtures.tiny_models import TinyMLP, tiny_datamodule
from ostrel import OstrelModel
from ostrel.evaluation.evaluation_agent import EvaluationAgent
from ostrel.evaluation.metrics.metric_base import BaseMetric
from ostrel.evaluation.metrics.metric_elapsed_time import LatencyMetric
from ostrel.evaluation.metrics.metric_memory import DiskMemoryMetric
from ostrel.evaluation.metrics.metric_stateful import StatefulMetric
from ostrel.evaluation.metrics.result import MetricResult
from ostrel.evaluation.task import Task


class MeanError(StatefulMetric):
    """Mean absolute difference between outputs and what they are compared with."""

    metric_name = "mean_error"
    higher_is_better = False

    def reset(self):
        self.total, self.count = 0.0, 0

    def update(self, inputs, ground_truth, outputs):
        self.total += (outputs - ground_truth).abs().sum().item()
        self.count += outputs.numel()

    def compute(self):
        return MetricResult(self.metric_name, {}, self.total / self.count)


# PyTorch warns at every use of its eager quantization API and of the modules it makes
@pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")
def test_latency_times_the_warmed_up_passes_and_memory_counts_state_bytes():
    model = TinyMLP()
    latency = LatencyMetric(n_iterations=3, n_warmup_iterations=2)
    memory = DiskMemoryMetric()
    task = Task([latency, memory], tiny_datamodule())
    assert task.get_stateless_metrics() == [latency, memory] and not task.is_pairwise_evaluation()
    results = EvaluationAgent(task).evaluate(OstrelModel(model, krell_config=None))
    assert model.calls == 5
    assert [r.name for r in results] == ["latency", "disk_memory"]
    assert results[0].result > 0 and "latency: " in str(results[0])
    assert results[1].result == ((8 * 16 + 16) + (16 * 4 + 4)) * 4  # float32 weights and biases
    torch.ao.quantization.quantize_dynamic(model, {torch.nn.Linear}, dtype=torch.qint8, inplace=True)
    assert memory.compute(model).result < results[1].result / 2  # int8 weights


def test_stateful_metrics_single_and_pairwise():
    datamodule = tiny_datamodule(n_samples=6, batch_size=2)
    datamodule.limit_datasets(4)
    single, pairwise = MeanError(), MeanError(call_type="pairwise")
    pairwise.metric_name = "pairwise_error"
    task = Task([single, pairwise], datamodule)
    task.dataloader = datamodule.test_dataloader()  # settable, as a search does after limiting
    assert len(task.dataloader.dataset) == 4 and task.is_pairwise_evaluation()
    agent = EvaluationAgent(task)
    base = TinyMLP()
    first = agent.evaluate(base)
    assert first[0].result > 0 and first[1].result == 0  # the reference against itself
    other = TinyMLP()
    with torch.no_grad():
        other.second.bias += 1.0
    second = agent.evaluate(other)
    assert second[1].result == pytest.approx(1.0)
    assert base.calls == 2 and other.calls == 2


def test_task_refuses_other_objects_and_base_metric_is_abstract():
    with pytest.raises(TypeError, match="str"):
        Task(["latency"], tiny_datamodule())
    with pytest.raises(TypeError):
        BaseMetric()
    with pytest.raises(ValueError, match="positive"):
        tiny_datamodule().limit_datasets(0)
