"""Shared doubles of the search tests: a configuration that records what the search does to it."""

import json
import os

import pytest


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
