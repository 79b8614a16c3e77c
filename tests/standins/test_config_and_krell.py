"""KrellConfig, its prefix view, the algorithm table and `krell`, driven by small test algorithms."""

import copy
import errno
import gc
import json
import os
import pickle
import subprocess
import sys
import tempfile
from types import SimpleNamespace

import pytest
from ConfigSpace import (
    CategoricalHyperparameter,
    ConfigurationSpace,
    OrdinalHyperparameter,
    UniformFloatHyperparameter,
)

import ostrel_kiv.algorithms as algorithms_module
from ostrel.algorithms.base import OstrelAlgorithm
from ostrel.algorithms.caching import OstrelCacher
from ostrel.config.krell_config import KrellConfig, KrellConfigPrefixWrapper
from ostrel.config.krell_space import ALGORITHM_GROUPS, Boolean
from ostrel.krell import check_model_compatibility
from ostrel_kiv.engine.ostrel_kiv_model import OstrelKivModel
from ostrel_kiv.krell import krell


class Recorder:
    """Shared log of the hooks the test algorithms see, in call order."""

    events: list = []


class ToyCacher(OstrelCacher):
    algorithm_name = "toy"

    def get_hyperparameters(self) -> list:
        return [
            OrdinalHyperparameter("interval", sequence=range(1, 8), default_value=2, meta={"desc": "i"}),
            CategoricalHyperparameter("mode", choices=["a", "b"], default_value="a", meta={"desc": "m"}),
            Boolean("flag", default=False, meta={"desc": "f"}),
            UniformFloatHyperparameter("scale", lower=0.0, upper=1.0, default_value=0.5, meta={"desc": "s"}),
        ]

    def model_check_fn(self, model):
        Recorder.events.append(("check", self.algorithm_name))
        return getattr(model, "check_result", True)

    def import_algorithm_packages(self):
        Recorder.events.append(("import", self.algorithm_name))
        return {}

    def _apply(self, model, krell_config):
        Recorder.events.append(("apply", self.algorithm_name))
        model.seen = (krell_config["interval"], krell_config["mode"], krell_config["flag"])
        model.view = krell_config
        return model


class OtherCacher(ToyCacher):
    # "toy" is a prefix of this name: keys must still resolve to the right algorithm.
    algorithm_name = "toy_x"

    def get_hyperparameters(self) -> list:
        return [OrdinalHyperparameter("interval", sequence=[3, 4], default_value=4)]


class ToyQuantizer(OstrelAlgorithm):
    algorithm_group = "quantizer"
    algorithm_name = "toyq"
    compatible_algorithms = {"cacher": ["toy"]}

    def get_hyperparameters(self) -> list:
        return [CategoricalHyperparameter("bits", choices=[4, 8], default_value=8)]

    def model_check_fn(self, model):
        Recorder.events.append(("check", self.algorithm_name))
        return True

    def import_algorithm_packages(self):
        Recorder.events.append(("import", self.algorithm_name))
        return {}

    def _apply(self, model, krell_config):
        Recorder.events.append(("apply", self.algorithm_name))
        # A quantizer may hand on another object than it got.
        replacement = Model()
        replacement.bits = krell_config["bits"]
        replacement.replaced = model
        return replacement


class Model:
    pass


@pytest.fixture
def toy_table(monkeypatch):
    """Replaces the package's algorithm table (without building the real one) by test algorithms."""
    table = {
        "quantizer": {"toyq": ToyQuantizer()},
        "cacher": {"toy": ToyCacher(), "toy_x": OtherCacher()},
    }
    monkeypatch.setitem(vars(algorithms_module), "OSTREL_KIV_ALGORITHMS", table)
    Recorder.events = []
    return table


def test_defaults_of_selected_algorithm_and_run_settings(toy_table):
    config = KrellConfig()
    assert all(config[group] is None for group in ALGORITHM_GROUPS)
    assert (config.device, config.batch_size, config.is_locked) == ("cpu", 1, False)
    assert (config.data, config.tokenizer, config.processor) == (None, None, None)
    assert "toy_interval" not in config

    config["cacher"] = "toy"
    assert {k: config[k] for k in config if k.startswith("toy_")} == {
        "toy_interval": 2,
        "toy_mode": "a",
        "toy_flag": False,
        "toy_scale": 0.5,
    }
    config["toy_interval"] = 7
    config["toy_flag"] = True
    config["toy_scale"] = 1
    assert (config["toy_interval"], config["toy_flag"], config["toy_scale"]) == (7, True, 1)


