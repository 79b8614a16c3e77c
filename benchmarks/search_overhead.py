"""What the probabilistic search adds per trial to a bare optuna study, with no-op krell and evaluation.

Both run an in-memory study with the same NSGA-II sampler (same seed) for the same number of
trials. The search's trials sample a configuration into a real `KrellConfig`, test it for
duplicates, deep-copy a small model, call a no-op `krell` and a no-op evaluation, and run both
callbacks, which keep the Pareto front on disk; the bare study's objective only returns two
numbers. optuna's `study.trials` copies every trial at each read, so part of the growth with the
trial count is optuna's own. The counters check what the search promises: one base evaluation,
one compatibility check per method, one `save_to_json` per front member at every change of the
front (plus `best_config`), and no trial copy alive afterwards.
"""

import gc
import os
import random
import tempfile
import time
import weakref
from unittest import mock

import optuna
from ConfigSpace import UniformFloatHyperparameter

import ostrel_kiv.algorithms as algorithms_module
import ostrel_kiv.optimization_agent.instant_search as instant_module
import ostrel_kiv.optimization_agent.probabilistic_search as search_module
import ostrel_kiv.optimization_agent.search_utils as utils_module
from ostrel.algorithms.base import OstrelAlgorithm
from ostrel.config.krell_config import KrellConfig
from ostrel.evaluation.metrics.result import MetricResult

# The per-trial cost grows with the trial count (optuna copies every trial at each read of
# `study.trials`); 300 trials show that growth, and keep the benchmark well under a minute.
TRIAL_COUNTS = (50, 100, 300)
SEED = 0


class Model:
    """A small model; every deep copy is tracked, to count the copies still alive."""

    copies = weakref.WeakSet()

    def __init__(self):
        self.weights = list(range(16))

    def __deepcopy__(self, memo):
        copy = Model()
        Model.copies.add(copy)
        return copy


class Optimized:
    """What the no-op `krell` returns: holds the copy until `destroy`."""

    def __init__(self, model):
        self.model = model

    def destroy(self):
        self.model = None


def no_op_krell(model, krell_config):
    """Applies nothing; makes the cache directory, as `krell` does, for the trial to remove."""
    os.makedirs(krell_config.cache_dir, exist_ok=True)
    return Optimized(model)


class NoOpAlgorithm(OstrelAlgorithm):
    def get_hyperparameters(self):
        return [UniformFloatHyperparameter("level", 0.0, 1.0, default_value=0.5)]

    def model_check_fn(self, model):
        return True


def table():
    """Three groups of two algorithms with a float hyperparameter each: duplicates are rare."""
    out = {}
    names = [(g, f"{g}_{i}") for g in ("cacher", "compiler", "quantizer") for i in (1, 2)]
    for group, name in names:
        algorithm = type(name, (NoOpAlgorithm,), {"algorithm_group": group, "algorithm_name": name})()
        algorithm.compatible_algorithms = {}
        for other_group, other in names:
            if other_group != group:
                algorithm.compatible_algorithms.setdefault(other_group, []).append(other)
        out.setdefault(group, {})[name] = algorithm
    return out


class Counters:
    def __init__(self):
        self.base_evaluations = 0
        self.evaluations = 0
        self.checks = 0
        self.saves = 0


def run_search(n_trials, log_dir):
    counters = Counters()
    rng = random.Random(SEED)

    class NoOpEvaluation:
        def __init__(self, task):
            pass

        def evaluate(self, model):
            counters.evaluations += 1
            if not isinstance(model, Optimized):
                counters.base_evaluations += 1
            return [MetricResult("quality", {}, rng.random()), MetricResult("latency", {}, rng.random())]

    class Metric:
        def __init__(self, name, higher):
            self.metric_name, self.higher_is_better = name, higher

    task = mock.Mock(metrics=[Metric("quality", True), Metric("latency", False)])
    task.is_pairwise_evaluation.return_value = False
    check = utils_module.check_configuration_compatibility
    save = KrellConfig.save_to_json

    def counting_check(*args):
        counters.checks += 1
        return check(*args)

    def counting_save(config, directory):
        counters.saves += 1
        return save(config, directory)

    algorithms = table()
    with mock.patch.dict(vars(algorithms_module), {"OSTREL_KIV_ALGORITHMS": algorithms}), \
            mock.patch.object(instant_module, "OSTREL_KIV_ALGORITHMS", algorithms), \
            mock.patch.object(search_module, "EvaluationAgent", NoOpEvaluation), \
            mock.patch.object(search_module, "krell", no_op_krell), \
            mock.patch.object(search_module, "safe_memory_cleanup", lambda: None), \
            mock.patch.object(utils_module, "check_configuration_compatibility", counting_check), \
            mock.patch.object(KrellConfig, "save_to_json", counting_save):
        config = KrellConfig(device="cpu")
        start = time.perf_counter()
        search_module.probabilistic_search(
            model=Model(), krell_config=config, task=task, device_cast_fn=lambda m, d: None,
            verbose=False, seed=SEED, n_trials=n_trials, target_metrics=["quality", "latency"],
            log_dir=log_dir,
        )
        elapsed = time.perf_counter() - start
    study = __import__("joblib").load(os.path.join(log_dir, next(
        e for e in os.listdir(log_dir) if e.startswith("optagent_run_")), "study.pkl"))
    gc.collect()
    return elapsed, study, counters, len(table_methods())


