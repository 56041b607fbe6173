"""Per-call cost of small (8 x 8) operations against numpy and PyTorch, in one
process: add, scale and matmul, where the call overhead dominates the work.

Prints nanoseconds per call and `ratio <name> <value>` lines with value =
peer_time / quenlith_time (>= 1 means a quenlith call costs no more than the
peer's). torch is imported lazily; without it only the numpy ratios print.
"""

import numpy as np
from _timing import best_times, load_line, load_torch

from quenlith import Tensor

N = 8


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
