"""Speedup of the periodic cacher on a pipeline whose UNet dominates its cost.

The ideal speedup is the number of steps over the number of computed steps; the realised one is
the uncached run's time over the cached run's, both whole pipeline runs.
"""

import copy
import time

import torch
from fixtures.tiny_pipelines import build_sd_pipeline

from ostrel.config.krell_config import KrellConfig
from ostrel_kiv.krell import krell
from timing import best_times

STEPS = 20
ROUNDS = 9


def run_of(pipe):
    def run():
        generator = torch.Generator("cpu").manual_seed(0)
        pipe("a cat", num_inference_steps=STEPS, generator=generator, output_type="np")

    return run


def main():
    torch.set_num_threads(1)
    base = build_sd_pipeline(image_size=64, unet_channels=(32, 64))
    # the pipeline's default guidance evaluates the conditional and unconditional halves together
    latent = torch.randn(2, 4, 32, 32)
    embeddings = torch.randn(2, 16, 32)
    with torch.no_grad():
        base.unet(latent, 500, encoder_hidden_states=embeddings)
        start = time.perf_counter()
        for _ in range(10):
            base.unet(latent, 500, encoder_hidden_states=embeddings)
    unet_ms = (time.perf_counter() - start) / 10 * 1e3

    cached_pipe = copy.deepcopy(base)
    config = KrellConfig()
    config["cacher"] = "periodic"
    krell(cached_pipe, config)
    uncached, cached = best_times([run_of(copy.deepcopy(base)), run_of(cached_pipe)], ROUNDS)
    computed = sum(cached_pipe.cache_helper.schedule.schedule)
    ideal = STEPS / computed
    realised = uncached / cached
    print(f"UNet call (batch of 2) {unet_ms:.1f} ms; {STEPS} steps, {computed} computed (periodic defaults)")
    print(f"uncached {uncached * 1e3:.1f} ms, cached {cached * 1e3:.1f} ms")
    print(f"ideal speedup {ideal:.3f}, realised {realised:.3f}, realised / ideal {realised / ideal:.3f}")


if __name__ == "__main__":
    main()
