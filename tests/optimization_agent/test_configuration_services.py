"""KrellConfig on its configuration space, the compatibility check, `krell`'s wrapper, and the
base library's compilers and quantizers."""

import json
import pickle

import pytest
import torch
from ConfigSpace import (
    CategoricalHyperparameter,
    Configuration,
    Constant,
    OrdinalHyperparameter,
    UniformIntegerHyperparameter,
)
from ConfigSpace.exceptions import ForbiddenValueError

import ostrel_kiv.algorithms as algorithms_module
from fixtures.tiny_models import TinyMLP
from ostrel.algorithms.base import OstrelAlgorithm
from ostrel.config.krell_config import KrellConfig, KrellConfigPrefixWrapper
from ostrel.config.krell_space import ALGORITHM_GROUPS, Boolean
from ostrel.krell import check_model_compatibility
from ostrel_kiv import OstrelKivModel
from ostrel_kiv.krell import krell


class Recoverer(OstrelAlgorithm):
    """An algorithm with every kind of hyperparameter, a None choice among them."""

    algorithm_group = "recoverer"
    algorithm_name = "rec"
    tokenizer_required = True
    dataset_required = True
    compatible_algorithms = {"quantizer": ["q"]}

    def get_hyperparameters(self):
        return [
            CategoricalHyperparameter("target", choices=[None, "all", "head"], default_value=None),
            Constant("optimizer", "adam"),
            OrdinalHyperparameter("rank", sequence=[4, 8, 16], default_value=8),
            UniformIntegerHyperparameter("steps", lower=1, upper=10, default_value=2),
            Boolean("bias", default=True),
        ]

    def model_check_fn(self, model):
        return getattr(model, "ok", True)

    def _apply(self, model, krell_config):
        model.seen = dict(target=krell_config["target"], rank=krell_config["rank"])
        return model


class Quantizer(OstrelAlgorithm):
    algorithm_group = "quantizer"
    algorithm_name = "q"
    compatible_algorithms = {}

    def get_hyperparameters(self):
        return [OrdinalHyperparameter("weight_bits", sequence=[4, 8], default_value=8)]

    def model_check_fn(self, model):
        return True

    def _apply(self, model, krell_config):
        return model


class Pruner(Quantizer):
    # declares no compatibility with anything: forbidden beside the others
    algorithm_group = "pruner"
    algorithm_name = "p"

    def get_hyperparameters(self):
        return []


@pytest.fixture
def table(monkeypatch):
    table = {"recoverer": {"rec": Recoverer()}, "quantizer": {"q": Quantizer()}, "pruner": {"p": Pruner()}}
    monkeypatch.setitem(vars(algorithms_module), "OSTREL_KIV_ALGORITHMS", table)
    return table


class Model:
    pass


def test_space_groups_conditions_and_configuration(table):
    config = KrellConfig()
    space = config._configuration.config_space
    assert isinstance(config._configuration, Configuration)
    for group in ALGORITHM_GROUPS:
        assert None in space[group].choices
    assert list(space["recoverer"].choices) == [None, "rec"]
    assert set(config._configuration) == set(ALGORITHM_GROUPS)

    config["recoverer"] = "rec"
    active = set(config._configuration) - set(ALGORITHM_GROUPS)
    assert active == {"rec_target", "rec_optimizer", "rec_rank", "rec_steps", "rec_bias"}
    assert isinstance(space["rec_rank"], OrdinalHyperparameter)
    assert (config["rec_target"], config["rec_optimizer"], config["rec_bias"]) == (None, "adam", True)
    config["rec_target"] = "head"
    config["rec_steps"] = 7
    view = KrellConfigPrefixWrapper(config, "rec_")
    assert (view["target"], view["steps"], view["rank"]) == ("head", 7, 8)
    # the algorithm's own objects keep their bare names
    assert [h.name for h in table["recoverer"]["rec"].get_hyperparameters()][0] == "target"


def test_forbidden_pair_raises_forbidden_value_error_and_changes_nothing(table):
    config = KrellConfig()
    config["recoverer"] = "rec"
    config["quantizer"] = "q"  # the recoverer lists the quantizer: either side is enough
    before = dict(config)
    with pytest.raises(ForbiddenValueError):
        config["pruner"] = "p"
    assert dict(config) == before
    with pytest.raises(ValueError):  # a ForbiddenValueError is a ValueError
        config.load_dict({"pruner": "p", "quantizer": "q"})
    assert dict(config) == before


def test_load_dict_replaces_and_is_all_or_nothing(table):
    config = KrellConfig()
    config.add_tokenizer("tok")
    config.load_dict({"rec_rank": 16, "recoverer": "rec"})  # hyperparameter before its group
    assert (config["recoverer"], config["rec_rank"]) == ("rec", 16)
    config.load_dict({"quantizer": "q", "q_weight_bits": 4})
    assert config["recoverer"] is None and "rec_rank" not in config
    assert (config["quantizer"], config["q_weight_bits"]) == ("q", 4)
    before = dict(config)
    for bad in ({"quantizer": "nope"}, {"q_weight_bits": 4}, {"quantizer": "q", "q_weight_bits": 5}, {"x": 1}):
        with pytest.raises(ValueError):
            config.load_dict(bad)
        assert dict(config) == before
    config.flush_configuration()
    assert all(config[g] is None for g in ALGORITHM_GROUPS) and len(config) == len(ALGORITHM_GROUPS)
    assert config.tokenizer == "tok"


