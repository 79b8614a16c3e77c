"""Recovery tests: the tiny causal LM, and a datasets cache of their own.

Whatever the datasets library caches (datasets built from generators, tokenized maps) goes to a
temporary folder, never to the home folder.
"""

import atexit
import os
import shutil
import tempfile

# Paths the library derives once at its import (downloads, extracted files) follow this too.
_DATASETS_CACHE = tempfile.mkdtemp(prefix="ostrel_datasets_cache_")
atexit.register(shutil.rmtree, _DATASETS_CACHE, ignore_errors=True)
os.environ["HF_DATASETS_CACHE"] = _DATASETS_CACHE

import pytest  # noqa: E402


@pytest.fixture(autouse=True)
def _datasets_cache(tmp_path, monkeypatch):
    """Each test caches datasets in its own folder (the library reads this at every build)."""
    import datasets.config

    monkeypatch.setattr(datasets.config, "HF_DATASETS_CACHE", str(tmp_path / "datasets_cache"))
    return tmp_path / "datasets_cache"


@pytest.fixture
def tiny_lm():
    """A fresh tiny Llama causal LM (seed 0) and its tokenizer: `(model, tokenizer)`."""
    from fixtures.tiny_lm import build_tiny_lm

    return build_tiny_lm(seed=0)

