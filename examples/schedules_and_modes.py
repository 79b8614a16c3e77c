"""Cache schedules over a 28-step run, and cache modes predicting a smooth signal.

A periodic schedule decides which steps of a 28-step run compute; every cache mode stores the
signal at those steps and predicts it at the others. The table shows each prediction next to the
true value, and the mean absolute error of each mode over the skipped steps.
"""

import math

import torch

from ostrel_kiv.algorithms.caching.mode.factory import create_cache
from ostrel_kiv.algorithms.caching.schedule.adaptive_schedule import AdaptiveSchedule
from ostrel_kiv.algorithms.caching.schedule.auto_schedule import AutoSchedule
from ostrel_kiv.algorithms.caching.schedule.periodic_schedule import PeriodicSchedule

STEPS = 28


def show(name, schedule):
    entries = "".join("█" if entry else "·" for entry in schedule.schedule)
    print(f"{name:<34} {entries}  {sum(schedule.schedule):>2}/{schedule.num_steps} compute")


def signal(step):
    """A smooth stand-in for a backbone output along a denoising run."""
    return torch.tensor([math.sin(step / 6.0) + 0.02 * step * step / STEPS])


def main():
    print(f"Schedules of a {STEPS}-step run (█ computes the backbone, · takes the cache):")
    periodic = PeriodicSchedule(start_step=2, cache_interval=3)
    periodic.reset(STEPS)
    show("periodic (start 2, interval 3)", periodic)

    adaptive = AdaptiveSchedule(threshold=0.05, max_skip_steps=3)
    adaptive.reset(STEPS)
    latent = torch.zeros(4)
    for step in range(STEPS):
        latent = latent + signal(step)  # latents that drift smoothly, as a denoising run does
        adaptive.adapt_before_step(step=step, latent=latent.clone())
    show("adaptive (threshold 0.05, max 3)", adaptive)

    for speed in (0.5, 0.3):
        auto = AutoSchedule("FluxPipeline", "FlowMatchEulerDiscreteScheduler", speed_factor=speed)
        auto.reset(STEPS)
        show(f"auto (Flux, speed factor {speed})", auto)

    print("\nCache modes on the periodic schedule: true value and predictions at skipped steps")
    names = ["default", "taylor", "ab", "bdf", "midpoint"]
    modes = {name: create_cache(name) for name in names}
    errors = {name: [] for name in names}
    print(f"{'step':>4} {'true':>8} " + " ".join(f"{name:>8}" for name in names))
    for step in range(STEPS):
        truth = signal(step)
        if periodic[step]:
            for mode in modes.values():
                mode.put(truth, step=step, schedule=periodic.copy, latent=None)
            continue
        predictions = {}
        for name, mode in modes.items():
            predictions[name] = mode.get(step=step, schedule=periodic.copy, latent=None).item()
            errors[name].append(abs(predictions[name] - truth.item()))
        print(f"{step:>4} {truth.item():>8.4f} "
              + " ".join(f"{predictions[name]:>8.4f}" for name in names))
    print(f"{'mean absolute error':>13} "
          + " ".join(f"{sum(errors[name]) / len(errors[name]):>8.4f}" for name in names))


if __name__ == "__main__":
    main()
