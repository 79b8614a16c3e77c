"""Importing the training-support modules stays light: no text finetuning stack, no caching side."""

import subprocess
import sys

MODULES = [
    "ostrel_kiv.algorithms.recovery.finetuners.diffusers.scheduler_interface",
    "ostrel_kiv.algorithms.recovery.finetuners.diffusers.pack_and_predict",
    "ostrel_kiv.algorithms.recovery.finetuners.diffusers.distillation_arg_utils",
    "ostrel_kiv.data.diffuser_distillation_data_module",
]


def test_importing_the_modules_pulls_in_no_trl_trainer_or_caching():
    code = (
        "import importlib, sys\n"
        f"for name in {MODULES!r}: importlib.import_module(name)\n"
        "print(sorted(m for m in sys.modules if m.split('.')[0] == 'trl'"
        " or m == 'transformers.trainer' or m.startswith('ostrel_kiv.algorithms.caching')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"
