"""Caching a diffusion pipeline through `krell`, on tiny pipelines built here with random weights.

Each cacher is applied to a fresh copy of the pipeline and the same seeded image is generated;
the table shows how often the backbone really ran in one run, the wall time, the speedup over the
uncached run and the mean absolute difference to the uncached image. A row's time is the median
of three runs after a warm-up run, the rows taking turns: a single run of a tiny pipeline on a
busy CPU is easily off by a factor of two or more. The images are written side by side to out/demo_<pipeline>.png, each labelled with
its row and speedup.

A second part applies padding pruning, fp8 quantization and the img2img denoise enhancer where
they apply (a Flux pipeline with text encoders, a Stable Diffusion pipeline saved to a local
folder) and shows time, weight memory and the difference to the unoptimised image.
"""

import copy
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import torch
from PIL import Image, ImageDraw

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))  # the tiny pipeline builders live with the test fixtures

from fixtures.tiny_pipelines import CallCounter, build_flux_pipeline, build_sd_pipeline  # noqa: E402

from ostrel.config.krell_config import KrellConfig  # noqa: E402
from ostrel_kiv.krell import krell  # noqa: E402

STEPS = 25
SEED = 0
PROMPT = "a cat"
TIMED_RUNS = 3  # per row, after one warm-up run; the row's time is their median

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


def generate(rows, call):
    """Per row (label, pipeline, counters): its image and the median wall time of TIMED_RUNS runs.

    Every pipeline is warmed up once; then each round runs every row once, from the same seed,
    so that a slow spell of the machine reaches all rows alike instead of one row's runs. The
    counters are reset before each run, so they count one run.
    """
    for label, pipe, _ in rows:
        pipe.set_progress_bar_config(desc=f"{label:<24}", leave=False)
        call(pipe, torch.Generator("cpu").manual_seed(SEED))
    images, seconds = [None] * len(rows), [[] for _ in rows]
    for _ in range(TIMED_RUNS):
        for i, (label, pipe, counters) in enumerate(rows):
            for counter in counters:
                counter.reset()
            generator = torch.Generator("cpu").manual_seed(SEED)
            start = time.perf_counter()
            images[i] = call(pipe, generator)
            seconds[i].append(time.perf_counter() - start)
    return images, [statistics.median(times) for times in seconds]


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
    prepared, counter_groups = [], []
    for label, cacher, hyperparameters in runs:
        pipe = copy.deepcopy(base)
        counters = {
            title: [CallCounter().attach(module) for module in modules]
            for title, modules in counted_modules(pipe).items()
        }
        pipe = krell(pipe, configure(cacher, hyperparameters))
        prepared.append((label, pipe, [c for group in counters.values() for c in group]))
        counter_groups.append(counters)
    images, times = generate(prepared, call)
    reference, reference_time = images[0], times[0]
    rows, labels = [], []
    for (label, _, _), counters, image, seconds in zip(prepared, counter_groups, images, times):
        counts = [sum(counter.count for counter in group) for group in counters.values()]
        difference = float(np.abs(image - reference).mean())
        rows.append((label, counts, seconds, reference_time / seconds, difference))
        labels.append(f"{label}\n{reference_time / seconds:.2f}x")
    titles = "".join(f"{title:>18}" for title in counter_groups[0])
    print(f"{'cacher':<27}{titles}{'seconds':>10}{'speedup':>9}{'mean |diff|':>13}")
    for label, counts, seconds, speedup, difference in rows:
        columns = "".join(f"{count:>18}" for count in counts)
        print(f"{label:<27}{columns}{seconds:>10.3f}{speedup:>8.2f}x{difference:>13.5f}")
    return images, labels


def flux_counted_modules(pipe):
    transformer = pipe.transformer
    blocks = [block.norm1 for block in transformer.transformer_blocks]
    blocks += [block.norm for block in transformer.single_transformer_blocks]
    return {"transformer runs": [transformer.x_embedder], "block runs": blocks}


