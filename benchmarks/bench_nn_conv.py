"""Feature reordering, ZConv and Pool2d beside NumPy and PyTorch in one process.

- reorder_feature_tensor NHWC <-> NCHW on 64 rows of 64 x 32 x 32 against
  NumPy's transpose(...).copy();
- ZConv forward + backward at batch 64 (16 -> 32 channels, 32 x 32, 3 x 3,
  padding 1) against torch's conv2d with autograd;
- Pool2d max and average forward (2 x 2 windows on 64 x 32 x 32) against
  torch's max_pool2d / avg_pool2d (report only).

Prints `ratio <name> <value>` lines with value = peer_time / quenlith_time.
"""

import numpy as np
from _timing import best_times, check_close, load_line, load_torch

import quenlith

nn = quenlith.nn


def show(title, times):
    print(f"{title}; {load_line()}")
    for name, seconds in times.items():
        print(f"  {name:14s} {seconds * 1e3:8.3f} ms")


def values(t, rows):
    return np.asarray(t.tolist()[:rows], dtype=np.float32)


def bench_reorder(rng):
    n, c, h, w = 64, 64, 32, 32
    rows = rng.standard_normal((n, c * h * w), dtype=np.float32)
    x = quenlith.Tensor.from_dlpack(rows)
    first = rows.reshape(n, c, h, w)
    last = np.ascontiguousarray(first.transpose(0, 2, 3, 1)).reshape(n, -1)
    x_last = quenlith.Tensor.from_dlpack(last)
    to_last = nn.reorder_feature_tensor(x, c, h, w, layout="NHWC", direction="from_canonical")
    if not np.array_equal(values(to_last, 2), last[:2]):
        raise SystemExit("reorder_feature_tensor differs from the numpy transpose")
    times = best_times({
        "quenlith_from": lambda: nn.reorder_feature_tensor(x, c, h, w, layout="NHWC", direction="from_canonical"),
        "numpy_from": lambda: first.transpose(0, 2, 3, 1).copy(),
        "quenlith_to": lambda: nn.reorder_feature_tensor(x_last, c, h, w, layout="NHWC", direction="to_canonical"),
        "numpy_to": lambda: last.reshape(n, h, w, c).transpose(0, 3, 1, 2).copy(),
    })
    show(f"reorder_feature_tensor NHWC {n} x {c}x{h}x{w}", times)
    print(f"ratio reorder_from_canonical_vs_numpy {times['numpy_from'] / times['quenlith_from']:.3f}")
    print(f"ratio reorder_to_canonical_vs_numpy {times['numpy_to'] / times['quenlith_to']:.3f}")


def bench_zconv(rng, torch):
    n, c_in, c_out, h, w = 64, 16, 32, 32, 32
    layer = nn.ZConv("c", c_in, c_out, (h, w), (3, 3), padding=(1, 1))
    weight = (rng.standard_normal((c_out, c_in, 3, 3), dtype=np.float32) * 0.1)
    bias = rng.standard_normal((1, c_out), dtype=np.float32)
    layer.load_state_dict([("c::weight", quenlith.Tensor.from_dlpack(weight.reshape(c_out, -1).copy())),
                           ("c::bias", quenlith.Tensor.from_dlpack(bias))])
    x_np = rng.standard_normal((n, c_in * h * w), dtype=np.float32)
    g_np = rng.standard_normal((n, c_out * h * w), dtype=np.float32)
    x = quenlith.Tensor.from_dlpack(x_np)
    g = quenlith.Tensor.from_dlpack(g_np)

    def ours():
        layer.forward(x)
        layer.backward(x, g)

    xt = torch.from_numpy(x_np.reshape(n, c_in, h, w)).requires_grad_(True)
    wt = torch.from_numpy(weight).requires_grad_(True)
    bt = torch.from_numpy(bias.ravel().copy()).requires_grad_(True)
    gt = torch.from_numpy(g_np.reshape(n, c_out, h, w))

    def peer():
        xt.grad = wt.grad = bt.grad = None
        y = torch.nn.functional.conv2d(xt, wt, bt, padding=1)
        y.backward(gt)

    y_ours = values(layer.forward(x), 2)
    y_peer = torch.nn.functional.conv2d(xt, wt, bt, padding=1).detach().numpy().reshape(n, -1)[:2]
    if not np.allclose(y_ours, y_peer, rtol=1e-4, atol=1e-4):
        raise SystemExit("ZConv forward differs from conv2d")
    # The input gradients of the timed passes agree too.
    peer()
    check_close("ZConv input gradient", np.from_dlpack(layer.backward(x, g)), xt.grad.reshape(n, -1))
    times = best_times({"quenlith": ours, "torch": peer})
    show(f"ZConv forward + backward {n} x {c_in}->{c_out} {h}x{w} 3x3 padding 1", times)
    print(f"ratio zconv_fwd_bwd_vs_torch {times['torch'] / times['quenlith']:.3f}")


def bench_pool(rng, torch):
    n, c, h, w = 64, 64, 32, 32
    x_np = rng.standard_normal((n, c * h * w), dtype=np.float32)
    x = quenlith.Tensor.from_dlpack(x_np)
    xt = torch.from_numpy(x_np.reshape(n, c, h, w))
    for mode, peer in [("max", torch.nn.functional.max_pool2d), ("avg", torch.nn.functional.avg_pool2d)]:
        pool = nn.Pool2d(mode, c, h, w, (2, 2))
        if not np.allclose(values(pool.forward(x), 2), peer(xt, 2).numpy().reshape(n, -1)[:2]):
            raise SystemExit(f"Pool2d {mode} differs from torch")
        times = best_times({"quenlith": lambda: pool.forward(x), "torch": lambda: peer(xt, 2)})
        show(f"Pool2d {mode} forward {n} x {c}x{h}x{w} 2x2", times)
        print(f"ratio pool2d_{mode}_forward_vs_torch {times['torch'] / times['quenlith']:.3f}")


def main():
    rng = np.random.default_rng(7)
    bench_reorder(rng)
    torch = load_torch()
    if torch is None:
        return
    bench_zconv(rng, torch)
    bench_pool(rng, torch)


if __name__ == "__main__":
    main()
