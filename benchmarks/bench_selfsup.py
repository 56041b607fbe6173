"""InfoNCE of n = 1024 anchor rows against 1024 positive rows (d = 256) beside
numpy and PyTorch, in one process.

Every contender does the whole job a Python caller asks of `selfsup.info_nce`:
from the same lists of rows to the loss and the n x n logit lists. numpy
normalises the rows, multiplies A @ P.T, divides by the temperature and takes a
row log-sum-exp; PyTorch normalises, multiplies and calls `cross_entropy`.
The compute-only peer times (arrays already converted, logits left as arrays)
are printed for reference.

Each contender's loss and logits are first checked against a float64
computation. Prints `ratio <name> <value>` with value = peer_time /
quenlith_time.
"""

import numpy as np
from _timing import best_times, check_close, load_line, load_torch

import quenlith

N, D, T = 1024, 256, 0.07


def numpy_compute(a, p):
    a = a / np.maximum(np.linalg.norm(a, axis=1, keepdims=True), np.float32(1.1920929e-7))
    p = p / np.maximum(np.linalg.norm(p, axis=1, keepdims=True), np.float32(1.1920929e-7))
    logits = (a @ p.T) / np.float32(T)
    m = logits.max(axis=1, keepdims=True)
    lse = np.log(np.exp(logits - m).sum(axis=1)) + m[:, 0]
    return float(np.mean(lse - np.diagonal(logits))), logits


def torch_compute(torch, a, p):
    f = torch.nn.functional
    logits = f.normalize(a, dim=1) @ f.normalize(p, dim=1).T / T
    return f.cross_entropy(logits, torch.arange(a.shape[0])).item(), logits


def main():
    torch = load_torch()
    rng = np.random.default_rng(7)
    a_np = rng.standard_normal((N, D), dtype=np.float32)
    p_np = (a_np + 0.5 * rng.standard_normal((N, D), dtype=np.float32)).astype(np.float32)
    a_list, p_list = a_np.tolist(), p_np.tolist()

    def ours():
        r = quenlith.selfsup.info_nce(a_list, p_list, T)
        return r["loss"], r["logits"]

    def numpy_job():
        loss, logits = numpy_compute(np.asarray(a_list, dtype=np.float32), np.asarray(p_list, dtype=np.float32))
        return loss, logits.tolist(), list(range(N))

    fns = {"quenlith": ours, "numpy": numpy_job}
    compute = {"numpy": lambda: numpy_compute(a_np, p_np)}
    if torch is not None:
        a_t, p_t = torch.from_numpy(a_np), torch.from_numpy(p_np)

        def torch_job():
            loss, logits = torch_compute(torch, torch.tensor(a_list), torch.tensor(p_list))
            return loss, logits.tolist(), list(range(N))

        fns["torch"] = torch_job
        compute["torch"] = lambda: torch_compute(torch, a_t, p_t)

    # Every contender's loss and logits against numpy's float64 computation.
    loss64, logits64 = numpy_compute(a_np.astype(np.float64), p_np.astype(np.float64))
    # The loss is a mean of differences of logits: allow it the logits' rounding.
    loss_tolerance = 1e-4 * abs(loss64) + 1e-6 * float(np.abs(logits64).max())
    for name, job in fns.items():
        loss, logits = job()[:2]
        if not abs(loss - loss64) <= loss_tolerance:
            raise SystemExit(f"info_nce {name}: loss {loss!r}, float64 {loss64!r}")
        check_close(f"info_nce {name} logits", logits, logits64)
    ours_loss = ours()[0]
    peer_loss = numpy_compute(a_np, p_np)[0]
    print(f"info_nce n={N} d={D}; loss quenlith {ours_loss:.6f} numpy {peer_loss:.6f}; {load_line()}")
    times = best_times(fns, repeats=5)
    only = best_times(compute, repeats=5)
    for name in fns:
        extra = f"   (compute only {only[name] * 1e3:7.2f} ms)" if name in only else ""
        print(f"  {name:8s} {times[name] * 1e3:7.2f} ms{extra}")
    for peer in fns:
        if peer != "quenlith":
            print(f"ratio selfsup_info_nce_{peer} {times[peer] / times['quenlith']:.3f}")


if __name__ == "__main__":
    main()
