"""TextToImageFinetuner: its hyperparameters, the trainer it builds, and a real finetuning run."""

import logging
import os
import re
from types import SimpleNamespace

import pytest
import torch

from ostrel.config.krell_config import KrellConfigPrefixWrapper
from ostrel_kiv.algorithms.recovery.finetuners import text_to_image_finetuner as tif
from ostrel_kiv.algorithms.recovery.finetuners.text_to_image_finetuner import DenoiserTL, TextToImageFinetuner

NAMES = [
    "batch_size",
    "gradient_accumulation_steps",
    "num_epochs",
    "validate_every_n_epoch",
    "learning_rate",
    "weight_decay",
    "report_to",
    "use_cpu_offloading",
    "optimizer",
]


class Settings(dict):
    """A local configuration: items by key, plus the run settings a view forwards as attributes."""

    def __init__(self, items, data, cache_dir, device="cpu", batch_size=2, locked=False):
        super().__init__(items)
        self.data, self.cache_dir, self.device, self.batch_size = data, cache_dir, device, batch_size
        self._locked = locked

    def is_batch_size_locked(self):
        return self._locked


def _view(data, cache_dir, **overrides):
    items = {hp.name: hp.default_value for hp in TextToImageFinetuner.get_hyperparameters()}
    items.update(optimizer="AdamW", learning_rate=1e-2, weight_decay=0.0)
    settings = {k: overrides.pop(k) for k in ("device", "batch_size", "locked") if k in overrides}
    items.update(overrides)
    return KrellConfigPrefixWrapper(Settings(items, data, str(cache_dir), **settings), "")


@pytest.mark.parametrize("cuda, expected", [(True, "AdamW8bit"), (False, "AdamW")])
def test_hyperparameters(monkeypatch, cuda, expected):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    hps = TextToImageFinetuner.get_hyperparameters()
    assert [hp.name for hp in hps] == NAMES
    defaults = {hp.name: hp.default_value for hp in hps}
    assert defaults == {
        "batch_size": 0,
        "gradient_accumulation_steps": 1,
        "num_epochs": 1,
        "validate_every_n_epoch": 1.0,
        "learning_rate": 1e-4,
        "weight_decay": 0.01,
        "report_to": "none",
        "use_cpu_offloading": False,
        "optimizer": expected,
    }
    assert list(hps[-1].choices) == ["AdamW8bit", "AdamW", "Adam"]
    assert hps[0].meta == {"desc": "Batch size for finetuning."} and hps[5].meta is None

    overridden = TextToImageFinetuner.get_hyperparameters(optimizer="Adam", batch_size=8, use_cpu_offloading=True, nothing=1)
    defaults = {hp.name: hp.default_value for hp in overridden}
    assert (defaults["optimizer"], defaults["batch_size"], defaults["use_cpu_offloading"]) == ("Adam", 8, False)
    with pytest.raises(TypeError):
        TextToImageFinetuner.get_hyperparameters("positional")


class _Stop(Exception):
    pass


class _Recorder:
    """Records the loaders' batch sizes, the DenoiserTL arguments and the trainer's keywords."""

    def __init__(self):
        self.batch_sizes, self.denoiser_args, self.trainer_kwargs = [], None, None

    def data(self):
        recorder = self

        class Data:
            def train_dataloader(self, batch_size, output_format, generator):
                recorder.batch_sizes.append(batch_size)
                recorder.generator_state = generator.get_state()
                return []

            def val_dataloader(self, batch_size, output_format):
                recorder.batch_sizes.append(batch_size)
                return []

        return Data()

    def denoiser(self, *args):
        self.denoiser_args = args
        return "module"

    def trainer(self, **kwargs):
        self.trainer_kwargs = kwargs
        raise _Stop


@pytest.fixture
def recorder(monkeypatch):
    recorder = _Recorder()
    monkeypatch.setattr(tif, "DenoiserTL", recorder.denoiser)
    monkeypatch.setattr(tif, "pl", SimpleNamespace(Trainer=recorder.trainer))
    return recorder


def _pipeline(dtype=torch.float32):
    return SimpleNamespace(vae=SimpleNamespace(dtype=dtype))


@pytest.mark.parametrize(
    "item, locked, expected, warned",
    [(0, False, 2, False), (16, True, 2, True), (16, False, 16, False), (0, True, 2, False)],
)
def test_batch_size_rule(recorder, tmp_path, caplog, item, locked, expected, warned):
    view = _view(recorder.data(), tmp_path / "c", batch_size=2, locked=locked)
    view._view_base["batch_size"] = item
    with caplog.at_level(logging.WARNING, logger="ostrel"), pytest.raises(_Stop):
        TextToImageFinetuner.finetune(_pipeline(), view, 0, "rec")
    assert recorder.batch_sizes == [expected, expected]
    lock_warning = "Batch size is locked by a previous krelling algorithm, ignoring user-specified batch size for finetuning."
    assert (lock_warning in caplog.messages) == warned


