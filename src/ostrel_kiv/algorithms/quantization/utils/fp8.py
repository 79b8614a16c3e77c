"""Fp8 linear layers and the swap of a module's linear layers for them.

An fp8 layer stores its weight in a float8 dtype with one float32 scale (the weight's largest
magnitude maps to the dtype's largest finite value) and brings each input to the input float8
dtype with a scale computed from that input. Where the device has fp8 matrix units the product
runs as `torch._scaled_mm`; elsewhere (the CPU) both operands are dequantized and multiplied,
so the memory is saved everywhere and the time only where the hardware helps.
"""

from typing import Any, Dict, Optional

import torch
import torch.nn.functional as F

# Device types on which `torch._scaled_mm` may be used; CUDA devices must also have fp8 matrix
# units (compute capability 8.9 or newer).
_SCALED_MM_DEVICE_TYPES = ("cuda",)

# Output dtypes the scaled product computes (others, float64 among them, take the dequantized
# path), and those of them to which it can add a bias itself.
_SCALED_MM_OUT_DTYPES = (torch.float32, torch.float16, torch.bfloat16)
_SCALED_MM_BIAS_DTYPES = (torch.float16, torch.bfloat16)

# Modules whose forward reads the weights of their linear children directly instead of calling
# them (multi-head attention's output projection, the encoder layer's fused inference path):
# their linear layers are left as they are.
_READS_LINEAR_WEIGHTS = (torch.nn.MultiheadAttention, torch.nn.TransformerEncoderLayer)


def _scale(tensor: torch.Tensor, dtype: torch.dtype) -> torch.Tensor:
    """The float32 scale that maps the largest magnitude of `tensor` onto the largest `dtype` value."""
    # An empty tensor (an empty batch) has no largest magnitude; any scale will do.
    if tensor.numel() == 0:
        return torch.ones((), device=tensor.device, dtype=torch.float32)
    amax = tensor.detach().abs().amax().float()
    return torch.clamp(amax, min=1e-12) / torch.finfo(dtype).max


def _quantize(tensor: torch.Tensor, scale: torch.Tensor, dtype: torch.dtype) -> torch.Tensor:
    limit = torch.finfo(dtype).max
    return (tensor.float() / scale).clamp(-limit, limit).to(dtype)


def _scaled_mm_supported(device: torch.device) -> bool:
    if device.type not in _SCALED_MM_DEVICE_TYPES:
        return False
    if device.type == "cuda":
        return torch.cuda.get_device_capability(device) >= (8, 9)
    return True


