"""Per-family predictors: the choice by model checks, the calls they make, the result's layout."""

from types import SimpleNamespace

import pytest
import torch

from fixtures.tiny_training import (
    Spy,
    build_flux_guidance_pipeline,
    build_sana_pipeline,
    build_sdxl_pipeline,
    flux_encoded_prompt,
)
from ostrel_kiv.algorithms.recovery.finetuners.diffusers import pack_and_predict as pp


@pytest.fixture(scope="module")
def pipes(tiny_sd_pipe, tiny_flux_pipe):
    return {
        "sd": tiny_sd_pipe,
        "sdxl": build_sdxl_pipeline(),
        "sana": build_sana_pipeline(),
        "flux": tiny_flux_pipe,
        "flux_guidance": build_flux_guidance_pipeline(),
    }


@pytest.fixture
def spy():
    """Makes `Spy`s on denoisers and takes them off again (the session pipelines are shared)."""
    spied = []

    def make(module):
        spied.append(module)
        return Spy(module)

    yield make
    for module in spied:
        module.__dict__.pop("forward", None)


@pytest.mark.parametrize(
    "family, predictor",
    [
        ("sd", pp._pack_and_predict_stable_diffusion),
        ("sdxl", pp._pack_and_predict_stable_diffusion_xl),
        ("sana", pp._pack_and_predict_sana),
        ("flux", pp._pack_and_predict_flux),
    ],
)
def test_each_family_gets_its_predictor(pipes, family, predictor):
    assert pp.get_pack_and_predict_fn(pipes[family]) is predictor


def test_model_checks_are_asked_in_order_and_looked_up_at_call_time(monkeypatch):
    asked = []

    def check(name, answer):
        return lambda pipeline: asked.append(name) or answer

    monkeypatch.setattr(pp, "is_sd_pipeline", check("sd", True))
    monkeypatch.setattr(pp, "is_sdxl_pipeline", check("sdxl", True))
    assert pp.get_pack_and_predict_fn(object()) is pp._pack_and_predict_stable_diffusion
    assert asked == ["sd"]
    for name in ("is_sd_pipeline", "is_sdxl_pipeline", "is_sana_pipeline", "is_flux_pipeline"):
        monkeypatch.setattr(pp, name, check(name, False))
    with pytest.raises(ValueError, match="^Unknown pipeline: dict$"):
        pp.get_pack_and_predict_fn({})


def test_sd_and_sana_hand_the_latents_over_unchanged(pipes, spy):
    latents, t = torch.randn(2, 4, 16, 16), torch.tensor([10, 900])
    sd = pipes["sd"]
    unet_spy = spy(sd.unet)
    embeds = torch.randn(2, 16, 32)
    pred = pp._pack_and_predict_stable_diffusion(sd, latents, (embeds, "ignored"), t)
    (args, kwargs), = unet_spy.calls
    assert args[0] is latents and len(args) == 1
    assert kwargs == {"encoder_hidden_states": embeds, "timestep": t}
    assert pred is unet_spy.results[0][0] and pred.shape == latents.shape

    sana = pipes["sana"]
    transformer_spy = spy(sana.transformer)
    embeds, mask = torch.randn(2, 5, 32), torch.ones(2, 5)
    pred = pp._pack_and_predict_sana(sana, latents[:, :, :8, :8], (embeds, mask, None, None), t)
    (args, kwargs), = transformer_spy.calls
    assert list(kwargs) == ["encoder_hidden_states", "encoder_attention_mask", "timestep"]
    assert kwargs["encoder_attention_mask"] is mask and pred.shape == (2, 4, 8, 8)


def test_sdxl_time_ids_stand_for_the_latents_pixel_size(pipes, monkeypatch, spy):
    sdxl = pipes["sdxl"]
    seen = []
    original = type(sdxl)._get_add_time_ids
    monkeypatch.setattr(sdxl, "_get_add_time_ids",
                        lambda *a, **k: seen.append((a, k)) or original(sdxl, *a, **k))
    unet_spy = spy(sdxl.unet)
    latents, t = torch.randn(3, 4, 16, 16), torch.tensor([1, 2, 3])
    embeds, pooled = torch.randn(3, 5, 32), torch.randn(3, 32)
    pred = pp._pack_and_predict_stable_diffusion_xl(sdxl, latents, [embeds, None, pooled, None], t)
    assert seen == [((), dict(original_size=(128, 128), crops_coords_top_left=(0, 0),
                              target_size=(128, 128), dtype=torch.float32,
                              text_encoder_projection_dim=32))]
    (args, kwargs), = unet_spy.calls
    assert args[0] is latents and args[1] is t
    assert list(kwargs) == ["encoder_hidden_states", "added_cond_kwargs", "return_dict"]
    assert kwargs["return_dict"] is False
    added = kwargs["added_cond_kwargs"]
    assert list(added) == ["text_embeds", "time_ids"] and added["text_embeds"] is pooled
    assert added["time_ids"].shape == (3, 6) and added["time_ids"][2].tolist() == [128, 128, 0, 0, 128, 128]
    assert pred.shape == latents.shape


