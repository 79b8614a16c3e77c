"""Builds cache schedules by name."""

from importlib import import_module
from typing import Any

_SCHEDULES = {
    "periodic": ("periodic_schedule", "PeriodicSchedule"),
    "adaptive": ("adaptive_schedule", "AdaptiveSchedule"),
    "auto": ("auto_schedule", "AutoSchedule"),
}


def create_schedule(schedule_name: str, **kwargs: Any) -> Any:
    """Return a new schedule of that kind, built with `kwargs` as its constructor's keywords."""
    try:
        module, cls = _SCHEDULES[schedule_name]
    except (KeyError, TypeError):
        raise ValueError(
            f"Unknown schedule {schedule_name!r}; known schedules: {list(_SCHEDULES)}."
        ) from None
    return getattr(import_module(f"{__package__}.{module}"), cls)(**kwargs)
