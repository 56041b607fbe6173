"""Matrix products against numpy and PyTorch (CPU), in one process.

Prints times and GFLOP/s for quenlith ("auto" and "faer"), numpy and torch,
and `ratio <name> <value>` lines with value = peer_time / quenlith_time
(>= 1 means quenlith is at least as fast). Every contender's product of the
same operands is first checked against the float64 product. torch is
imported lazily; without it only the numpy ratios are printed.

Threads: QUENLITH_NUM_THREADS when set, else one per processor this process
may run on, for our pool, for torch and for numpy's OpenBLAS
(OPENBLAS_NUM_THREADS, unless set). The "auto" product is also timed against
numpy on one thread, in a child process with both set to 1:
`ratio matmul_<shape>_auto_vs_numpy_one_thread`.
"""

import os
import subprocess
import sys

from _timing import best_times, check_close, load_line, load_torch, sizes, thread_count

THREADS = thread_count()
os.environ.setdefault("OPENBLAS_NUM_THREADS", str(THREADS))

import numpy as np  # noqa: E402  (after the thread count is set)

from quenlith import Tensor  # noqa: E402

ONE_THREAD_FLAG = "--auto-one-thread"
ONE_THREAD_SHAPES = sizes([(n, n, n) for n in (256, 512, 1024, 2048)])

SHAPES = sizes([(n, n, n) for n in (128, 256, 512, 1024, 2048)] + [(64, 512, 512), (256, 1024, 4096)])
BACKENDS = ["auto", "faer"]


def operands(m, k, n):
    """Our operands and numpy's copies of the same values."""
    a, b = Tensor.randn(m, k, seed=1), Tensor.randn(k, n, seed=2)
    return a, b, np.from_dlpack(a).copy(), np.from_dlpack(b).copy()


def check_products(label, fns, a_np, b_np):
    """Each contender's product against the float64 product of the same values."""
    reference = a_np.astype(np.float64) @ b_np.astype(np.float64)
    for name, fn in fns.items():
        check_close(f"matmul {label} {name}", fn(), reference)


def one_thread():
    """The child: "auto" against numpy, both on one thread."""
    for m, k, n in ONE_THREAD_SHAPES:
        a, b, a_np, b_np = operands(m, k, n)
        fns = {"auto": lambda: a.matmul(b, backend="auto"), "numpy": lambda: a_np @ b_np}
        check_products(f"{m}x{k}x{n} one thread", fns, a_np, b_np)
        times = best_times(fns)
        flops = 2.0 * m * k * n
        print(f"  {m}x{k}x{n} one thread: auto {flops / times['auto'] / 1e9:7.1f} GFLOP/s, "
              f"numpy {flops / times['numpy'] / 1e9:7.1f} GFLOP/s")
        print(f"ratio matmul_{m}x{k}x{n}_auto_vs_numpy_one_thread {times['numpy'] / times['auto']:.3f}")


def main():
    if ONE_THREAD_FLAG in sys.argv:
        one_thread()
        return
    torch = load_torch()
    print(f"matmul f32 (numpy {np.__version__}" + (f", torch {torch.__version__}" if torch else "") +
          f"), {THREADS} threads; {load_line()}")
    for m, k, n in SHAPES:
        flops = 2.0 * m * k * n
        a, b, a_np, b_np = operands(m, k, n)
        label = f"{m}x{k}x{n}"
        fns = {f"quenlith {backend}": (lambda backend=backend: a.matmul(b, backend=backend)) for backend in BACKENDS}
        peers = ["numpy"]
        fns["numpy"] = lambda: a_np @ b_np
        if torch is not None:
            a_t, b_t = torch.from_numpy(a_np), torch.from_numpy(b_np)
            fns["torch"] = lambda: torch.matmul(a_t, b_t)
            peers.append("torch")
        check_products(label, fns, a_np, b_np)
        times = best_times(fns)
        print(f"  {label}")
        for name, t in times.items():
            print(f"    {name:14s} {t * 1e3:9.3f} ms {flops / t / 1e9:8.1f} GFLOP/s")
        for backend in BACKENDS:
            for peer in peers:
                print(f"ratio matmul_{label}_{backend}_vs_{peer} {times[peer] / times['quenlith ' + backend]:.3f}")
    env = dict(os.environ, QUENLITH_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    sys.stdout.flush()
    subprocess.run([sys.executable, __file__, ONE_THREAD_FLAG], env=env, check=True)

if __name__ == "__main__":
    main()
