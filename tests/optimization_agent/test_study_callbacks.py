"""The limit rules and the best-trial callback that keeps the Pareto front in the run folder."""

import datetime
import json
import logging
import os
import re
import types

import optuna
import pytest
from optuna.distributions import CategoricalDistribution
from optuna.trial import FrozenTrial, TrialState

RULE = "-" * 32


def frozen(state, values=None, cacher=None):
    now = datetime.datetime.now()
    return FrozenTrial(
        number=-1, state=state, value=None, values=values, datetime_start=now,
        datetime_complete=now if state != TrialState.RUNNING else None,
        params={"cacher": cacher},
        distributions={"cacher": CategoricalDistribution([None, "a", "b", "c"])},
        user_attrs={}, system_attrs={}, intermediate_values={}, trial_id=-1,
    )


def study_with(log_dir, config, *trials):
    study = optuna.create_study(directions=["maximize", "minimize"])
    for t in trials:
        study.add_trial(t)
    study.log_dir = log_dir
    study.objectives = ["accuracy", "latency"]
    study.krell_config = config
    return study


def saved(folder):
    """Folder name -> configuration saved in it, for the trial folders of a run folder."""
    out = {}
    for entry in os.listdir(folder):
        path = os.path.join(folder, entry, "config.json")
        if os.path.isfile(path):
            with open(path) as f:
                out[entry] = json.load(f)
    return out


def info_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "ostrel"]


def test_front_folders_follow_the_front(tmp_path, search_utils, recording_config, caplog):
    config = recording_config
    log_dir = str(tmp_path) + "/runs/"
    state = search_utils.ParetoCBState()
    # Trial numbers and folder numbers differ once trials are pruned or fail.
    study = study_with(
        log_dir, config,
        frozen(TrialState.COMPLETE, [0.5, 10.0]),
        frozen(TrialState.PRUNED),
        frozen(TrialState.FAIL, cacher="b"),
        frozen(TrialState.COMPLETE, [0.9, 20.0], cacher="a"),
    )
    with caplog.at_level(logging.INFO, logger="ostrel"):
        search_utils.best_trial_callback(study, None, state)
    folder = study.saved_trials_folder
    assert re.fullmatch(re.escape(log_dir) + r"optagent_run_[0-9a-f]{4}/", folder)
    assert info_lines(caplog) == [
        RULE,
        "Trial 2 is on the pareto front with results:",
        "accuracy: 0.9",
        "latency: 20.0",
        "Base model is on the pareto front with results:",
        "accuracy: 0.5",
        "latency: 10.0",
        RULE,
    ]
    assert saved(folder) == {"trial_2": {"cacher": "a"}, "trial_1": {"cacher": None}}
    assert state.previous_pareto_trials == {0, 3}
    assert config.calls[-1] == ("flush",) and config.loaded == {}

    # Entries the search did not write are left alone by the cleanup.
    foreign = [".hidden", "notes.txt", "x_5", "trial_5_x", "trial_", "trial_-1", os.fsdecode(b"notes\xff_1")]
    for name in foreign:
        open(os.path.join(folder, name), "w").close()

    # Unchanged membership: nothing logged, nothing written.
    caplog.clear()
    n_calls = len(config.calls)
    search_utils.best_trial_callback(study, None, state)
    assert info_lines(caplog) == [] and len(config.calls) == n_calls

    # The base model leaves the front, a new member joins: its folder is written, the base's
    # folder is deleted, the member that stays is written again.
    study.add_trial(frozen(TrialState.COMPLETE, [0.6, 9.0], cacher="c"))
    caplog.clear()
    with caplog.at_level(logging.INFO, logger="ostrel"):
        search_utils.best_trial_callback(study, None, state)
    assert info_lines(caplog)[1] == "Trial 2 is on the pareto front with results:"
    assert info_lines(caplog)[4] == "Trial 3 is on the pareto front with results:"
    assert saved(folder) == {"trial_2": {"cacher": "a"}, "trial_3": {"cacher": "c"}}
    assert sorted(os.listdir(folder)) == sorted(foreign + ["trial_2", "trial_3"])
    assert state.previous_pareto_trials == {3, 4}


def test_run_folder_lookup_errors_pass_through(search_utils):
    # Only a missing attribute means "no run folder yet".
    class Study:
        @property
        def saved_trials_folder(self):
            raise RuntimeError("broken study")

    with pytest.raises(RuntimeError, match="broken study"):
        search_utils.best_trial_callback(Study(), None, search_utils.ParetoCBState())


@pytest.mark.parametrize("suffix, glued", [("out/", False), ("out", True)])
def test_run_folder_is_prefixed_by_log_dir(tmp_path, search_utils, recording_config, suffix, glued):
    # The base model alone on the front, after a pruned first trial.
    study = study_with(str(tmp_path / suffix) + ("/" if suffix.endswith("/") else ""),
                       recording_config,
                       frozen(TrialState.COMPLETE, [0.5, 10.0]), frozen(TrialState.PRUNED))
    search_utils.best_trial_callback(study, None, search_utils.ParetoCBState())
    name = os.path.relpath(study.saved_trials_folder, tmp_path)
    assert re.fullmatch(r"out" + ("" if glued else "/") + r"optagent_run_[0-9a-f]{4}", name)
    assert study.saved_trials_folder.endswith("/")
    assert os.listdir(study.saved_trials_folder) == ["trial_1"]


