"""Lifetimes of what the compiled modules install on a user's objects: a wrapped model is freed
once its user drops it, first calls from several threads at once finish, and wrapping leaks no
references.

A wrapper that `krell` puts on a model refers back to the model (through its helper or its
closure), so model and wrapper form a cycle: the garbage collector frees it only if the compiled
objects in it show the collector every reference they hold.
"""

import gc
import subprocess
import sys
import warnings
import weakref
from types import SimpleNamespace

import pytest
import torch

from fixtures.tiny_wan import build_wan_transformer
from ostrel.config.krell_config import KrellConfig
from ostrel_kiv.algorithms.distributing import ring
from ostrel_kiv.algorithms.enhancers.denoise import DenoiseHelper
from ostrel_kiv.algorithms.pruning.padding_pruning import PaddingPruningHelper
from ostrel_kiv.data.diffuser_distillation_data_module import InternalStateCollectionHelper
from ostrel_kiv.krell import krell


# ---- a cached pipeline is collectable -----------------------------------------------------

# (pipeline, cacher, hyperparameters, the helper it installs): each helper wraps the pipeline
# its own way.
CACHER_WRAPPERS = [
    ("sd", "periodic", {}, "DiffusersHelper"),
    ("sd", "adaptive", {}, "DiffusersHelper"),
    ("sd", "auto", {}, "DiffusersHelper"),
    ("flux", "periodic", {"cache_mode": "midpoint"}, "MidpointHelper"),
    ("sd", "taylor", {}, "TaylorCacheHelper"),
    ("sd", "taylor_auto", {}, "TaylorCacheHelper"),
    ("flux", "flux_caching", {}, "FluxCacheHelper"),
]


@pytest.mark.parametrize(
    "kind, cacher, hyperparameters, helper_class",
    CACHER_WRAPPERS,
    ids=[f"{cacher}-{helper}" for _, cacher, _, helper in CACHER_WRAPPERS],
)
def test_a_cached_pipeline_is_freed_once_the_user_drops_it(
    kind, cacher, hyperparameters, helper_class, request
):
    from fixtures.tiny_pipelines import TinyFlux, TinySD, fresh_copy

    pipe = fresh_copy(request.getfixturevalue(f"tiny_{kind}_pipe"))
    tiny = TinySD(pipe) if kind == "sd" else TinyFlux(pipe)
    config = KrellConfig()
    config["cacher"] = cacher
    for name, value in hyperparameters.items():
        config[f"{cacher}_{name}"] = value
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # the deprecated cachers warn
        result = krell(pipe, config)
    helper = pipe.flux_cache_helper if cacher == "flux_caching" else pipe.cache_helper
    backbone = pipe.unet if kind == "sd" else pipe.transformer
    assert type(helper).__name__ == helper_class and helper.enabled
    assert "forward" in vars(backbone)  # the backbone's call is wrapped
    tiny.run(num_inference_steps=3)

    pipe_ref, backbone_ref = weakref.ref(pipe), weakref.ref(backbone)
    del pipe, tiny, result, helper, backbone
    gc.collect()
    assert pipe_ref() is None and backbone_ref() is None


# ---- a wrapped model is collectable -------------------------------------------------------


class Denoiser(torch.nn.Module):
    def forward(self, sample, timestep=None):
        return (sample,)


class Pipe:
    """A pipeline stand-in: a call that takes `max_sequence_length`, a denoiser, a progress bar."""

    def __init__(self):
        self.unet = Denoiser()

    def __call__(self, prompt=None, max_sequence_length: int = 512, **kwargs):
        return SimpleNamespace(images=[])

    def set_progress_bar_config(self, **kwargs):
        pass


class FluxLike(torch.nn.Module):
    def forward(self, hidden_states, encoder_hidden_states=None, **kwargs):
        return (hidden_states,)


def wan_models():
    """Wrapped four-block Wan transformers: each block's wrapper holds the block and its forward."""
    watched = []
    for seed in range(3):
        model = build_wan_transformer(seed, num_layers=4)
        ring.wrap_wan3d_transformer_forward(model, 2, "config", 0, "mesh")
        assert all("original_forward" in vars(block) for block in model.blocks)
        watched += [model, *model.blocks]
    return watched