def test_save_pickle_text_and_cache_dir(table, tmp_path):
    config = KrellConfig()
    config.load_dict({"quantizer": "q", "q_weight_bits": 4})
    for directory in (str(tmp_path), str(tmp_path) + "/"):
        config.save_to_json(directory)
        saved = json.loads((tmp_path / "krell_config.json").read_text())
        assert saved["configuration"]["quantizer"] == "q"
        assert saved["configuration"]["q_weight_bits"] == 4
        assert saved["configuration"]["recoverer"] is None
    assert "'quantizer': 'q'" in str(config) and "recoverer" not in str(config)
    copy = pickle.loads(pickle.dumps(config))
    # a loaded pickle works in a temporary folder of its own, not in its original's
    assert dict(copy) == dict(config) and copy.cache_dir != config.cache_dir
    first = config.cache_dir
    config.reset_cache_dir()
    assert config.cache_dir != first
    assert config._prepare_saving is False


def test_check_model_compatibility(table):
    config = KrellConfig()
    check_model_compatibility(Model(), config, table)  # nothing chosen: fits anything
    config["recoverer"] = "rec"
    with pytest.raises(ValueError, match="tokenizer"):
        check_model_compatibility(Model(), config, table)
    config.add_tokenizer("tok")
    with pytest.raises(ValueError, match="data"):
        check_model_compatibility(Model(), config, table)
    config.add_data(object.__new__(type("DM", (), {"train_dataloader": lambda self: []})))
    check_model_compatibility(Model(), config, table)
    model = Model()
    model.ok = False
    with pytest.raises(ValueError, match="'rec'"):
        check_model_compatibility(model, config, table)


def test_krell_creates_cache_dir_and_wraps(table, tmp_path):
    config = KrellConfig(cache_dir=str(tmp_path / "cache"))
    config["recoverer"] = "rec"
    config.tokenizer, config.data = "tok", "data"  # what the recoverer requires
    model = Model()
    result = krell(model=model, krell_config=config)
    assert (tmp_path / "cache").is_dir()
    assert isinstance(result, OstrelKivModel) and result.model is model and result.krell_config is config
    assert result.seen == {"target": None, "rank": 8}  # attributes come from the model
    result.extra = 1
    assert model.extra == 1
    again = krell(result, config)  # a wrapped model is not wrapped twice
    assert again.model is model


def test_wrapper_calls_through_the_instance_call_attribute_and_destroys():
    module = TinyMLP()
    calls = []
    original = module.__call__

    def wrapper(*args, **kwargs):
        calls.append(args)
        return original(*args, **kwargs)

    module.__call__ = wrapper  # what a helper installs on an instance
    wrapped = OstrelKivModel(module)
    out = wrapped(torch.zeros(1, 8))
    assert out.shape == (1, 4) and len(calls) == 1 and module.calls == 1
    wrapped.destroy()
    assert wrapped.model is None
    with pytest.raises(AttributeError):
        wrapped.first


# PyTorch warns at every use of its eager quantization API and of the modules it makes
@pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")
def test_stand_in_algorithms_and_real_ones():
    table = algorithms_module.OSTREL_KIV_ALGORITHMS
    base = {
        "compiler": ["torch_compile", "stable_fast", "c_whisper", "c_generate", "c_translate", "x_fast"],
        "quantizer": ["awq", "quanto", "torchao_autoquant", "torch_dynamic"],
    }
    for group, names in base.items():  # the package's own algorithms of these groups may follow
        assert list(table[group])[: len(names)] == names
    model = TinyMLP()
    checks = {name: table[group][name].model_check_fn(model) for group, names in base.items() for name in names}
    # on the CPU, a plain module is for torch_compile and torch_dynamic only
    assert {name for name, ok in checks.items() if ok} == {"torch_compile", "torch_dynamic"}
    config = KrellConfig()
    config.load_dict({"quantizer": "quanto", "quanto_weight_bits": 4})
    with pytest.raises(NotImplementedError, match="stand-in"):
        table["quantizer"]["quanto"]._apply(model, KrellConfigPrefixWrapper(config, "quanto_"))

    x = torch.randn(3, 8)
    reference = model(x)
    config.load_dict({"quantizer": "torch_dynamic", "compiler": "torch_compile"})
    result = krell(model, config)
    assert isinstance(model.first, torch.ao.nn.quantized.dynamic.Linear)
    assert model._compiled_call_impl is not None and config.is_batch_size_locked()
    torch.testing.assert_close(result.model._call_impl(x), reference, atol=0.1, rtol=0.1)


@pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")
@pytest.mark.parametrize("quantizer, layer_type", [("torch_dynamic", "DynamicQuantizedLinear"), ("fp8", "FP8Linear")])
def test_quantizers_replace_a_bare_linear_layer_they_accept(quantizer, layer_type):
    # A linear layer has no parent in which its own layer could be swapped: `krell` must hand
    # on the replacement, or a configuration the check accepted would change nothing.
    torch.manual_seed(0)
    model = torch.nn.Linear(32, 16)
    x = torch.randn(4, 32)
    with torch.no_grad():
        reference = model(x)
    assert algorithms_module.OSTREL_KIV_ALGORITHMS["quantizer"][quantizer].model_check_fn(model)
    config = KrellConfig()
    config["quantizer"] = quantizer
    quantized = krell(model, config).model
    assert quantized._get_name() == layer_type
    with torch.no_grad():
        out = quantized(x)
    assert out.shape == reference.shape
    assert ((out - reference).norm() / reference.norm()).item() < 0.1
