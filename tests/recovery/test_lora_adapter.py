"""LoRA adapter: per-task spaces, seeded wrapping with the caller's RNG untouched, flags kept."""

import logging
import random

import numpy as np
import pytest
import torch
from ConfigSpace import CategoricalHyperparameter, Constant, OrdinalHyperparameter
from peft import PeftModel

from ostrel.config.krell_config import KrellConfigPrefixWrapper
from ostrel_kiv.algorithms.recovery.adapters import lora as lora_module
from ostrel_kiv.algorithms.recovery.adapters.bias import BiasAdapter
from ostrel_kiv.algorithms.recovery.adapters.lora import LoraAdapter, _get_peft_model_with_seed
from ostrel_kiv.algorithms.recovery.adapters.norm import NormAdapter


def view(r=8, alpha_r_ratio=2.0, target_modules=None, dropout=0.05):
    """The recoverer's view of the configuration, narrowed to the adapter as a recoverer does."""
    config = {"text_to_text_lora_lora_r": r, "text_to_text_lora_lora_alpha_r_ratio": alpha_r_ratio,
              "text_to_text_lora_lora_target_modules": target_modules,
              "text_to_text_lora_lora_dropout": dropout}
    return KrellConfigPrefixWrapper(KrellConfigPrefixWrapper(config, "text_to_text_lora_"), "lora_")


def frozen(model):
    for param in model.parameters():
        param.requires_grad = False
    return model


def lora_state(model):
    return {n: p.detach().clone() for n, p in model.named_parameters() if "lora" in n}


def describe(hp):
    kind = type(hp).__name__
    values = getattr(hp, "sequence", None) or getattr(hp, "choices", None)
    default = hp.value if isinstance(hp, Constant) else hp.default_value
    return hp.name, kind, None if values is None else list(values), default, (hp.meta or {}).get("desc")


def test_hyperparameters_per_task():
    r_seq, ratios = [4, 8, 16, 32, 64, 128], [0.5, 1.0, 2.0]
    assert [describe(hp) for hp in LoraAdapter.get_hyperparameters("text_to_text")] == [
        ("r", "OrdinalHyperparameter", r_seq, 8, "Rank of the LoRA layers."),
        ("alpha_r_ratio", "OrdinalHyperparameter", ratios, 2.0, "Alpha/Rank ratio of the LoRA layers."),
        ("target_modules", "CategoricalHyperparameter", [None, "all-linear"], None,
         "Target modules for the LoRA layers."),
        ("dropout", "Constant", None, 0.05, "Dropout rate of the LoRA layers during training."),
    ]
    image = LoraAdapter.get_hyperparameters(task_name="text_to_image")
    assert [describe(hp) for hp in image] == [
        ("r", "OrdinalHyperparameter", r_seq, 4, "Rank of the LoRA layers."),
        ("alpha_r_ratio", "OrdinalHyperparameter", ratios, 1.0, "Alpha/Rank ratio of the LoRA layers."),
        ("target_modules", "Constant", None, None, None),
        ("dropout", "Constant", None, 0.0, None),
    ]
    assert not image[2].meta and not image[3].meta
    overridden = LoraAdapter.get_hyperparameters("text_to_text", r=16, other=1)
    assert [describe(hp)[3] for hp in overridden] == [16, 2.0, None, 0.05]
    with pytest.raises(ValueError):
        LoraAdapter.get_hyperparameters("text_to_image", r=3)
    with pytest.raises(ValueError, match="^Task 'text-to-text' is not yet supported for LoRA recovery.$"):
        LoraAdapter.get_hyperparameters("text-to-text")

    class Name(str):
        pass

    with pytest.raises(TypeError):
        LoraAdapter.get_hyperparameters(Name("text_to_text"))


@pytest.mark.parametrize("r, ratio, alpha", [(8, 1.0, 8), (4, 0.5, 2), (128, 2.0, 256)])
def test_activate_wraps_and_keeps_earlier_trainable_parameters(tiny_lm, r, ratio, alpha, caplog):
    model, _ = tiny_lm
    frozen(model)
    NormAdapter.activate(model)
    BiasAdapter.activate(model)
    before = {n for n, p in model.named_parameters() if p.requires_grad}

    with caplog.at_level(logging.WARNING, logger="ostrel"):
        wrapped, num_lora, skipped = LoraAdapter.activate(model, view(r=r, alpha_r_ratio=ratio, dropout="0.1"))
    assert not caplog.records  # a causal LM leaves the choice of modules to peft, silently
    assert isinstance(wrapped, PeftModel) and wrapped is not model and skipped == 0
    config = wrapped.peft_config["default"]
    assert (config.r, config.lora_alpha, config.lora_dropout, config.bias) == (r, alpha, 0.1, "none")
    lora = {n: p for n, p in wrapped.named_parameters() if "lora" in n}
    assert lora and all(p.requires_grad for p in lora.values())
    assert num_lora == sum(p.numel() for p in lora.values())
    base = wrapped.base_model.model
    assert base is model
    now = {n for n, p in model.named_parameters() if p.requires_grad and "lora" not in n}
    assert {n.replace(".base_layer", "") for n in now} == before


