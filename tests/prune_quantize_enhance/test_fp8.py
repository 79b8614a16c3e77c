"""Fp8 quantizer: swaps of a plain module and of a pipeline's denoiser, dtypes, the fp8 layer."""

import contextlib

import numpy as np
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
    with torch.no_grad():
        assert model(torch.zeros(0, 32)).shape == (0, 16)  # an empty batch, as nn.Linear takes it
    # A cast of the whole model keeps the stored fp8 weights.
    model.to(torch.bfloat16)
    assert model[0].weight.dtype == torch.float8_e4m3fn
    with torch.no_grad():
        assert model(x.bfloat16()).dtype == torch.bfloat16


def test_layers_that_read_their_linear_weights_keep_working():
    torch.manual_seed(0)
    model = torch.nn.Sequential(
        torch.nn.TransformerEncoderLayer(32, 4, 64, dropout=0.0, batch_first=True),
        torch.nn.TransformerDecoderLayer(32, 4, 64, dropout=0.0, batch_first=True),
        torch.nn.Linear(32, 8),
    ).eval()
    encoder, decoder, _ = model
    x = torch.randn(2, 5, 32)

    def run():  # with grad: the modules' own path; without: the encoder's fused path
        out = model[2](decoder(encoder(x), x))
        with torch.no_grad():
            fused = encoder(x)
        return out.detach(), fused

    reference = run()
    Fp8Quantizer()._apply(model, DEFAULT_CONFIG)
    # the decoder's feed-forward layers and the head are swapped
    assert linears(decoder) == [decoder.self_attn.out_proj, decoder.multihead_attn.out_proj]
    assert linears(model[2]) == [] and len(linears(encoder)) == 3
    for out, ref in zip(run(), reference):
        assert relative_error(out, ref) < 0.1


