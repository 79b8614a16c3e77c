"""The base library's compilers."""

from typing import Any

from ConfigSpace import CategoricalHyperparameter

from ostrel.algorithms._stand_in import (
    StandInMixin,
    cuda_available,
    is_module,
    is_transformers_model,
)
from ostrel.algorithms.compilation import OstrelCompiler
from ostrel.config.krell_space import Boolean
from ostrel.engine.model_checks import is_causal_lm, is_diffusers_model, is_unet_pipeline

_CACHERS = ["periodic", "adaptive", "auto", "taylor", "taylor_auto", "flux_caching"]


def _compile_targets(model: Any) -> list:
    """The modules that compiling `model` compiles: the model itself, or a pipeline's denoiser."""
    if is_module(model):
        return [model]
    if is_diffusers_model(model):
        return [getattr(model, name) for name in ("unet", "transformer") if is_module(getattr(model, name, None))]
    return []


class TorchCompileCompiler(OstrelCompiler):
    """Compiles a module's forward (a pipeline's denoiser's) with `torch.compile`, in place.

    Compilation happens at the first call; the compiled graph assumes the batch size it sees, so
    the configuration's batch size is locked.
    """

    algorithm_name = "torch_compile"
    references = {}
    tokenizer_required = False
    processor_required = False
    runs_on = ["cpu", "cuda"]
    dataset_required = False
    compatible_algorithms = {
        "cacher": _CACHERS,
        "quantizer": ["quanto", "torchao_autoquant", "torch_dynamic", "awq", "fp8"],
    }

    def get_hyperparameters(self) -> list:
        return [
            CategoricalHyperparameter(
                "mode",
                choices=["default", "reduce-overhead", "max-autotune"],
                default_value="default",
                meta={"desc": "How much the compiler tries to optimize."},
            ),
            Boolean("fullgraph", default=False, meta={"desc": "Compile the whole forward as one graph."}),
        ]

    def model_check_fn(self, model: Any) -> bool:
        return bool(_compile_targets(model))

    def import_algorithm_packages(self) -> dict:
        import torch

        return {"torch": torch}

    def _apply(self, model: Any, krell_config: Any) -> Any:
        for module in _compile_targets(model):
            # nn.Module.compile runs torch.compile on the module's call and keeps the module
            # object, so every reference to it (a pipeline's component) stays valid.
            module.compile(mode=krell_config["mode"], fullgraph=krell_config["fullgraph"])
        krell_config.lock_batch_size()
        return model


def _stand_in_compiler(name: str, check: Any, doc: str) -> type:
    def model_check_fn(self: Any, model: Any) -> bool:
        return bool(check(model))

    return type(
        f"{''.join(part.capitalize() for part in name.split('_'))}Compiler",
        (StandInMixin, OstrelCompiler),
        {
            "__doc__": doc,
            "__module__": __name__,
            "algorithm_name": name,
            "references": {},
            "tokenizer_required": False,
            "processor_required": False,
            "runs_on": ["cuda"] if name in ("stable_fast", "x_fast") else ["cpu", "cuda"],
            "dataset_required": False,
            "compatible_algorithms": {},
            "get_hyperparameters": lambda self: [],
            "model_check_fn": model_check_fn,
        },
    )


def _is_whisper(model: Any) -> bool:
    return is_transformers_model(model) and type(model).__name__.startswith("Whisper")


def _is_translation_model(model: Any) -> bool:
    return (
        is_transformers_model(model)
        and bool(getattr(model.config, "is_encoder_decoder", False))
        and not _is_whisper(model)
    )


StableFastCompiler = _stand_in_compiler(
    "stable_fast",
    lambda m: cuda_available() and is_unet_pipeline(m),
    "Compiles a UNet pipeline on CUDA (stand-in).",
)
CWhisperCompiler = _stand_in_compiler(
    "c_whisper", _is_whisper, "Converts a speech-recognition model to a fast inference engine (stand-in)."
)
CGenerateCompiler = _stand_in_compiler(
    "c_generate", is_causal_lm, "Converts a causal language model to a fast generation engine (stand-in)."
)
CTranslateCompiler = _stand_in_compiler(
    "c_translate",
    _is_translation_model,
    "Converts an encoder-decoder translation model to a fast inference engine (stand-in).",
)
XFastCompiler = _stand_in_compiler(
    "x_fast",
    lambda m: cuda_available() and (is_diffusers_model(m) or is_causal_lm(m)),
    "Speeds up a diffusion pipeline or a causal language model on CUDA (stand-in).",
)
