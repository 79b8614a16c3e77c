"""Fp8 quantizer: swaps of a plain module and of a pipeline's denoiser, dtypes, the fp8 layer."""

import contextlib

import pytest
import torch

import ostrel_kiv.algorithms.quantization.fp8 as fp8_module
import ostrel_kiv.algorithms.quantization.utils.fp8 as fp8_utils
from ostrel.config.krell_config import KrellConfig
from ostrel.engine.save import SAVE_FUNCTIONS
from ostrel_kiv.algorithms.quantization.fp8 import Fp8Quantizer
from ostrel_kiv.krell import krell

DEFAULT_CONFIG = {"float8_dtype": "torch.float8_e4m3fn", "input_float8_dtype": "torch.float8_e5m2"}


def mlp(seed=0):
    torch.manual_seed(seed)
    return torch.nn.Sequential(
        torch.nn.Linear(32, 64),
        torch.nn.GELU(),
        torch.nn.Sequential(torch.nn.Linear(64, 64, bias=False), torch.nn.ReLU()),
        torch.nn.Linear(64, 16),
    )


def linears(module):
    return [m for m in module.modules() if isinstance(m, torch.nn.Linear)]


def relative_error(out, ref):
    return ((out - ref).norm() / ref.norm()).item()


def test_krell_swaps_every_linear_of_a_module():
    model = mlp()
    x = torch.randn(8, 32)
    with torch.no_grad():
        reference = model(x)
    config = KrellConfig()
    config["quantizer"] = "fp8"
    assert Fp8Quantizer().model_check_fn(model) is True
    assert krell(model, config).model is model
    assert linears(model) == []
    layers = [m for m in model.modules() if type(m).__name__ == "FP8Linear"]
    assert len(layers) == 3
    assert all(layer.weight.dtype == torch.float8_e4m3fn for layer in layers)
    assert all(layer.input_float8_dtype == torch.float8_e5m2 for layer in layers)
    assert model[2][0].bias is None and model[0].bias.dtype == torch.float32
    with torch.no_grad():
        out = model(x)
    assert out.dtype == torch.float32
    assert relative_error(out, reference) < 0.1
    # A cast of the whole model keeps the stored fp8 weights.
    model.to(torch.bfloat16)
    assert model[0].weight.dtype == torch.float8_e4m3fn
    with torch.no_grad():
        assert model(x.bfloat16()).dtype == torch.bfloat16


@pytest.mark.parametrize(
    "weight, inputs, expected",
    [
        ("torch.float8_e4m3fn", "torch.float8_e5m2", (torch.float8_e4m3fn, torch.float8_e5m2)),
        ("torch.float8_e5m2", "torch.float8_e4m3fn", (torch.float8_e5m2, torch.float8_e4m3fn)),
        ("float8_e4m3fn", "anything", (torch.float8_e5m2, torch.float8_e5m2)),
    ],
)
def test_dtype_mapping(weight, inputs, expected):
    model = mlp()
    Fp8Quantizer()._apply(model, {"float8_dtype": weight, "input_float8_dtype": inputs})
    assert (model[0].weight.dtype, model[0].input_float8_dtype) == expected
    with torch.no_grad():
        assert torch.isfinite(model(torch.randn(4, 32))).all()


def test_unet_pipeline_swaps_only_the_unet(tiny_sd, monkeypatch):
    pipe = tiny_sd.pipe
    reference = tiny_sd.run(num_inference_steps=3)
    unet = pipe.unet
    transformer_checks = []
    real_check = fp8_module.is_transformer_pipeline
    monkeypatch.setattr(
        fp8_module, "is_transformer_pipeline",
        lambda model: transformer_checks.append(model) or real_check(model),
    )
    assert Fp8Quantizer()._apply(pipe, DEFAULT_CONFIG) is pipe
    assert transformer_checks == []  # a UNet pipeline is recognised first
    assert pipe.unet is unet and linears(unet) == []
    assert "working_model" not in vars(pipe)
    assert linears(pipe.text_encoder) and linears(pipe.vae)  # the other components keep theirs
    images = tiny_sd.run(num_inference_steps=3)
    assert images.shape == reference.shape and torch.isfinite(images).all()
    assert 0 < (images - reference).abs().mean() < 0.01  # changed, but only by rounding