def test_switching_algorithm_replaces_hyperparameters(toy_table):
    config = KrellConfig()
    config["cacher"] = "toy"
    config["toy_interval"] = 5
    config["cacher"] = "toy_x"
    assert config["toy_x_interval"] == 4
    assert not any(k.startswith("toy_") and not k.startswith("toy_x_") for k in config)
    config["cacher"] = None
    assert config["cacher"] is None and not any(k.startswith("toy") for k in config)


@pytest.mark.parametrize(
    "key, value",
    [
        ("toy_interval", 0),  # below the sequence
        ("toy_interval", 8),  # above it
        ("toy_interval", True),  # equal to 1, but a bool
        ("toy_interval", 2.0),  # equal to 2, but a float
        ("toy_mode", "c"),
        ("toy_flag", 1),  # equal to True, but an int
        ("toy_scale", 1.5),
        ("toy_scale", True),
        ("toy_scale", "0.5"),
        ("toy_unknown", 1),  # no such hyperparameter
        ("toyq_bits", 8),  # a known hyperparameter of an algorithm that is not selected
        ("nonsense", 1),
    ],
)
def test_refused_settings(toy_table, key, value):
    config = KrellConfig()
    config["cacher"] = "toy"
    before = dict(config)
    with pytest.raises(ValueError, match=key):
        config[key] = value
    assert dict(config) == before


@pytest.mark.parametrize("group, name", [("cacher", "nope"), ("cacher", "toyq"), ("pruner", "toy")])
def test_unknown_algorithm_for_group(toy_table, group, name):
    config = KrellConfig()
    with pytest.raises(ValueError, match=name):
        config[group] = name
    assert config[group] is None


def test_locked_config_refuses_changes(toy_table):
    config = KrellConfig()
    config.is_locked = True
    with pytest.raises(ValueError, match="locked"):
        config["cacher"] = "toy"
    assert config["cacher"] is None


def test_prefix_view_reads_the_live_config_and_passes_settings(toy_table):
    config = KrellConfig(device="cuda", batch_size=4, cache_dir="/some/dir")
    config.data, config.tokenizer, config.processor = "data", "tok", "proc"
    config["cacher"] = "toy"
    view = KrellConfigPrefixWrapper(config, "toy_")
    config["toy_mode"] = "b"
    assert (view["interval"], view["mode"]) == (2, "b")
    assert view._base_config is config
    assert (view.device, view.batch_size, view.cache_dir, view.is_locked) == ("cuda", 4, "/some/dir", False)
    assert (view.data, view.tokenizer, view.processor) == ("data", "tok", "proc")
    config.is_locked = True
    assert view.is_locked is True


@pytest.mark.parametrize("base", ["config", "dict"])
def test_prefix_view_missing_item_names_full_key(toy_table, base):
    config = KrellConfig() if base == "config" else {"toy_interval": 0}
    view = KrellConfigPrefixWrapper(config, "toy_")
    with pytest.raises(KeyError) as info:
        view["mode"]
    assert info.value.args == ("toy_mode",)


def test_krell_applies_groups_in_group_order_through_the_hooks(toy_table):
    config = KrellConfig()
    # Set in the reverse of the application order.
    config["cacher"] = "toy"
    config["toy_interval"] = 3
    config["quantizer"] = "toyq"
    config["toyq_bits"] = 4
    model = Model()

    result = krell(model, config)

    assert isinstance(result, OstrelKivModel)
    assert Recorder.events == [
        ("check", "toyq"), ("import", "toyq"), ("apply", "toyq"),
        ("check", "toy"), ("import", "toy"), ("apply", "toy"),
    ]  # fmt: skip
    # The cacher got the quantizer's result, and krell returns the cacher's.
    assert result.replaced is model and result.bits == 4
    assert result.seen == (3, "a", False)
    assert isinstance(result.view, KrellConfigPrefixWrapper) and result.view._base_config is config