@pytest.mark.parametrize("family, guidance", [("flux", None), ("flux_guidance", 3.5)])
def test_flux_packs_scales_timesteps_and_unpacks(pipes, family, guidance, monkeypatch, spy):
    flux = pipes[family]
    calls = {}
    for name in ("_prepare_latent_image_ids", "_pack_latents", "_unpack_latents"):
        original = getattr(type(flux), name)
        monkeypatch.setattr(flux, name, (lambda n, f: lambda *a, **k: calls.setdefault(n, (a, k)) and f(*a, **k))(name, original))
    transformer_spy = spy(flux.transformer)
    latents = torch.randn(2, 1, 8, 6)
    t = torch.tensor([1000.0, 250.0])
    pred = pp._pack_and_predict_flux(flux, latents, flux_encoded_prompt(2), t)
    assert pred.shape == latents.shape
    assert calls["_prepare_latent_image_ids"] == ((2, 4, 3, torch.device("cpu"), torch.float32), {})
    assert calls["_pack_latents"][1] == dict(batch_size=2, num_channels_latents=1, height=8, width=6)
    # the tiny VAE has two block_out_channels entries: scale factor 2
    assert calls["_unpack_latents"][1] == dict(height=16, width=12, vae_scale_factor=2)
    (args, kwargs), = transformer_spy.calls
    assert args == ()
    assert list(kwargs) == ["hidden_states", "timestep", "guidance", "pooled_projections",
                            "encoder_hidden_states", "txt_ids", "img_ids", "return_dict"]
    assert kwargs["timestep"].tolist() == [1.0, 0.25]
    if guidance is None:
        assert kwargs["guidance"] is None
    else:
        assert kwargs["guidance"].tolist() == [3.5, 3.5] and kwargs["guidance"].dtype == torch.get_default_dtype()


@pytest.mark.parametrize(
    "predictor, encoded, message",
    [
        (pp._pack_and_predict_stable_diffusion, (1, 2, 3, 4), "too many values to unpack (expected 2)"),
        (pp._pack_and_predict_stable_diffusion_xl, (1, 2, 3), "not enough values to unpack (expected 4, got 3)"),
        (pp._pack_and_predict_sana, iter([1]), "not enough values to unpack (expected 4, got 1)"),
        (pp._pack_and_predict_flux, [1, 2, 3, 4], "too many values to unpack (expected 3)"),
    ],
)
def test_wrong_encoded_prompt_length_fails_before_any_call(predictor, encoded, message):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(f"read {name}")

    with pytest.raises(ValueError) as info:
        predictor(Untouchable(), Untouchable(), encoded, None)
    assert str(info.value) == message


_NS = SimpleNamespace
_SDXL_READY = dict(vae_scale_factor=8, text_encoder_2=_NS(config=_NS(projection_dim=4)))


@pytest.mark.parametrize(
    "predictor, pipeline, latents, encoded, missing",
    [
        # the latents' size is read before the pipeline's scale factor
        (pp._pack_and_predict_stable_diffusion_xl, _NS(), _NS(), (None,) * 4, "shape"),
        # the method is looked up before its arguments are evaluated
        (pp._pack_and_predict_stable_diffusion_xl, _NS(**_SDXL_READY), _NS(shape=(1, 4, 2, 2)),
         (_NS(), None, None, None), "_get_add_time_ids"),
        (pp._pack_and_predict_flux, _NS(), _NS(shape=(1, 4, 2, 2)), (None,) * 3,
         "_prepare_latent_image_ids"),
    ],
)
def test_attributes_are_read_in_the_order_of_the_steps(predictor, pipeline, latents, encoded, missing):
    with pytest.raises(AttributeError, match=f"no attribute '{missing}'$"):
        predictor(pipeline, latents, encoded, None)
