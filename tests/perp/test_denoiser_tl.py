"""DenoiserTL: a Lightning module whose compiled hooks a real Trainer inspects and calls."""

import functools
import inspect
import logging
from types import SimpleNamespace

import pytest
import pytorch_lightning as pl
import torch
from lightning_utilities.core.overrides import is_overridden

from ostrel_kiv.algorithms.recovery.finetuners import text_to_image_finetuner as tif
from ostrel_kiv.algorithms.recovery.finetuners.text_to_image_finetuner import DenoiserTL

HOOKS = {
    "training_step": ["self", "batch", "batch_idx"],
    "validation_step": ["self", "batch", "batch_idx"],
    "on_train_epoch_end": ["self"],
    "on_validation_epoch_end": ["self"],
    "configure_optimizers": ["self"],
    "forward": ["self", "noisy_latents", "encoder_hidden_states", "timesteps"],
}


def _trainer(**kwargs):
    options = dict(
        accelerator="cpu",
        logger=False,
        enable_checkpointing=False,
        enable_progress_bar=False,
        enable_model_summary=False,
    )
    options.update(kwargs)
    return pl.Trainer(**options)


def _batch(data, index=0, batch_size=2):
    return list(data.val_dataloader(batch_size=batch_size))[index]


def _unfreeze_norms(pipe):
    for module in pipe.unet.modules():
        if isinstance(module, (torch.nn.GroupNorm, torch.nn.LayerNorm)):
            module.requires_grad_(True)


@pytest.fixture
def frozen_sd(training_sd):
    training_sd.unet.requires_grad_(False)
    training_sd.vae.requires_grad_(False)
    training_sd.text_encoder.requires_grad_(False)
    _unfreeze_norms(training_sd)
    return training_sd


def test_construction_registers_the_denoiser_only_and_checks_arguments(training_sd):
    module = DenoiserTL(training_sd, "AdamW", 1, "0", "rec")
    assert isinstance(module, pl.LightningModule)
    assert [name for name, _ in module.named_children()] == ["denoiser"]
    assert module.denoiser is training_sd.unet and module.pipeline is training_sd
    assert module.learning_rate == 1.0 and module.weight_decay == 0.0
    assert type(module.learning_rate) is float
    assert module.use_cpu_offloading is False
    assert module.validation_seeds == [] and module.train_losses == [] and module.val_losses == []

    with pytest.raises(TypeError, match="validation_seed"):
        DenoiserTL(training_sd, "AdamW", 1e-2, 0.0, "rec", False, True)
    with pytest.raises(TypeError, match="optimizer_name"):
        DenoiserTL(training_sd, None, 1e-2, 0.0, "rec")
    with pytest.raises(TypeError, match="recoverer"):
        DenoiserTL(training_sd, "AdamW", 1e-2, 0.0, 3)
    training_sd.unet = None
    with pytest.raises(ValueError, match="^Could not find the denoiser in the pipeline.$"):
        DenoiserTL(training_sd, "AdamW", 1e-2, 0.0, "rec")


@pytest.mark.parametrize("hook", sorted(HOOKS))
def test_hooks_answer_lightning_introspection(training_sd, hook):
    module = DenoiserTL(training_sd, "AdamW", 1e-2, 0.0, "rec")
    assert is_overridden(hook, module, pl.LightningModule)
    assert inspect.getfullargspec(getattr(module, hook)).args == HOOKS[hook]
    assert getattr(DenoiserTL, hook).__qualname__ == f"DenoiserTL.{hook}"


def test_a_real_trainer_calls_every_hook(frozen_sd, image_data, caplog):
    # Each hook leaves a trace of its own: the step metrics, the epoch-end log lines, the
    # optimizer, and the denoiser evaluations that `forward` makes.
    module = DenoiserTL(frozen_sd, "AdamW", 1e-2, 0.0, "rec")
    unet_calls = []
    handle = frozen_sd.unet.register_forward_pre_hook(lambda mod, args: unet_calls.append(1))
    before = [p.detach().clone() for p in frozen_sd.unet.parameters() if p.requires_grad]
    trainer = _trainer(max_epochs=1, num_sanity_val_steps=0)
    with caplog.at_level(logging.INFO, logger="ostrel"):
        trainer.fit(
            module,
            train_dataloaders=image_data.train_dataloader(batch_size=2, generator=torch.Generator().manual_seed(0)),
            val_dataloaders=image_data.val_dataloader(batch_size=2),
        )
    handle.remove()
    assert set(trainer.callback_metrics) >= {"train_loss", "validation_loss"}
    assert isinstance(trainer.optimizers[0], torch.optim.AdamW)
    assert len(unet_calls) == 4 + 2  # four training and two validation batches
    after = [p for p in frozen_sd.unet.parameters() if p.requires_grad]
    assert any(not torch.equal(a, b) for a, b in zip(after, before))
    messages = [r.getMessage() for r in caplog.records]
    assert sum(m.startswith("rec - epoch 0 - train loss: ") for m in messages) == 1
    assert sum(m.startswith("rec - epoch 0 - validation loss: ") for m in messages) == 1
    assert module.train_losses == [] and module.val_losses == []


