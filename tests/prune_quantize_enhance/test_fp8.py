"""Fp8 quantizer: swaps of a plain module and of a pipeline's denoiser, dtypes, the fp8 layer."""

import contextlib

import numpy as np
import pytest
import torch

import ostrel_kiv.algorithms.quantization.fp8 as fp8_module
import ostrel_kiv.algorithms.quantization.utils.fp8 as fp8_utils
from fixtures.tiny_pipelines import TinySD, build_sd_pipeline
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
E4M3, E5M2 = torch.float8_e4m3fn, torch.float8_e5m2


def on_meta(value):
    """A meta tensor of `value`'s shape, strides and dtype; anything else as it is."""
    if not isinstance(value, torch.Tensor):
        return value
    return torch.empty_strided(value.shape, value.stride(), dtype=value.dtype, device="meta")


def cuda_scaled_mm(real):
    """`real` behind the argument checks of PyTorch's CUDA kernel for `_scaled_mm`, which the
    CPU implementation does not make.

    Each call first runs on meta tensors of the same shapes, strides and dtypes: torch's meta
    registration applies the kernel's layout, shape and dtype rules (a row-major first and a
    column-major second operand, an inner dimension and output features that are multiples of
    16, float8 operands, float32 scales), so the double follows the kernel of the installed
    torch. Rules of the kernel that the meta registration does not check are kept by hand: two
    e5m2 operands, an output dtype the kernel does not compute, and the bias rules.
    """

    def scaled_mm(mat1, mat2, *, scale_a, scale_b, bias=None, out_dtype=None, **kwargs):
        real(
            on_meta(mat1), on_meta(mat2), scale_a=on_meta(scale_a), scale_b=on_meta(scale_b),
            bias=on_meta(bias), out_dtype=out_dtype, **{k: on_meta(v) for k, v in kwargs.items()},
        )
        if mat1.dtype == mat2.dtype == E5M2:
            raise RuntimeError("Multiplication of two Float8_e5m2 matrices is not supported")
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


def scaled_mm_operands(rows=16, inner=32, features=16, mat1=E5M2, mat2=E4M3,
                       mat1_row_major=True, mat2_column_major=True):
    """The two operands of a (rows x inner) @ (inner x features) product, in the given layouts."""
    a = torch.randn(rows, inner) if mat1_row_major else torch.randn(inner, rows).t()
    b = torch.randn(features, inner).t() if mat2_column_major else torch.randn(inner, features)
    return a.to(mat1), b.to(mat2)  # the cast keeps the strides


@pytest.mark.parametrize(
    "operands, call, message",
    [
        # found by the meta registration
        (dict(mat1_row_major=False), {}, r"self must be row_major, got stride \(1, 16\)"),
        (dict(mat2_column_major=False), {}, "mat2 must be col_major"),
        (dict(inner=24), {}, "self.size.1. to be divisible by 16"),
        (dict(features=8), {}, "mat2 to be divisible by 16"),
        (dict(mat1=torch.float32), {}, "Expected both inputs to be fp8"),
        (dict(), dict(scale_a=torch.ones((), dtype=torch.float16)), r"must be float \(fp32\)"),
        # kept by hand: the meta registration lets these through
        (dict(mat1=E5M2, mat2=E5M2), {}, "two Float8_e5m2"),
        (dict(), dict(out_dtype=torch.float64), "Unsupported out_dtype"),
        (dict(), dict(bias=torch.zeros(16)), "Bias is not supported"),
        (dict(), dict(out_dtype=torch.bfloat16, bias=torch.zeros(16, dtype=torch.float16)), "Bias must be"),
        (dict(), dict(out_dtype=torch.float16, bias=torch.zeros(16)), "Bias must be"),
    ],
)
def test_the_kernel_double_refuses_what_the_cuda_kernel_refuses(operands, call, message):
    a, b = scaled_mm_operands(**operands)
    call = {"scale_a": torch.ones(()), "scale_b": torch.ones(()), "out_dtype": torch.float32, **call}
    with pytest.raises(RuntimeError, match=message):
        cuda_scaled_mm(torch._scaled_mm)(a, b, **call)


def channels_last_rows(dtype):
    """A batch-1 image flattened to one row per pixel, as a linear projection receives it: the
    view made by `permute(0, 2, 3, 1).reshape(...)`, column-major once flattened to 2-D."""
    x = torch.randn(1, 64, 4, 4, dtype=dtype).permute(0, 2, 3, 1).reshape(1, 16, 64)
    assert x.reshape(-1, 64).stride() == (1, 16)
    return x


LAYER_INPUTS = {
    "16 rows": lambda dtype: torch.randn(2, 8, 64, dtype=dtype),
    "1 row": lambda dtype: torch.randn(1, 64, dtype=dtype),
    "15 rows": lambda dtype: torch.randn(3, 5, 64, dtype=dtype),
    "77 rows": lambda dtype: torch.randn(1, 77, 64, dtype=dtype),  # a batch-1 text encoding
    "column-major rows": channels_last_rows,
}


