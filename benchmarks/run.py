"""Runs every benchmark in one process, one after another; each prints its own table."""

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))  # the tiny pipeline builders

import denoiser_step_overhead  # noqa: E402
import distillation  # noqa: E402
import flux_block_cache  # noqa: E402
import helper_overhead  # noqa: E402
import periodic_speedup  # noqa: E402
import recovery_tiny_lm  # noqa: E402
import schedules_and_modes  # noqa: E402

for benchmark in (schedules_and_modes, helper_overhead, periodic_speedup, flux_block_cache,
                  distillation, recovery_tiny_lm, denoiser_step_overhead):
    print(f"\n== {benchmark.__name__}: {benchmark.__doc__.splitlines()[0]}")
    benchmark.main()
