"""Row-wise operations against PyTorch (CPU), in one process: row softmax and
layer normalisation on 1024 x 1024, and attention over 8 contexts of 256
positions with head dimension 64 against
torch.nn.functional.scaled_dot_product_attention.

Prints times and `ratio <name> <value>` lines with value = torch_time /
quenlith_time (>= 1 means quenlith is at least as fast). torch is imported
lazily; without it only quenlith's times are printed.
"""
import math
import os
import time

import numpy as np

from quenlith import Tensor

N = 1024
CONTEXTS, SEQUENCE, HEAD_DIM = 8, 256, 64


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


def tensor_of(array):
    return Tensor(array.shape[0], array.shape[1], array.tolist())


def main():
    torch = load_torch()
    rng = np.random.default_rng(1)
    x_np = rng.standard_normal((N, N), dtype=np.float32)
    gamma_np = rng.standard_normal((1, N), dtype=np.float32)
    beta_np = rng.standard_normal((1, N), dtype=np.float32)
    x, gamma, beta = tensor_of(x_np), tensor_of(gamma_np), tensor_of(beta_np)

    rows = CONTEXTS * SEQUENCE
    q_np, k_np, v_np = (rng.standard_normal((rows, HEAD_DIM), dtype=np.float32) for _ in range(3))
    q, k, v = tensor_of(q_np), tensor_of(k_np), tensor_of(v_np)
    scale = 1.0 / math.sqrt(HEAD_DIM)

    ours = {
        "row_softmax": lambda: x.row_softmax(),
        "layer_norm": lambda: x.layer_norm_affine(gamma, beta),
        "attention": lambda: q.scaled_dot_attention(k, v, contexts=CONTEXTS, sequence=SEQUENCE, scale=scale),
    }
    peers = {}
    if torch is not None:
        xt = torch.from_numpy(x_np)
        gt, bt = torch.from_numpy(gamma_np[0]), torch.from_numpy(beta_np[0])
        shape3 = (CONTEXTS, SEQUENCE, HEAD_DIM)
        qt, kt, vt = (torch.from_numpy(a).reshape(shape3) for a in (q_np, k_np, v_np))
        sdpa = torch.nn.functional.scaled_dot_product_attention
        peers = {
            "row_softmax": lambda: torch.softmax(xt, dim=1),
            "layer_norm": lambda: torch.nn.functional.layer_norm(xt, (N,), gt, bt, eps=1e-5),
            "attention": lambda: sdpa(qt, kt, vt, scale=scale),
        }
    print("row-wise f32" + (f" (torch {torch.__version__})" if torch else "") + f"; {load_line()}")
    for name, fn in ours.items():
        fns = {"quenlith": fn}
        if name in peers:
            fns["torch"] = peers[name]
        times = best_times(fns)
        line = f"  {name:12s} quenlith {times['quenlith'] * 1e3:8.3f} ms"
        if "torch" in times:
            print(line + f"   torch {times['torch'] * 1e3:8.3f} ms")
            print(f"ratio rowwise_{name}_vs_torch {times['torch'] / times['quenlith']:.3f}")
        else:
            print(line)

if __name__ == "__main__":
    main()
