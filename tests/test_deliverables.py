"""Every delivered module is a compiled extension: no Python source of it exists."""

import importlib
import importlib.machinery
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"

DELIVERABLES = [
    "ostrel_kiv.algorithms.caching.schedule.cache_schedule",
    "ostrel_kiv.algorithms.caching.schedule.cache_order",
    "ostrel_kiv.algorithms.caching.schedule.periodic_schedule",
    "ostrel_kiv.algorithms.caching.schedule.adaptive_schedule",
    "ostrel_kiv.algorithms.caching.schedule.auto_schedule",
    "ostrel_kiv.algorithms.caching.mode.reuse_cache",
    "ostrel_kiv.algorithms.caching.mode.taylor_cache",
    "ostrel_kiv.algorithms.caching.mode.multistep_cache",
    "ostrel_kiv.algorithms.caching.mode.midpoint",
    "ostrel_kiv.algorithms.caching.helper.cache_helper",
    "ostrel_kiv.algorithms.caching.helper.custom_helper",
    "ostrel_kiv.algorithms.caching.helper.comfy_helper",
    "ostrel_kiv.algorithms.caching.helper.midpoint_helper",
    "ostrel_kiv.algorithms.caching.periodic_caching",
    "ostrel_kiv.algorithms.caching.adaptive_caching",
    "ostrel_kiv.algorithms.caching.auto_caching",
    "ostrel_kiv.algorithms.caching.taylor_caching",
    "ostrel_kiv.algorithms.caching.taylor_auto_caching",
    "ostrel_kiv.algorithms.caching.flux_caching",
    "ostrel_kiv.optimization_agent.instant_search",
    "ostrel_kiv.optimization_agent.search_utils",
    "ostrel_kiv.optimization_agent.probabilistic_search",
    "ostrel_kiv.optimization_agent.optimization_agent",
    "ostrel_kiv.algorithms.recovery.adapters.norm",
    "ostrel_kiv.algorithms.recovery.adapters.bias",
    "ostrel_kiv.algorithms.recovery.adapters.head",
    "ostrel_kiv.algorithms.recovery.adapters.lora",
    "ostrel_kiv.algorithms.recovery.finetuners.text_to_text_finetuner",
    "ostrel_kiv.algorithms.pruning.padding_pruning",
    "ostrel_kiv.algorithms.quantization.fp8",
    "ostrel_kiv.algorithms.enhancers.denoise",
    "ostrel_kiv.algorithms.recovery.finetuners.diffusers.scheduler_interface",
    "ostrel_kiv.algorithms.recovery.finetuners.diffusers.pack_and_predict",
    "ostrel_kiv.algorithms.recovery.finetuners.diffusers.distillation_arg_utils",
    "ostrel_kiv.data.diffuser_distillation_data_module",
    "ostrel_kiv.algorithms.distributing.ring",
    "ostrel_kiv.algorithms.recovery.finetuners.text_to_image_finetuner",
    "ostrel_kiv.algorithms.recovery.perp",
]


@pytest.mark.parametrize("name", DELIVERABLES)
def test_module_is_a_compiled_extension(name):
    module = importlib.import_module(name)
    assert module.__name__ == name
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    source = SRC.joinpath(*name.split("."))
    assert source.with_suffix(".cpp").is_file()
    assert not source.with_suffix(".py").exists()


def test_every_compiled_module_is_listed():
    sources = {
        ".".join(path.relative_to(SRC).with_suffix("").parts)
        for path in SRC.joinpath("ostrel_kiv").rglob("*.cpp")
    }
    assert sources == set(DELIVERABLES)


def test_an_error_of_a_module_body_reaches_the_importer_unchanged():
    # With the configuration module failing to import, every delivered module that imports it
    # fails with that very error, as a Python module's body would, not with an ImportError.
    import subprocess
    import sys

    script = f"""
import sys

class Broken:
    def find_spec(self, name, path=None, target=None):
        if name == "ostrel.config.krell_config":
            raise RuntimeError("boom")

sys.meta_path.insert(0, Broken())
import importlib
outcomes = {{}}
for name in {DELIVERABLES!r}:
    try:
        importlib.import_module(name)
        outcomes[name] = "imported"
    except Exception as error:
        outcomes[name] = f"{{type(error).__name__}}: {{error}}"
print(repr(outcomes))
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    outcomes = eval(result.stdout.strip().splitlines()[-1])
    failed = {name: outcome for name, outcome in outcomes.items() if outcome != "imported"}
    assert len(failed) >= 10  # the algorithms and the agent's modules read the configuration
    assert set(failed.values()) == {"RuntimeError: boom"}
