"""Caching, recovery and search algorithms for diffusion pipelines and language models.

`KrellConfig`, `krell` and `OstrelKivModel` (what `krell` returns) are loaded on first use: importing the package (which every one of its
modules does) loads neither torch nor the algorithms.
"""

import sys
import types
from importlib import import_module
from typing import Any

__all__ = ["KrellConfig", "OstrelKivModel", "krell"]

_LAZY = {
    "KrellConfig": ("ostrel.config.krell_config", "KrellConfig"),
    "krell": ("ostrel_kiv.krell", "krell"),
    "OstrelKivModel": ("ostrel_kiv.engine.ostrel_kiv_model", "OstrelKivModel"),
}


def __getattr__(name: str) -> Any:
    try:
        module, attribute = _LAZY[name]
    except KeyError:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None
    value = getattr(import_module(module), attribute)
    globals()[name] = value
    return value


def __dir__() -> list:
    return sorted(set(globals()) | set(_LAZY))


class _Package(types.ModuleType):
    """Keeps `ostrel_kiv.krell` the function once its submodule of the same name is imported.

    The import system binds a loaded submodule on its package; an eager `from .krell import krell`
    would rebind the name to the function afterwards, which a lazy export has to do here.
    """

    def __setattr__(self, name: str, value: Any) -> None:
        if name == "krell" and isinstance(value, types.ModuleType):
            value = value.krell
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _Package
