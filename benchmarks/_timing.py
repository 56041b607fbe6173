"""Timing helpers shared by the benchmarks."""
import os
import time

# Pause before each timed run; longer than the worker pools keep spinning.
IDLE_SECONDS = 0.15


def best_times(fns, min_total=0.25, repeats=5):
    """Best mean seconds per call of each function. Loop counts are sized per
    function; the timed runs alternate between the functions so that a change
    of machine load affects all of them alike."""
    loops = {}
    for name, fn in fns.items():
        fn()
        n = 1
        while True:
            start = time.perf_counter()
            for _ in range(n):
                fn()
            elapsed = time.perf_counter() - start
            if elapsed * repeats >= min_total:
                break
            n *= 2
        loops[name] = n
    best = {name: float("inf") for name in fns}
    for _ in range(repeats):
        for name, fn in fns.items():
            # Let the previous library's worker threads go idle, so that pools
            # spinning for work do not slow the next one down. OpenBLAS workers
            # spin for about 2^28 cycles by default (some 0.1 s) after their last call.
            time.sleep(IDLE_SECONDS)
            n = loops[name]
            start = time.perf_counter()
            for _ in range(n):
                fn()
            best[name] = min(best[name], (time.perf_counter() - start) / n)
    return best


def load_line():
    one, five, _ = os.getloadavg()
    return f"load average {one:.1f} (1 min), {five:.1f} (5 min) on {os.cpu_count()} cpus"


def load_torch():
    try:
        import torch
    except ImportError:
        print("torch is not installed: torch ratios skipped (pip install torch==2.13.0)")
        return None
    return torch
