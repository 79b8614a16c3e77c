"""Runs every benchmark in one process, one after another; each prints its own table.

Each benchmark's name is printed as it starts and its wall time as it ends. Output is flushed
line by line, so that a long benchmark shows where it is also when `make bench` is piped.
"""

import sys
import time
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

sys.stdout.reconfigure(line_buffering=True)
total = time.perf_counter()
for name in BENCHMARKS:
    start = time.perf_counter()
    print(f"\n== {name}")
    benchmark = import_module(name)  # the first imports torch and diffusers: seconds
    print(benchmark.__doc__.splitlines()[0])
    benchmark.main()
    print(f"== {name} took {time.perf_counter() - start:.1f} s")
print(f"\nall {len(BENCHMARKS)} benchmarks took {time.perf_counter() - total:.1f} s")
