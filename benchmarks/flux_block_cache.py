"""Speedup of the Flux block cache on a tiny Flux pipeline, and the memory it holds.

The transformer runs at every step; its blocks run only at the computed steps of the periodic
schedule. The ideal speedup is steps over computed steps (as if the blocks were all the work);
the realised one is the uncached run's time over the cached run's, whole pipeline runs. The held
memory is one stored output per block, kept between steps.
"""

import copy

import torch
from fixtures.tiny_pipelines import build_flux_pipeline

from ostrel.config.krell_config import KrellConfig
from ostrel_kiv.krell import krell
from timing import best_times

STEPS = 28
ROUNDS = 5
SIZE = 64


def run_of(pipe):
    def run():
        pipe(
            prompt_embeds=pipe._tiny_prompt_embeds,
            pooled_prompt_embeds=pipe._tiny_pooled_prompt_embeds,
            num_inference_steps=STEPS,
            height=SIZE,
            width=SIZE,
            generator=torch.Generator("cpu").manual_seed(0),
            output_type="latent",
        )

    return run


def tensors_in(value):
    if isinstance(value, torch.Tensor):
        return [value]
    if isinstance(value, (tuple, list)):
        return [t for item in value for t in tensors_in(item)]
    return []


def held_bytes(helper):
    stored = list(helper.cache_transformer.values()) + list(helper.cache_single.values())
    tensors = tensors_in(stored)
    return sum(t.numel() * t.element_size() for t in tensors), len(tensors)


def main():
    torch.set_num_threads(1)
    base = build_flux_pipeline(layers=(4, 8), heads=4)
    intervals = (2, 3)
    pipes = []
    for interval in intervals:
        pipe = copy.deepcopy(base)
        config = KrellConfig()
        config["cacher"] = "flux_caching"
        config["flux_caching_cache_interval"] = interval
        pipes.append(krell(pipe, config))
    uncached, *cached_times = best_times([run_of(copy.deepcopy(base))] + [run_of(p) for p in pipes],
                                         ROUNDS)
    print(f"{STEPS} steps, {SIZE}x{SIZE} images, 4 dual-stream + 8 single-stream blocks; "
          f"uncached {uncached * 1e3:.1f} ms")
    print(f"{'cache_interval':>14}{'computed':>10}{'ideal':>8}{'realised':>10}"
          f"{'realised/ideal':>16}{'held':>12}")
    for interval, pipe, cached in zip(intervals, pipes, cached_times):
        helper = pipe.flux_cache_helper
        computed = sum(1 for step in range(STEPS) if helper.schedule[step])
        ideal = STEPS / computed
        realised = uncached / cached
        held, count = held_bytes(helper)
        print(f"{interval:>14}{computed:>10}{ideal:>8.3f}{realised:>10.3f}{realised / ideal:>16.3f}"
              f"{held / 1024:>8.1f} KiB ({count} tensors)")


if __name__ == "__main__":
    main()