def test_seeded_wrapping_is_reproducible_and_leaves_the_rng_alone(tiny_lm):
    from fixtures.tiny_lm import build_tiny_lm

    random.seed(5)
    np.random.seed(5)
    torch.manual_seed(5)
    states = (random.getstate(), np.random.get_state()[1].copy(), torch.get_rng_state())
    first, _, _ = LoraAdapter.activate(frozen(tiny_lm[0]), view(), seed=1234)
    after = (random.getstate(), np.random.get_state()[1].copy(), torch.get_rng_state())
    assert after[0] == states[0] and np.array_equal(after[1], states[1]) and torch.equal(after[2], states[2])

    torch.manual_seed(99)  # another caller state: the weights depend on the seed alone
    second, _, _ = LoraAdapter.activate(frozen(build_tiny_lm(0)[0]), view(), seed=1234)
    other, _, _ = LoraAdapter.activate(frozen(build_tiny_lm(0)[0]), view(), seed=1235)
    a, b, c = lora_state(first), lora_state(second), lora_state(other)
    assert a.keys() == b.keys() and all(torch.equal(a[k], b[k]) for k in a)
    assert any(not torch.equal(a[k], c[k]) for k in a if "lora_A" in k)

    # a derived seed past the generators' range (a configured seed plus a name's number) is
    # folded back into it: 2**32 + 1234 seeds as 1234 does, -1 as 2**32 - 1
    folded, _, _ = LoraAdapter.activate(frozen(build_tiny_lm(0)[0]), view(), seed=2**32 + 1234)
    d = lora_state(folded)
    assert all(torch.equal(a[k], d[k]) for k in a)
    LoraAdapter.activate(frozen(build_tiny_lm(0)[0]), view(), seed=-1)

    # without a seed the global streams are drawn from as peft draws
    state = torch.get_rng_state()
    LoraAdapter.activate(frozen(build_tiny_lm(0)[0]), view())
    assert not torch.equal(torch.get_rng_state(), state)


def test_activate_keeps_device_and_dtype_and_takes_all_linear(tiny_lm):
    model = frozen(tiny_lm[0].to(torch.bfloat16))
    wrapped, _, _ = LoraAdapter.activate(model, view(target_modules="all-linear"), seed=0)
    assert {p.dtype for p in wrapped.parameters()} == {torch.bfloat16}
    assert {p.device.type for p in wrapped.parameters()} == {"cpu"}
    wrapped_linears = {n.rsplit(".", 1)[0] for n, _ in wrapped.named_parameters() if ".lora_A." in n}
    # every linear layer of the blocks (peft keeps the output head out of "all-linear")
    assert len(wrapped_linears) == 2 * 7


def test_default_target_modules(tiny_lm, tiny_sd_pipe, caplog):
    with caplog.at_level(logging.WARNING, logger="ostrel"):
        assert LoraAdapter.get_default_target_modules(tiny_lm[0]) is None
        assert not caplog.records
        unet = LoraAdapter.get_default_target_modules(tiny_sd_pipe.unet)
        assert unet == ["to_k", "to_q", "to_v", "to_out.0"]
        assert LoraAdapter.get_default_target_modules(tiny_sd_pipe.unet) is not unet
        assert LoraAdapter.get_default_target_modules(torch.nn.Linear(2, 2)) is None
    assert [r.getMessage() for r in caplog.records] == [
        "Could not infer the target modules in the pipeline, falling back to peft-defined "
        "defaults if peft recognizes the model architecture."
    ]


def test_argument_checks(tiny_lm, monkeypatch):
    model = frozen(tiny_lm[0])
    for bad in (dict(seed=True), dict(seed=1.0), dict(generator=None)):
        with pytest.raises(TypeError):
            LoraAdapter.activate(model, view(), **bad)
    calls = []
    monkeypatch.setattr(lora_module, "get_peft_model", lambda *a, **k: calls.append((a, k)) or "wrapped")
    with pytest.raises(TypeError):
        _get_peft_model_with_seed(model, seed=False)
    assert _get_peft_model_with_seed(model, "config", seed=None, adapter_name="x") == "wrapped"
    assert calls == [((model, "config"), {"adapter_name": "x"})]