def test_a_trainer_validates_repeatably(frozen_sd, image_data):
    module = DenoiserTL(frozen_sd, "AdamW", 1e-2, 0.0, "rec")
    trainer = _trainer()
    first = trainer.validate(module, dataloaders=image_data.val_dataloader(batch_size=1), verbose=False)
    torch.manual_seed(123)  # the caller's random state plays no part
    second = trainer.validate(module, dataloaders=image_data.val_dataloader(batch_size=1), verbose=False)
    assert first == second and set(first[0]) == {"validation_loss"}
    assert len(module.validation_seeds) == 4


def test_validation_is_repeatable_and_leaves_the_global_rng_alone(frozen_sd, image_data):
    module = DenoiserTL(frozen_sd, "AdamW", 1e-2, 0.0, "rec")
    batch = _batch(image_data)
    state = torch.get_rng_state()
    with pytest.warns(UserWarning):  # logging without a trainer
        first = module.validation_step(batch, 0)["loss"]
    assert torch.equal(torch.get_rng_state(), state)
    second = module.validation_step(list(batch), 0)["loss"]  # any two-item iterable will do
    assert torch.equal(first, second)
    assert len(module.validation_seeds) == 1 and len(module.val_losses) == 2

    # A training step after a validation draws what it would have drawn without it.
    torch.manual_seed(5)
    module.validation_step(batch, 1)
    after_validation = module.training_step(tuple(batch), 0)["loss"]
    torch.manual_seed(5)
    alone = module.training_step(tuple(batch), 0)["loss"]
    assert torch.equal(after_validation, alone)

    with pytest.raises(TypeError, match="batch"):
        module.training_step(list(batch), 0)
    with pytest.raises(TypeError, match="batch_idx"):
        module.training_step(tuple(batch), True)


def test_validation_seeds_come_from_the_validation_seed(training_sd, image_data):
    batch = _batch(image_data)
    a = DenoiserTL(training_sd, "AdamW", 1e-2, 0.0, "rec")
    b = DenoiserTL(training_sd, "AdamW", 1e-2, 0.0, "rec", False, 42)
    c = DenoiserTL(training_sd, "AdamW", 1e-2, 0.0, "rec", False, 7)
    with pytest.warns(UserWarning):
        for module in (a, b, c):
            module.validation_step(batch, 3)  # the first seed goes to position 0
            module.validation_step(batch, 0)  # ... and batch 0 reuses it
            module.validation_step(batch, 1)
    expected = torch.randint(0, 4294967295, (2,), generator=torch.Generator().manual_seed(42)).tolist()
    assert a.validation_seeds == b.validation_seeds == expected
    assert c.validation_seeds != a.validation_seeds
    assert all(0 <= s < 4294967295 for s in a.validation_seeds)
    assert torch.equal(a.val_losses[0], a.val_losses[1])


def test_sanity_check_losses_enter_the_first_validation_mean(frozen_sd, image_data):
    module = DenoiserTL(frozen_sd, "AdamW", 1e-2, 0.0, "rec")
    seen = []

    class Watch(pl.Callback):
        # Callbacks run before the module's own epoch-end hook.
        def on_validation_epoch_end(self, trainer, pl_module):
            seen.append((trainer.sanity_checking, len(pl_module.val_losses)))

    trainer = _trainer(max_epochs=1, num_sanity_val_steps=2, callbacks=[Watch()])
    trainer.fit(
        module,
        train_dataloaders=image_data.train_dataloader(batch_size=2),
        val_dataloaders=image_data.val_dataloader(batch_size=1),
    )
    assert seen == [(True, 2), (False, 2 + 4)]
    assert module.val_losses == []
    # The sanity check reused the seeds its two batches drew; the epoch extended the list.
    assert len(module.validation_seeds) == 4


@pytest.mark.parametrize(
    "precision, eps",
    [("16-true", 1e-7), (16, 1e-7), ("16", 1e-7), (16.0, 1e-7), ("bf16-true", 1e-8), ("32-true", 1e-8)],
)
def test_optimizer_eps_follows_the_precision(frozen_sd, precision, eps):
    module = DenoiserTL(frozen_sd, "AdamW", 1e-2, 0.5, "rec")
    module._trainer = SimpleNamespace(precision=precision)
    optimizer = module.configure_optimizers()
    assert isinstance(optimizer, torch.optim.AdamW)
    group = optimizer.param_groups[0]
    assert (group["lr"], group["weight_decay"], group["eps"]) == (1e-2, 0.5, eps)
    trainable = [p for p in frozen_sd.unet.parameters() if p.requires_grad]
    assert [id(p) for p in group["params"]] == [id(p) for p in trainable]


