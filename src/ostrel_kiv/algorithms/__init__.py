"""The package's algorithms.

`OSTREL_KIV_ALGORITHMS` maps each group name to a dict from algorithm name to an instance of the
algorithm. It is built on first access, importing the algorithm modules then; an algorithm module
that cannot be imported makes that access fail, and the next access tries again.
"""

from importlib import import_module
from typing import Any, Dict

# (module, class) of every algorithm of the package.
_ALGORITHM_CLASSES = [
    ("ostrel_kiv.algorithms.caching.periodic_caching", "PeriodicCacher"),
    ("ostrel_kiv.algorithms.caching.adaptive_caching", "AdaptiveCacher"),
    ("ostrel_kiv.algorithms.caching.auto_caching", "AutoCacher"),
    ("ostrel_kiv.algorithms.caching.taylor_caching", "TaylorCacher"),
    ("ostrel_kiv.algorithms.caching.taylor_auto_caching", "TaylorAutoCacher"),
    ("ostrel_kiv.algorithms.caching.flux_caching", "FluxCachingCacher"),
    # the base library's compilers and quantizers, which the optimization agent's preferences name
    ("ostrel.algorithms.compilers", "TorchCompileCompiler"),
    ("ostrel.algorithms.compilers", "StableFastCompiler"),
    ("ostrel.algorithms.compilers", "CWhisperCompiler"),
    ("ostrel.algorithms.compilers", "CGenerateCompiler"),
    ("ostrel.algorithms.compilers", "CTranslateCompiler"),
    ("ostrel.algorithms.compilers", "XFastCompiler"),
    ("ostrel.algorithms.quantizers", "AwqQuantizer"),
    ("ostrel.algorithms.quantizers", "QuantoQuantizer"),
    ("ostrel.algorithms.quantizers", "TorchaoAutoquantQuantizer"),
    ("ostrel.algorithms.quantizers", "TorchDynamicQuantizer"),
    # recoverers
    # distributers
    # pruners, quantizers and enhancers
    ("ostrel_kiv.algorithms.pruning.padding_pruning", "PaddingPruner"),
    ("ostrel_kiv.algorithms.quantization.fp8", "Fp8Quantizer"),
    ("ostrel_kiv.algorithms.enhancers.denoise", "Img2ImgDenoiseEnhancer"),
]


def _build_algorithm_table() -> Dict[str, Dict[str, Any]]:
    table: Dict[str, Dict[str, Any]] = {}
    for module, class_name in _ALGORITHM_CLASSES:
        algorithm = getattr(import_module(module), class_name)()
        table.setdefault(algorithm.algorithm_group, {})[algorithm.algorithm_name] = algorithm
    return table


def __getattr__(name: str) -> Any:
    if name == "OSTREL_KIV_ALGORITHMS":
        table = _build_algorithm_table()
        globals()[name] = table
        return table
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
