"""Caching a diffusion pipeline through `krell`, on tiny pipelines built here with random weights.

Each cacher is applied to a fresh copy of the pipeline and the same seeded image is generated;
the table shows how often the backbone really ran, the wall time, the speedup over the uncached
run and the mean absolute difference to the uncached image. The images are written side by side
to out/demo_<pipeline>.png.
"""

import copy
import sys
import time
from pathlib import Path

import numpy as np
import torch
from PIL import Image

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))  # the tiny pipeline builders live with the test fixtures

from fixtures.tiny_pipelines import CallCounter, build_flux_pipeline, build_sd_pipeline  # noqa: E402

from ostrel.config.krell_config import KrellConfig  # noqa: E402
from ostrel_kiv.krell import krell  # noqa: E402

STEPS = 25
SEED = 0
PROMPT = "a cat"

# (label, cacher, hyperparameters) per pipeline; None is the uncached run.
SD_RUNS = [
    ("uncached", None, {}),
    ("periodic", "periodic", {}),
    ("periodic, taylor mode", "periodic", {"cache_mode": "taylor"}),
    ("adaptive", "adaptive", {}),
    ("auto (speed 0.5)", "auto", {}),
    ("taylor (deprecated)", "taylor", {}),
    ("taylor_auto (deprecated)", "taylor_auto", {}),
]
FLUX_RUNS = [
    ("uncached", None, {}),
    ("periodic", "periodic", {}),
    ("periodic, midpoint mode", "periodic", {"cache_mode": "midpoint"}),
    ("auto (speed 0.5)", "auto", {}),
    ("flux_caching (deprecated)", "flux_caching", {}),
]


def configure(cacher, hyperparameters):
    config = KrellConfig()
    if cacher:
        config["cacher"] = cacher
        for name, value in hyperparameters.items():
            config[f"{cacher}_{name}"] = value
    return config


def generate(pipe, label, call):
    pipe.set_progress_bar_config(desc=f"{label:<24}", leave=True)
    generator = torch.Generator("cpu").manual_seed(SEED)
    start = time.perf_counter()
    image = call(pipe, generator)
    return image, time.perf_counter() - start


def sd_call(pipe, generator):
    return pipe(PROMPT, num_inference_steps=STEPS, generator=generator, output_type="np").images[0]


def flux_call(pipe, generator):
    return pipe(
        prompt_embeds=pipe._tiny_prompt_embeds,
        pooled_prompt_embeds=pipe._tiny_pooled_prompt_embeds,
        num_inference_steps=STEPS,
        height=64,
        width=64,
        generator=generator,
        output_type="np",
    ).images[0]


def compare(name, base, counted_modules, runs, call):
    """`counted_modules(pipe)` maps a column title to the submodules whose real runs it counts."""
    print(f"\n{name}, {STEPS} steps")
    rows, images = [], []
    reference, reference_time = None, None
    call(copy.deepcopy(base), torch.Generator("cpu").manual_seed(SEED))  # warm-up, not timed
    for label, cacher, hyperparameters in runs:
        pipe = copy.deepcopy(base)
        counters = {
            title: [CallCounter().attach(module) for module in modules]
            for title, modules in counted_modules(pipe).items()
        }
        pipe = krell(pipe, configure(cacher, hyperparameters))
        image, seconds = generate(pipe, label, call)
        if reference is None:
            reference, reference_time = image, seconds
        counts = [sum(counter.count for counter in group) for group in counters.values()]
        difference = float(np.abs(image - reference).mean())
        rows.append((label, counts, seconds, reference_time / seconds, difference))
        images.append(image)
    titles = "".join(f"{title:>18}" for title in counters)
    print(f"{'cacher':<27}{titles}{'seconds':>10}{'speedup':>9}{'mean |diff|':>13}")
    for label, counts, seconds, speedup, difference in rows:
        columns = "".join(f"{count:>18}" for count in counts)
        print(f"{label:<27}{columns}{seconds:>10.3f}{speedup:>8.2f}x{difference:>13.5f}")
    return images


def flux_counted_modules(pipe):
    transformer = pipe.transformer
    blocks = [block.norm1 for block in transformer.transformer_blocks]
    blocks += [block.norm for block in transformer.single_transformer_blocks]
    return {"transformer runs": [transformer.x_embedder], "block runs": blocks}


def save_side_by_side(images, path):
    strip = np.concatenate([np.asarray(image) for image in images], axis=1)
    path.parent.mkdir(exist_ok=True)
    Image.fromarray((strip * 255).round().astype(np.uint8)).resize(
        (strip.shape[1] * 2, strip.shape[0] * 2), Image.NEAREST
    ).save(path)
    print(f"images written to {path.relative_to(ROOT)}")


def main():
    torch.set_num_threads(2)
    sd = build_sd_pipeline(image_size=64, unet_channels=(32, 64))
    images = compare("Stable Diffusion (UNet)", sd,
                     lambda pipe: {"UNet runs": [pipe.unet.conv_in]}, SD_RUNS, sd_call)
    save_side_by_side(images, ROOT / "out" / "demo_sd.png")

    flux = build_flux_pipeline()
    images = compare("Flux (transformer)", flux, flux_counted_modules, FLUX_RUNS, flux_call)
    save_side_by_side(images, ROOT / "out" / "demo_flux.png")


if __name__ == "__main__":
    main()