def test_optimizer_by_name_and_the_8bit_fallback(frozen_sd, monkeypatch, caplog):
    module = DenoiserTL(frozen_sd, "Adam", 1e-2, 0.0, "rec")
    module._trainer = SimpleNamespace(precision="32-true")
    assert type(module.configure_optimizers()) is torch.optim.Adam

    module.optimizer_name = "AdamW8bit"
    monkeypatch.setattr(tif, "AdamW8bit", None)
    with caplog.at_level(logging.WARNING, logger="ostrel"):
        assert type(module.configure_optimizers()) is torch.optim.AdamW
    assert [r.getMessage() for r in caplog.records] == [
        "Recovery with AdamW8bit requires bitsandbytes to be installed, continuing with AdamW from torch."
    ]

    class Fake8bit(torch.optim.SGD):
        def __init__(self, params, lr, weight_decay):
            super().__init__(params, lr=lr, weight_decay=weight_decay)

    monkeypatch.setattr(tif, "AdamW8bit", Fake8bit)
    assert type(module.configure_optimizers()) is Fake8bit

    module.optimizer_name = "NoSuchOptimizer"
    with pytest.raises(AttributeError):
        module.configure_optimizers()


def test_offloading_moves_secondary_components_around_the_steps(frozen_sd, image_data, monkeypatch):
    moves = []
    monkeypatch.setattr(tif.utils, "move_secondary_components", lambda pipe, device: moves.append(str(device)))
    module = DenoiserTL(frozen_sd, "AdamW", 1e-2, 0.0, "rec", 1)
    batch = _batch(image_data)
    with pytest.warns(UserWarning):
        module.training_step(tuple(batch), 0)
    assert moves == ["cpu", "cpu"]  # to the module's device (the CPU here), then back to "cpu"
    moves.clear()
    module.validation_step(batch, 0)
    assert moves == ["cpu"]
    moves.clear()
    module.use_cpu_offloading = 0
    module.training_step(tuple(batch), 0)
    module.validation_step(batch, 0)
    assert moves == []


def test_encode_prompt_passes_the_captions_twice_for_a_second_prompt(training_sd):
    module = DenoiserTL(training_sd, "AdamW", 1e-2, 0.0, "rec")
    calls = []
    training_sd.encode_prompt = lambda *args, **kwargs: calls.append((args, kwargs)) or "encoded"
    module.uses_prompt_2 = True
    module.encode_arguments = {"clip_skip": None}
    captions = ["a cat"]
    assert module.encode_prompt(captions) == "encoded"
    args, kwargs = calls[0]
    assert args[0] is captions and args[1] is captions and len(args) == 2
    assert list(kwargs) == ["device", "num_images_per_prompt", "clip_skip"]
    assert kwargs["num_images_per_prompt"] == 1
    with pytest.raises(TypeError):
        module.encode_prompt(("a cat",))
    module.encode_arguments = {"device": "cpu"}
    with pytest.raises(TypeError, match="multiple values"):
        module.encode_prompt(captions)
    # the call's own TypeError also for an encoder that is not a plain function
    training_sd.encode_prompt = functools.partial(lambda *args, **kwargs: None)
    module.encode_arguments = None
    with pytest.raises(TypeError, match=r"^functools\.partial\(.*\) argument after \*\* must be a mapping, not NoneType$"):
        module.encode_prompt(captions)


class _BrokenShiftConfig:
    scaling_factor = 2.0

    @property
    def shift_factor(self):
        raise RuntimeError("broken config")


@pytest.mark.parametrize("shift", [0.5, None, "absent", "broken"])
def test_latents_are_shifted_then_scaled(training_sd, shift):
    module = DenoiserTL(training_sd, "AdamW", 1e-2, 0.0, "rec")
    latent = torch.arange(2 * 4 * 2 * 2, dtype=torch.float32).reshape(2, 4, 2, 2)
    if shift == "absent":
        config = SimpleNamespace(scaling_factor=2.0)
    elif shift == "broken":
        config = _BrokenShiftConfig()
    else:
        config = SimpleNamespace(scaling_factor=2.0, shift_factor=shift)
    seen = []

    def encode(images):
        seen.append(images.dtype)
        return SimpleNamespace(latent=latent)  # an output without `latent_dist`

    stub = SimpleNamespace(dtype=torch.float64, encode=encode, config=config)
    object.__setattr__(training_sd, "vae", stub)  # past the pipeline's component registration
    timesteps = torch.tensor([10, 900])
    if shift == "broken":  # only a missing attribute means "no shift"; other errors pass out
        with pytest.raises(RuntimeError, match="broken config"):
            module.prepare_latents_targets(torch.zeros(2, 3, 4, 4), timesteps)
        return
    noisy, target = module.prepare_latents_targets(torch.zeros(2, 3, 4, 4), timesteps, torch.Generator().manual_seed(1))
    expected = (latent - (shift if isinstance(shift, float) else 0.0)) * 2.0
    noise = torch.randn(expected.shape, generator=torch.Generator().manual_seed(1))
    assert seen == [torch.float64]
    assert torch.equal(target, noise)  # epsilon prediction
    assert torch.allclose(noisy, module.training_scheduler.add_noise(expected, noise, timesteps))
