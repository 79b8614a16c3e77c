"""Runs every benchmark in one process, one after another; each prints its own table."""

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))  # the tiny pipeline builders

import flux_block_cache  # noqa: E402
import fp8_quantization  # noqa: E402
import helper_overhead  # noqa: E402
import padding_pruning  # noqa: E402
import periodic_speedup  # noqa: E402
import recovery_tiny_lm  # noqa: E402
import schedules_and_modes  # noqa: E402
import search_overhead  # noqa: E402
import wrapper_overhead  # noqa: E402

for benchmark in (
    schedules_and_modes,
    helper_overhead,
    periodic_speedup,
    flux_block_cache,
    recovery_tiny_lm,
    padding_pruning,
    fp8_quantization,
    wrapper_overhead,
    search_overhead,
):
    print(f"\n== {benchmark.__name__}: {benchmark.__doc__.splitlines()[0]}")
    benchmark.main()
