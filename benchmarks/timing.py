"""Timing shared by the benchmarks."""

import time


def best_times(runs, rounds):
    """The shortest wall time of each of `runs` (callables), in seconds.

    Each is called once to warm up; then the rounds take one call of each in turn, so that drift
    of the machine's speed during the benchmark reaches every run alike.
    """
    for run in runs:
        run()
    best = [float("inf")] * len(runs)
    for _ in range(rounds):
        for i, run in enumerate(runs):
            start = time.perf_counter()
            run()
            best[i] = min(best[i], time.perf_counter() - start)
    return best
