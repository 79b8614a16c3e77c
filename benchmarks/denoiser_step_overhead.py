"""Per-step cost of the compiled DenoiserTL.training_step against the same step written in Python.

Both steps make the same calls in the same order (timesteps, VAE encoding, noise, training
target, prompt encoding, prediction, loss, logging); the Python step is a subclass that overrides
`training_step` and the helpers it calls with their plain Python equivalents. The tiny pipeline
runs each step in a few milliseconds, so a fixed cost of the compiled path would show in the
ratio (goal: at most 1.05). The steps are also counted for host synchronisations: every call
that turns a tensor into a host value (`item`, `tolist`, `bool`, `int`, `float`, `numpy`) seen
by a torch function mode while one step runs: none in a training step.
"""

import warnings

import torch
from torch.overrides import TorchFunctionMode

from timing import best_times

ROUNDS = 30
_SYNCS = {"item", "tolist", "__bool__", "__int__", "__float__", "__index__", "numpy"}


class _SyncCounter(TorchFunctionMode):
    def __init__(self):
        super().__init__()
        self.count = 0

    def __torch_function__(self, func, types, args=(), kwargs=None):
        if getattr(func, "__name__", "") in _SYNCS:
            self.count += 1
        return func(*args, **(kwargs or {}))


def _python_module_class():
    from ostrel_kiv.algorithms.recovery.finetuners import text_to_image_finetuner as tif

    class PythonDenoiser(tif.DenoiserTL):
        """The same step, with the same calls, written in Python."""

        def forward(self, noisy_latents, encoder_hidden_states, timesteps):
            return self.pack_and_predict(self.pipeline, noisy_latents, encoder_hidden_states, timesteps)

        def prepare_latents_targets(self, images, timesteps, generator=None):
            vae = self.pipeline.vae
            encoded = vae.encode(images.to(vae.dtype))
            latents = encoded.latent_dist.sample() if hasattr(encoded, "latent_dist") else encoded.latent
            latents = latents.contiguous()
            if getattr(vae.config, "shift_factor", None) is not None:
                latents = latents - vae.config.shift_factor
            latents = latents * vae.config.scaling_factor
            noise = torch.randn(latents.shape, dtype=latents.dtype, device=latents.device, generator=generator)
            noisy = tif.scheduler_interface.add_noise(self.training_scheduler, latents, noise, timesteps)
            target = tif.scheduler_interface.get_target(self.training_scheduler, latents, noise, timesteps)
            return noisy, target

        def encode_prompt(self, captions):
            args = (captions, captions) if self.uses_prompt_2 else (captions,)
            return self.pipeline.encode_prompt(*args, device=self.device, num_images_per_prompt=1, **self.encode_arguments)

        def training_step(self, batch, batch_idx):
            captions, images = batch
            batch_size = images.shape[0]
            if self.use_cpu_offloading:
                tif.utils.move_secondary_components(self.pipeline, self.device)
            timesteps = tif.scheduler_interface.sample_timesteps(self.training_scheduler, batch_size, self.device)
            noisy_latents, target = self.prepare_latents_targets(images, timesteps)
            encoder_hidden_states = self.encode_prompt(captions)
            if self.use_cpu_offloading:
                tif.utils.move_secondary_components(self.pipeline, "cpu")
            prediction = self.forward(noisy_latents, encoder_hidden_states, timesteps)
            loss = self.loss(prediction, target)
            self.log("train_loss", loss)
            self.train_losses.append(loss)
            return {"loss": loss}

        def loss(self, model_pred, target):
            return torch.nn.functional.mse_loss(model_pred, target)

    return tif.DenoiserTL, PythonDenoiser


def main():
    from fixtures.tiny_sd_training import build_training_sd_pipeline

    from ostrel.data.text_to_image import TextToImageDataModule

    torch.set_num_threads(1)
    warnings.simplefilter("ignore")  # logging without a trainer warns on every step
    pipe = build_training_sd_pipeline(seed=0)
    for component in (pipe.unet, pipe.vae, pipe.text_encoder):
        component.requires_grad_(False)
    data = TextToImageDataModule.synthetic(num_train=2, num_val=2, image_size=32, seed=0)
    batch = tuple(next(iter(data.val_dataloader(batch_size=2))))
    compiled_class, python_class = _python_module_class()
    compiled, python = compiled_class(pipe, "AdamW", 1e-3, 0.0, "bench"), python_class(pipe, "AdamW", 1e-3, 0.0, "bench")

    # Same draws, same result: the two steps are the same computation.
    torch.manual_seed(0)
    a = compiled.training_step(batch, 0)["loss"]
    torch.manual_seed(0)
    b = python.training_step(batch, 0)["loss"]
    assert torch.equal(a, b), (a, b)

    def step(module):
        def run():
            with torch.no_grad():
                module.training_step(batch, 0)
            module.train_losses.clear()

        return run

    t_compiled, t_python = best_times([step(compiled), step(python)], ROUNDS)
    syncs = []
    for module in (compiled, python):
        with _SyncCounter() as counter:
            module.training_step(batch, 0)
        syncs.append(counter.count)
    # The counter does see host values: a validation step's first pass draws its seed from the
    # module's CPU generator as a host int (no device is involved); later passes reuse it.
    validation = []
    for _ in range(2):
        with _SyncCounter() as counter, torch.no_grad():
            compiled.validation_step(batch, 0)
        validation.append(counter.count)
    ratio = t_compiled / t_python
    print(f"{'step':<28}{'best time (ms)':>16}{'host syncs':>12}")
    print(f"{'compiled DenoiserTL':<28}{t_compiled * 1e3:>16.3f}{syncs[0]:>12}")
    print(f"{'the same step in Python':<28}{t_python * 1e3:>16.3f}{syncs[1]:>12}")
    print(f"{'validation_step, 1st pass':<28}{'':>16}{validation[0]:>12}  (its seed, from a CPU generator)")
    print(f"{'validation_step, 2nd pass':<28}{'':>16}{validation[1]:>12}")
    print(f"ratio compiled / Python: {ratio:.3f} (goal <= 1.05); difference {1e6 * (t_compiled - t_python):+.1f} us per step")


if __name__ == "__main__":
    import sys
    from pathlib import Path

    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
    main()
