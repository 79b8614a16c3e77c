"""Recovering a compressed diffusion pipeline's quality with a PERP recoverer, through `krell`.

The story of the recovery benchmark on a tiny Stable Diffusion pipeline built here:
1. the pipeline's UNet is trained briefly on captioned synthetic images: the reference;
2. its weights are rounded to 3-bit values per output channel, as a weight quantizer would:
   the denoising loss rises;
3. "text_to_image_perp" freezes the UNet, makes its norms and biases trainable, adds LoRA layers
   and finetunes them (the progress bar is the trainer's): the loss falls back.
The loss is the fixed-seed validation loss of the denoising objective (the same timesteps and
noise in every measurement). Runs on the CPU in well under a minute.
"""

import logging
import sys
import tempfile
import time
import warnings
from pathlib import Path

import torch

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))  # the tiny pipeline builder lives with the test fixtures

from fixtures.tiny_sd_training import build_training_sd_pipeline  # noqa: E402

from ostrel.config.krell_config import KrellConfig  # noqa: E402
from ostrel.data.text_to_image import TextToImageDataModule  # noqa: E402
from ostrel_kiv.algorithms.recovery.finetuners.text_to_image_finetuner import DenoiserTL  # noqa: E402
from ostrel_kiv.krell import krell  # noqa: E402

BITS = 3


def validation_loss(pipe, data):
    """The mean denoising loss over the validation set, at the fixed validation seeds."""
    module = DenoiserTL(pipe, "AdamW", 1e-3, 0.0, "check")
    with torch.no_grad(), warnings.catch_warnings():
        warnings.simplefilter("ignore")  # logging outside a trainer
        losses = [module.validation_step(b, i)["loss"] for i, b in enumerate(data.val_dataloader(batch_size=4))]
    return torch.stack(losses).mean().item()


def pretrain(pipe, data, epochs=6):
    """Train the whole UNet for a few epochs: the reference model."""
    from tqdm import tqdm

    module = DenoiserTL(pipe, "AdamW", 2e-3, 0.0, "pretrain")
    pipe.unet.requires_grad_(True)
    optimizer = torch.optim.AdamW(pipe.unet.parameters(), lr=2e-3)
    loader = data.train_dataloader(batch_size=4, generator=torch.Generator().manual_seed(0))
    with warnings.catch_warnings(), tqdm(total=epochs * len(loader), desc="reference training") as bar:
        warnings.simplefilter("ignore")
        for _ in range(epochs):
            for batch in loader:
                loss = module.training_step(tuple(batch), 0)["loss"]
                optimizer.zero_grad()
                loss.backward()
                optimizer.step()
                bar.update()
    pipe.unet.requires_grad_(False)
    pipe.unet.eval()


@torch.no_grad()
def quantize_weights(module, bits=BITS):
    """Round every conv and linear weight to `bits`-bit symmetric values per output channel."""
    levels = 2 ** (bits - 1) - 1
    for layer in module.modules():
        if isinstance(layer, (torch.nn.Conv2d, torch.nn.Linear)):
            w = layer.weight
            scale = w.abs().flatten(1).amax(dim=1).clamp_min(1e-8) / levels
            scale = scale.view(-1, *([1] * (w.dim() - 1)))
            w.copy_(torch.round(w / scale).clamp(-levels, levels) * scale)


def main():
    logging.getLogger("lightning.pytorch").setLevel(logging.WARNING)
    logging.getLogger("pytorch_lightning").setLevel(logging.WARNING)
    torch.set_num_threads(1)
    start = time.perf_counter()
    data = TextToImageDataModule.synthetic(num_train=48, num_val=16, image_size=32, seed=0)
    pipe = build_training_sd_pipeline(seed=0)
    for component in (pipe.unet, pipe.vae, pipe.text_encoder):
        component.requires_grad_(False)
        component.eval()

    torch.manual_seed(0)
    pretrain(pipe, data)
    reference = validation_loss(pipe, data)
    quantize_weights(pipe.unet)
    compressed = validation_loss(pipe, data)

    torch.manual_seed(0)  # the recoverer's seed is drawn when it is chosen
    # The finetuner keeps its best checkpoint under the cache directory; the run removes it.
    with tempfile.TemporaryDirectory(prefix="ostrel_recovery_") as cache_dir:
        config = KrellConfig(device="cpu", batch_size=4, cache_dir=cache_dir)
        config["recoverer"] = "text_to_image_perp"
        config["text_to_image_perp_learning_rate"] = 5e-3
        config["text_to_image_perp_num_epochs"] = 6
        config["text_to_image_perp_optimizer"] = "AdamW"
        config.data = data
        krell(pipe, config)  # changes the pipeline in place
        recovered = validation_loss(pipe, data)
        checkpoint = next(Path(cache_dir, "recovery").glob("*.ckpt")).name

    gap = compressed - reference
    closed = (compressed - recovered) / gap if gap > 0 else float("nan")
    print()
    print(f"{'model':<36}{'validation loss':>16}")
    print(f"{'reference (trained UNet)':<36}{reference:>16.4f}")
    print(f"{f'compressed ({BITS}-bit weights)':<36}{compressed:>16.4f}")
    print(f"{'recovered (text_to_image_perp)':<36}{recovered:>16.4f}")
    print(f"recovery closed {closed:.0%} of the loss gap; {time.perf_counter() - start:.1f} s in all")
    print(f"the best checkpoint: {checkpoint} (removed with the run's temporary folder)")


if __name__ == "__main__":
    main()
