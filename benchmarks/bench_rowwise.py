"""Row-wise operations against PyTorch (CPU), in one process: row softmax and
layer normalisation on 1024 x 1024, and attention over 8 contexts of 256
positions with head dimension 64 and 63 against
torch.nn.functional.scaled_dot_product_attention.

Prints times and `ratio <name> <value>` lines with value = torch_time /
quenlith_time (>= 1 means quenlith is at least as fast). torch is imported
lazily; without it only quenlith's times are printed. Both libraries run on
the same number of threads: QUENLITH_NUM_THREADS when set (it sizes our
pool), else one per processor this process may run on. Each result of ours
and of torch is first checked against torch's on float64 copies of the
inputs.
"""
import math

import numpy as np
from _timing import best_times, check_close, load_line, load_torch, thread_count

from quenlith import Tensor

N = 1024
CONTEXTS, SEQUENCE, HEAD_DIM = 8, 256, 64
ODD_HEAD_DIM = 63


def tensor_of(array):
    return Tensor(array.shape[0], array.shape[1], array.tolist())


def main():
    torch = load_torch()
    threads = thread_count()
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
    peers, references = {}, {}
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
        x64, g64, b64 = (t.double() for t in (xt, gt, bt))
        q64, k64, v64 = (t.double() for t in (qt, kt, vt))
        references = {
            "row_softmax": torch.softmax(x64, dim=1),
            "layer_norm": torch.nn.functional.layer_norm(x64, (N,), g64, b64, eps=1e-5),
            "attention": sdpa(q64, k64, v64, scale=scale).reshape(rows, HEAD_DIM),
        }
    print("row-wise f32" + (f" (torch {torch.__version__})" if torch else "") + f", {threads} threads; {load_line()}")
    for name, fn in ours.items():
        fns = {"quenlith": fn}
        if name in peers:
            fns["torch"] = peers[name]
            for side, run in fns.items():
                check_close(f"{name} {side}", np.from_dlpack(run()).reshape(references[name].shape),
                            references[name])
        times = best_times(fns, repeats=15)
        line = f"  {name:12s} quenlith {times['quenlith'] * 1e3:8.3f} ms"
        if "torch" in times:
            print(line + f"   torch {times['torch'] * 1e3:8.3f} ms")
            print(f"ratio rowwise_{name}_vs_torch {times['torch'] / times['quenlith']:.3f}")
        else:
            print(line)
    if torch is not None:
        odd_head_attention(torch, rng)


def odd_head_attention(torch, rng):
    """Attention with a head dimension of ODD_HEAD_DIM, whose last values fill
    part of a vector, against torch on the same contexts and sequence, and
    against our own time at HEAD_DIM: one value less should cost no more."""
    rows = CONTEXTS * SEQUENCE
    arrays = [rng.standard_normal((rows, ODD_HEAD_DIM), dtype=np.float32) for _ in range(3)]
    q, k, v = (tensor_of(a) for a in arrays)
    qt, kt, vt = (torch.from_numpy(a).reshape(CONTEXTS, SEQUENCE, ODD_HEAD_DIM) for a in arrays)
    q64, k64, v64 = (tensor_of(rng.standard_normal((rows, HEAD_DIM), dtype=np.float32)) for _ in range(3))
    scale = 1.0 / math.sqrt(ODD_HEAD_DIM)
    sdpa = torch.nn.functional.scaled_dot_product_attention
    fns = {
        "quenlith": lambda: q.scaled_dot_attention(k, v, contexts=CONTEXTS, sequence=SEQUENCE, scale=scale),
        "torch": lambda: sdpa(qt, kt, vt, scale=scale),
        "quenlith_d64": lambda: q64.scaled_dot_attention(k64, v64, contexts=CONTEXTS, sequence=SEQUENCE, scale=scale),
    }
    reference = sdpa(qt.double(), kt.double(), vt.double(), scale=scale).reshape(rows, ODD_HEAD_DIM)
    for side in ("quenlith", "torch"):
        check_close(f"attention d={ODD_HEAD_DIM} {side}", np.from_dlpack(fns[side]()).reshape(reference.shape),
                    reference)
    times = best_times(fns, repeats=15)
    print(f"  attention d={ODD_HEAD_DIM} quenlith {times['quenlith'] * 1e3:8.3f} ms"
          f"   torch {times['torch'] * 1e3:8.3f} ms   quenlith d={HEAD_DIM} {times['quenlith_d64'] * 1e3:8.3f} ms")
    print(f"ratio rowwise_attention_d{ODD_HEAD_DIM}_vs_torch {times['torch'] / times['quenlith']:.3f}")
    print(f"ratio rowwise_attention_d{ODD_HEAD_DIM}_vs_d{HEAD_DIM} {times['quenlith_d64'] / times['quenlith']:.3f}")


if __name__ == "__main__":
    main()
