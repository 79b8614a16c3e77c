"""What the cache helper's wrapper adds to a backbone call, on the compute and the predict path.

The backbone is an identity module, so the difference between a call through the enabled helper
and a direct call is the helper's own cost: step counting, the latent comparison, the schedule
lookup, the cache mode's `put` or `get`, and the packing of the output.
"""

import timeit
from types import SimpleNamespace

import torch

from ostrel_kiv.algorithms.caching.helper.diffusers_helper import DiffusersHelper
from ostrel_kiv.algorithms.caching.mode.reuse_cache import ReuseCache
from ostrel_kiv.algorithms.caching.schedule.periodic_schedule import PeriodicSchedule

STEPS = 50
ROUNDS = 7


class Identity(torch.nn.Module):
    def forward(self, hidden_states, timestep=None):
        return hidden_states


def per_call(fn, latents):
    def run():
        for latent in latents:
            fn(latent)

    return min(timeit.repeat(run, number=4, repeat=ROUNDS)) / (4 * len(latents))


def measure(shape, path):
    backbone = Identity()
    pipe = SimpleNamespace(scheduler=SimpleNamespace(timesteps=torch.arange(STEPS)))
    # "compute": every step runs the backbone; "predict": only step 0 does, the rest are predicted
    schedule = PeriodicSchedule(start_step=1, cache_interval=1 if path == "compute" else 10**6)
    helper = DiffusersHelper(schedule, ReuseCache(), pipe, backbone)
    latents = [torch.full(shape, float(step)) for step in range(STEPS)]  # a new latent each step
    direct = per_call(backbone, latents)
    helper.enable()
    wrapped = per_call(backbone, latents)
    helper.disable()
    return direct, wrapped


def main():
    torch.set_num_threads(1)
    print(f"{'latent':<14}{'path':<9}{'direct':>10}{'wrapped':>11}{'overhead':>11}{'ratio':>8}")
    for shape in ((1, 4, 8, 8), (1, 4096, 64)):
        for path in ("compute", "predict"):
            direct, wrapped = measure(shape, path)
            print(f"{'x'.join(map(str, shape)):<14}{path:<9}{direct * 1e6:>8.2f}µs"
                  f"{wrapped * 1e6:>9.2f}µs{(wrapped - direct) * 1e6:>9.2f}µs"
                  f"{wrapped / direct:>8.2f}")


if __name__ == "__main__":
    main()