def test_krell_with_nothing_selected_returns_model_untouched(toy_table):
    model = Model()
    assert krell(model, KrellConfig()).model is model
    assert Recorder.events == []


@pytest.mark.parametrize("falsy", [False, None, 0, ""])
def test_krell_refuses_model_the_algorithm_does_not_support(toy_table, falsy):
    config = KrellConfig()
    config["cacher"] = "toy"
    model = Model()
    model.check_result = falsy
    with pytest.raises(ValueError, match="'toy'"):
        krell(model, config)
    assert Recorder.events == [("check", "toy")]
    assert not hasattr(model, "seen")


def test_group_base_apply_wraps_config_in_the_algorithm_view(toy_table):
    config = KrellConfig()
    config["cacher"] = "toy"
    config["toy_mode"] = "b"
    model = ToyCacher().apply(Model(), config)
    assert ToyCacher.algorithm_group == "cacher"
    assert model.seen == (2, "b", False)
    assert Recorder.events == [("apply", "toy")]


def test_algorithm_table_is_built_on_first_read_and_kept(monkeypatch):
    # Set first, so that undoing the deletion also drops the table these tests build.
    monkeypatch.setitem(vars(algorithms_module), "OSTREL_KIV_ALGORITHMS", None)
    monkeypatch.delitem(vars(algorithms_module), "OSTREL_KIV_ALGORITHMS")
    monkeypatch.setattr(
        algorithms_module,
        "_ALGORITHM_CLASSES",
        [(__name__, "ToyQuantizer"), (__name__, "ToyCacher"), (__name__, "OtherCacher")],
    )
    table = algorithms_module.OSTREL_KIV_ALGORITHMS
    assert {group: list(algs) for group, algs in table.items()} == {
        "quantizer": ["toyq"],
        "cacher": ["toy", "toy_x"],
    }
    assert type(table["cacher"]["toy"]) is ToyCacher
    assert algorithms_module.OSTREL_KIV_ALGORITHMS is table


def test_algorithm_table_import_error_surfaces_on_read_and_is_retried(monkeypatch):
    # Set first, so that undoing the deletion also drops the table these tests build.
    monkeypatch.setitem(vars(algorithms_module), "OSTREL_KIV_ALGORITHMS", None)
    monkeypatch.delitem(vars(algorithms_module), "OSTREL_KIV_ALGORITHMS")
    monkeypatch.setattr(
        algorithms_module, "_ALGORITHM_CLASSES", [("ostrel_kiv.no_such_module", "Nothing")]
    )
    for _ in range(2):
        with pytest.raises(ImportError):
            algorithms_module.OSTREL_KIV_ALGORITHMS
    monkeypatch.setattr(algorithms_module, "_ALGORITHM_CLASSES", [(__name__, "ToyCacher")])
    assert list(algorithms_module.OSTREL_KIV_ALGORITHMS["cacher"]) == ["toy"]


