"""Timing shared by the benchmarks."""

import time


def best_time(run, rounds):
    """The shortest wall time of `rounds` calls of `run`, in seconds, after one warm-up call."""
    run()
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)
