"""The probabilistic search end to end, on stub algorithms and table metrics (fixtures.table_search):
the run folder, the front and the knee are recomputed from the saved study."""

import json
import logging
import os
import pickle
import re
import threading
import types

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
    knee,
    make_table_task,
    marks_of_params,
)


@pytest.fixture
def search(monkeypatch):
    import ostrel_kiv.optimization_agent.probabilistic_search as module

    return module


class Search:
    """Runs one search on a fresh configuration of the stub table and records what it did."""

    def __init__(self, monkeypatch, tmp_path, table):
        from ostrel.config.krell_config import KrellConfig
        from ostrel_kiv.engine.ostrel_kiv_model import OstrelKivModel

        import ostrel_kiv.optimization_agent.instant_search as instant_search

        monkeypatch.setitem(vars(algorithms_module), "OSTREL_KIV_ALGORITHMS", table)
        # The compatibility check tests against the table its module bound at import.
        monkeypatch.setattr(instant_search, "OSTREL_KIV_ALGORITHMS", table)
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



@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # the knee of a one-member front is 0/0
def test_trial_without_an_objective_fails_after_its_cleanup(search, monkeypatch, tmp_path, caplog):
    # n_trials 0: one sampled trial runs; its results lack "cost", so it fails once it has been
    # cleaned up and logged.
    from ostrel.evaluation.evaluation_agent import EvaluationAgent

    run = Search(monkeypatch, tmp_path, build_table())
    evaluate = EvaluationAgent.evaluate
    monkeypatch.setattr(EvaluationAgent, "evaluate", lambda agent, model: [
        r for r in evaluate(agent, model) if model is run.model or r.name != "cost"])
    with caplog.at_level(logging.INFO, logger="ostrel"):
        result = run.run(search, n_trials=0, verbose=True)
    study = run.study()
    assert [t.state for t in study.trials] == [TrialState.COMPLETE, TrialState.FAIL]
    assert len(run.destroyed) == 1 and not any(os.path.exists(d) for _, d in run.cache_dirs)
    lines = caplog.messages
    first = lines.index("Trial 2 completed with results:")
    assert lines[first + 1].startswith("quality: ") and lines[first + 2].startswith("Tested configuration: \n ")
    assert lines[first + 3] == "Metric `'cost'` not found enough times in results."
    assert "Trial limit reached. Stopping study." in lines
    assert result is run.krell_config and result["cacher"] is None  # the base model alone is the front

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


@pytest.mark.parametrize("folder", ["runs", os.fsdecode(b"runs\xff")])  # a name not in UTF-8
def test_unpicklable_study_is_logged_not_raised(search, monkeypatch, tmp_path, caplog, folder):
    run = Search(monkeypatch, tmp_path, build_table())
    run.tmp_path = tmp_path / folder
    run.tmp_path.mkdir()
    run.krell_config.data = threading.Lock()
    with caplog.at_level(logging.INFO, logger="ostrel"):
        result = run.run(search, n_trials=2, verbose=True)
    assert result is run.krell_config
    entries = set(os.listdir(run.folder))
    assert "best_config" in entries and not any("study" in e for e in entries)
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and "study.pkl" in errors[0].getMessage()


@pytest.mark.parametrize(
    "raised, propagates",
    [
        (KeyboardInterrupt(), True),
        (RuntimeError("removal broke"), True),
        (PermissionError(13, "Permission denied"), False),
        (FileNotFoundError(2, "No such file or directory"), False),
    ],
    ids=lambda v: type(v).__name__ if isinstance(v, BaseException) else str(v),
)
def test_partial_study_removal_drops_only_os_errors(search, monkeypatch, tmp_path, caplog, raised, propagates):
    """A failed write removes its partial file; only an OSError of that removal is dropped."""
    write_error = pickle.PicklingError("cannot pickle the study")

    def failing_dump(study, path):
        with open(path, "wb") as f:
            f.write(b"partial")
        raise write_error

    real_remove = os.remove
    removals = []

    def remove(path, *args, **kwargs):
        if os.path.basename(path) == ".study.pkl.partial":
            removals.append(path)
            raise raised
        return real_remove(path, *args, **kwargs)

    monkeypatch.setattr(search, "joblib", types.SimpleNamespace(dump=failing_dump))
    monkeypatch.setattr(search.os, "remove", remove)
    run = Search(monkeypatch, tmp_path, build_table())
    with caplog.at_level(logging.INFO, logger="ostrel"):
        if propagates:
            with pytest.raises(type(raised)) as info:
                run.run(search, n_trials=2)
            assert info.value is raised and info.value.__context__ is write_error
        else:
            assert run.run(search, n_trials=2) is run.krell_config
    assert len(removals) == 1
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors == ([] if propagates else [
        f"Could not write the study to {os.path.join(os.path.dirname(removals[0]), 'study.pkl')}: "
        f"{write_error}"
    ])


