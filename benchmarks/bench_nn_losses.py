"""Loss classes of quenlith.nn beside numpy and PyTorch in one process: the
mean squared error and the hyperbolic cross entropy (curvature -1), forward and
backward, at 10^3 to 10^7 elements (rows of 1000 columns).

The peers compute the same values: numpy with array expressions, PyTorch with
torch.nn.functional (mse_loss, binary_cross_entropy_with_logits) for the
forward passes and the closed-form gradients for the backward passes, both
without autograd.

Every contender's values are first checked against numpy's on float64 copies
of the inputs. Prints microseconds per call and `ratio <name> <value>` lines
with value = peer_time / quenlith_time (>= 1 means quenlith is at least as
fast).
"""

import numpy as np
from _timing import best_times, check_close, load_line, load_torch, sizes

import quenlith
from quenlith import Tensor

COLS = 1000
EPS = np.float32(1e-5)


def numpy_peers(p, t):
    n = p.size

    def mse_fwd():
        d = p - t
        return np.dot(d.ravel(), d.ravel()) / n

    def mse_bwd():
        return (p - t) * np.float32(2.0 / n)

    def hce_fwd():
        y = np.clip(t, EPS, 1 - EPS)
        return np.mean(y * np.logaddexp(0, -p) + (1 - y) * np.logaddexp(0, p))

    def hce_bwd():
        y = np.clip(t, EPS, 1 - EPS)
        return (1 / (1 + np.exp(-p)) - y) * np.float32(1.0 / n)

    return {"mse_fwd": mse_fwd, "mse_bwd": mse_bwd, "hce_fwd": hce_fwd, "hce_bwd": hce_bwd}


def torch_peers(torch, p, t):
    F = torch.nn.functional
    tp, tt = torch.from_numpy(p), torch.from_numpy(t)
    n = p.size
    lo, hi = float(EPS), 1 - float(EPS)

    def hce_fwd():
        return F.binary_cross_entropy_with_logits(tp, tt.clamp(lo, hi))

    def hce_bwd():
        return (torch.sigmoid(tp) - tt.clamp(lo, hi)) / n

    return {"mse_fwd": lambda: F.mse_loss(tp, tt), "mse_bwd": lambda: (tp - tt) * (2.0 / n),
            "hce_fwd": hce_fwd, "hce_bwd": hce_bwd}


def main():
    torch = load_torch()
    if torch is not None:
        torch.set_grad_enabled(False)
    mse = quenlith.nn.MeanSquaredError()
    hce = quenlith.nn.HyperbolicCrossEntropy(-1.0)
    rng = np.random.default_rng(5)
    print(load_line())
    for exponent in sizes(range(3, 8)):
        rows = 10 ** exponent // COLS
        p_np = rng.standard_normal((rows, COLS), dtype=np.float32)
        t_np = rng.uniform(0.0, 1.0, (rows, COLS)).astype(np.float32)
        p, t = Tensor.from_dlpack(p_np), Tensor.from_dlpack(t_np)
        ours = {"mse_fwd": lambda: mse.forward(p, t), "mse_bwd": lambda: mse.backward(p, t),
                "hce_fwd": lambda: hce.forward(p, t), "hce_bwd": lambda: hce.backward(p, t)}
        peers = {"numpy": numpy_peers(p_np, t_np)}
        if torch is not None:
            peers["torch"] = torch_peers(torch, p_np, t_np)
        fns = {f"ours_{k}": fn for k, fn in ours.items()}
        for peer, table in peers.items():
            fns.update({f"{peer}_{k}": fn for k, fn in table.items()})
        reference = numpy_peers(p_np.astype(np.float64), t_np.astype(np.float64))
        for op, ref in reference.items():
            want = ref()
            for side in ["ours"] + list(peers):
                got = fns[f"{side}_{op}"]()
                got = np.from_dlpack(got) if hasattr(got, "__dlpack__") else np.asarray(got)
                # Our losses are 1 x 1 tensors, the peers' scalars.
                check_close(f"1e{exponent} {op} {side}", got.reshape(np.shape(want)), want)
        budget = 0.05 if exponent < 7 else 0.3
        times = best_times(fns, min_total=budget, repeats=3)
        for op in ours:
            line = f"1e{exponent} {op}: quenlith {times[f'ours_{op}'] * 1e6:.1f} us"
            for peer in peers:
                line += f", {peer} {times[f'{peer}_{op}'] * 1e6:.1f} us"
            print(line)
            for peer in peers:
                print(f"ratio {op}_{peer}_1e{exponent} {times[f'{peer}_{op}'] / times[f'ours_{op}']:.2f}")


if __name__ == "__main__":
    main()
