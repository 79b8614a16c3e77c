"""`EvaluationAgent`: runs a task's metrics on models."""

from typing import Any, List, Optional

from ostrel.evaluation.metrics._calls import call_model, split_batch, to_device
from ostrel.evaluation.metrics.result import MetricResult
from ostrel.evaluation.task import Task
from ostrel.logging.logger import ostrel_logger


class EvaluationAgent:
    """Evaluates models on one task.

    For a pairwise task the first model evaluated is the reference: its outputs, batch by batch,
    are what the pairwise metrics compare every later model's outputs with (the reference is
    compared with itself).
    """

    def __init__(self, task: Task) -> None:
        self.task = task
        self.reference_outputs: Optional[List[Any]] = None

    def evaluate(self, model: Any) -> List[MetricResult]:
        """The results of every metric of the task on `model`, in the order of the task's metrics.

        `model` is a model, an `OstrelModel` or what `krell` returned; it is called as it is.
        """
        task = self.task
        results = {}
        for metric in task.get_stateless_metrics():
            ostrel_logger.debug(f"Evaluating {metric}...")
            results[id(metric)] = metric.compute(model, task.dataloader)
        stateful = task.get_stateful_metrics()
        if stateful:
            results.update(self._run_stateful(model, stateful))
        return [results[id(metric)] for metric in task.metrics]

    def _run_stateful(self, model: Any, metrics: List[Any]) -> dict:
        import torch

        pairwise = any(metric.is_pairwise() for metric in metrics)
        for metric in metrics:
            metric.reset()
        outputs_seen = []
        with torch.no_grad():
            for index, batch in enumerate(self.task.dataloader):
                inputs, ground_truth = split_batch(batch)
                inputs = to_device(inputs, self.task.device)
                outputs = call_model(model, inputs)
                if pairwise:
                    outputs_seen.append(outputs)
                    reference = (
                        self.reference_outputs[index]
                        if self.reference_outputs is not None and index < len(self.reference_outputs)
                        else outputs
                    )
                for metric in metrics:
                    target = reference if metric.is_pairwise() else to_device(ground_truth, self.task.device)
                    metric.update(inputs, target, outputs)
        if pairwise and self.reference_outputs is None:
            self.reference_outputs = outputs_seen
        return {id(metric): metric.compute() for metric in metrics}
