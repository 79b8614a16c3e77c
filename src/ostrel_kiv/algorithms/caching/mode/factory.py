"""Builds cache modes by name."""

from importlib import import_module
from typing import Any

_MODES = {
    "default": ("reuse_cache", "ReuseCache", {}),
    "taylor": ("taylor_cache", "TaylorCache", {}),
    "ab": ("multistep_cache", "MultistepCache", {"method_type": "ab"}),
    "bdf": ("multistep_cache", "MultistepCache", {"method_type": "bdf"}),
    "midpoint": ("midpoint", "MidpointCache", {}),
}


def create_cache(name: str) -> Any:
    """Return a new cache mode: "default", "taylor", "ab", "bdf" or "midpoint"."""
    try:
        module, cls, kwargs = _MODES[name]
    except (KeyError, TypeError):
        raise ValueError(f"Unknown cache mode {name!r}; known cache modes: {list(_MODES)}.") from None
    return getattr(import_module(f"{__package__}.{module}"), cls)(**kwargs)