def table_methods():
    return [name for algorithms in table().values() for name in algorithms]


def expected_saves(study):
    """Σ front sizes over the changes of the front, replayed from the trials, plus best_config.

    The callbacks run after every trial but the base trial, which the search adds beforehand.
    """
    sign = [-1.0 if d.name == "MAXIMIZE" else 1.0 for d in study.directions]

    def dominates(q, p):
        return all(a <= b for a, b in zip(q, p)) and any(a < b for a, b in zip(q, p))

    front, saved, total = {}, set(), 0
    for t in study.trials:
        if t.state == optuna.trial.TrialState.COMPLETE:
            p = [s * v for s, v in zip(sign, t.values)]
            if not any(dominates(q, p) for q in front.values()):
                front = {n: q for n, q in front.items() if not dominates(p, q)}
                front[t.number] = p
        if t.number > 0 and set(front) != saved:
            saved = set(front)
            total += len(front)
    return total + 1


def run_bare(n_trials):
    study = optuna.create_study(directions=["maximize", "minimize"],
                                sampler=optuna.samplers.NSGAIISampler(seed=SEED))
    rng = random.Random(SEED)
    start = time.perf_counter()
    study.optimize(lambda trial: [rng.random(), rng.random()], n_trials=n_trials)
    return time.perf_counter() - start


def run_bare_with_reads(n_trials):
    """The bare study doing the trial-list reads the search does per trial: the objective reads
    `study.trials` (the trial number of its log line), the limit callback `study.trials`, the
    best-trial callback `study.best_trials`; the objective draws a group and a value per group as
    the search's trials do."""
    study = optuna.create_study(directions=["maximize", "minimize"],
                                sampler=optuna.samplers.NSGAIISampler(seed=SEED))
    rng = random.Random(SEED)

    def objective(trial):
        for group in ("cacher", "compiler", "quantizer"):
            if trial.suggest_categorical(group, [None, f"{group}_1", f"{group}_2"]) is not None:
                trial.suggest_float(f"{group}_level", 0.0, 1.0)
        len(trial.study.trials)
        return [rng.random(), rng.random()]

    def reads(study, trial):
        len(study.trials)
        len(study.best_trials)

    start = time.perf_counter()
    study.optimize(objective, n_trials=n_trials, callbacks=[reads])
    return time.perf_counter() - start


def main():
    optuna.logging.set_verbosity(optuna.logging.ERROR)
    print(f"{'trials':>7} {'search ms/trial':>16} {'bare ms/trial':>14} {'ratio':>6} "
          f"{'bare+reads ms/trial':>20} {'base evals':>10} {'checks':>6} {'saves':>11} {'live copies':>11}")
    first = None
    for n_trials in TRIAL_COUNTS:
        with tempfile.TemporaryDirectory() as log_dir:
            elapsed, study, counters, n_methods = run_search(n_trials, log_dir + "/")
            n_run = len(study.trials) - 1  # the base trial is added, not run
            saves = f"{counters.saves}/{expected_saves(study)}"
        bare = run_bare(n_run)
        reads_ms = 1000 * run_bare_with_reads(n_run) / n_run
        search_ms, bare_ms = 1000 * elapsed / n_run, 1000 * bare / n_run
        first = first or (search_ms, bare_ms, reads_ms)
        print(f"{n_trials:>7} {search_ms:>16.2f} {bare_ms:>14.2f} {search_ms / bare_ms:>6.0f} "
              f"{reads_ms:>20.2f} {counters.base_evaluations:>10} {counters.checks:>3}/{n_methods:<2} {saves:>11} "
              f"{len(Model.copies):>11}")
    print(f"growth of the per-trial cost from {TRIAL_COUNTS[0]} to {TRIAL_COUNTS[-1]} trials: "
          f"search x{search_ms / first[0]:.1f}, bare optuna x{bare_ms / first[1]:.1f}, "
          f"bare optuna with the search's trial-list reads x{reads_ms / first[2]:.1f}")
    print("the saves column is counted/replayed: one save_to_json per front member at every change "
          "of the front, plus best_config")


if __name__ == "__main__":
    main()
