"""OptimizationAgent: construction and its device probe, target metrics, configuration
forwarding, and the instant search end to end."""

import copy

import pytest
import torch

from fixtures.agent_checks import memory_task, ostrel_records, scripted  # noqa: F401 - fixtures
from fixtures.tiny_models import TinyMLP, tiny_datamodule
from ostrel.config.krell_config import KrellConfig
from ostrel.engine import utils as engine_utils
from ostrel.evaluation.metrics.metric_elapsed_time import LatencyMetric
from ostrel.evaluation.metrics.metric_memory import DiskMemoryMetric
from ostrel.evaluation.task import Task
from ostrel_kiv import OstrelKivModel
from ostrel_kiv.optimization_agent import optimization_agent as module
from ostrel_kiv.optimization_agent.optimization_agent import OptimizationAgent


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, model, device):
        self.calls.append(device)


def named(name, kind=DiskMemoryMetric):
    metric = kind()
    metric.metric_name = name
    return metric


@pytest.fixture
def agent(memory_task):
    return OptimizationAgent(TinyMLP(), memory_task, device_cast_fn=Recorder())


def test_construction_with_a_device_cast_fn(monkeypatch, ostrel_records):
    probe = Recorder()
    monkeypatch.setattr(module, "move_to_device", probe)
    cast = Recorder()
    task = Task([named("a"), named("b"), named("a")], tiny_datamodule())
    agent = OptimizationAgent(TinyMLP(), task, cast)
    assert agent.target_metrics == ["a", "b"]
    assert agent.device_cast_fn is cast and cast.calls == [] and probe.calls == []
    assert type(agent.krell_config) is KrellConfig and agent.krell_config.get("compiler") is None
    assert ostrel_records() == []
    assert OptimizationAgent(TinyMLP(), Task([], tiny_datamodule()), cast).target_metrics == []


def test_default_device_cast_is_probed(monkeypatch, memory_task, ostrel_records):
    calls = []

    def move(model, device, raise_error=False):
        calls.append((device, raise_error))

    monkeypatch.setattr(module, "move_to_device", move)
    agent = OptimizationAgent(TinyMLP(), memory_task)
    assert calls == [("cuda", True), ("cpu", True)]
    assert agent.device_cast_fn is move
    assert ("DEBUG", "Testing if default device cast function is supported...") in ostrel_records()


def test_device_probe_failures(monkeypatch, memory_task):
    # the base library's move on a machine without CUDA: its ValueError becomes the context
    with pytest.raises(ValueError) as info:
        OptimizationAgent(TinyMLP(), memory_task)
    assert str(info.value) == (
        "Model does not support device movement. Please provide a custom device cast function."
    )
    assert isinstance(info.value.__context__, ValueError) and info.value.__cause__ is None
    assert "cuda" in str(info.value.__context__)

    def move(model, device, raise_error=False):
        raise RuntimeError("not a ValueError")

    monkeypatch.setattr(module, "move_to_device", move)
    with pytest.raises(RuntimeError, match="not a ValueError"):
        OptimizationAgent(TinyMLP(), memory_task)


def test_set_target_metrics(agent, ostrel_records):
    task_metric = agent.task.metrics[0]
    for bad in (("disk_memory",), None, type("L", (list,), {})()):
        with pytest.raises(TypeError, match="metrics"):
            agent.set_target_metrics(bad)
    assert agent.target_metrics == ["disk_memory"]
    agent.set_target_metrics(["disk_memory", task_metric, "disk_memory"])
    assert agent.target_metrics == ["disk_memory"] * 3
    lookalike = named("disk_memory")
    agent.set_target_metrics(["nope", 3, lookalike])
    assert agent.target_metrics == []
    assert ostrel_records() == [
        ("WARNING", "Metric `'nope'` not found in the task metrics. Unable to set as target metric."),
        ("ERROR", "Metric `'3'` can only be a `list[str|BaseMetric|StatefulMetric]`."),
        ("WARNING", f"Metric `'{lookalike}'` not found in the task metrics. Unable to set as target metric."),
    ]
    agent.set_target_metrics([])
    assert agent.target_metrics == []


def test_set_target_metrics_with_lone_surrogates(agent, ostrel_records):
    class Odd:
        def __str__(self):
            return "odd\udcfe"

    agent.set_target_metrics(["disk_memory", "x\udcff", Odd()])
    assert agent.target_metrics == ["disk_memory"]
    assert ostrel_records() == [
        ("WARNING", "Metric `'x\udcff'` not found in the task metrics. Unable to set as target metric."),
        ("ERROR", "Metric `'odd\udcfe'` can only be a `list[str|BaseMetric|StatefulMetric]`."),
    ]


def test_configuration_forwarding(agent, monkeypatch):
    config = agent.krell_config
    seen = []
    monkeypatch.setattr(config, "add_data", lambda *args, **kwargs: seen.append((args, kwargs)))
    options = {"batch_size": 2}
    assert agent.add_data("train", "val", collate_fn=None, dataloader_args=options) is None
    assert seen == [(("train", "val"), {"collate_fn": None, "dataloader_args": options})]
    agent.add_tokenizer("tok")
    agent.add_processor("proc")
    assert (config.tokenizer, config.processor) == ("tok", "proc")
    with pytest.raises(TypeError):
        agent.add_tokenizer()


def test_instant_search_without_cuda(agent, scripted):
    scripted.accepted = {"torch_dynamic"}
    with pytest.raises(RuntimeError) as info:
        agent.instant_search()
    assert str(info.value) == "CUDA is not available. OptimizationAgent is currently only supported on GPUs."
    assert scripted.checked == []
    assert agent.instant_search(True) is agent.krell_config
    assert agent.krell_config["quantizer"] == "torch_dynamic"


def test_instant_search_end_to_end_on_a_tiny_module(memory_task):
    """The real model checks: on the CPU, torch's dynamic quantization is the first that fits."""
    cast = Recorder()
    model = TinyMLP()
    agent = OptimizationAgent(model, memory_task, device_cast_fn=cast)
    config = agent.instant_search(return_config=True)
    assert {k: v for k, v in config.items() if v is not None and k in ("quantizer", "compiler")} == {
        "quantizer": "torch_dynamic"
    }
    assert cast.calls == [] and isinstance(model.first, torch.nn.Linear) and type(model.first) is torch.nn.Linear


def test_instant_search_applies_krell_with_cuda(monkeypatch, tiny_sd_pipe):
    """With a CUDA device reported, the search's configuration is applied to the agent's own
    model: the auto cacher and torch.compile on a tiny SD pipeline."""
    from fixtures.tiny_pipelines import fresh_copy

    pipe = fresh_copy(tiny_sd_pipe)
    task = Task([LatencyMetric()], tiny_datamodule())
    agent = OptimizationAgent(pipe, task, device_cast_fn=Recorder())
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)  # looked up at call time
    result = agent.instant_search(verbose=False)
    assert isinstance(result, OstrelKivModel) and result.model is pipe and agent.model is pipe
    assert result.krell_config is agent.krell_config
    assert (agent.krell_config["cacher"], agent.krell_config["compiler"]) == ("auto", "torch_compile")
    assert pipe.cache_helper.enabled and pipe.unet._compiled_call_impl is not None
