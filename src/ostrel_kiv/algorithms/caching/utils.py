"""Utilities of the caching algorithms: recognising models and finding their backbone."""

from typing import Any


def is_comfy_model(model: Any) -> bool:
    """Whether `model` is a ComfyUI backbone model.

    ComfyUI's sampler calls the diffusion backbone's `forward` directly, so what a cacher receives
    from ComfyUI is that backbone: a model whose class, or one of its bases, is defined in
    ComfyUI's `comfy` package (e.g. `comfy.ldm.flux.model.Flux`), and which has a `forward`.
    """
    defined_in_comfy = any(
        (getattr(cls, "__module__", None) or "").split(".")[0] == "comfy"
        for cls in type(model).__mro__
    )
    return defined_in_comfy and callable(getattr(model, "forward", None))


def is_diffusers_model(model: Any) -> bool:
    """Whether `model` is a diffusers pipeline."""
    import diffusers

    return isinstance(model, diffusers.DiffusionPipeline)


def get_model_backbone(model: Any) -> Any:
    """The denoising backbone of a pipeline: its `unet`, else its `transformer`."""
    for name in ("unet", "transformer"):
        backbone = getattr(model, name, None)
        if backbone is not None:
            return backbone
    raise ValueError(
        f"The model {type(model).__name__} has no `unet` or `transformer` backbone."
    )


# Schedule builders and the Taylor helper of the deprecated Taylor cachers. They need the
# compiled schedules, modes and helpers, which are imported here rather than at the top so that
# the model predicates above stay importable on their own.

from typing import Callable, Dict, List, Optional  # noqa: E402

from ostrel_kiv.algorithms.caching.helper.diffusers_helper import DiffusersHelper  # noqa: E402
from ostrel_kiv.algorithms.caching.mode.taylor_cache import TaylorCache  # noqa: E402
from ostrel_kiv.algorithms.caching.schedule.auto_schedule import AutoSchedule  # noqa: E402
from ostrel_kiv.algorithms.caching.schedule.cache_schedule import CacheSchedule  # noqa: E402
from ostrel_kiv.algorithms.caching.schedule.periodic_schedule import PeriodicSchedule  # noqa: E402


def _fit(entries: List[Any], num_steps: int) -> List[int]:
    """Exactly `num_steps` entries of 1 (compute) or 0 (reuse), with step 0 computing."""
    fitted = [1 if entry else 0 for entry in entries[:num_steps]]
    fitted += [0] * (num_steps - len(fitted))
    if fitted:
        fitted[0] = 1
    return fitted


def create_periodic_schedule(num_steps: int, cache_interval: int = 2, start_step: int = 2) -> List[int]:
    """The periodic schedule of a run of `num_steps` steps, as a list of 1 (compute) and 0."""
    schedule = PeriodicSchedule(start_step=start_step, cache_interval=cache_interval)
    schedule.rescale(num_steps)
    return _fit(schedule.schedule, num_steps)


def create_auto_schedule(
    num_steps: int, speed_factor: float = 0.5, cache_orders: Optional[Dict[int, List[int]]] = None
) -> List[int]:
    """The automatic schedule of a run of `num_steps` steps, as a list of 1 (compute) and 0.

    `cache_orders` maps step counts to the order in which steps give up computing; without it,
    the auto schedule's default table is used.
    """
    schedule = AutoSchedule(speed_factor=speed_factor)
    if cache_orders is not None:
        schedule.cache_orders = cache_orders
    schedule.rescale(num_steps)
    return _fit(schedule.schedule, num_steps)


class _BuiltSchedule(CacheSchedule):
    """A cache schedule whose entries a schedule builder makes afresh for each run's step count."""

    def __init__(self, builder: Callable[[int], List[int]]) -> None:
        super().__init__()
        self.builder = builder

    def rescale(self, num_steps: int, **kwargs: Any) -> None:
        self.schedule = list(self.builder(num_steps))


class TaylorCacheHelper(DiffusersHelper):
    """Runs a pipeline's backbone at the steps of a builder's schedule; Taylor-extrapolates the rest.

    `schedule_builder` takes a run's step count and returns its schedule (1 computes the step);
    skipped steps are predicted from the computed ones by a Taylor expansion up to `max_order`.
    Switched on with `enable()` and off with `disable()`.
    """

    def __init__(
        self, model: Any, backbone: Any, schedule_builder: Callable[[int], List[int]], max_order: int
    ) -> None:
        super().__init__(_BuiltSchedule(schedule_builder), TaylorCache(max_order), model, backbone)
        self.schedule_builder = schedule_builder
        self.max_order = max_order
