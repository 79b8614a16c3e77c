"""The probabilistic search end to end, on stub algorithms and table metrics (fixtures.table_search):
the run folder, the front and the knee are recomputed from the saved study."""

import json
import logging
import os
import re
import threading

import joblib
import numpy as np
import pytest
from optuna.trial import TrialState

import ostrel_kiv.algorithms as algorithms_module
from fixtures.table_search import (
    MarkedModel,
    StubAlgorithm,
    build_table,
    expected_values,
    make_table_task,
    marks_of_params,
)

# TEMPORARY until the ConfigSpace configuration is merged into this branch.
pytest.importorskip("ostrel_kiv.engine.ostrel_kiv_model")


@pytest.fixture
def search(monkeypatch):
    import ostrel_kiv.optimization_agent.probabilistic_search as module

    return module


class Search:
    """Runs one search on a fresh configuration of the stub table and records what it did."""

    def __init__(self, monkeypatch, tmp_path, table):
        from ostrel.config.krell_config import KrellConfig
        from ostrel_kiv.engine.ostrel_kiv_model import OstrelKivModel

        monkeypatch.setitem(vars(algorithms_module), "OSTREL_KIV_ALGORITHMS", table)
        self.tmp_path = tmp_path
        self.krell_config = KrellConfig(device="cpu")
        self.model = MarkedModel()
        self.casts = []
        self.destroyed = []
        self.cache_dirs = []  # (algorithm, cache directory) of every application
        destroy = OstrelKivModel.destroy

        def counting_destroy(wrapper):
            self.destroyed.append(wrapper)
            destroy(wrapper)

        monkeypatch.setattr(OstrelKivModel, "destroy", counting_destroy)
        apply = StubAlgorithm._apply

        def recording_apply(algorithm, model, view):
            self.cache_dirs.append((algorithm.algorithm_name, view.cache_dir))
            return apply(algorithm, model, view)

        monkeypatch.setattr(StubAlgorithm, "_apply", recording_apply)

    def run(self, search, n_trials, task=None, seed=7, verbose=False):
        self.task = task or make_table_task()
        self.result = search.probabilistic_search(
            model=self.model, krell_config=self.krell_config, task=self.task,
            device_cast_fn=lambda m, d: self.casts.append((m, d)), verbose=verbose, seed=seed,
            n_trials=n_trials, target_metrics=["quality", "cost"], log_dir=str(self.tmp_path) + "/",
        )
        (name,) = [e for e in os.listdir(self.tmp_path) if e.startswith("optagent_run_")]
        assert re.fullmatch(r"optagent_run_[0-9a-f]{4}", name)
        self.folder = os.path.join(str(self.tmp_path), name)
        return self.result

    def study(self):
        return joblib.load(os.path.join(self.folder, "study.pkl"))


def saved_configuration(folder):
    with open(os.path.join(folder, "krell_config.json")) as f:
        return json.load(f)["configuration"]


def assert_holds(saved, params):
    """The saved configuration holds the trial's parameters (the space rounds floats a little)."""
    for key, value in params.items():
        if key in ("recoverer", "pruner"):
            continue
        assert saved[key] == (pytest.approx(value, rel=1e-9) if isinstance(value, float) else value), key


def pareto_numbers(trials, directions):
    """The completed trials that no other completed trial dominates."""
    sign = np.array([1.0 if d == "minimize" else -1.0 for d in directions])
    done = [t for t in trials if t.state == TrialState.COMPLETE]
    points = {t.number: sign * np.array(t.values) for t in done}
    return {
        n for n, p in points.items()
        if not any(np.all(q <= p) and np.any(q < p) for m, q in points.items() if m != n)
    }


def knee(points):
    p = np.array(points, dtype=np.float64)
    lo, hi = p.min(axis=0), p.max(axis=0)
    ref = hi - lo
    with np.errstate(invalid="ignore", divide="ignore"):
        d = [np.linalg.norm((x - lo) - (np.dot(x - lo, ref) / np.linalg.norm(ref) ** 2) * ref) for x in p]
    return int(np.argmax(d))


