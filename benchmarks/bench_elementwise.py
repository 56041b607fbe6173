"""Elementwise operations and sums on 1024 x 1024 tensors against numpy.

Prints absolute times and `ratio <name> <value>` lines with value =
numpy_time / quenlith_time (>= 1 means quenlith is at least as fast).
"""

import numpy as np
from _timing import best_times, load_line

from quenlith import Tensor

N = 1024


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
