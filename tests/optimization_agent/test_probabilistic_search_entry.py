"""The agent's `probabilistic_search`: checks, the task's preparation, the device moves, the result."""

import os
import re

import pytest
import torch

import ostrel_kiv.algorithms as algorithms_module
from fixtures.table_search import MarkedModel, build_table, make_table_task
from ostrel_kiv import OstrelKivModel
from ostrel_kiv.optimization_agent.optimization_agent import OptimizationAgent


@pytest.fixture
def agent(monkeypatch):
    import ostrel_kiv.optimization_agent.instant_search as instant_search

    table = build_table()
    monkeypatch.setitem(vars(algorithms_module), "OSTREL_KIV_ALGORITHMS", table)
    monkeypatch.setattr(instant_search, "OSTREL_KIV_ALGORITHMS", table)
    casts = []
    agent = OptimizationAgent(MarkedModel(), make_table_task(device="cuda"),
                              device_cast_fn=lambda m, d: casts.append((m, d)))
    agent.casts = casts
    return agent


@pytest.mark.parametrize(
    "kwargs, name",
    [(dict(n_trials=True), "n_trials"), (dict(n_trials=15.0), "n_trials"),
     (dict(n_iterations=None), "n_iterations"), (dict(n_warmup_iterations=True), "n_warmup_iterations"),
     (dict(seed=None), "seed"), (dict(log_dir=None), "log_dir")],
)
def test_argument_types_come_before_cuda(agent, kwargs, name):
    with pytest.raises(TypeError, match=name):
        agent.probabilistic_search(**kwargs)


@pytest.mark.parametrize(
    "cuda, device, message",
    [(False, "cpu", "CUDA is not available. OptimizationAgent is currently only supported on GPUs."),
     (True, "cpu", "Task device is not CUDA. OptimizationAgent is currently only supported on CUDA."),
     (True, "cuda:0", "Task device is not CUDA. OptimizationAgent is currently only supported on CUDA.")],
)
def test_device_checks_change_nothing(agent, monkeypatch, cuda, device, message):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    agent.task.device = device
    loader = agent.task.dataloader
    with pytest.raises(RuntimeError) as info:
        agent.probabilistic_search()
    assert str(info.value) == message
    assert agent.task.datamodule.limit is None and agent.task.dataloader is loader
    assert all(m.n_iterations == 1 for m in agent.task.metrics) and agent.casts == []


def test_metric_attribute_errors_other_than_missing_pass_through(agent, monkeypatch):
    # Only a missing attribute means "not given": a metric whose attribute fails otherwise fails
    # the search.
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)

    class Broken:
        @property
        def n_iterations(self):
            raise RuntimeError("broken metric")

    agent.task.metrics.append(Broken())
    with pytest.raises(RuntimeError, match="broken metric"):
        agent.probabilistic_search()


def test_search_prepares_the_task_and_returns_the_agents_config(agent, monkeypatch, tmp_path):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.chdir(tmp_path)
    loader = agent.task.dataloader
    result = agent.probabilistic_search(n_trials=3, n_iterations=4, n_warmup_iterations=2, return_config=1)
    assert result is agent.krell_config and result._prepare_saving is True
    assert agent.task.datamodule.limit == 4
    assert agent.task.dataloader is not loader and agent.task.dataloader == [((), None)]
    # The table metrics have `n_iterations` only: they are not given `n_warmup_iterations`.
    assert all(m.n_iterations == 4 and not hasattr(m, "n_warmup_iterations") for m in agent.task.metrics)
    assert agent.casts[0] == (agent.model, "cpu") and agent.casts[-1] == (agent.model, "cuda")
    assert all(m is not agent.model for m, _ in agent.casts[1:-1])
    (run,) = os.listdir(tmp_path)  # the default log_dir is the working directory
    assert re.fullmatch(r"optagent_run_[0-9a-f]{4}", run)
    assert agent.model.marks == {}


def test_search_applies_the_choice_to_the_agents_model(agent, monkeypatch, tmp_path):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    result = agent.probabilistic_search(2, 1, 0, False, False, 5, str(tmp_path) + "/runs/")
    assert isinstance(result, OstrelKivModel) and result.model is agent.model
    chosen = {agent.krell_config[g] for g in ("cacher", "compiler", "quantizer")} - {None}
    assert set(agent.model.marks) == chosen
    assert os.listdir(tmp_path / "runs")[0].startswith("optagent_run_")
