"""Lifetimes of what the compiled modules install on a user's objects.

A wrapper that `krell` puts on a model refers back to the model (through its helper or its
closure), so model and wrapper form a cycle: the garbage collector frees it only if the compiled
objects in it show the collector every reference they hold.
"""

import gc
import warnings
import weakref

import pytest

from ostrel.config.krell_config import KrellConfig
from ostrel_kiv.krell import krell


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
