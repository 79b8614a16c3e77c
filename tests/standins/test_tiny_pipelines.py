"""The tiny test pipelines run, are deterministic, and their counters see only real evaluations."""

import pytest
import torch

from fixtures.tiny_pipelines import TinySD, build_sd_pipeline


@pytest.mark.parametrize("kind", ["sd", "flux"])
def test_seeded_runs_are_deterministic(request, kind):
    tiny = request.getfixturevalue(f"tiny_{kind}")
    first, second = tiny.run(seed=3), tiny.run(seed=3)
    assert first.shape == (1, 3, 32, 32)
    assert torch.isfinite(first).all()
    assert torch.equal(first, second)
    assert not torch.equal(first, tiny.run(seed=4))


@pytest.mark.parametrize(
    "guidance_scale, batch_size", [(1.0, 1), (7.5, 2)]  # classifier-free guidance doubles the batch
)
def test_sd_counts_one_unet_evaluation_per_step(tiny_sd, guidance_scale, batch_size):
    tiny_sd.run(num_inference_steps=10, guidance_scale=guidance_scale)
    assert tiny_sd.unet_calls.count == 10
    assert tiny_sd.unet_calls.batch_sizes == [batch_size] * 10


def test_sd_with_pndm_scheduler_evaluates_one_extra_step(tmp_path):
    tiny = TinySD(build_sd_pipeline(scheduler="pndm", tokenizer_dir=str(tmp_path)))
    tiny.run(num_inference_steps=10)
    assert tiny.unet_calls.count == 11
    assert type(tiny.pipe.scheduler).__name__ == "PNDMScheduler"


def test_flux_counts_transformer_and_block_evaluations(tiny_flux):
    tiny_flux.run(num_inference_steps=10)
    assert tiny_flux.transformer_calls.count == 10
    assert [c.count for c in tiny_flux.block_calls] == [10, 10, 10, 10]
    assert tiny_flux.block_count == 40


def _reuse_every_other_call(module):
    """Replace `module.forward` as a cache wrapper would: compute every other call, else reuse."""
    original = module.forward
    state = {"calls": 0, "last": None}

    def forward(*args, **kwargs):
        state["calls"] += 1
        if state["calls"] % 2 == 1:
            state["last"] = original(*args, **kwargs)
        return state["last"]

    module.forward = forward


def test_sd_counter_ignores_calls_a_wrapper_answers(tiny_sd):
    _reuse_every_other_call(tiny_sd.pipe.unet)
    tiny_sd.run(num_inference_steps=10)
    assert tiny_sd.unet_calls.count == 5


def test_flux_counters_ignore_calls_wrappers_answer(tiny_flux):
    _reuse_every_other_call(tiny_flux.pipe.transformer)
    tiny_flux.run(num_inference_steps=10)
    assert tiny_flux.transformer_calls.count == 5
    assert tiny_flux.block_count == 20

    tiny_flux.reset_counters()
    tiny_flux.pipe.transformer.__dict__.pop("forward")
    _reuse_every_other_call(tiny_flux.pipe.transformer.single_transformer_blocks[1])
    tiny_flux.run(num_inference_steps=10)
    assert [c.count for c in tiny_flux.block_calls] == [10, 10, 10, 5]


def test_copies_do_not_share_changes(tiny_sd, tiny_sd_pipe):
    _reuse_every_other_call(tiny_sd.pipe.unet)
    assert "forward" not in vars(tiny_sd_pipe.unet)
    assert tiny_sd.pipe.unet is not tiny_sd_pipe.unet


def _build(builder):
    """The models that a fixture builder makes, by name."""
    import importlib

    module, name = builder.rsplit(".", 1)
    built = getattr(importlib.import_module(f"fixtures.{module}"), name)()
    if isinstance(built, tuple):  # (model, tokenizer)
        return {"model": built[0]}
    if isinstance(built, torch.nn.Module):
        return {"model": built}
    return {key: value for key, value in built.components.items() if isinstance(value, torch.nn.Module)}


@pytest.mark.parametrize(
    "builder",
    [
        "tiny_pipelines.build_sd_pipeline",
        "tiny_pipelines.build_flux_pipeline",
        "tiny_text_encoders.build_flux_text_pipeline",
        "tiny_sd_training.build_training_sd_pipeline",
        "tiny_training.build_sdxl_pipeline",
        "tiny_training.build_sana_pipeline",
        "tiny_training.build_flux_guidance_pipeline",
        "tiny_wan.build_wan_pipeline",
        "tiny_lm.build_tiny_lm",
        "tiny_models.TinyMLP",
    ],
)
def test_fixture_models_are_built_in_evaluation_mode(builder):
    models = _build(builder)
    assert models
    in_training = [f"{key}.{name}" for key, model in models.items()
                   for name, module in model.named_modules() if module.training]
    assert in_training == []


def test_flux_text_pipeline_is_deterministic():
    # T5's dropout of 0.1 made two runs of the same seed differ while its encoder trained.
    from fixtures.tiny_text_encoders import build_flux_text_pipeline

    pipe = build_flux_text_pipeline()

    def run(seed):
        return pipe(prompt="a red cat", num_inference_steps=2, height=32, width=32, output_type="pt",
                    generator=torch.Generator("cpu").manual_seed(seed)).images

    first = run(0)
    assert torch.equal(first, run(0))
    assert not torch.equal(first, run(1))
