"""Fixtures of the optimization agent's tests: scripted model checks and tiny tasks."""

import logging

import pytest

import ostrel_kiv.algorithms as algorithms_module
from fixtures.tiny_models import tiny_datamodule
from ostrel.evaluation.metrics.metric_elapsed_time import LatencyMetric
from ostrel.evaluation.metrics.metric_memory import DiskMemoryMetric
from ostrel.evaluation.task import Task
from ostrel.logging.logger import ostrel_logger


class ScriptedChecks:
    """Makes the model check of every algorithm in the package's table accept exactly the names in
    `accepted`, and records the names checked."""

    def __init__(self, monkeypatch):
        self.accepted = set()
        self.checked = []
        for algorithms in algorithms_module.OSTREL_KIV_ALGORITHMS.values():
            for name, algorithm in algorithms.items():
                monkeypatch.setattr(algorithm, "model_check_fn", self._check(name))

    def _check(self, name):
        def check(model):
            self.checked.append(name)
            return name in self.accepted

        return check


@pytest.fixture
def scripted(monkeypatch):
    return ScriptedChecks(monkeypatch)


@pytest.fixture
def latency_task():
    return Task([LatencyMetric(n_iterations=1, n_warmup_iterations=0)], tiny_datamodule())


@pytest.fixture
def memory_task():
    return Task([DiskMemoryMetric()], tiny_datamodule())


@pytest.fixture
def ostrel_records(caplog):
    """The (level, message) pairs the base library's logger emits."""
    caplog.set_level(logging.DEBUG, logger="ostrel")
    level = ostrel_logger.level
    yield lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "ostrel"]
    assert ostrel_logger.level == level  # every logging context was left
