"""Shared fixtures: tiny diffusers pipelines built locally with random weights.

The pipelines are built once per session. Tests that change a pipeline (enable a cache helper,
patch a forward, ...) take the function-scoped `tiny_sd` / `tiny_flux`, which wrap an independent
copy with fresh counters of real backbone evaluations; the session pipelines stay untouched.
"""

import os

# Nothing in the tests may reach a model hub.
os.environ.setdefault("HF_HUB_OFFLINE", "1")

import pytest  # noqa: E402
import torch  # noqa: E402

# The test models are tiny: one thread runs them fastest, and several threads spinning on a
# loaded machine (parallel builds, other test runs) slow them down a hundredfold.
torch.set_num_threads(1)


@pytest.fixture(scope="session")
def tiny_sd_pipe(tmp_path_factory):
    """The session's tiny Stable Diffusion pipeline (DDIM scheduler); do not modify it."""
    from fixtures.tiny_pipelines import build_sd_pipeline

    return build_sd_pipeline(tokenizer_dir=str(tmp_path_factory.mktemp("clip_tokenizer")))


@pytest.fixture(scope="session")
def tiny_flux_pipe():
    """The session's tiny Flux pipeline; do not modify it."""
    from fixtures.tiny_pipelines import build_flux_pipeline

    return build_flux_pipeline()


@pytest.fixture
def tiny_sd(tiny_sd_pipe):
    """A `TinySD`: a copy of the session's SD pipeline, free to change, with a UNet-call counter."""
    from fixtures.tiny_pipelines import TinySD, fresh_copy

    return TinySD(fresh_copy(tiny_sd_pipe))


@pytest.fixture
def tiny_flux(tiny_flux_pipe):
    """A `TinyFlux`: a copy of the session's Flux pipeline with transformer and block counters."""
    from fixtures.tiny_pipelines import TinyFlux, fresh_copy

    return TinyFlux(fresh_copy(tiny_flux_pipe))
