"""The base library's quantizers."""

import warnings
from typing import Any

from ConfigSpace import OrdinalHyperparameter

from ostrel.algorithms._stand_in import StandInMixin, cuda_available, is_module
from ostrel.algorithms.quantization import OstrelQuantizer
from ostrel.engine.model_checks import is_causal_lm, is_diffusers_model


class _Declared:
    references: dict = {}
    tokenizer_required = False
    processor_required = False
    dataset_required = False


class AwqQuantizer(StandInMixin, _Declared, OstrelQuantizer):
    """Activation-aware 4-bit weight quantization of a causal language model on CUDA (stand-in)."""

    algorithm_name = "awq"
    runs_on = ["cuda"]
    compatible_algorithms: dict = {}

    def get_hyperparameters(self) -> list:
        return []

    def model_check_fn(self, model: Any) -> bool:
        return cuda_available() and is_causal_lm(model)


class QuantoQuantizer(StandInMixin, _Declared, OstrelQuantizer):
    """Weight quantization of a language model or a diffusion pipeline (stand-in)."""

    algorithm_name = "quanto"
    runs_on = ["cpu", "cuda"]
    compatible_algorithms = {"compiler": ["torch_compile"]}

    def get_hyperparameters(self) -> list:
        return [
            OrdinalHyperparameter(
                "weight_bits", sequence=[2, 4, 8], default_value=8, meta={"desc": "Bits per weight."}
            )
        ]

    def model_check_fn(self, model: Any) -> bool:
        return is_causal_lm(model) or is_diffusers_model(model)


class TorchaoAutoquantQuantizer(StandInMixin, _Declared, OstrelQuantizer):
    """Per-layer automatic choice of quantization on CUDA (stand-in)."""

    algorithm_name = "torchao_autoquant"
    runs_on = ["cuda"]
    compatible_algorithms = {"compiler": ["torch_compile"]}

    def get_hyperparameters(self) -> list:
        return []

    def model_check_fn(self, model: Any) -> bool:
        return cuda_available() and (is_module(model) or is_diffusers_model(model))


def _has_float_linear(model: Any) -> bool:
    import torch

    return is_module(model) and any(
        type(layer) is torch.nn.Linear and layer.weight.dtype == torch.float32 for layer in model.modules()
    )


class TorchDynamicQuantizer(_Declared, OstrelQuantizer):
    """PyTorch's dynamic int8 quantization of the float32 linear layers of a module, in place.

    Weights are stored as int8; activations are quantized at run time. The quantized layers run
    on the CPU. A model that is itself a linear layer is replaced as a whole: `_apply` returns
    its quantized layer.
    """

    algorithm_name = "torch_dynamic"
    runs_on = ["cpu"]
    compatible_algorithms = {"compiler": ["torch_compile"]}

    def get_hyperparameters(self) -> list:
        return []

    def model_check_fn(self, model: Any) -> bool:
        return _has_float_linear(model)

    def import_algorithm_packages(self) -> dict:
        import torch

        return {"torch": torch}

    def _apply(self, model: Any, krell_config: Any) -> Any:
        import torch

        with warnings.catch_warnings():
            # The eager quantization API warns that it is deprecated at every use.
            warnings.simplefilter("ignore", DeprecationWarning)
            warnings.simplefilter("ignore", UserWarning)
            # PyTorch swaps only the children of the module it is given, so a bare linear
            # layer is given inside a container and comes back as its quantized layer.
            bare_linear = type(model) is torch.nn.Linear
            target = torch.nn.Sequential(model) if bare_linear else model
            quantized = torch.ao.quantization.quantize_dynamic(
                target, {torch.nn.Linear}, dtype=torch.qint8, inplace=True
            )
            return quantized[0] if bare_linear else quantized