def test_search_keeps_the_front_and_picks_the_knee(search, monkeypatch, tmp_path, caplog):
    run = Search(monkeypatch, tmp_path, build_table())
    with caplog.at_level(logging.INFO, logger="ostrel"):
        result = run.run(search, n_trials=8, verbose=True)
    study = run.study()
    assert result is run.krell_config and result._prepare_saving is True
    assert study.objectives == ["cost", "quality"]  # name order
    assert study.directions[0].name == "MINIMIZE" and study.directions[1].name == "MAXIMIZE"

    base = study.trials[0]
    assert base.number == 0 and base.state == TrialState.COMPLETE
    assert base.params == dict.fromkeys(["factorizer", "pruner", "quantizer", "distiller", "recoverer",
                                         "cacher", "compiler", "distributer", "enhancer"])
    assert base.values == [10.0, 1.0]
    complete = [t for t in study.trials if t.state == TrialState.COMPLETE]
    assert len(complete) == 8 + 1
    for t in complete[1:]:
        assert "recoverer" not in t.params and "pruner" not in t.params
        values = expected_values(marks_of_params(t.params))
        assert t.values == pytest.approx([values["cost"], values["quality"]])

    # The trial folders are the front, numbered by position among the completed trials.
    front = pareto_numbers(study.trials, ["minimize", "maximize"])
    assert {t.number for t in study.best_trials} == front
    position = {t.number: i + 1 for i, t in enumerate(complete)}
    trial_folders = {e for e in os.listdir(run.folder) if e.startswith("trial_")}
    assert trial_folders == {f"trial_{position[n]}" for n in front}
    for t in study.best_trials:
        assert_holds(saved_configuration(os.path.join(run.folder, f"trial_{position[t.number]}")), t.params)
    assert set(os.listdir(run.folder)) == trial_folders | {"best_config", "study.pkl"}

    # best_config is the knee of the front, by the formula.
    chosen = study.best_trials[knee([t.values for t in study.best_trials])]
    assert_holds(saved_configuration(os.path.join(run.folder, "best_config")), chosen.params)
    assert study.krell_config["cacher"] == chosen.params["cacher"]

    # One destroy per successful trial; the user's model is untouched and was cast to the CPU
    # once, then every trial's copy to the configuration's device.
    assert len(run.destroyed) == 8
    assert run.model.marks == {}
    assert run.casts[0] == (run.model, "cpu")
    assert all(m is not run.model and isinstance(m, MarkedModel) and d == "cpu" for m, d in run.casts[1:])
    tried = [t for t in study.trials[1:] if t.state in (TrialState.COMPLETE, TrialState.FAIL)]
    assert len(run.casts) == 1 + len(tried)
    # Successful trials remove their cache directory.
    assert not any(os.path.exists(d) for _, d in run.cache_dirs)

    lines = [r.getMessage() for r in caplog.records if r.name == "ostrel"]
    announced = [int(m.group(1)) for m in map(re.compile(r"Trial (\d+) completed with results:").fullmatch, lines) if m]
    assert announced == list(range(2, 8 + 2))
    assert lines.index("Setting up search space for the OptimizationAgent...") < lines.index(
        "Evaluating base model...") < lines.index("Base results:") < lines.index("Starting probabilistic search...")


def test_failed_trials_keep_their_copy_and_cache_dir(search, monkeypatch, tmp_path):
    run = Search(monkeypatch, tmp_path, build_table(with_failing=True))
    run.run(search, n_trials=6, seed=1)
    study = run.study()
    failed = [t for t in study.trials if t.state == TrialState.FAIL]
    complete = [t for t in study.trials if t.state == TrialState.COMPLETE]
    assert failed and all(t.params["compiler"] == "k_bad" for t in failed)
    assert len(run.destroyed) == len(complete) - 1
    kept = {d for name, d in run.cache_dirs if name == "k_bad"}
    assert kept and all(os.path.isdir(d) for d in kept)
    # A parameter set that failed is never tried again.
    params = [tuple(sorted(t.params.items())) for t in failed + complete[1:]]
    assert len(params) == len(set(params))


def test_limit_rule_ends_a_search_that_cannot_complete(search, monkeypatch, tmp_path, caplog):
    table = build_table()
    one = {"compiler": {"k_one": table["compiler"]["k_one"]}}
    table["compiler"]["k_one"].compatible_algorithms = {}
    run = Search(monkeypatch, tmp_path, one)
    with caplog.at_level(logging.INFO, logger="ostrel"):
        run.run(search, n_trials=2, verbose=True)
    study = run.study()
    assert len(study.trials) == 2 * 100 + 1
    assert sum(t.state == TrialState.COMPLETE for t in study.trials) == 2
    assert caplog.messages.count("Trial limit reached. Stopping study.") == 1


def test_unpicklable_study_is_logged_not_raised(search, monkeypatch, tmp_path, caplog):
    run = Search(monkeypatch, tmp_path, build_table())
    run.krell_config.data = threading.Lock()
    with caplog.at_level(logging.INFO, logger="ostrel"):
        result = run.run(search, n_trials=2, verbose=True)
    assert result is run.krell_config
    entries = set(os.listdir(run.folder))
    assert "best_config" in entries and not any("study" in e for e in entries)
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and "study.pkl" in errors[0].getMessage()
