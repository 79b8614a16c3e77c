"""The PERP recoverers applied by `krell` from a configuration, on tiny local models."""

import pytest
import torch
from diffusers import UNet2DConditionModel

from ostrel.config.krell_config import KrellConfig
from ostrel_kiv.krell import krell


def _snapshot(module):
    return {name: p.detach().clone() for name, p in module.named_parameters()}


def _changed(module, before):
    return {name for name, p in module.named_parameters() if not torch.equal(p, before[name])}


def _image_config(name, image_data, tmp_path, **items):
    torch.manual_seed(0)  # the space's seed is drawn when the recoverer is chosen
    config = KrellConfig(device="cpu", batch_size=2, cache_dir=str(tmp_path / "cache"))
    config["recoverer"] = name
    config[f"{name}_learning_rate"] = 1e-2
    config[f"{name}_optimizer"] = "AdamW"
    for key, value in items.items():
        config[f"{name}_{key}"] = value
    config.data = image_data
    return config


def test_text_to_image_lora(training_sd, image_data, tmp_path):
    pipe = training_sd
    for component in (pipe.unet, pipe.vae, pipe.text_encoder):
        component.eval()  # as a pipeline loaded from disk is
    unet = pipe.unet
    vae, text_encoder = _snapshot(pipe.vae), _snapshot(pipe.text_encoder)
    config = _image_config("text_to_image_lora", image_data, tmp_path)

    krell(pipe, config)

    assert type(pipe.unet) is UNet2DConditionModel and pipe.unet is unet  # the wrapper is off
    lora_b = {n: p for n, p in pipe.unet.named_parameters() if "lora_B" in n}
    assert lora_b and any(p.abs().sum() > 0 for p in lora_b.values())  # trained from zero
    assert _changed(pipe.vae, vae) == set() and _changed(pipe.text_encoder, text_encoder) == set()
    for component in (pipe.unet, pipe.vae, pipe.text_encoder):
        assert not any(p.requires_grad for p in component.parameters())
        assert not any(m.training for m in component.modules())
    assert len(list((tmp_path / "cache" / "recovery").glob("*.ckpt"))) == 1


def _is_norm_bias_or_head(model, name):
    module_name, _, leaf = name.rpartition(".")
    module = model.get_submodule(module_name)
    norm = type(module).__name__ in ("GroupNorm", "LayerNorm", "LlamaRMSNorm", "RMSNorm")
    return norm or leaf == "bias" or module_name == "lm_head"


def test_text_to_image_inplace_perp(training_sd, image_data, tmp_path):
    pipe = training_sd
    unet, vae = _snapshot(pipe.unet), _snapshot(pipe.vae)
    config = _image_config("text_to_image_inplace_perp", image_data, tmp_path)

    krell(pipe, config)

    changed = _changed(pipe.unet, unet)
    assert changed and all(_is_norm_bias_or_head(pipe.unet, name) for name in changed)
    assert any(name.endswith(".bias") for name in changed) and any("norm" in name for name in changed)
    assert _changed(pipe.vae, vae) == set()
    assert not any(p.requires_grad for p in pipe.unet.parameters()) and not pipe.unet.training


class _TextData:
    """A text task: its training loader's dataset has a "text" column."""

    def __init__(self, sentences):
        from datasets import Dataset

        self.dataset = Dataset.from_dict({"text": sentences})

    def train_dataloader(self, batch_size=1, **kwargs):
        return torch.utils.data.DataLoader(self.dataset, batch_size=batch_size)


def _text_config(name, tokenizer, tmp_path):
    from fixtures.tiny_lm import corpus

    torch.manual_seed(0)
    config = KrellConfig(device="cpu", batch_size=4, cache_dir=str(tmp_path / "cache"))
    config["recoverer"] = name
    config[f"{name}_learning_rate"] = 0.05
    config[f"{name}_optimizer"] = "AdamW"
    config.data = _TextData(corpus(16))
    config.tokenizer = tokenizer
    return config


def test_text_to_text_inplace_perp(tiny_lm_pair, tmp_path):
    model, tokenizer = tiny_lm_pair
    before = _snapshot(model)

    krell(model, _text_config("text_to_text_inplace_perp", tokenizer, tmp_path))

    changed = _changed(model, before)
    assert changed and all(_is_norm_bias_or_head(model, name) for name in changed)
    assert any(name.startswith("lm_head") for name in changed)
    assert not any(p.requires_grad for p in model.parameters()) and not model.training


def test_text_to_text_lora(tiny_lm_pair, tmp_path):
    model, tokenizer = tiny_lm_pair
    before = _snapshot(model)

    krell(model, _text_config("text_to_text_lora", tokenizer, tmp_path))

    after = dict(model.named_parameters())
    lora = {n for n in after if "lora_" in n}
    assert lora and any(after[n].abs().sum() > 0 for n in lora if "lora_B" in n)  # trained from zero
    # every weight of the model itself is as it was (LoRA moved some into `base_layer`)
    assert {n.replace(".base_layer", "") for n in set(after) - lora} == set(before)
    assert all(torch.equal(p, before[n.replace(".base_layer", "")]) for n, p in after.items() if n not in lora)
    assert not any(p.requires_grad for p in model.parameters()) and not model.training


@pytest.fixture
def tiny_lm_pair():
    from fixtures.tiny_lm import build_tiny_lm

    return build_tiny_lm(seed=0)
