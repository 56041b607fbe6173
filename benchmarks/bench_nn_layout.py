"""FeatureReorder2d NHWC forward (channel-last rows to channel-first) on 256
rows of 64 x 32 x 32 beside NumPy's ascontiguousarray(transpose) and PyTorch's
permute().contiguous() in one process.

Prints `ratio <name> <value>` lines with value = peer_time / quenlith_time.
"""

import numpy as np
from _timing import best_times, load_line, load_torch

import quenlith

N, C, H, W = 256, 64, 32, 32


def main():
    rng = np.random.default_rng(5)
    rows = rng.standard_normal((N, H * W * C), dtype=np.float32)
    x = quenlith.Tensor.from_dlpack(rows)
    layer = quenlith.nn.FeatureReorder2d(C, H, W, layout="NHWC")
    nhwc = rows.reshape(N, H, W, C)

    ours = np.asarray(layer.forward(x).tolist()[:2], dtype=np.float32)
    expected = np.ascontiguousarray(nhwc[:2].transpose(0, 3, 1, 2)).reshape(2, -1)
    if not np.array_equal(ours, expected):
        raise SystemExit("FeatureReorder2d output differs from the numpy transpose")

    fns = {
        "quenlith": lambda: layer.forward(x),
        "numpy": lambda: np.ascontiguousarray(nhwc.transpose(0, 3, 1, 2)),
    }
    torch = load_torch()
    if torch is not None:
        t_nhwc = torch.from_numpy(nhwc)
        fns["torch"] = lambda: t_nhwc.permute(0, 3, 1, 2).contiguous()
    print(f"FeatureReorder2d NHWC forward {N} x {C}x{H}x{W}; {load_line()}")
    times = best_times(fns)
    for name, seconds in times.items():
        print(f"  {name:9s} {seconds * 1e3:8.3f} ms")
    print(f"ratio feature_reorder_nhwc_vs_numpy {times['numpy'] / times['quenlith']:.3f}")
    if "torch" in times:
        print(f"ratio feature_reorder_nhwc_vs_torch {times['torch'] / times['quenlith']:.3f}")


if __name__ == "__main__":
    main()
