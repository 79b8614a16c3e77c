"""Drawing a configuration for a trial: groups first, then the chosen methods' hyperparameters."""

import logging
import types

import optuna
import pytest
from ConfigSpace import (
    CategoricalHyperparameter,
    Constant,
    OrdinalHyperparameter,
    UniformFloatHyperparameter,
    UniformIntegerHyperparameter,
)
from ConfigSpace.exceptions import ForbiddenValueError


class ScriptedTrial:
    """Records every suggestion; categorical draws come from `picks` (name -> value), else the
    last choice; numeric draws return the upper bound."""

    def __init__(self, picks=None):
        self.picks = picks or {}
        self.calls = []
        self.params = {}

    def suggest_categorical(self, name, choices):
        self.calls.append(("categorical", name, list(choices)))
        value = self.picks.get(name, list(choices)[-1])
        self.params[name] = value
        return value

    def suggest_int(self, *args, **kwargs):
        self.calls.append(("int", args, kwargs))
        self.params[args[0]] = args[2]
        return args[2]

    def suggest_float(self, *args, **kwargs):
        self.calls.append(("float", args, kwargs))
        self.params[args[0]] = args[2]
        return args[2]


HYPERPARAMETERS = {
    "cacher": CategoricalHyperparameter("cacher", [None, "b", "a"]),
    "compiler": CategoricalHyperparameter("compiler", [None, "c"]),
    "pruner": CategoricalHyperparameter("pruner", [None, "p"]),
    "a_mode": CategoricalHyperparameter("a_mode", ["x", "y"]),
    "a_order": OrdinalHyperparameter("a_order", [1, 2, 3]),
    "a_tag": Constant("a_tag", "t"),
    "a_steps": UniformIntegerHyperparameter("a_steps", 1, 9, default_value=4, log=True),
    "a_scale": UniformFloatHyperparameter("a_scale", 0.1, 10.0, log=True),
}


class SpaceConfig:
    """A configuration whose active hyperparameters are the groups and the chosen method's."""

    def __init__(self, forbidden=()):
        self.values = {}
        self.forbidden = set(forbidden)
        self.resets = 0

    @property
    def _configuration(self):
        names = ["cacher", "compiler", "pruner"]
        if self.values.get("cacher") == "a":
            names += ["a_mode", "a_order", "a_tag", "a_steps", "a_scale"]
        return _Configuration(names)

    def reset_cache_dir(self):
        self.resets += 1

    def __setitem__(self, key, value):
        if (key, value) in self.forbidden:
            raise ForbiddenValueError(f"{key}={value} is forbidden")
        self.values[key] = value


class _Configuration(list):
    """Iterates the active names; `config_space[name]` is the hyperparameter."""

    config_space = HYPERPARAMETERS


GROUPS = ["cacher", "compiler"]


def test_groups_then_hyperparameters(search_utils):
    trial = ScriptedTrial({"cacher": "a", "compiler": None})
    config = SpaceConfig()
    result = search_utils.sample_configuration(trial, GROUPS, {"cacher": ["b", "a"], "compiler": []}, config)
    assert result is config
    assert trial.calls == [
        ("categorical", "cacher", [None, "a", "b"]),  # None first, then the sorted methods
        ("categorical", "compiler", [None]),  # no possible method: still drawn, over None
        ("categorical", "a_mode", ["x", "y"]),
        ("categorical", "a_order", [1, 2, 3]),
        ("int", ("a_steps", 1, 9), {}),  # no log scale, no step, whatever the space says
        ("float", ("a_scale", 0.1, 10.0), {}),
    ]
    assert "a_tag" not in trial.params and trial.params["compiler"] is None
    assert config.values == {"cacher": "a", "a_mode": "y", "a_order": 3, "a_tag": "t", "a_steps": 9,
                             "a_scale": 10.0}
    assert config.resets == 1


@pytest.mark.parametrize("groups", [GROUPS, []])
def test_empty_draw_is_pruned(search_utils, caplog, groups):
    config = SpaceConfig()
    with caplog.at_level(logging.DEBUG, logger="ostrel"):
        with pytest.raises(optuna.TrialPruned):
            search_utils.sample_configuration(ScriptedTrial({"cacher": None}), groups,
                                              {"cacher": ["a"], "compiler": []}, config)
    assert "Skipping trial due to empty configuration..." in caplog.messages
    assert config.resets == 0 and config.values == {}


def test_forbidden_draw_is_pruned_keeping_earlier_groups(search_utils, caplog):
    config = SpaceConfig(forbidden={("compiler", "c")})
    with caplog.at_level(logging.DEBUG, logger="ostrel"):
        with pytest.raises(optuna.TrialPruned):
            search_utils.sample_configuration(ScriptedTrial({"cacher": "b", "compiler": "c"}), GROUPS,
                                              {"cacher": ["a", "b"], "compiler": ["c"]}, config)
    assert "Skipping trial due to invalid configuration..." in caplog.messages
    assert config.values == {"cacher": "b"}


def test_forbidden_hyperparameter_is_not_pruning(search_utils):
    config = SpaceConfig(forbidden={("a_mode", "y")})
    with pytest.raises(ForbiddenValueError):
        search_utils.sample_configuration(ScriptedTrial({"cacher": "a"}), ["cacher"], {"cacher": ["a"]}, config)


def test_unknown_kind_fails(search_utils, monkeypatch):
    monkeypatch.setitem(HYPERPARAMETERS, "a_mode", types.SimpleNamespace(name="a_mode"))
    with pytest.raises(ValueError, match="^Incompatible a_mode$"):
        search_utils.sample_configuration(ScriptedTrial({"cacher": "a"}), ["cacher"], {"cacher": ["a"]},
                                          SpaceConfig())


def test_possible_methods_keep_the_space_order(search_utils, monkeypatch):
    checked = []

    def check(model, krell_config, entry):
        checked.append(entry)
        return entry != {"cacher": "b"}

    monkeypatch.setattr(search_utils, "check_configuration_compatibility", check)
    result = search_utils.construct_possible_methods_dict("model", SpaceConfig(), ["cacher", "compiler"])
    assert result == {"cacher": ["a"], "compiler": ["c"]}
    assert list(result) == ["cacher", "compiler"]
    assert checked == [{"cacher": "b"}, {"cacher": "a"}, {"compiler": "c"}]


@pytest.mark.parametrize(
    "call",
    [
        lambda su: su.construct_possible_methods_dict("m", SpaceConfig(), ("cacher",)),
        lambda su: su.sample_configuration(ScriptedTrial(), ("cacher",), {}, SpaceConfig()),
        lambda su: su.sample_configuration(ScriptedTrial(), ["cacher"], None, SpaceConfig()),
    ],
)
def test_argument_types(search_utils, call):
    with pytest.raises(TypeError):
        call(search_utils)


def test_trial_queries(search_utils):
    from optuna.trial import TrialState

    trials = [types.SimpleNamespace(state=s) for s in
              (TrialState.COMPLETE, TrialState.PRUNED, TrialState.FAIL, TrialState.COMPLETE)]
    trial = types.SimpleNamespace(study=types.SimpleNamespace(trials=trials))
    assert search_utils.get_successful_trials(trial) == [trials[0], trials[3]]
    assert search_utils.is_base_trial(types.SimpleNamespace(params={}))
    assert search_utils.is_base_trial(types.SimpleNamespace(params={"cacher": None, "x": None}))
    assert not search_utils.is_base_trial(types.SimpleNamespace(params={"cacher": None, "x": 0}))
