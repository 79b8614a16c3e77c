"""The compiled schedules and cache modes against the same work in plain Python.

Every row prints the compiled time, the Python time and their ratio (compiled / Python), all
measured in this one run: below 1 the compiled module is faster.
"""

import sys
import timeit
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
import reference  # noqa: E402

from ostrel_kiv.algorithms.caching.mode.midpoint import MidpointCache  # noqa: E402
from ostrel_kiv.algorithms.caching.mode.multistep_cache import MultistepCache  # noqa: E402
from ostrel_kiv.algorithms.caching.mode.reuse_cache import ReuseCache  # noqa: E402
from ostrel_kiv.algorithms.caching.mode.taylor_cache import TaylorCache  # noqa: E402
from ostrel_kiv.algorithms.caching.schedule.adaptive_schedule import AdaptiveSchedule  # noqa: E402
from ostrel_kiv.algorithms.caching.schedule.auto_schedule import AutoSchedule  # noqa: E402
from ostrel_kiv.algorithms.caching.schedule.periodic_schedule import PeriodicSchedule  # noqa: E402

ROUNDS = 9


def row(name, compiled, python, number):
    """Seconds per call of each side: the best of several rounds, taken in turn, so that drift of
    the machine's speed during the run reaches both sides alike."""
    c = p = float("inf")
    for _ in range(ROUNDS):
        c = min(c, timeit.timeit(compiled, number=number) / number)
        p = min(p, timeit.timeit(python, number=number) / number)
    print(f"{name:<42} {c * 1e6:>10.2f} µs {p * 1e6:>10.2f} µs {c / p:>7.2f}")
    return c / p


def bench_modes():
    torch.manual_seed(0)
    shape = (1, 16, 64, 64)
    outputs = [torch.randn(shape) for _ in range(4)]
    latent = torch.randn(shape)
    schedule = [1, 0] * 14
    modes = [
        ("ReuseCache", ReuseCache, reference.ReuseCache),
        ("TaylorCache(max_order=2)", lambda: TaylorCache(max_order=2),
         lambda: reference.TaylorCache(max_order=2)),
        ("MultistepCache('ab', order=2)", lambda: MultistepCache("ab", 2),
         lambda: reference.MultistepCache("ab", 2)),
        ("MidpointCache", MidpointCache, reference.MidpointCache),
    ]
    ratios = []
    for name, make_compiled, make_python in modes:
        compiled, python = make_compiled(), make_python()
        for step, out in enumerate(outputs[:3]):
            compiled.put(out, step=step * 2, schedule=schedule, latent=latent)
            python.put(out, step=step * 2, schedule=schedule, latent=latent)
        state = {"step": 6}

        def put(cache):
            def run():
                state["step"] += 2
                cache.put(outputs[3], step=state["step"], schedule=schedule, latent=latent)
            return run

        ratios.append(row(f"{name}.put", put(compiled), put(python), 200))
        ratios.append(row(
            f"{name}.get",
            lambda: compiled.get(step=state["step"] + 1, latent=latent, schedule=schedule),
            lambda: python.get(step=state["step"] + 1, latent=latent, schedule=schedule),
            200,
        ))
    return ratios


def bench_schedules():
    from ostrel_kiv.algorithms.caching.schedule.cache_order import FIDELITY_CACHE_ORDERS

    flux = FIDELITY_CACHE_ORDERS["FluxPipeline"]["FlowMatchEulerDiscreteScheduler"]
    schedules = [
        ("PeriodicSchedule", PeriodicSchedule, reference.PeriodicSchedule),
        ("AdaptiveSchedule", AdaptiveSchedule, reference.AdaptiveSchedule),
        ("AutoSchedule (Flux)",
         lambda: AutoSchedule("FluxPipeline", "FlowMatchEulerDiscreteScheduler"),
         lambda: reference.AutoSchedule(flux)),
    ]
    ratios = []
    for steps in (28, 1000):
        for name, make_compiled, make_python in schedules:
            compiled, python = make_compiled(), make_python()
            compiled.reset(steps)
            python.reset(steps)
            assert compiled.schedule == python.schedule, name
            number = 2000 if steps == 28 else 200
            ratios.append(row(f"{name}.copy [{steps}]", lambda: compiled.copy, lambda: python.copy,
                              number))
            ratios.append(row(f"{name}[i] over a run [{steps}]",
                              lambda: [compiled[i] for i in range(steps)],
                              lambda: [python[i] for i in range(steps)], max(number // steps, 5)))
            ratios.append(row(f"{name}.rescale [{steps}]", lambda: compiled.rescale(steps),
                              lambda: python.rescale(steps), number))
    return ratios


def main():
    torch.set_num_threads(1)
    print(f"{'operation':<42} {'compiled':>13} {'python':>13} {'ratio':>7}")
    ratios = bench_modes() + bench_schedules()
    print(f"worst ratio: {max(ratios):.2f}")


if __name__ == "__main__":
    main()
