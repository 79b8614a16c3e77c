"""Shared doubles of the search tests: a configuration that records what the search does to it."""

import json
import os
import sys
import types

import pytest


def _ensure_instant_search():
    """The search utilities import the compatibility check of the instant search module.

    Until that module is built in this tree, a double that accepts every configuration stands in
    for it; tests that need the real check patch `check_configuration_compatibility` anyway.
    """
    name = "ostrel_kiv.optimization_agent.instant_search"
    try:
        __import__(name)
    except ImportError:
        double = types.ModuleType(name)
        double.check_configuration_compatibility = lambda model, krell_config, configuration_dict: True
        sys.modules[name] = double


_ensure_instant_search()


class RecordingConfig:
    """The configuration operations the callbacks and the knee choice use, recorded in order.

    `save_to_json` writes the loaded parameters as JSON into the folder, so a test can read back
    which configuration a folder holds.
    """

    def __init__(self):
        self.loaded = {}
        self.calls = []
        self.cache_dir = None

    def flush_configuration(self):
        self.calls.append(("flush",))
        self.loaded = {}

    def load_dict(self, params):
        self.calls.append(("load_dict", dict(params)))
        self.loaded.update(params)

    def reset_cache_dir(self):
        self.calls.append(("reset_cache_dir",))

    def save_to_json(self, directory):
        self.calls.append(("save_to_json", directory))
        with open(os.path.join(directory, "config.json"), "w") as f:
            json.dump(self.loaded, f)

    def __str__(self):
        return f"RecordingConfig({self.loaded})"


@pytest.fixture
def recording_config():
    return RecordingConfig()


@pytest.fixture
def search_utils():
    import ostrel_kiv.optimization_agent.search_utils as module

    return module
