"""The base library's model checks on tiny pipelines and language models."""

import pytest
from diffusers import (
    DDIMScheduler,
    DDPMPipeline,
    DDPMScheduler,
    DPMSolverMultistepScheduler,
    EulerDiscreteScheduler,
    SanaPipeline,
    SanaTransformer2DModel,
    StableDiffusionImg2ImgPipeline,
    StableDiffusionPipeline,
    StableDiffusionXLPipeline,
    UNet2DModel,
)
from transformers import (
    BertConfig,
    BertForMaskedLM,
    GPT2Config,
    GPT2LMHeadModel,
    GPT2Model,
    LlamaConfig,
    LlamaForCausalLM,
)

from ostrel.engine import model_checks

CHECKS = [
    "is_diffusers_model",
    "is_unet_pipeline",
    "is_transformer_pipeline",
    "is_flux_pipeline",
    "is_sd_pipeline",
    "is_sdxl_pipeline",
    "is_sana_pipeline",
    "is_causal_lm",
]

# model -> the checks that hold for it; every other check must be False.
EXPECTED = {
    "sd": {"is_diffusers_model", "is_unet_pipeline", "is_sd_pipeline"},
    "sd_img2img": {"is_diffusers_model", "is_unet_pipeline", "is_sd_pipeline"},
    "sd_without_unet": {"is_diffusers_model"},
    "sdxl": {"is_diffusers_model", "is_unet_pipeline", "is_sdxl_pipeline"},
    "ddpm": {"is_diffusers_model", "is_unet_pipeline"},
    "flux": {"is_diffusers_model", "is_transformer_pipeline", "is_flux_pipeline"},
    "sana": {"is_diffusers_model", "is_transformer_pipeline", "is_sana_pipeline"},
    "bare_unet": set(),
    "gpt2_lm_head": {"is_causal_lm"},
    "llama_causal_lm": {"is_causal_lm"},
    "gpt2_base": set(),
    "bert_masked_lm": set(),
    "plain_object": set(),
}


def _sd_scheduler():
    return DDIMScheduler(clip_sample=False, steps_offset=1)


@pytest.fixture(scope="module")
def models(tiny_sd_pipe, tiny_flux_pipe):
    unet = tiny_sd_pipe.unet
    components = dict(tiny_sd_pipe.components)
    return {
        "sd": tiny_sd_pipe,
        "sd_img2img": StableDiffusionImg2ImgPipeline(**components),
        "sd_without_unet": StableDiffusionPipeline(**{**components, "unet": None}),
        "sdxl": StableDiffusionXLPipeline(
            vae=None,
            text_encoder=None,
            text_encoder_2=None,
            tokenizer=None,
            tokenizer_2=None,
            unet=unet,
            scheduler=EulerDiscreteScheduler(),
        ),
        "ddpm": DDPMPipeline(
            unet=UNet2DModel(
                sample_size=8,
                block_out_channels=(8, 16),
                layers_per_block=1,
                down_block_types=("DownBlock2D", "DownBlock2D"),
                up_block_types=("UpBlock2D", "UpBlock2D"),
                norm_num_groups=4,
            ),
            scheduler=DDPMScheduler(),
        ),
        "flux": tiny_flux_pipe,
        "sana": SanaPipeline(
            tokenizer=None,
            text_encoder=None,
            vae=None,
            transformer=SanaTransformer2DModel(
                patch_size=1,
                in_channels=4,
                out_channels=4,
                num_layers=1,
                num_attention_heads=2,
                attention_head_dim=4,
                num_cross_attention_heads=2,
                cross_attention_head_dim=4,
                cross_attention_dim=8,
                caption_channels=8,
                sample_size=8,
            ),
            scheduler=DPMSolverMultistepScheduler(),
        ),
        "bare_unet": unet,
        "gpt2_lm_head": GPT2LMHeadModel(_gpt2_config()),
        "llama_causal_lm": LlamaForCausalLM(
            LlamaConfig(
                num_hidden_layers=1,
                hidden_size=8,
                intermediate_size=16,
                num_attention_heads=2,
                num_key_value_heads=2,
                vocab_size=32,
            )
        ),
        "gpt2_base": GPT2Model(_gpt2_config()),
        "bert_masked_lm": BertForMaskedLM(
            BertConfig(
                num_hidden_layers=1,
                hidden_size=8,
                intermediate_size=16,
                num_attention_heads=2,
                vocab_size=32,
            )
        ),
        "plain_object": object(),
    }


def _gpt2_config():
    return GPT2Config(
        n_layer=1, n_embd=8, n_head=2, vocab_size=32, n_positions=16, bos_token_id=0, eos_token_id=0
    )


@pytest.mark.parametrize("name", list(EXPECTED))
def test_model_checks_truth_table(models, name):
    model = models[name]
    results = {check: getattr(model_checks, check)(model) for check in CHECKS}
    assert all(type(result) is bool for result in results.values()), results
    assert {check for check, result in results.items() if result} == EXPECTED[name]
