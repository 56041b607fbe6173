"""Timing helpers shared by the benchmarks.

Quick mode (QUENLITH_BENCH_QUICK set and not "0"): a benchmark runs the
smallest case of each table (sizes()), one round of each repeated comparison
(rounds()) and one timed call of each function (best_times()), keeping its
correctness checks, so that a pass over all benchmarks shows quickly that each
still runs. Quick-mode figures are not speed figures.
"""
import os
import time

QUICK = os.environ.get("QUENLITH_BENCH_QUICK", "") not in ("", "0")

# Pause before each timed run; longer than the worker pools keep spinning.
IDLE_SECONDS = 0.15


def sizes(table):
    """The cases of a table: all of them, or the first (the smallest) in quick mode."""
    return table[:1] if QUICK else table


def rounds(n):
    """Rounds of a repeated comparison: n, or 1 in quick mode."""
    return 1 if QUICK else n


def best_times(fns, min_total=0.25, repeats=5):
    """Best mean seconds per call of each function. Loop counts are sized per
    function; the timed runs alternate between the functions so that a change
    of machine load affects all of them alike. Quick mode: one warm-up and one
    timed call of each."""
    loops = {}
    repeats = rounds(repeats)
    for name, fn in fns.items():
        fn()
        n = 1
        while not QUICK:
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
            if not QUICK:
                time.sleep(IDLE_SECONDS)
            n = loops[name]
            start = time.perf_counter()
            for _ in range(n):
                fn()
            best[name] = min(best[name], (time.perf_counter() - start) / n)
    return best


def thread_count():
    """Threads every library in a benchmark runs on: QUENLITH_NUM_THREADS when it
    is a whole number from 1 (it sizes our pool), else the processors this
    process may run on, which is what our pool, numpy's OpenBLAS and PyTorch
    take by default. os.cpu_count() counts every processor of the machine,
    also those a taskset or a container's CPU set keeps the process off: a
    peer sized by it runs more threads than there are processors while ours
    runs one per processor."""
    env = os.environ.get("QUENLITH_NUM_THREADS")
    if env and env.isascii() and env.isdigit() and int(env) > 0:
        return int(env)
    return len(os.sched_getaffinity(0))


def check_close(label, got, reference, tolerance=1e-4):
    """Ends the benchmark (status 1) unless `got` has the shape of `reference`
    and differs from it by at most `tolerance` of its largest magnitude: a
    fast wrong result is no figure. Either may be a Tensor, a torch tensor,
    an array or a (nested) list; compared as float64 values. Returns the
    largest difference."""
    import numpy as np

    def values(x):
        if hasattr(x, "detach"):
            x = x.detach()
        if hasattr(x, "__dlpack__"):
            x = np.from_dlpack(x)
        return np.asarray(x, dtype=np.float64)

    got, reference = values(got), values(reference)
    if got.shape != reference.shape:
        raise SystemExit(f"{label}: shape {got.shape}, expected {reference.shape}")
    scale = max(float(np.max(np.abs(reference), initial=0.0)), 1e-30)
    error = float(np.max(np.abs(got - reference), initial=0.0))
    if not error <= tolerance * scale:  # NaN fails too
        raise SystemExit(f"{label}: differs from the reference by {error:.3g} (largest value {scale:.3g})")
    return error


def load_line():
    one, five, _ = os.getloadavg()
    return f"load average {one:.1f} (1 min), {five:.1f} (5 min) on {os.cpu_count()} cpus"


def load_torch():
    """torch, its pool sized as ours (thread_count()), or None when it is not
    installed. Left to itself torch ignores QUENLITH_NUM_THREADS."""
    try:
        import torch
    except ImportError:
        print("torch is not installed: torch ratios skipped (pip install torch==2.13.0)")
        return None
    torch.set_num_threads(thread_count())
    return torch
