"""Per-call cost of small (8 x 8) operations against numpy and PyTorch, in one
process: add, scale and matmul, where the call overhead dominates the work.

Prints nanoseconds per call and `ratio <name> <value>` lines with value =
peer_time / quenlith_time (>= 1 means a quenlith call costs no more than the
peer's). torch is imported lazily; without it only the numpy ratios print.
"""
import os
import time

import numpy as np

from quenlith import Tensor

N = 8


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
    a_np = np.random.default_rng(1).standard_normal((N, N), dtype=np.float32)
    b_np = np.random.default_rng(2).standard_normal((N, N), dtype=np.float32)
    a, b = Tensor(a_np.tolist()), Tensor(b_np.tolist())
    cases = {
        "add": (lambda: a.add(b), {"numpy": lambda: a_np + b_np}),
        "scale": (lambda: a.scale(1.5), {"numpy": lambda: a_np * np.float32(1.5)}),
        "matmul": (lambda: a.matmul(b), {"numpy": lambda: a_np @ b_np}),
    }
    if torch is not None:
        a_t, b_t = torch.from_numpy(a_np), torch.from_numpy(b_np)
        cases["add"][1]["torch"] = lambda: torch.add(a_t, b_t)
        cases["scale"][1]["torch"] = lambda: torch.mul(a_t, 1.5)
        cases["matmul"][1]["torch"] = lambda: torch.matmul(a_t, b_t)
    print(f"per-call cost, {N}x{N} f32; {load_line()}")
    for name, (ours, peers) in cases.items():
        times = best_times({"quenlith": ours, **peers})
        line = f"  {name:7s} quenlith {times['quenlith'] * 1e9:8.0f} ns"
        for peer in peers:
            line += f"   {peer} {times[peer] * 1e9:8.0f} ns"
        print(line)
        for peer in peers:
            print(f"ratio call_overhead_{name}_vs_{peer} {times[peer] / times['quenlith']:.3f}")

if __name__ == "__main__":
    main()