def create_fp8_linear_class(imported_modules: Dict[str, Any]) -> type:
    """The fp8 linear layer class; `imported_modules` holds optional packages (none are needed)."""

    class FP8Linear(torch.nn.Module):
        """A linear layer with a float8 weight and float8 inputs."""

        def __init__(
            self,
            in_features: int,
            out_features: int,
            bias: bool = True,
            float8_dtype: torch.dtype = torch.float8_e4m3fn,
            input_float8_dtype: torch.dtype = torch.float8_e5m2,
            device: Optional[torch.device] = None,
            dtype: torch.dtype = torch.float32,
        ) -> None:
            super().__init__()
            self.in_features = in_features
            self.out_features = out_features
            self.float8_dtype = float8_dtype
            self.input_float8_dtype = input_float8_dtype
            # The weight is a buffer: it is not trained, and a float8 parameter would be taken
            # for the module's compute dtype by libraries that look at the first parameter.
            self.register_buffer(
                "weight", torch.zeros(out_features, in_features, device=device, dtype=float8_dtype)
            )
            self.register_buffer("weight_scale", torch.ones((), device=device, dtype=torch.float32))
            self.bias = (
                torch.nn.Parameter(torch.zeros(out_features, device=device, dtype=dtype))
                if bias
                else None
            )

        @classmethod
        def from_linear(
            cls, linear: torch.nn.Linear, float8_dtype: torch.dtype, input_float8_dtype: torch.dtype
        ) -> "FP8Linear":
            weight = linear.weight.detach()
            layer = cls(
                linear.in_features,
                linear.out_features,
                bias=linear.bias is not None,
                float8_dtype=float8_dtype,
                input_float8_dtype=input_float8_dtype,
                device=weight.device,
                dtype=weight.dtype,
            )
            scale = _scale(weight, float8_dtype)
            layer.weight = _quantize(weight, scale, float8_dtype)
            layer.weight_scale = scale
            if linear.bias is not None:
                layer.bias = torch.nn.Parameter(
                    linear.bias.detach().clone(), requires_grad=linear.bias.requires_grad
                )
            return layer

        def _apply(self, fn: Any, recurse: bool = True) -> "FP8Linear":
            # A dtype cast of the whole model (`to(torch.bfloat16)`) casts every floating
            # tensor, fp8 ones included; fp8 values are exact in the wider types, so the weight
            # goes back to its fp8 dtype unchanged.
            super()._apply(fn, recurse)
            if self.weight.dtype != self.float8_dtype:
                self.weight = self.weight.to(self.float8_dtype)
            if self.weight_scale.dtype != torch.float32:
                self.weight_scale = self.weight_scale.float()
            return self

        def forward(self, input: torch.Tensor) -> torch.Tensor:
            out_dtype = input.dtype
            shape = input.shape
            x = input.reshape(-1, self.in_features)
            x_scale = _scale(x, self.input_float8_dtype)
            x8 = _quantize(x, x_scale, self.input_float8_dtype)
            bias = self.bias.to(out_dtype) if self.bias is not None else None
            # The kernel needs the inner dimension and the output features to be multiples
            # of 16; the row count may be anything (a batch of 77 text tokens, a single row).
            if (
                _scaled_mm_supported(x.device)
                and out_dtype in _SCALED_MM_OUT_DTYPES
                and self.in_features % 16 == 0
                and self.out_features % 16 == 0
                and not (self.float8_dtype == self.input_float8_dtype == torch.float8_e5m2)
            ):
                # The CUDA kernel adds a bias only to a 16-bit output of the bias's own dtype
                # and refuses one for a float32 output; there the bias is added afterwards.
                fused_bias = bias if out_dtype in _SCALED_MM_BIAS_DTYPES else None
                # The kernel takes only a row-major first operand. The flattened input need
                # not be one: a channels-last view of an image (a UNet's linear projection,
                # `permute(0, 2, 3, 1).reshape(...)`) stays column-major at batch 1, and the
                # quantized copy keeps its strides.
                out = torch._scaled_mm(
                    x8.contiguous(),
                    self.weight.t(),
                    scale_a=x_scale,
                    scale_b=self.weight_scale,
                    bias=fused_bias,
                    out_dtype=out_dtype,
                )
                if bias is not None and fused_bias is None:
                    out = out + bias
            else:
                x_deq = (x8.float() * x_scale).to(out_dtype)
                w_deq = (self.weight.float() * self.weight_scale).to(out_dtype)
                out = F.linear(x_deq, w_deq, bias)
            return out.reshape(*shape[:-1], self.out_features)

        def extra_repr(self) -> str:
            return (
                f"in_features={self.in_features}, out_features={self.out_features}, "
                f"bias={self.bias is not None}, weight={self.float8_dtype}, "
                f"input={self.input_float8_dtype}"
            )

    return FP8Linear


def recursive_swap_linears(
    model: torch.nn.Module,
    float8_dtype: torch.dtype = torch.float8_e4m3fn,
    input_float8_dtype: torch.dtype = torch.float8_e5m2,
    linear_class: Optional[type] = None,
) -> torch.nn.Module:
    """Replace every `torch.nn.Linear` of `model` and its submodules by an fp8 layer, in place.

    Returns `model`, or, where `model` is itself a linear layer (which has no parent to hold
    a new layer), its fp8 replacement; `model` is then left as it is. The linear layers of
    modules that read their weights directly are left as they are.
    """
    linear_class = linear_class or create_fp8_linear_class({})
    if isinstance(model, torch.nn.Linear):
        return linear_class.from_linear(model, float8_dtype, input_float8_dtype)
    for name, child in list(model.named_children()):
        if isinstance(child, torch.nn.Linear) and not isinstance(model, _READS_LINEAR_WEIGHTS):
            setattr(model, name, linear_class.from_linear(child, float8_dtype, input_float8_dtype))
        else:
            recursive_swap_linears(child, float8_dtype, input_float8_dtype, linear_class)
    return model
