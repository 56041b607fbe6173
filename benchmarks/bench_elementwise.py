"""Elementwise operations and sums on 1024 x 1024 tensors against numpy.

Prints absolute times and `ratio <name> <value>` lines with value =
numpy_time / quenlith_time (>= 1 means quenlith is at least as fast).
"""
import os
import time

import numpy as np

from quenlith import Tensor

N = 1024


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
            n = loops[name]
            start = time.perf_counter()
            for _ in range(n):
                fn()
            best[name] = min(best[name], (time.perf_counter() - start) / n)
    return best


def load_line():
    one, five, _ = os.getloadavg()
    return f"load average {one:.1f} (1 min), {five:.1f} (5 min) on {os.cpu_count()} cpus"


def main():
    a_np = np.random.default_rng(1).standard_normal((N, N), dtype=np.float32)
    b_np = np.random.default_rng(2).standard_normal((N, N), dtype=np.float32)
    a, b = Tensor.randn(N, N, seed=1), Tensor.randn(N, N, seed=2)

    cases = [
        ("add", lambda: a.add(b), lambda: a_np + b_np),
        ("scale", lambda: a.scale(1.5), lambda: a_np * np.float32(1.5)),
        ("sum_axis0", lambda: a.sum_axis0(), lambda: a_np.sum(axis=0)),
        ("sum_axis1", lambda: a.sum_axis1(), lambda: a_np.sum(axis=1)),
    ]
    print(f"elementwise {N}x{N} f32 (numpy {np.__version__}); {load_line()}")
    for name, ours, peer in cases:
        times = best_times({"quenlith": ours, "numpy": peer})
        t_ours, t_peer = times["quenlith"], times["numpy"]
        print(f"  {name:10s} quenlith {t_ours * 1e6:9.1f} us   numpy {t_peer * 1e6:9.1f} us")
        print(f"ratio elementwise_{name}_vs_numpy {t_peer / t_ours:.3f}")
    # The Python Tensor has no relu method; relu is reachable only inside the
    # fused matrix products, so it is not measured here.
    print("  relu       not measured: the Python Tensor exposes no relu method")


if __name__ == "__main__":
    main()