def flux_model():
    model = FluxLike()
    ring.wrap_flux2d_transformer_forward(model, 2, "config", 0, "mesh")
    assert model.inner_forward.__self__ is model
    return [model]


def pipeline_call():
    pipe = Pipe()
    ring.wrap_pipeline_call(pipe, 2)
    assert "__call__" in vars(pipe)
    return [pipe]


def padding_pruning():
    pipe = Pipe()
    pipe.padding_pruning_helper = PaddingPruningHelper(pipe, 64, SimpleNamespace(encode=str.split))
    pipe.padding_pruning_helper.enable()
    assert "__call__" in vars(pipe)
    return [pipe, pipe.padding_pruning_helper]


def denoise():
    pipe = Pipe()
    pipe.denoise_helper = DenoiseHelper(pipe, Pipe(), 0.3)
    pipe.denoise_helper.enable()
    assert "__call__" in vars(pipe)
    return [pipe, pipe.denoise_helper]


def fp8():
    model = torch.nn.Sequential(torch.nn.Linear(16, 16), torch.nn.ReLU(), torch.nn.Linear(16, 4))
    config = KrellConfig()
    config["quantizer"] = "fp8"
    wrapped = krell(model, config)
    assert type(model[0]).__name__ == "FP8Linear"
    return [model, wrapped]


def collection_helper():
    pipe = Pipe()
    pipe.collection_helper = InternalStateCollectionHelper(pipe)
    pipe.collection_helper.enable()
    assert "forward" in vars(pipe.unet)
    return [pipe, pipe.unet, pipe.collection_helper]


@pytest.mark.parametrize(
    "install", [wan_models, flux_model, pipeline_call, padding_pruning, denoise, fp8, collection_helper]
)
def test_a_wrapped_model_is_freed_once_dropped(install):
    watched = [weakref.ref(obj) for obj in install()]
    gc.collect()
    alive = [type(ref()).__name__ for ref in watched if ref() is not None]
    assert alive == []


# ---- first calls from several threads ---------------------------------------------------------

# Eight threads make the process's first call of the Wan wrapper at once; the GIL changes hands as
# often as it can, so that one thread is still in the first call's set-up when the others arrive.
FIRST_CALLS = """
import sys, threading
import torch
from ostrel_kiv.algorithms.distributing import ring

class Block(torch.nn.Module):
    def forward(self, hidden_states, encoder_hidden_states, temb, rotary_emb):
        return hidden_states

models = [torch.nn.Module() for _ in range(8)]
for model in models:
    model.blocks = torch.nn.ModuleList(Block() for _ in range(4))
barrier = threading.Barrier(len(models))

def first_call(model):
    barrier.wait()
    ring.wrap_wan3d_transformer_forward(model, 2, "config", 0, "mesh")

sys.setswitchinterval(1e-6)
threads = [threading.Thread(target=first_call, args=(model,)) for model in models]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(sum("original_forward" in vars(block) for model in models for block in model.blocks))
"""


def test_first_calls_of_the_wan_wrapper_from_eight_threads_finish():
    runs = [subprocess.Popen([sys.executable, "-c", FIRST_CALLS], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(3)]
    outcomes = []
    for run in runs:
        try:
            out, err = run.communicate(timeout=60)
            outcomes.append((run.returncode, out.strip(), err[-2000:]))
        except subprocess.TimeoutExpired:
            run.kill()
            run.communicate()
            outcomes.append("hung")
    assert [o if o == "hung" else o[:2] for o in outcomes] == [(0, "32")] * 3, outcomes


# ---- references -------------------------------------------------------------------------------


def test_wrapping_pipeline_calls_adds_no_references_to_parameter_names():
    name = sys.intern("kwargs")  # a parameter of the wrapper's signature
    ring.wrap_pipeline_call(Pipe(), 2)  # whatever the first call makes once
    gc.collect()
    before = sys.getrefcount(name)
    for _ in range(10_000):
        ring.wrap_pipeline_call(Pipe(), 2)
    gc.collect()
    assert sys.getrefcount(name) - before < 20
