"""Elementwise operations, sums and the transposing copy on 1024 x 1024
tensors against numpy, the add of two 4096 x 4096 tensors against numpy, and
row sums and transposing copies of 1024 x 1024 and 4096 x 4096 tensors
against PyTorch (torch.sum over dim 1 and t().contiguous(), imported lazily;
on QUENLITH_NUM_THREADS threads when set, else one per processor this process
may run on, like our pool); the column sums of a 10^6 x 1 tensor and the
transposes of 1 x 10^6 and 10^6 x 1 tensors against numpy.

Prints absolute times and `ratio <name> <value>` lines with value =
peer_time / quenlith_time (>= 1 means quenlith is at least as fast). Both
sides work on the same values, and each result is first checked against the
peer's.
"""

import numpy as np
from _timing import best_times, check_close, load_line, load_torch

from quenlith import Tensor

N = 1024
LARGE = 4096
NARROW = 10**6


def main():
    a, b = Tensor.randn(N, N, seed=1), Tensor.randn(N, N, seed=2)
    a_np, b_np = np.from_dlpack(a).copy(), np.from_dlpack(b).copy()

    cases = [
        ("add", lambda: a.add(b), lambda: a_np + b_np),
        ("scale", lambda: a.scale(1.5), lambda: a_np * np.float32(1.5)),
        ("sum_axis0", lambda: a.sum_axis0(), lambda: a_np.sum(axis=0)),
        ("sum_axis1", lambda: a.sum_axis1(), lambda: a_np.sum(axis=1)),
        ("transpose", lambda: a.transpose(), lambda: np.ascontiguousarray(a_np.T)),
    ]
    print(f"elementwise {N}x{N} f32 (numpy {np.__version__}); {load_line()}")
    for name, ours, peer in cases:
        check_close(f"elementwise {name}", ours(), peer())
        times = best_times({"quenlith": ours, "numpy": peer})
        t_ours, t_peer = times["quenlith"], times["numpy"]
        print(f"  {name:10s} quenlith {t_ours * 1e6:9.1f} us   numpy {t_peer * 1e6:9.1f} us")
        print(f"ratio elementwise_{name}_vs_numpy {t_peer / t_ours:.3f}")
    large(np)
    narrow(np)
    # The Python Tensor has no relu method; relu is reachable only inside the
    # fused matrix products, so it is not measured here.
    print("  relu       not measured: the Python Tensor exposes no relu method")


def large(np):
    """The 4096 x 4096 add (its result is a fresh 64 MB buffer each call) and
    the row sums against torch."""
    a_np = np.random.default_rng(3).standard_normal((LARGE, LARGE), dtype=np.float32)
    b_np = np.random.default_rng(4).standard_normal((LARGE, LARGE), dtype=np.float32)
    a, b = Tensor.from_dlpack(a_np.copy()), Tensor.from_dlpack(b_np.copy())
    check_close(f"add {LARGE}x{LARGE}", a.add(b), a_np + b_np, tolerance=0.0)
    times = best_times({"quenlith": lambda: a.add(b), "numpy": lambda: a_np + b_np}, min_total=0.5, repeats=5)
    print(f"  add {LARGE}x{LARGE} quenlith {times['quenlith'] * 1e3:9.2f} ms   numpy {times['numpy'] * 1e3:9.2f} ms")
    print(f"ratio elementwise_add_{LARGE}_vs_numpy {times['numpy'] / times['quenlith']:.3f}")
    torch = load_torch()
    if torch is None:
        return
    for n in (N, LARGE):
        x_np = a_np[:n, :n].copy()
        x, xt = Tensor.from_dlpack(x_np), torch.from_numpy(x_np)
        check_close(f"sum_axis1 {n}x{n}", x.sum_axis1(), xt.sum(dim=1))
        check_close(f"transpose {n}x{n}", x.transpose(), xt.t().contiguous(), tolerance=0.0)
        times = best_times({"quenlith": x.sum_axis1, "torch": lambda: xt.sum(dim=1)})
        print(f"  sum_axis1 {n}x{n} quenlith {times['quenlith'] * 1e6:9.1f} us   torch {times['torch'] * 1e6:9.1f} us")
        print(f"ratio elementwise_sum_axis1_{n}_vs_torch {times['torch'] / times['quenlith']:.3f}")
        times = best_times({"quenlith": x.transpose, "torch": lambda: xt.t().contiguous()})
        print(f"  transpose {n}x{n} quenlith {times['quenlith'] * 1e6:9.1f} us   torch {times['torch'] * 1e6:9.1f} us")
        print(f"ratio elementwise_transpose_{n}_vs_torch {times['torch'] / times['quenlith']:.3f}")


def narrow(np):
    """Column sums of one column of 10^6 rows, and the transposes of one row
    and of one column of 10^6 values, against numpy (whose column sum is a
    list here as ours is, and whose transpose is a copy as ours is). numpy
    adds a column pairwise; ours adds the rows in order, one chain of 10^6
    additions."""
    v_np = np.random.default_rng(5).standard_normal((NARROW, 1), dtype=np.float32)
    cases = [
        ("sum_axis0", v_np, lambda t: t.sum_axis0, lambda a: lambda: a.sum(axis=0).tolist(), 1e-4),
        ("transpose", v_np.reshape(1, NARROW), lambda t: t.transpose, lambda a: lambda: a.T.copy(), 0.0),
        ("transpose", v_np, lambda t: t.transpose, lambda a: lambda: a.T.copy(), 0.0),
    ]
    for name, a_np, ours_of, peer_of, tolerance in cases:
        r, c = a_np.shape
        ours, peer = ours_of(Tensor.from_dlpack(a_np.copy())), peer_of(a_np)
        check_close(f"{name} {r}x{c}", ours(), peer(), tolerance=tolerance)
        times = best_times({"quenlith": ours, "numpy": peer})
        print(f"  {name} {r}x{c} quenlith {times['quenlith'] * 1e6:9.1f} us   numpy {times['numpy'] * 1e6:9.1f} us")
        print(f"ratio elementwise_{name}_{r}x{c}_vs_numpy {times['numpy'] / times['quenlith']:.3f}")


if __name__ == "__main__":
    main()
