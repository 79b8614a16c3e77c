"""Norm, bias and head adapters: exactly their parameters switched on, counted in elements."""

import logging

import pytest
import torch

from ostrel.config.krell_config import KrellConfigPrefixWrapper
from ostrel_kiv.algorithms.recovery.adapters import OstrelAdapter, utils
from ostrel_kiv.algorithms.recovery.adapters.bias import BiasAdapter
from ostrel_kiv.algorithms.recovery.adapters.head import HeadAdapter
from ostrel_kiv.algorithms.recovery.adapters.norm import NORM_CLASS_NAMES, NormAdapter

HEAD_WARNING = "Found multiple heads but expected only one: {}. Skipping head finetuning."


def frozen(model):
    for param in model.parameters():
        param.requires_grad = False
    return model


def flags(model):
    return {name: param.requires_grad for name, param in model.named_parameters()}


def expected_norm(name):
    return "layernorm" in name or name == "model.norm.weight"


def expected_bias(name):
    return name.endswith(".bias")


def expected_head(name):
    return name.startswith("lm_head.")


@pytest.mark.parametrize(
    "adapter, prefix, selected",
    [(NormAdapter, "norm", expected_norm), (BiasAdapter, "bias", expected_bias),
     (HeadAdapter, "head", expected_head)],
)
def test_adapter_switches_on_exactly_its_parameters(tiny_lm, adapter, prefix, selected):
    model, _ = tiny_lm
    frozen(model)
    assert issubclass(adapter, OstrelAdapter) and adapter.adapter_prefix == prefix
    first, second = adapter.get_hyperparameters(), adapter.get_hyperparameters("text_to_text", x=1)
    assert first == [] and second == [] and first is not second

    view = KrellConfigPrefixWrapper({}, f"{prefix}_")
    result = adapter.activate(model, view, seed=7)
    assert result[0] is model
    expected = {name for name, _ in model.named_parameters() if selected(name)}
    assert expected and {n for n, on in flags(model).items() if on} == expected
    elements = sum(p.numel() for n, p in model.named_parameters() if n in expected)
    assert result[1:] == (elements, 0)
    assert type(result[1]) is int and type(result[2]) is int

    # the view and the seed are not read: the model alone gives the same result
    frozen(model)
    again = adapter.activate(model=model)
    assert again == result and {n for n, on in flags(model).items() if on} == expected


def test_norm_adapter_finds_torch_norm_classes_by_name():
    assert NORM_CLASS_NAMES[3] == "LayerNorm" and NORM_CLASS_NAMES[-1] == "LlamaRMSNorm"
    model = frozen(torch.nn.Sequential(torch.nn.Linear(4, 4), torch.nn.LayerNorm(4), torch.nn.RMSNorm(4)))
    _, activated, skipped = NormAdapter.activate(model)
    assert {n for n, on in flags(model).items() if on} == {"1.weight", "1.bias", "2.weight"}
    assert (activated, skipped) == (12, 0)
    frozen(model)
    assert BiasAdapter.activate(model)[1:] == (8, 0)
    assert {n for n, on in flags(model).items() if on} == {"0.bias", "1.bias"}


def test_adapter_refuses_a_utility_result_that_is_not_a_pair(tiny_lm, monkeypatch):
    model, _ = tiny_lm
    monkeypatch.setattr(utils, "unfreeze_parameters_by_name", lambda *a, **k: (1, 2, 3))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        BiasAdapter.activate(model)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'model'"):
        NormAdapter.activate()


class _WithHeads(torch.nn.Module):
    def __init__(self, **members):
        super().__init__()
        for name, value in members.items():
            setattr(self, name, value)


class _PropertyHead(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.layers = torch.nn.ModuleList([torch.nn.Linear(3, 2)])

    @property
    def head(self):  # evaluated when the members are listed
        return self.layers[0]


def _linear():
    return torch.nn.Linear(3, 2)


@pytest.mark.parametrize(
    "build, listed",
    [
        (lambda: _WithHeads(head=torch.nn.ReLU(), body=_linear()), []),
        (lambda: _WithHeads(inner=_WithHeads(head=_linear())), []),
        (lambda: _WithHeads(lm_head=_linear(), head=_linear()), ["head", "lm_head"]),
        (lambda: _WithHeads(lm_head=(shared := _linear()), head=shared), ["head", "lm_head"]),
    ],
    ids=["not-linear", "nested", "two", "alias"],
)
def test_head_adapter_warns_unless_exactly_one_head(build, listed, caplog):
    model = frozen(build())
    with caplog.at_level(logging.WARNING, logger="ostrel"):
        result = HeadAdapter.activate(model, None, seed=3)
    assert result == (model, 0, 0) and result[0] is model
    assert [r.getMessage() for r in caplog.records] == [HEAD_WARNING.format(listed)]
    assert not any(flags(model).values())


@pytest.mark.parametrize("name", ["Head", "classifier_HEAD"])
def test_head_adapter_matches_the_name_case_insensitively(name):
    model = frozen(_WithHeads(**{name: _linear(), "body": _linear()}))
    assert HeadAdapter.activate(model)[1:] == (8, 0)
    assert {n for n, on in flags(model).items() if on} == {f"{name}.weight", f"{name}.bias"}


def test_head_adapter_evaluates_properties_and_skips_untrainable_weights():
    model = frozen(_PropertyHead())
    assert HeadAdapter.activate(model)[1:] == (8, 0)

    quantized = _linear()
    quantized.weight = torch.nn.Parameter(torch.zeros(2, 3, dtype=torch.int8), requires_grad=False)
    model = frozen(_WithHeads(head=quantized))
    assert HeadAdapter.activate(model)[1:] == (2, 6)
    assert flags(model) == {"head.weight": False, "head.bias": True}
