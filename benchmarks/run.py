"""Runs every benchmark in one process, one after another; each prints its own table."""

import sys
from importlib import import_module
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))  # the tiny pipeline builders

# One benchmark module per line, in the order they run.
BENCHMARKS = """
schedules_and_modes
helper_overhead
periodic_speedup
flux_block_cache
distillation
recovery_tiny_lm
denoiser_step_overhead
ring_overhead
padding_pruning
fp8_quantization
wrapper_overhead
search_overhead
""".split()

for name in BENCHMARKS:
    benchmark = import_module(name)
    print(f"\n== {benchmark.__name__}: {benchmark.__doc__.splitlines()[0]}")
    benchmark.main()
