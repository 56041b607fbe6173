"""Matrix products against numpy and PyTorch (CPU), in one process.

Prints times and GFLOP/s for quenlith ("auto" and "faer"), numpy and torch,
and `ratio <name> <value>` lines with value = peer_time / quenlith_time
(>= 1 means quenlith is at least as fast). torch is imported lazily; without
it only the numpy ratios are printed.
"""
import os
import time

import numpy as np

from quenlith import Tensor

SHAPES = [(n, n, n) for n in (128, 256, 512, 1024, 2048)] + [(64, 512, 512), (256, 1024, 4096)]
BACKENDS = ["auto", "faer"]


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


def load_torch():
    try:
        import torch
    except ImportError:
        print("torch is not installed: torch ratios skipped (pip install torch==2.13.0)")
        return None
    return torch


def main():
    torch = load_torch()
    print(f"matmul f32 (numpy {np.__version__}" + (f", torch {torch.__version__}" if torch else "") +
          f"); {load_line()}")
    for m, k, n in SHAPES:
        flops = 2.0 * m * k * n
        a_np = np.random.default_rng(1).standard_normal((m, k), dtype=np.float32)
        b_np = np.random.default_rng(2).standard_normal((k, n), dtype=np.float32)
        a, b = Tensor.randn(m, k, seed=1), Tensor.randn(k, n, seed=2)
        label = f"{m}x{k}x{n}"
        fns = {f"quenlith {backend}": (lambda backend=backend: a.matmul(b, backend=backend)) for backend in BACKENDS}
        peers = ["numpy"]
        fns["numpy"] = lambda: a_np @ b_np
        if torch is not None:
            a_t, b_t = torch.from_numpy(a_np), torch.from_numpy(b_np)
            fns["torch"] = lambda: torch.matmul(a_t, b_t)
            peers.append("torch")
        times = best_times(fns)
        print(f"  {label}")
        for name, t in times.items():
            print(f"    {name:14s} {t * 1e3:9.3f} ms {flops / t / 1e9:8.1f} GFLOP/s")
        for backend in BACKENDS:
            for peer in peers:
                print(f"ratio matmul_{label}_{backend}_vs_{peer} {times[peer] / times['quenlith ' + backend]:.3f}")

if __name__ == "__main__":
    main()
