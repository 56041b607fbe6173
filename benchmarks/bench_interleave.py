"""Products of two libraries interleaved in one loop, in one process.

Users mix numpy, PyTorch and quenlith in one loop. A library whose threads keep
spinning for work after a call takes the cores from the next library's call.
For each size this times a product run alone (back to back with itself) and
the same product run right after the other library's product, and prints

    ratio matmul_<n>_<ours>_after_<peer>_slowdown <interleaved / alone>
    ratio matmul_<n>_<peer>_after_<ours>_slowdown <interleaved / alone>

where <ours> is quenlith's "faer" product. Here the value is a cost factor, so
lower is better (1.0 means the other library's product cost nothing); the goal
is at most 1.2. The same ratios between numpy and torch themselves
(matmul_<n>_numpy_after_torch_slowdown, matmul_<n>_torch_after_numpy_slowdown)
are printed as the reference: how much the two peers cost each other. A plain
compute-bound pass over n x n values on our pool (Gelu forward: no packing, no
product; on the calling thread alone below 2^15 values) right after numpy's
product,

    ratio gelu_<n>_after_numpy_slowdown <interleaved / alone>

shows what numpy's still-spinning threads cost multi-threaded work of ours that
is not a product: the reference for "faer after numpy". Times are the best of
several alternating rounds, each the mean over a loop sized to the call.
"""

import sys
import time

import numpy as np
from _timing import load_line, load_torch, rounds, sizes

from quenlith import Tensor, nn

SIZES = sizes((64, 128, 256, 512, 1024, 2048))


def loop_count(fn, budget=0.03):
    fn()
    start = time.perf_counter()
    fn()
    one = max(time.perf_counter() - start, 1e-6)
    return rounds(max(3, min(200, int(budget / one))))


def alone(fn, loops):
    """Mean seconds of fn run back to back."""
    fn()
    start = time.perf_counter()
    for _ in range(loops):
        fn()
    return (time.perf_counter() - start) / loops


def after(first, fn, loops):
    """Mean seconds of fn, each call right after a call of first."""
    total = 0.0
    for _ in range(loops):
        first()
        start = time.perf_counter()
        fn()
        total += time.perf_counter() - start
    return total / loops


def main():
    torch = load_torch()
    repeats = rounds(int(sys.argv[1]) if len(sys.argv) > 1 else 7)
    print(f"interleaved matmul f32 (numpy {np.__version__}" + (f", torch {torch.__version__}" if torch else "") +
          f"); {load_line()}")
    for n in SIZES:
        a_np = np.random.default_rng(1).standard_normal((n, n), dtype=np.float32)
        b_np = np.random.default_rng(2).standard_normal((n, n), dtype=np.float32)
        a, b = Tensor.from_dlpack(a_np), Tensor.from_dlpack(b_np)
        fns = {"faer": lambda: a.matmul(b, backend="faer"), "numpy": lambda: a_np @ b_np}
        if torch is not None:
            a_t, b_t = torch.from_numpy(a_np), torch.from_numpy(b_np)
            fns["torch"] = lambda: torch.matmul(a_t, b_t)
        pairs = [(x, y) for x in fns for y in fns if x != y]
        gelu = nn.Gelu()
        fns["gelu"] = lambda: gelu.forward(a)
        pairs.append(("numpy", "gelu"))
        loops = {name: loop_count(fn) for name, fn in fns.items()}
        best_alone = {name: float("inf") for name in fns}
        best_after = {pair: float("inf") for pair in pairs}
        for _ in range(repeats):
            for name, fn in fns.items():
                best_alone[name] = min(best_alone[name], alone(fn, loops[name]))
            for first, second in pairs:
                best_after[(first, second)] = min(best_after[(first, second)],
                                                  after(fns[first], fns[second], loops[second]))
        print(f"  n = {n}: alone " + ", ".join(f"{k} {v * 1e3:.3f} ms" for k, v in best_alone.items()))
        for (first, second), t in best_after.items():
            print(f"    {second} after {first}: {t * 1e3:.3f} ms")
            name = f"gelu_{n}" if second == "gelu" else f"matmul_{n}_{second}"
            print(f"ratio {name}_after_{first}_slowdown {t / best_alone[second]:.3f}")


if __name__ == "__main__":
    main()