def test_pairwise_task_evaluates_the_base_model_twice(search, monkeypatch, tmp_path, caplog):
    table = build_table()
    compiler = type("torch_compile", (StubAlgorithm,), {"algorithm_group": "compiler",
                                                       "algorithm_name": "torch_compile"})()
    compiler.compatible_algorithms = {}
    table["compiler"]["torch_compile"] = compiler
    run = Search(monkeypatch, tmp_path, table)
    evaluated = []
    task = make_table_task(pairwise=True)
    from ostrel.evaluation.evaluation_agent import EvaluationAgent

    evaluate = EvaluationAgent.evaluate
    monkeypatch.setattr(EvaluationAgent, "evaluate", lambda agent, model: evaluated.append(model) or evaluate(agent, model))
    with caplog.at_level(logging.INFO, logger="ostrel"):
        run.run(search, n_trials=1, task=task, verbose=True)
    from ostrel import OstrelModel

    assert evaluated[0] is run.model
    assert isinstance(evaluated[1], OstrelModel) and evaluated[1].krell_config["compiler"] == "torch_compile"
    assert len(evaluated) == 2 + 1
    lines = caplog.messages
    assert lines.index("Pairwise evaluation detected, evaluating base model against itself for reference.") < \
        lines.index("Self-comparison results:") < lines.index("Starting probabilistic search...")


def test_no_objective_fails_before_any_run_folder(search, monkeypatch, tmp_path):
    run = Search(monkeypatch, tmp_path, build_table())
    with pytest.raises(ValueError):
        search.probabilistic_search(
            run.model, run.krell_config, make_table_task(), lambda m, d: run.casts.append((m, d)),
            False, 1, 1, ["missing"], str(tmp_path) + "/")
    assert run.casts == [(run.model, "cpu")]
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "kwargs",
    [dict(seed=True), dict(n_trials=1.0), dict(target_metrics=("a",)), dict(log_dir=None)],
)
def test_typed_arguments(search, kwargs):
    arguments = dict(model=None, krell_config=None, task=None, device_cast_fn=None, verbose=False,
                     seed=1, n_trials=1, target_metrics=["a"], log_dir="")
    arguments.update(kwargs)
    with pytest.raises(TypeError, match=next(iter(kwargs))):
        search.probabilistic_search(**arguments)


class Result:
    def __init__(self, name, result):
        self.name, self.result = name, result


def test_results_in_objective_order(search, caplog):
    results = [Result("a", 1), Result("b", 2), Result("a", 3)]
    assert search.get_target_results_in_order(results, ["a", "a"]) == [1, 3]
    assert search.get_target_results_in_order(results, ["b", "a"]) == [2, 1]
    assert search.get_target_results_in_order(results, []) == []
    assert [r.name for r in results] == ["a", "b", "a"]
    with pytest.raises(Exception):
        search.get_target_results_in_order([Result("a", 1)], ["a", "a"])
    assert "Metric `'a'` not found enough times in results." in caplog.messages
    with pytest.raises(TypeError):
        search.get_target_results_in_order(tuple(results), ["a"])


def test_directions_and_base_trial(search):
    class Metric:
        def __init__(self, better):
            self.higher_is_better = better

    results = [Result("acc", 0.9), Result("lat", 40.0), Result("acc", 0.8), Result("other", 1)]
    directions, objectives = search.get_objective_direction_list(
        results, {"acc": Metric(2), "lat": Metric(False), "other": Metric(True)}, ["acc", "lat", "gone"])
    assert directions == ["maximize", "minimize", "maximize"] and objectives == ["acc", "lat", "acc"]
    trial = search.construct_empty_trial(results, objectives)
    assert trial.values == [0.9, 40.0, 0.8] and trial.number == -1
    assert trial.user_attrs == {"info": "Initial base model evaluation."}
    assert all(v is None for v in trial.params.values()) and "recoverer" in trial.params
    assert all(d.choices == (None,) for d in trial.distributions.values())
    assert trial.datetime_start <= trial.datetime_complete