@pytest.mark.parametrize(
    "weight, inputs, expected",
    [
        ("torch.float8_e4m3fn", "torch.float8_e5m2", (torch.float8_e4m3fn, torch.float8_e5m2)),
        ("torch.float8_e5m2", "torch.float8_e4m3fn", (torch.float8_e5m2, torch.float8_e4m3fn)),
        ("float8_e4m3fn", "anything", (torch.float8_e5m2, torch.float8_e5m2)),
        # a string subclass (numpy's) equal to the name selects it too
        (np.str_("torch.float8_e4m3fn"), "torch.float8_e5m2", (torch.float8_e4m3fn, torch.float8_e5m2)),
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


@pytest.mark.parametrize(
    "entered, error, message",
    [
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
        (("pipe", "model"), ValueError, r"not enough values to unpack \(expected 3, got 2\)"),
    ],
)
def test_the_context_value_is_unpacked_as_python_unpacks(tiny_sd, monkeypatch, entered, error, message):
    exits = []

    class Context:
        def __init__(self, model):
            pass

        def __enter__(self):
            return entered

        def __exit__(self, exc_type, exc, tb):
            exits.append(exc_type)

    monkeypatch.setattr(fp8_module, "ModelContext", Context)
    with pytest.raises(error, match=message):
        Fp8Quantizer()._apply(tiny_sd.pipe, DEFAULT_CONFIG)
    assert exits == [error]


_SIXTEEN_BIT = (torch.float16, torch.bfloat16)


def cuda_scaled_mm(real):
    """`real` behind the argument checks of PyTorch's CUDA kernel for `_scaled_mm`, which the
    CPU implementation does not make."""

    def scaled_mm(mat1, mat2, *, scale_a, scale_b, bias=None, out_dtype=None, **kwargs):
        float8 = (torch.float8_e4m3fn, torch.float8_e5m2)
        if mat1.dtype not in float8 or mat2.dtype not in float8:
            raise RuntimeError(f"Expected Float8 matrices, got {mat1.dtype} and {mat2.dtype}")
        if mat1.dtype == mat2.dtype == torch.float8_e5m2:
            raise RuntimeError("Multiplication of two Float8_e5m2 matrices is not supported")
        if any(size % 16 for size in (*mat1.shape, *mat2.shape)):
            raise RuntimeError(f"mat1 {tuple(mat1.shape)} and mat2 {tuple(mat2.shape)} must be divisible by 16")
        if mat1.stride(1) != 1 or mat2.stride(0) != 1:
            raise RuntimeError("mat1 must be row-major and mat2 column-major")
        if scale_a.dtype != torch.float32 or scale_b.dtype != torch.float32:
            raise RuntimeError("Scales must be float32")
        if out_dtype not in (torch.float32, *_SIXTEEN_BIT):
            raise RuntimeError(f"Unsupported out_dtype {out_dtype}")
        if bias is not None:
            if out_dtype == torch.float32:
                raise RuntimeError("Bias is not supported when out_dtype is set to Float32")
            if bias.dtype != out_dtype:
                raise RuntimeError(f"Bias must be {out_dtype} to compute {out_dtype} output, got {bias.dtype}")
        return real(mat1, mat2, scale_a=scale_a, scale_b=scale_b, bias=bias, out_dtype=out_dtype, **kwargs)

    return scaled_mm


@pytest.fixture
def strict_scaled_mm(monkeypatch):
    """`torch._scaled_mm` behind the strict double; the keywords of its calls."""
    calls = []
    checked = cuda_scaled_mm(torch._scaled_mm)
    monkeypatch.setattr(torch, "_scaled_mm", lambda *a, **k: calls.append(k) or checked(*a, **k))
    return calls


def let_the_cpu_take_the_scaled_path(monkeypatch):
    monkeypatch.setattr(fp8_utils, "_SCALED_MM_DEVICE_TYPES", ("cuda", "cpu"))


@pytest.mark.parametrize(
    "mat1, mat2, rows, out_dtype, bias, message",
    [
        ("e5m2", "e4m3fn", 16, torch.float32, torch.float32, "Bias is not supported"),
        ("e5m2", "e4m3fn", 16, torch.bfloat16, torch.float16, "Bias must be"),
        ("e5m2", "e4m3fn", 16, torch.float16, torch.float32, "Bias must be"),
        ("e5m2", "e5m2", 16, torch.float32, None, "two Float8_e5m2"),
        ("e5m2", "e4m3fn", 8, torch.float32, None, "divisible by 16"),
        ("e5m2", "e4m3fn", 16, torch.float64, None, "Unsupported out_dtype"),
    ],
)
def test_the_kernel_double_refuses_what_the_cuda_kernel_refuses(mat1, mat2, rows, out_dtype, bias, message):
    a = torch.randn(rows, 32).to(getattr(torch, f"float8_{mat1}"))
    b = torch.randn(16, 32).to(getattr(torch, f"float8_{mat2}")).t()
    one = torch.ones(())
    bias = None if bias is None else torch.zeros(16, dtype=bias)
    with pytest.raises(RuntimeError, match=message):
        cuda_scaled_mm(torch._scaled_mm)(a, b, scale_a=one, scale_b=one, bias=bias, out_dtype=out_dtype)


@pytest.mark.parametrize("dtype, tolerance", [(torch.float32, 1e-4), (torch.bfloat16, 2e-2), (torch.float16, 2e-3)])
@pytest.mark.parametrize("bias", [True, False])
def test_scaled_mm_path_matches_the_dequantized_product(strict_scaled_mm, monkeypatch, dtype, tolerance, bias):
    layer_class = fp8_utils.create_fp8_linear_class({})
    torch.manual_seed(0)
    linear = torch.nn.Linear(64, 32, bias=bias)
    with torch.no_grad():  # a bias that shows: as large as the product itself
        if bias:
            linear.bias.normal_(0, 2)
    layer = layer_class.from_linear(linear.to(dtype), torch.float8_e4m3fn, torch.float8_e5m2)
    x = torch.randn(2, 8, 64, dtype=dtype)  # 16 rows once flattened
    with torch.no_grad():
        dequantized = layer(x)
        let_the_cpu_take_the_scaled_path(monkeypatch)
        scaled = layer(x)
    assert len(strict_scaled_mm) == 1
    # a 16-bit output takes the bias into the product, a float32 one gets it added afterwards
    fused = strict_scaled_mm[0]["bias"]
    assert (fused is not None) == (bias and dtype in _SIXTEEN_BIT)
    assert scaled.shape == (2, 8, 32) and scaled.dtype == dtype
    torch.testing.assert_close(scaled, dequantized, rtol=tolerance, atol=tolerance)
    reference = linear(x).detach()
    assert relative_error(scaled.float(), reference.float()) < 0.1


@pytest.mark.parametrize(
    "weight_dtype, input_dtype, rows, dtype",
    [
        (torch.float8_e4m3fn, torch.float8_e5m2, 3, torch.float32),  # rows not a multiple of 16
        (torch.float8_e4m3fn, torch.float8_e5m2, 16, torch.float64),
        (torch.float8_e5m2, torch.float8_e5m2, 16, torch.float32),
    ],
)
def test_products_the_kernel_refuses_are_dequantized(
    strict_scaled_mm, monkeypatch, weight_dtype, input_dtype, rows, dtype
):
    let_the_cpu_take_the_scaled_path(monkeypatch)
    layer_class = fp8_utils.create_fp8_linear_class({})
    torch.manual_seed(0)
    x = torch.randn(rows, 64, dtype=dtype)
    linear = torch.nn.Linear(64, 32).to(x.dtype)
    layer = layer_class.from_linear(linear, weight_dtype, input_dtype)
    with torch.no_grad():
        out = layer(x)
    assert strict_scaled_mm == []
    assert out.dtype == x.dtype and relative_error(out, linear(x).detach()) < 0.2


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