def test_package_import_is_light_and_reexports():
    code = (
        "import sys\n"
        "import ostrel_kiv, ostrel_kiv.algorithms\n"
        "heavy = [m for m in ('torch', 'ConfigSpace', 'diffusers') if m in sys.modules]\n"
        "assert not heavy, heavy\n"
        "import ostrel_kiv.krell\n"  # the submodule of the same name must not shadow the function
        "from ostrel_kiv import krell, KrellConfig\n"
        "from ostrel_kiv.krell import krell as function\n"
        "from ostrel.config.krell_config import KrellConfig as cls\n"
        "assert krell is function and ostrel_kiv.krell is function and KrellConfig is cls\n"
        "from ostrel_kiv import OstrelKivModel\n"
        "from ostrel_kiv.engine.ostrel_kiv_model import OstrelKivModel as wrapper\n"
        "assert OstrelKivModel is wrapper\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def test_boolean_in_a_configuration_space():
    space = ConfigurationSpace(seed=0)
    space.add([Boolean("off", meta={"desc": "x"}), Boolean("on", default=True)])
    assert dict(space.get_default_configuration()) == {"off": False, "on": True}
    assert space["off"].meta == {"desc": "x"}
    sampled = {bool(c["off"]) for c in space.sample_configuration(20)}
    assert sampled == {True, False}


def test_algorithm_groups_order():
    position = {group: ALGORITHM_GROUPS.index(group) for group in ALGORITHM_GROUPS}
    compression = ("factorizer", "pruner", "quantizer", "distiller")
    assert max(position[g] for g in compression) < position["cacher"]
    assert position["cacher"] < position["compiler"] < position["distributer"] < position["enhancer"]
    assert len(set(ALGORITHM_GROUPS)) == len(ALGORITHM_GROUPS)


def test_nested_views_read_through_their_parents(toy_table):
    config = KrellConfig(batch_size=3, cache_dir="/c")
    config["cacher"] = "toy"
    outer = KrellConfigPrefixWrapper(config, "toy_")
    inner = KrellConfigPrefixWrapper(outer, "int")
    assert inner["erval"] == 2
    assert inner._base_config is config and inner.batch_size == 3
    assert inner["cache_dir"] == "/c"
    assert inner.is_batch_size_locked() is False
    config.lock_batch_size()
    assert outer.is_batch_size_locked() is True
    with pytest.raises(KeyError) as info:
        inner["x"]
    assert info.value.args == ("toy_intx",)


# A configuration's own cache directories: removed when it is released, never a user's.


@pytest.fixture
def temp_root(monkeypatch, tmp_path):
    """The temporary folder in which a configuration picks its cache directories, here empty."""
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


def test_own_cache_dirs_live_as_long_as_the_configuration(toy_table, temp_root):
    config = KrellConfig()
    config["cacher"] = "toy"
    results = [krell(Model(), config)]
    first = config.cache_dir
    with open(os.path.join(first, "checkpoint"), "w") as file:
        file.write("x")
    config.reset_cache_dir()  # a search's next trial: the earlier directory stays
    results.append(krell(Model(), config))
    second = config.cache_dir
    assert first != second
    assert sorted(os.listdir(temp_root)) == sorted(os.path.basename(d) for d in (first, second))
    assert all(os.path.basename(d).startswith("ostrel_") for d in (first, second))
    del config
    gc.collect()
    # What krell returned holds the configuration, and so its directories.
    assert os.path.isdir(first) and os.path.isdir(second)
    results.clear()
    gc.collect()
    assert os.listdir(temp_root) == []


@pytest.mark.parametrize("given", ["argument", "attribute", "argument, then pickled"])
def test_a_cache_dir_the_user_gives_is_never_removed(toy_table, temp_root, tmp_path, given):
    mine = str(tmp_path / "mine")
    if given == "attribute":
        config = KrellConfig()
        config.cache_dir = mine
    else:
        config = KrellConfig(cache_dir=mine)
    if given.endswith("pickled"):
        config = pickle.loads(pickle.dumps(config))
        assert config.cache_dir == mine  # only a temporary folder is replaced
    result = krell(Model(), config)
    del result, config
    gc.collect()
    assert os.path.isdir(mine) and os.listdir(temp_root) == []


@pytest.mark.parametrize("released_first", ["copy", "original"])
def test_a_deep_copy_shares_the_directory_of_its_original(toy_table, temp_root, released_first):
    held = {"original": KrellConfig()}
    path = held["original"].cache_dir
    os.makedirs(path)
    held["copy"] = copy.deepcopy(held["original"])
    assert held["copy"].cache_dir == path
    del held[released_first]  # the other one still uses the directory: it stays
    gc.collect()
    assert os.path.isdir(path)
    held.clear()
    gc.collect()
    assert not os.path.exists(path)


@pytest.mark.parametrize("released_first", ["original", "loaded"])
def test_a_loaded_pickle_works_in_a_folder_of_its_own(toy_table, temp_root, released_first):
    held = {"original": KrellConfig()}
    held["original"]["cacher"] = "toy"
    held["loaded"] = pickle.loads(pickle.dumps(held["original"]))
    assert dict(held["loaded"]) == dict(held["original"])
    checkpoints = {}
    for name, config in held.items():
        krell(Model(), config)
        checkpoints[name] = os.path.join(config.cache_dir, "checkpoint")
        with open(checkpoints[name], "w") as file:
            file.write(name)
    del config
    kept = "loaded" if released_first == "original" else "original"
    del held[released_first]
    gc.collect()
    with open(checkpoints[kept]) as file:
        assert file.read() == kept
    held.clear()
    gc.collect()
    assert os.listdir(temp_root) == []


@pytest.mark.parametrize("where", ["this process", "another process"])
def test_a_loaded_pickle_leaves_no_folder_behind(toy_table, temp_root, tmp_path, where):
    # The original is gone before its pickle is loaded and applied.
    original = KrellConfig(device="cpu")
    os.makedirs(original.cache_dir)
    pickled = tmp_path / "config.pkl"
    pickled.write_bytes(pickle.dumps(original))
    del original
    gc.collect()
    assert os.listdir(temp_root) == []
    if where == "this process":
        loaded = pickle.loads(pickled.read_bytes())
        krell(Model(), loaded)
        used = loaded.cache_dir
        assert os.path.isdir(used)
        del loaded
        gc.collect()
    else:
        code = (
            "import os, pickle, sys\n"
            "with open(sys.argv[1], 'rb') as file:\n"
            "    config = pickle.load(file)\n"
            "os.makedirs(config.cache_dir, exist_ok=True)\n"  # what krell does with it
            "print(config.cache_dir, flush=True)\n"
        )
        env = {**os.environ, "TMPDIR": str(temp_root)}
        result = subprocess.run(
            [sys.executable, "-c", code, str(pickled)], capture_output=True, text=True, env=env, timeout=120
        )
        assert result.returncode == 0, result.stderr
        used = result.stdout.strip()
    assert os.path.dirname(used) == str(temp_root)
    assert os.listdir(temp_root) == []


@pytest.mark.parametrize("given", ["argument", "argument with a final slash", "attribute"])
def test_a_configuration_keeps_the_temporary_folder_it_is_given(toy_table, temp_root, given):
    held = {"owner": KrellConfig()}
    path = held["owner"].cache_dir
    if given == "attribute":
        held["user"] = KrellConfig()
        held["user"].cache_dir = path
    else:
        held["user"] = KrellConfig(cache_dir=path + ("/" if given.endswith("slash") else ""))
    krell(Model(), held["user"])
    checkpoint = os.path.join(path, "checkpoint")
    with open(checkpoint, "w") as file:
        file.write("x")
    del held["owner"]  # the other configuration still names the folder
    gc.collect()
    with open(checkpoint) as file:
        assert file.read() == "x"
    held.clear()  # now none does
    gc.collect()
    assert os.listdir(temp_root) == []


def test_own_cache_dir_removed_at_exit_but_not_by_a_forked_child(tmp_path):
    code = (
        "import os, sys\n"
        "import ostrel.config.krell_config as module\n"
        "TABLE = {}\n"
        "module._ALGORITHM_TABLE = ('__main__', 'TABLE')\n"
        "config = module.KrellConfig(device='cpu')\n"
        "os.makedirs(config.cache_dir)\n"
        "print(config.cache_dir, flush=True)\n"
        "child = os.fork()\n"
        "if child == 0:\n"
        "    sys.exit(0)\n"  # a normal exit: the child runs its exit handlers
        "os.waitpid(child, 0)\n"
        "assert os.path.isdir(config.cache_dir), 'removed by the child'\n"
    )
    env = {**os.environ, "TMPDIR": str(tmp_path)}
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    path = result.stdout.strip()
    assert os.path.dirname(path) == str(tmp_path) and not os.path.exists(path)


# `save_to_json` replaces the file whole, or leaves the earlier one.


def _dump_half_then(error):
    """A `json.dump` that writes half of the text, then fails as a full disk or an interrupt."""

    def dump(obj, file, **kwargs):
        text = json.dumps(obj, **kwargs)
        file.write(text[: len(text) // 2])
        raise error

    return dump


@pytest.mark.parametrize("fault", ["value JSON cannot encode", "full disk", "interrupt"])
def test_a_failed_save_to_json_leaves_the_earlier_file_whole(toy_table, tmp_path, monkeypatch, fault):
    config = KrellConfig(device="cpu", batch_size=2)
    config["cacher"] = "toy"
    config.save_to_json(str(tmp_path))
    saved = tmp_path / "krell_config.json"
    before = saved.read_text()
    assert json.loads(before)["configuration"]["toy_interval"] == 2
    config["toy_interval"] = 5
    config.save_to_json(str(tmp_path))  # a whole write replaces it
    assert json.loads(saved.read_text())["configuration"]["toy_interval"] == 5
    before = saved.read_text()
    config["toy_interval"] = 6
    if fault == "value JSON cannot encode":
        config.batch_size = object()  # encoded after the configuration and the device
        expected = TypeError
    elif fault == "full disk":
        monkeypatch.setattr(json, "dump", _dump_half_then(OSError(errno.ENOSPC, "No space left on device")))
        expected = OSError
    else:
        monkeypatch.setattr(json, "dump", _dump_half_then(KeyboardInterrupt()))
        expected = KeyboardInterrupt
    with pytest.raises(expected):
        config.save_to_json(str(tmp_path))
    assert saved.read_text() == before
    assert os.listdir(tmp_path) == ["krell_config.json"]  # no temporary file stays


def test_a_save_to_json_killed_midway_leaves_the_earlier_file_whole(tmp_path):
    code = (
        "import json, os, signal, sys\n"
        "import ostrel.config.krell_config as module\n"
        "TABLE = {}\n"
        "module._ALGORITHM_TABLE = ('__main__', 'TABLE')\n"
        "config = module.KrellConfig(device='cpu', batch_size=2)\n"
        "config.save_to_json(sys.argv[1])\n"
        "def dump(obj, file, **kwargs):\n"
        "    text = json.dumps(obj, **kwargs)\n"
        "    file.write(text[: len(text) // 2])\n"
        "    file.flush()\n"
        "    os.kill(os.getpid(), signal.SIGKILL)\n"
        "json.dump = dump\n"
        "config.batch_size = 3\n"
        "config.save_to_json(sys.argv[1])\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == -9, result.stderr
    assert json.loads((tmp_path / "krell_config.json").read_text())["batch_size"] == 2


# What the chosen algorithms require is checked before anything is applied.


@pytest.mark.parametrize(
    "flag, attribute, what",
    [
        ("tokenizer_required", "tokenizer", "a tokenizer"),
        ("processor_required", "processor", "a processor"),
        ("dataset_required", "data", "data"),
    ],
)
def test_krell_refuses_a_missing_requirement_before_any_effect(
    toy_table, monkeypatch, tmp_path, flag, attribute, what
):
    # The quantizer would run before the cacher that lacks its requirement.
    monkeypatch.setattr(toy_table["cacher"]["toy"], flag, True, raising=False)
    cache_dir = tmp_path / "cache"
    config = KrellConfig(cache_dir=str(cache_dir))
    config["quantizer"] = "toyq"
    config["cacher"] = "toy"
    model = Model()
    with pytest.raises(ValueError) as expected:
        check_model_compatibility(model, config, toy_table)
    Recorder.events = []
    with pytest.raises(ValueError) as refused:
        krell(model, config)
    assert str(refused.value) == str(expected.value)
    assert f"The cacher 'toy' requires {what};" in str(refused.value)
    assert Recorder.events == [] and vars(model) == {} and not cache_dir.exists()

    setattr(config, attribute, object())
    result = krell(model, config)
    assert result.replaced is model and result.seen == (2, "a", False)


def test_krell_refuses_padding_pruning_without_a_tokenizer(tiny_flux_pipe):
    from fixtures.tiny_pipelines import fresh_copy

    pipe = fresh_copy(tiny_flux_pipe)
    before = dict(vars(pipe))
    config = KrellConfig(device="cpu")
    config["pruner"] = "padding_pruning"
    with pytest.raises(ValueError, match="requires a tokenizer"):
        krell(pipe, config)
    assert vars(pipe) == before
    assert not os.path.exists(config.cache_dir)

    tokenizer = SimpleNamespace(encode=str.split)  # the pruner only counts tokens
    config.add_tokenizer(tokenizer)
    krell(pipe, config)
    assert pipe.padding_pruning_helper.tokenizer is tokenizer