@pytest.mark.parametrize("make_input", LAYER_INPUTS.values(), ids=LAYER_INPUTS.keys())
@pytest.mark.parametrize("dtype, tolerance", [(torch.float32, 1e-4), (torch.bfloat16, 2e-2), (torch.float16, 2e-3)])
@pytest.mark.parametrize("bias", [True, False])
def test_scaled_mm_path_matches_the_dequantized_product(
    strict_scaled_mm, monkeypatch, make_input, dtype, tolerance, bias
):
    layer_class = fp8_utils.create_fp8_linear_class({})
    torch.manual_seed(0)
    linear = torch.nn.Linear(64, 32, bias=bias)
    with torch.no_grad():  # a bias that shows: as large as the product itself
        if bias:
            linear.bias.normal_(0, 2)
    layer = layer_class.from_linear(linear.to(dtype), torch.float8_e4m3fn, torch.float8_e5m2)
    x = make_input(dtype)
    with torch.no_grad():
        dequantized = layer(x)
        let_the_cpu_take_the_scaled_path(monkeypatch)
        scaled = layer(x)
    assert len(strict_scaled_mm) == 1  # any row count, any layout of the rows
    # a 16-bit output takes the bias into the product, a float32 one gets it added afterwards
    fused = strict_scaled_mm[0]["bias"]
    assert (fused is not None) == (bias and dtype in _SIXTEEN_BIT)
    assert scaled.shape == (*x.shape[:-1], 32) and scaled.dtype == dtype
    torch.testing.assert_close(scaled, dequantized, rtol=tolerance, atol=tolerance)
    reference = linear(x).detach()
    assert relative_error(scaled.float(), reference.float()) < 0.1


@pytest.mark.parametrize(
    "weight_dtype, input_dtype, in_features, out_features, dtype",
    [
        (E4M3, E5M2, 24, 32, torch.float32),  # inner dimension not a multiple of 16
        (E4M3, E5M2, 64, 8, torch.float32),  # output features not a multiple of 16
        (E4M3, E5M2, 64, 32, torch.float64),
        (E5M2, E5M2, 64, 32, torch.float32),
    ],
)
def test_products_the_kernel_refuses_are_dequantized(
    strict_scaled_mm, monkeypatch, weight_dtype, input_dtype, in_features, out_features, dtype
):
    let_the_cpu_take_the_scaled_path(monkeypatch)
    layer_class = fp8_utils.create_fp8_linear_class({})
    torch.manual_seed(0)
    x = torch.randn(16, in_features, dtype=dtype)
    linear = torch.nn.Linear(in_features, out_features).to(x.dtype)
    layer = layer_class.from_linear(linear, weight_dtype, input_dtype)
    with torch.no_grad():
        out = layer(x)
    assert strict_scaled_mm == []
    assert out.dtype == x.dtype and relative_error(out, linear(x).detach()) < 0.2


@pytest.fixture
def tiny_sd_linear_projection(tmp_path):
    """A tiny SD pipeline whose attention blocks project their input and output with linear layers."""
    return TinySD(build_sd_pipeline(tokenizer_dir=str(tmp_path), use_linear_projection=True))


def test_a_batch_of_one_through_linear_projections_takes_the_scaled_path(
    tiny_sd_linear_projection, strict_scaled_mm, monkeypatch
):
    tiny = tiny_sd_linear_projection
    unet = tiny.pipe.unet
    projections = [m.proj_in for m in unet.modules() if hasattr(m, "proj_in")]
    assert projections and all(isinstance(p, torch.nn.Linear) for p in projections)
    reference = tiny.run(num_inference_steps=3)  # no guidance: the UNet sees a batch of one
    Fp8Quantizer()._apply(tiny.pipe, DEFAULT_CONFIG)
    let_the_cpu_take_the_scaled_path(monkeypatch)
    inputs = []  # (rows, row-major) of each fp8 layer call whose features the kernel takes

    def record(layer, args):
        rows = args[0].reshape(-1, layer.in_features)
        inputs.append((rows.shape[0], rows.stride(1) == 1))

    for layer in unet.modules():
        if type(layer).__name__ == "FP8Linear" and layer.in_features % 16 == layer.out_features % 16 == 0:
            layer.register_forward_pre_hook(record)
    images = tiny.run(num_inference_steps=3)
    assert len(strict_scaled_mm) == len(inputs)  # every one of them took the scaled path
    assert (64, False) in inputs  # the projections' column-major 8x8 pixels
    assert any(rows % 16 for rows, _ in inputs)  # the time embedding's single row
    assert images.shape == reference.shape and torch.isfinite(images).all()
    assert 0 < (images - reference).abs().mean() < 0.01  # changed, but only by rounding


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