def test_taken_run_folder_name_is_drawn_again(tmp_path, search_utils, recording_config, monkeypatch):
    log_dir = str(tmp_path) + "/"
    os.makedirs(log_dir + "optagent_run_aaaa")
    draws = iter(["aaaa0000-0000", "aaaa1111-1111", "bbbb2222-2222"])
    monkeypatch.setattr(search_utils, "uuid", types.SimpleNamespace(uuid4=lambda: next(draws)))
    study = study_with(log_dir, recording_config, frozen(TrialState.COMPLETE, [0.5, 10.0]))
    search_utils.best_trial_callback(study, None, search_utils.ParetoCBState())
    assert study.saved_trials_folder == log_dir + "optagent_run_bbbb/"
    assert os.listdir(log_dir + "optagent_run_aaaa") == []

    # A name space that is used up ends in the platform's error, after a bounded number of draws.
    n_draws = []
    monkeypatch.setattr(search_utils, "uuid",
                        types.SimpleNamespace(uuid4=lambda: n_draws.append(1) or "aaaa-0"))
    study = study_with(log_dir, recording_config, frozen(TrialState.COMPLETE, [0.5, 10.0]))
    with pytest.raises(FileExistsError):
        search_utils.best_trial_callback(study, None, search_utils.ParetoCBState())
    assert 1 < len(n_draws) <= 100


class Number(int):
    pass


class Index:
    """Not an int, but usable as one where Python takes an index."""

    def __index__(self):
        return 3


# trial numbers 0..4; completed: 0, 2 and 4
TRIAL_STATES = [TrialState.COMPLETE, TrialState.PRUNED, TrialState.COMPLETE, TrialState.FAIL,
                TrialState.COMPLETE]


@pytest.mark.parametrize(
    "number, k",
    [
        (-1, 3),  # the first four trials
        (-4, 2),
        (7, 4),  # past the end: every trial
        (2**70, 4),
        (-(2**70), 1),
        (True, 2),
        (Number(3), 3),
        (Index(), 3),
        (None, 4),  # trials[:None] is the whole list
        (2.0, None),
        ("2", None),
    ],
)
def test_folder_number_counts_completed_trials_as_a_slice_does(
        tmp_path, search_utils, recording_config, caplog, number, k):
    """The folder number is 1 + the completed trials of `study.trials[:number]`."""
    trials = [types.SimpleNamespace(number=i, state=s) for i, s in enumerate(TRIAL_STATES)]
    member = types.SimpleNamespace(number=number, values=[0.5, 1.0], params={"cacher": "a"})
    study = types.SimpleNamespace(trials=trials, best_trials=[member], log_dir=str(tmp_path) + "/",
                                  objectives=["accuracy", "latency"], krell_config=recording_config)
    state = search_utils.ParetoCBState()
    if k is None:
        with pytest.raises(TypeError) as expected:
            trials[:number]
        with pytest.raises(TypeError) as info:
            search_utils.best_trial_callback(study, None, state)
        assert str(info.value) == str(expected.value)
        assert state.previous_pareto_trials == set()
        return
    assert k == 1 + sum(t.state == TrialState.COMPLETE for t in trials[:number])
    with caplog.at_level(logging.INFO, logger="ostrel"):
        search_utils.best_trial_callback(study, None, state)
    assert info_lines(caplog)[1] == f"Trial {k} is on the pareto front with results:"
    assert saved(study.saved_trials_folder) == {f"trial_{k}": {"cacher": "a"}}
    assert state.previous_pareto_trials == {number}


class CountingStudy:
    def __init__(self, n_complete, n_other):
        self.trials = [types.SimpleNamespace(state=TrialState.COMPLETE)] * n_complete + [
            types.SimpleNamespace(state=TrialState.PRUNED)
        ] * n_other
        self.stops = 0

    def stop(self):
        self.stops += 1


@pytest.mark.parametrize(
    "n_complete, n_other, n_trials, factor, stops, limit_line",
    [
        (16, 0, 15, None, 1, False),  # n_trials + 1 completed, base included
        (15, 0, 15, None, 0, False),
        (15, 1485, 15, None, 0, False),  # 1,500 trials: not yet more than 15 * 100
        (15, 1486, 15, None, 1, True),
        (2, 0, 0, None, 2, True),  # n_trials 0: both rules fire after the first trial
        (1, 6, 3, 2, 1, True),  # 7 > 3 * 2.0
        (1, 5, 3, 2, 0, False),
    ],
)
def test_limit_rules(search_utils, caplog, n_complete, n_other, n_trials, factor, stops, limit_line):
    study = CountingStudy(n_complete, n_other)
    args = (study, None, n_trials) + (() if factor is None else (factor,))
    with caplog.at_level(logging.INFO, logger="ostrel"):
        search_utils.n_complete_trials_callback(*args)
    assert study.stops == stops
    assert ("Trial limit reached. Stopping study." in info_lines(caplog)) == limit_line


@pytest.mark.parametrize("bad", [True, 15.0, None])
def test_limit_callback_takes_an_exact_int(search_utils, bad):
    with pytest.raises(TypeError, match="n_trials"):
        search_utils.n_complete_trials_callback(CountingStudy(1, 0), None, bad)
