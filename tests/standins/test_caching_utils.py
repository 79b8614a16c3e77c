"""Model recognition and backbone lookup of the caching utilities."""

import pytest
import torch

from ostrel_kiv.algorithms.caching.utils import get_model_backbone, is_comfy_model, is_diffusers_model


def _make_class(module_name, base=torch.nn.Module, with_forward=True):
    namespace = {"__module__": module_name}
    if with_forward:
        namespace["forward"] = lambda self, x, **kwargs: x
    return type("Backbone", (base,), namespace)


ComfyFlux = _make_class("comfy.ldm.flux.model")


@pytest.mark.parametrize(
    "model, expected",
    [
        (ComfyFlux(), True),
        (_make_class("user_code", base=ComfyFlux, with_forward=False)(), True),  # derived from ComfyUI's
        (_make_class("comfy", base=object)(), True),
        (_make_class("comfy.model_patcher", base=object, with_forward=False)(), False),  # nothing to hook
        (_make_class("comfyui_extras.nodes")(), False),
        (torch.nn.Linear(2, 2), False),
        (object(), False),
    ],
)
def test_is_comfy_model(model, expected):
    assert is_comfy_model(model) is expected


def test_diffusers_model_and_backbone(tiny_sd_pipe, tiny_flux_pipe):
    assert is_diffusers_model(tiny_sd_pipe) and is_diffusers_model(tiny_flux_pipe)
    assert not is_diffusers_model(tiny_sd_pipe.unet)
    assert get_model_backbone(tiny_sd_pipe) is tiny_sd_pipe.unet
    assert get_model_backbone(tiny_flux_pipe) is tiny_flux_pipe.transformer
    with pytest.raises(ValueError, match="backbone"):
        get_model_backbone(ComfyFlux())