@pytest.mark.parametrize(
    "every, check_every, interval",
    [(1.0, 1, None), (3.7, 3, None), (2.9, 2, None), (0.25, 1, 0.25), (0.0, 1, 0.0)],
)
def test_validation_interval(recorder, tmp_path, every, check_every, interval):
    view = _view(recorder.data(), tmp_path / "c", validate_every_n_epoch=every)
    with pytest.raises(_Stop):
        TextToImageFinetuner.finetune(_pipeline(), view, 0, "rec")
    kwargs = recorder.trainer_kwargs
    assert (kwargs["check_val_every_n_epoch"], kwargs["val_check_interval"]) == (check_every, interval)
    assert list(kwargs) == [
        "accelerator",
        "callbacks",
        "max_epochs",
        "gradient_clip_val",
        "precision",
        "accumulate_grad_batches",
        "check_val_every_n_epoch",
        "val_check_interval",
        "logger",
    ]
    assert (kwargs["accelerator"], kwargs["gradient_clip_val"], kwargs["logger"]) == ("cpu", 1.0, False)
    early, checkpoint = kwargs["callbacks"]
    assert (early.monitor, early.patience, early.mode) == ("validation_loss", 3, "min")
    assert (checkpoint.monitor, checkpoint.save_top_k, checkpoint.filename) == (
        "validation_loss",
        1,
        "{recoverer}-{epoch:02d}-{validation_loss:.4f}",
    )
    assert checkpoint.dirpath == os.path.join(str(tmp_path / "c"), "recovery")


@pytest.mark.parametrize(
    "dtype, precision", [(torch.float16, "16-true"), (torch.bfloat16, "bf16-true"), (torch.float32, "32")]
)
def test_precision_follows_the_vae(recorder, tmp_path, dtype, precision):
    with pytest.raises(_Stop):
        TextToImageFinetuner.finetune(_pipeline(dtype), _view(recorder.data(), tmp_path / "c"), 0, "rec")
    assert recorder.trainer_kwargs["precision"] == precision


@pytest.mark.parametrize("device, accelerator", [(torch.device("cpu"), "cpu"), (torch.device("cuda", 1), "cuda"), ("cpu", "cpu")])
def test_device_type_and_the_8bit_optimizer(recorder, tmp_path, caplog, device, accelerator):
    view = _view(recorder.data(), tmp_path / "c", device=device, optimizer="AdamW8bit")
    with caplog.at_level(logging.WARNING, logger="ostrel"), pytest.raises(_Stop):
        TextToImageFinetuner.finetune(_pipeline(), view, 3, "rec")
    warning = "Optimizer AdamW8bit from bitsandbytes requires CUDA, continuing with AdamW from torch."
    assert (warning in caplog.messages) == (accelerator != "cuda")
    assert recorder.denoiser_args[1] == ("AdamW8bit" if accelerator == "cuda" else "AdamW")
    assert recorder.trainer_kwargs["accelerator"] == accelerator


def test_seed_fixes_the_shuffling_generator(recorder, tmp_path):
    states = []
    for seed, folder in ((7, "a"), (7, "b"), (8, "c")):
        with pytest.raises(_Stop):
            TextToImageFinetuner.finetune(_pipeline(), _view(recorder.data(), tmp_path / folder), seed, "rec")
        states.append(recorder.generator_state)
    assert torch.equal(states[0], states[1]) and not torch.equal(states[0], states[2])


def test_training_shuffles_from_the_generator_as_the_seed_left_it(recorder, training_sd, image_data, tmp_path):
    # The checks before training may look at the training data, but leave its shuffling alone.
    loaders = []

    class Data:
        def train_dataloader(self, **kwargs):
            loaders.append(image_data.train_dataloader(**kwargs))
            return loaders[-1]

        def val_dataloader(self, **kwargs):
            return image_data.val_dataloader(**kwargs)

    with pytest.raises(_Stop):  # the trainer is built after the checks
        TextToImageFinetuner.finetune(training_sd, _view(Data(), tmp_path / "c"), 5, "rec")
    expected = torch.Generator().manual_seed(5)
    torch.randint(0, 4294967295, (1,), generator=expected)  # the fit seed's draw
    assert torch.equal(loaders[0].generator.get_state(), expected.get_state())


@pytest.mark.parametrize("seed, recoverer, bad", [(True, "rec", "seed"), (None, "rec", "seed"), (1, b"rec", "recoverer")])
def test_argument_types(seed, recoverer, bad):
    with pytest.raises(TypeError, match=bad):
        TextToImageFinetuner.finetune(None, None, seed, recoverer)


def _fixed_seed_validation_loss(pipe, data):
    module = DenoiserTL(pipe, "AdamW", 1e-2, 0.0, "check")
    with torch.no_grad(), pytest.warns(UserWarning):
        losses = [module.validation_step(batch, i)["loss"] for i, batch in enumerate(data.val_dataloader(batch_size=2))]
    return torch.stack(losses).mean().item()


def test_finetune_lowers_the_validation_loss_and_keeps_one_checkpoint(training_sd, image_data, tmp_path):
    training_sd.unet.requires_grad_(False)
    training_sd.vae.requires_grad_(False)
    training_sd.text_encoder.requires_grad_(False)
    for module in training_sd.unet.modules():
        if isinstance(module, (torch.nn.GroupNorm, torch.nn.LayerNorm)):
            module.requires_grad_(True)
    before = _fixed_seed_validation_loss(training_sd, image_data)
    rng = torch.get_rng_state()
    view = _view(image_data, tmp_path / "cache", num_epochs=3)
    returned = TextToImageFinetuner.finetune(training_sd, view, 0, "text_to_image_inplace_perp")
    assert returned is training_sd
    assert torch.equal(torch.get_rng_state(), rng)
    after = _fixed_seed_validation_loss(training_sd, image_data)
    assert after < before

    files = os.listdir(tmp_path / "cache" / "recovery")
    assert len(files) == 1
    assert re.fullmatch(r"recoverer=0-epoch=0[0-2]-validation_loss=\d+\.\d{4}\.ckpt", files[0])

    weights = [p.detach().clone() for p in training_sd.unet.parameters()]
    with pytest.raises(FileExistsError):
        TextToImageFinetuner.finetune(training_sd, view, 0, "text_to_image_inplace_perp")
    assert all(torch.equal(a, b) for a, b in zip(weights, training_sd.unet.parameters()))