def test_transformer_pipeline_swaps_only_the_transformer(tiny_flux):
    pipe = tiny_flux.pipe
    assert Fp8Quantizer().model_check_fn(pipe)
    Fp8Quantizer()._apply(pipe, DEFAULT_CONFIG)
    assert linears(pipe.transformer) == []
    assert linears(pipe.vae)  # attention of the VAE's mid block
    assert torch.isfinite(tiny_flux.run(num_inference_steps=2)).all()


def test_other_objects_are_refused_and_swapped_as_they_are(monkeypatch):
    class NotAPipeline:
        pass

    quantizer = Fp8Quantizer()
    assert not quantizer.model_check_fn(NotAPipeline())
    seen = {}

    def create_layer_class(modules):
        seen["modules"] = modules
        return "LAYER"

    monkeypatch.setattr(fp8_module, "create_fp8_linear_class", create_layer_class)
    monkeypatch.setattr(fp8_module, "recursive_swap_linears",
                        lambda model, **kwargs: seen.update(model=model, kwargs=kwargs))
    obj = NotAPipeline()
    assert quantizer._apply(obj, DEFAULT_CONFIG) is obj
    assert seen["modules"] == {} and seen["model"] is obj
    assert seen["kwargs"] == {
        "float8_dtype": torch.float8_e4m3fn,
        "input_float8_dtype": torch.float8_e5m2,
        "linear_class": "LAYER",
    }


@pytest.mark.parametrize("suppress", [False, True])
def test_an_error_in_the_context_reaches_its_exit(tiny_sd, monkeypatch, suppress):
    exits = []

    class RecordingContext:
        def __init__(self, model):
            self.model = model

        def __enter__(self):
            return self.model, self.model.unet, "unet"

        def __exit__(self, exc_type, exc, tb):
            exits.append(exc_type)
            return suppress

    def failing_swap(model, **kwargs):
        raise RuntimeError("swap failed")

    monkeypatch.setattr(fp8_module, "ModelContext", RecordingContext)
    monkeypatch.setattr(fp8_module, "recursive_swap_linears", failing_swap)
    pipe = tiny_sd.pipe
    raised = contextlib.nullcontext() if suppress else pytest.raises(RuntimeError, match="swap")
    with raised:
        assert Fp8Quantizer()._apply(pipe, DEFAULT_CONFIG) is pipe
    assert exits == [RuntimeError]


def test_scaled_mm_path_matches_the_dequantized_product(monkeypatch):
    layer_class = fp8_utils.create_fp8_linear_class({})
    torch.manual_seed(0)
    linear = torch.nn.Linear(64, 32)
    layer = layer_class.from_linear(linear, torch.float8_e4m3fn, torch.float8_e5m2)
    x = torch.randn(2, 8, 64)  # 16 rows once flattened
    with torch.no_grad():
        dequantized = layer(x)
        calls = []
        real = torch._scaled_mm
        monkeypatch.setattr(fp8_utils, "_SCALED_MM_DEVICE_TYPES", ("cuda", "cpu"))
        monkeypatch.setattr(torch, "_scaled_mm", lambda *a, **k: calls.append(1) or real(*a, **k))
        scaled = layer(x)
        assert len(calls) == 1
        layer(torch.randn(3, 64))  # rows not a multiple of 16: dequantized
        assert len(calls) == 1
    assert scaled.shape == (2, 8, 32)
    torch.testing.assert_close(scaled, dequantized, rtol=1e-4, atol=1e-4)
    assert relative_error(dequantized, linear(x).detach()) < 0.1


def test_declarations():
    quantizer = Fp8Quantizer()
    assert (quantizer.algorithm_group, quantizer.algorithm_name) == ("quantizer", "fp8")
    assert quantizer.save_fn is SAVE_FUNCTIONS.save_before_apply
    assert list(quantizer.references) == ["Github"]
    assert list(quantizer.compatible_algorithms) == ["factorizer", "compiler", "cacher", "distributer"]
    hps = quantizer.get_hyperparameters()
    assert [(hp.name, hp.value) for hp in hps] == list(DEFAULT_CONFIG.items())
    assert quantizer.import_algorithm_packages() == {}
    assert quantizer.import_algorithm_packages() is not quantizer.import_algorithm_packages()
