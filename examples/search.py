"""A probabilistic search over the cachers of a tiny Stable Diffusion pipeline, on the CPU.

Two objectives are measured for every sampled configuration: the latency of a pipeline run (lower
is better) and its fidelity, one minus the mean absolute difference of its image to the uncached
pipeline's image from the same seed (higher is better). The search keeps the Pareto front in a
run folder under out/ and returns its knee point; the front is printed as a table, with the knee
marked.

The agent's own `probabilistic_search` needs a CUDA device; the module function it calls runs the
same search on any device, which is what this demo uses.
"""

import os
import sys
from pathlib import Path

import joblib
import numpy as np
import torch

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))  # the tiny pipeline builders live with the test fixtures

from fixtures.tiny_pipelines import build_sd_pipeline  # noqa: E402

import ostrel_kiv.algorithms as algorithms  # noqa: E402
import ostrel_kiv.optimization_agent.instant_search as instant_search  # noqa: E402
from ostrel.config.krell_config import KrellConfig  # noqa: E402
from ostrel.engine.utils import move_to_device  # noqa: E402
from ostrel.evaluation.metrics.metric_base import BaseMetric  # noqa: E402
from ostrel.evaluation.metrics.metric_elapsed_time import LatencyMetric  # noqa: E402
from ostrel.evaluation.metrics.result import MetricResult  # noqa: E402
from ostrel.evaluation.task import Task  # noqa: E402
from ostrel_kiv.optimization_agent.probabilistic_search import probabilistic_search  # noqa: E402

STEPS = 20
SEED = 0
PROMPT = "a cat"
N_TRIALS = 10
OUT = ROOT / "out"


class PromptData:
    """The evaluation data: one batch of pipeline keywords."""

    def limit_datasets(self, n):
        pass

    def test_dataloader(self):
        return [{"prompt": PROMPT, "num_inference_steps": STEPS, "output_type": "np"}]


def image(pipe, inputs):
    generator = torch.Generator("cpu").manual_seed(SEED)
    return pipe(**inputs, generator=generator).images[0]


class FidelityMetric(BaseMetric):
    """One minus the mean absolute difference to the uncached pipeline's image (same seed)."""

    metric_name = "fidelity"
    higher_is_better = True

    def __init__(self, reference):
        self.reference = reference

    def compute(self, model, dataloader):
        inputs = next(iter(dataloader))
        difference = float(np.abs(image(model, inputs) - self.reference).mean())
        return MetricResult(self.metric_name, {}, 1.0 - difference)


def search_cachers_only():
    """This demo searches the cachers alone: on a CPU, compiling the UNet takes minutes, and the
    quantizers are meant for a GPU. The search's space is the package's algorithm table, which
    the compatibility check reads from its own module too."""
    cachers = {"cacher": dict(algorithms.OSTREL_KIV_ALGORITHMS["cacher"])}
    algorithms.OSTREL_KIV_ALGORITHMS = cachers
    instant_search.OSTREL_KIV_ALGORITHMS = cachers


def holds(config, params):
    for key, value in params.items():
        if key in config and not (
            np.isclose(config[key], value) if isinstance(value, float) else config[key] == value
        ):
            return False
    return True


def main():
    torch.set_num_threads(1)
    search_cachers_only()
    pipe = build_sd_pipeline(image_size=32)
    pipe.set_progress_bar_config(disable=True)
    data = PromptData()
    reference = image(pipe, data.test_dataloader()[0])
    latency = LatencyMetric(n_iterations=3, n_warmup_iterations=1)
    task = Task([latency, FidelityMetric(reference)], data, device="cpu")

    OUT.mkdir(exist_ok=True)
    before = set(os.listdir(OUT))
    config = probabilistic_search(
        model=pipe, krell_config=KrellConfig(device="cpu"), task=task,
        device_cast_fn=move_to_device, verbose=False, seed=SEED, n_trials=N_TRIALS,
        target_metrics=["latency", "fidelity"], log_dir=str(OUT) + "/",
    )
    (run,) = [e for e in os.listdir(OUT) if e not in before and e.startswith("optagent_run_")]
    study = joblib.load(OUT / run / "study.pkl")

    done = [t for t in study.trials if t.state.name == "COMPLETE"]
    folder_of = {t.number: f"trial_{i + 1}" for i, t in enumerate(done)}
    print(f"{len(study.trials) - 1} trials ({len(done) - 1} completed) in out/{run}/; "
          f"objectives {', '.join(study.objectives)}")
    print(f"\n  {'folder':<9} {'configuration':<72} {'latency ms':>10} {'fidelity':>9}")
    latency_index = study.objectives.index("latency")
    front = sorted(study.best_trials, key=lambda t: t.values[latency_index])
    for t in front:
        params = {k: v for k, v in t.params.items() if v is not None and k not in ("recoverer", "pruner")}
        cacher = params.pop("cacher", None)
        if cacher is None:
            described = "uncached (base model)"
        else:
            settings = ", ".join(
                f"{k[len(cacher) + 1:]}={v:.3g}" if isinstance(v, float) else f"{k[len(cacher) + 1:]}={v}"
                for k, v in params.items()
            )
            described = f"{cacher}: {settings}"
        values = dict(zip(study.objectives, t.values))
        knee = "*" if holds(config, t.params) else " "
        print(f"{knee} {folder_of[t.number]:<9} {described:<72} {values['latency']:>10.1f} "
              f"{values['fidelity']:>9.4f}")
    print(f"\n* the knee point, written to out/{run}/best_config: "
          f"cacher {config['cacher']!r}")


if __name__ == "__main__":
    main()