def save_side_by_side(images, path, labels):
    """The images in a row, each scaled up and labelled below with its row's name and speedup,
    with a white gap between neighbours."""
    scale, band, gap = 2, 28, 16
    tiles = []
    for image, label in zip(images, labels):
        pixels = (np.asarray(image) * 255).round().astype(np.uint8)
        tile = Image.fromarray(pixels).resize(
            (pixels.shape[1] * scale, pixels.shape[0] * scale), Image.NEAREST
        )
        width = max(tile.width, 6 * max(len(line) for line in label.split("\n")) + 8)
        framed = Image.new("RGB", (width, tile.height + band), "white")
        framed.paste(tile, ((width - tile.width) // 2, 0))
        ImageDraw.Draw(framed).multiline_text((4, tile.height + 2), label, fill="black", spacing=2)
        tiles.append(framed)
    width = sum(t.width for t in tiles) + gap * (len(tiles) - 1)
    strip = Image.new("RGB", (width, max(t.height for t in tiles)), "white")
    x = 0
    for tile in tiles:
        strip.paste(tile, (x, 0))
        x += tile.width + gap
    path.parent.mkdir(exist_ok=True)
    strip.save(path)
    print(f"images written to {path.relative_to(ROOT)}")


# Padding pruning, fp8 quantization and the img2img denoise enhancer. Their call wrappers are
# the pipeline object's own `__call__` attribute, so the runs call that attribute.


def weight_mib(pipe):
    """MiB of the parameters and buffers of the pipeline's modules."""
    total = 0
    for component in pipe.components.values():
        if isinstance(component, torch.nn.Module):
            total += sum(t.numel() * t.element_size() for t in component.parameters())
            total += sum(t.numel() * t.element_size() for t in component.buffers())
    return total / 2**20


def configure_other(group, algorithm, hyperparameters=None, tokenizer=None):
    config = KrellConfig()
    if algorithm:
        config[group] = algorithm
        for name, value in (hyperparameters or {}).items():
            config[f"{algorithm}_{name}"] = value
    config.tokenizer = tokenizer
    return config


def flux_text_call(pipe, generator):
    return pipe.__call__(
        prompt="a red cat", num_inference_steps=STEPS, height=64, width=64,
        generator=generator, output_type="np",
    ).images[0]


def sd_instance_call(pipe, generator):
    return pipe.__call__(
        PROMPT, num_inference_steps=STEPS, generator=generator, output_type="np"
    ).images[0]


def compare_other(name, make_pipe, runs, call):
    """`runs`: (label, group, algorithm, hyperparameters); `make_pipe()` gives a fresh pipeline."""
    print(f"\n{name}, {STEPS} steps")
    prepared = []
    for label, group, algorithm, hyperparameters in runs:
        pipe = make_pipe()
        tokenizer = getattr(pipe, "tokenizer_2", None)
        krell(pipe, configure_other(group, algorithm, hyperparameters, tokenizer))
        prepared.append((label, pipe, []))
    images, times = generate(prepared, call)
    reference, reference_time = np.asarray(images[0]), times[0]
    rows, labels = [], []
    for (label, pipe, _), image, seconds in zip(prepared, images, times):
        difference = float(np.abs(np.asarray(image) - reference).mean())
        rows.append((label, weight_mib(pipe), seconds, reference_time / seconds, difference))
        labels.append(f"{label}\n{reference_time / seconds:.2f}x")
    print(f"{'algorithm':<32}{'weights':>11}{'seconds':>10}{'speedup':>9}{'mean |diff|':>13}")
    for label, mib, seconds, speedup, difference in rows:
        print(f"{label:<32}{mib:>7.2f}MiB{seconds:>10.3f}{speedup:>8.2f}x{difference:>13.5f}")
    return images, labels


def demo_other_algorithms():
    from diffusers import StableDiffusionPipeline
    from fixtures.tiny_text_encoders import build_flux_text_pipeline

    flux = build_flux_text_pipeline()
    flux_runs = [
        ("unoptimised", None, None, {}),
        ("padding_pruning", "pruner", "padding_pruning", {}),
        ("fp8 (transformer)", "quantizer", "fp8", {}),
    ]
    images, labels = compare_other(
        "Flux with CLIP and T5 text encoders", lambda: copy.deepcopy(flux), flux_runs, flux_text_call
    )
    save_side_by_side(images, ROOT / "out" / "demo_flux_text.png", labels)

    # The enhancer builds its refiner from the pipeline's folder: the pipeline is saved first.
    with tempfile.TemporaryDirectory() as folder:
        build_sd_pipeline(image_size=64, unet_channels=(32, 64)).save_pretrained(folder)

        def load():
            pipe = StableDiffusionPipeline.from_pretrained(folder, local_files_only=True)
            pipe.set_progress_bar_config(disable=True)
            return pipe

        sd_runs = [
            ("unoptimised", None, None, {}),
            ("fp8 (UNet)", "quantizer", "fp8", {}),
            ("img2img_denoise (0.2)", "enhancer", "img2img_denoise", {"strength": 0.2}),
        ]
        images, labels = compare_other(
            "Stable Diffusion, saved locally", load, sd_runs, sd_instance_call
        )
    save_side_by_side(images, ROOT / "out" / "demo_sd_other.png", labels)


def main():
    torch.set_num_threads(2)
    sd = build_sd_pipeline(image_size=64, unet_channels=(32, 64))
    images, labels = compare("Stable Diffusion (UNet)", sd,
                             lambda pipe: {"UNet runs": [pipe.unet.conv_in]}, SD_RUNS, sd_call)
    save_side_by_side(images, ROOT / "out" / "demo_sd.png", labels)

    flux = build_flux_pipeline()
    images, labels = compare("Flux (transformer)", flux, flux_counted_modules, FLUX_RUNS, flux_call)
    save_side_by_side(images, ROOT / "out" / "demo_flux.png", labels)

    demo_other_algorithms()


if __name__ == "__main__":
    main()
