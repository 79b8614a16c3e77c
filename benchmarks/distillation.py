"""Distillation recording: the wrapper's cost per denoiser call, and resuming a full directory.

(a) The denoiser is a module that returns its input, so a call's time is nearly all call
overhead: "direct" is the bare module call, "compiled" the call through the enabled
`InternalStateCollectionHelper`, "python" the same wrapper written in plain Python (same
extractor, same recording). The ratio compares the two wrappers' overheads over the direct call
(goal <= 1.0). The recorded tensors are the call's own: their `data_ptr` is checked against the
latent passed in and the output returned.
(b) A data module constructed again over a complete directory of 50 records: pipeline calls made
(should be none) and time per caption.
"""

import functools
import os
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_times  # noqa: E402

from ostrel_kiv.algorithms.recovery.finetuners.diffusers.distillation_arg_utils import (  # noqa: E402
    get_latent_extractor_fn,
)
from ostrel_kiv.data.diffuser_distillation_data_module import (  # noqa: E402
    DiffusionDistillationDataModule,
    InternalStateCollectionHelper,
)

CALLS = 200
ROUNDS = 15
RECORDS = 50


class Identity(torch.nn.Module):
    def forward(self, sample, timestep=None, encoder_hidden_states=None, return_dict=False):
        return (sample,)


class PythonCollectionHelper:
    """The collection helper's wrapper written in plain Python, as the yardstick."""

    def __init__(self, pipeline):
        self.denoiser = pipeline.unet
        self.latent_extractor_fn = get_latent_extractor_fn(pipeline)
        self.original_forward = self.denoiser.forward
        self.inputs, self.outputs = [], []

    def new_sample(self):
        self.inputs, self.outputs = [], []

    def enable(self):
        @functools.wraps(self.denoiser.forward)
        def forward(*args, **kwargs):
            self.inputs.append(self.latent_extractor_fn(args, kwargs))
            results = self.original_forward(*args, **kwargs)
            if "return_dict" in kwargs and kwargs["return_dict"]:
                output = results["sample"]
            else:
                output = results[0]
            self.outputs.append(output)
            return results

        self.denoiser.forward = forward

    def disable(self):
        self.denoiser.forward = self.original_forward


def wrapper_overhead():
    latent, t, text = torch.zeros(1, 4, 8, 8), torch.tensor(10), torch.zeros(1, 4, 8)
    pipes = {name: SimpleNamespace(unet=Identity()) for name in ("direct", "compiled", "python")}
    helpers = {
        "compiled": InternalStateCollectionHelper(pipes["compiled"]),
        "python": PythonCollectionHelper(pipes["python"]),
    }
    for helper in helpers.values():
        helper.enable()

    def run(name):
        unet = pipes[name].unet
        helper = helpers.get(name)

        def calls():
            if helper is not None:
                helper.new_sample()
            for _ in range(CALLS):
                unet(latent, t, encoder_hidden_states=text)

        return calls

    direct, compiled, python = (
        t / CALLS for t in best_times([run("direct"), run("compiled"), run("python")], ROUNDS)
    )
    helper = helpers["compiled"]
    helper.new_sample()
    result = pipes["compiled"].unet(latent, t, encoder_hidden_states=text)
    no_copy = (helper.inputs[0].data_ptr() == latent.data_ptr()
               and helper.outputs[0].data_ptr() == result[0].data_ptr())
    print(f"{'per denoiser call':<28}{'direct':>10}{'compiled':>11}{'python':>11}"
          f"{'overhead c/p':>15}")
    print(f"{'identity module, 1x4x8x8':<28}{direct * 1e6:>8.2f}µs{compiled * 1e6:>9.2f}µs"
          f"{python * 1e6:>9.2f}µs{(compiled - direct) / (python - direct):>15.2f}")
    print(f"compiled wrapper adds {(compiled - direct) * 1e6:.2f} µs per call, the Python one "
          f"{(python - direct) * 1e6:.2f} µs; recorded tensors keep their data_ptr: {no_copy}")


def resume_complete_directory():
    from fixtures.tiny_pipelines import CallCounter, build_sd_pipeline
    from fixtures.tiny_training import caption_source

    pipe = build_sd_pipeline()
    runs = CallCounter().attach(pipe.unet.conv_in)
    captions = caption_source([f"caption {i}" for i in range(RECORDS)], batch_size=5)
    kwargs = {"num_inference_steps": 2, "guidance_scale": 1.0, "output_type": "latent"}
    with tempfile.TemporaryDirectory() as directory:
        start = time.perf_counter()
        DiffusionDistillationDataModule(pipe, captions, save_path=directory, seed=0, pipeline_kwargs=kwargs)
        generate = time.perf_counter() - start
        runs.reset()
        start = time.perf_counter()
        DiffusionDistillationDataModule(pipe, captions, save_path=directory, pipeline_kwargs=kwargs)
        resume = time.perf_counter() - start
        records = len(os.listdir(os.path.join(directory, "train")))
    print(f"{'complete directory':<28}{'records':>8}{'denoiser calls':>16}{'per caption':>14}")
    print(f"{'first generation':<28}{records:>8}{'':>16}{generate / RECORDS * 1e3:>12.2f}ms")
    print(f"{'resumed, no seed given':<28}{records:>8}{runs.count:>16}{resume / RECORDS * 1e3:>12.2f}ms")


def main():
    torch.set_num_threads(1)
    wrapper_overhead()
    resume_complete_directory()


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
    main()
