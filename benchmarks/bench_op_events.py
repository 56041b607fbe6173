"""Relu and Dropout forward at 32 x 32 and 1024 x 1024 through the quenlith.nn classes, without and with a Python
"TensorOpMeta" listener, beside torch.relu and torch.nn.functional.dropout in the same process.

Prints `ratio relu_1024_observed_vs_torch` (torch time over our observed time; torch.relu is timed both among the
unobserved and among the observed runs, and its faster time counts), `ratio relu_1024_vs_torch` (the same without
a listener), `ratio relu_32_vs_torch`, `ratio dropout_1024_vs_torch` and `ratio op_event_cost_vs_5us` (5 us over
what the listener adds to one observed 32 x 32 Relu forward: the shape and metadata events, their dicts and the
Python callbacks). Also prints `ratio relu_1024_observed_cap_vs_torch`: that torch time over our unobserved
1024 x 1024 pass plus what the events add at 32 x 32, the figure the observed call reaches when its two events
cost only their fixed content. Not a test.
"""
import numpy as np
import torch
import torch.nn.functional as F

import quenlith
from quenlith import Tensor, plugin
from _timing import best_times, load_line, thread_count

nn = quenlith.nn
torch.set_num_threads(thread_count())  # as many threads as our pool


def main():
    rng = np.random.default_rng(0)
    data = {n: rng.standard_normal((n, n)).astype(np.float32) for n in (32, 1024)}
    ours = {n: Tensor(n, n, data[n].reshape(-1).tolist()) for n in data}
    theirs = {n: torch.from_numpy(data[n]) for n in data}
    relu, drop = nn.Relu(), nn.Dropout(0.1, seed=3)
    cases = {}
    for n in data:
        cases[f"relu_{n}"] = (lambda n=n: relu.forward(ours[n]), lambda n=n: torch.relu(theirs[n]))
        cases[f"dropout_{n}"] = (lambda n=n: drop.forward(ours[n]),
                                 lambda n=n: F.dropout(theirs[n], p=0.1, training=True))
    plain = best_times({k: v[0] for k, v in cases.items()} | {"torch_" + k: v[1] for k, v in cases.items()})
    seen = [0]
    handles = [plugin.subscribe("TensorOp", lambda d: seen.__setitem__(0, seen[0] + 1)),
               plugin.subscribe("TensorOpMeta", lambda d: seen.__setitem__(0, seen[0] + 1))]
    try:
        # torch.relu runs again between the observed calls, so that a change of load during these runs also
        # reaches the peer; the faster of its two times counts.
        observed = best_times({k: v[0] for k, v in cases.items()} | {"torch_relu_1024": cases["relu_1024"][1]})
    finally:
        for kind, h in zip(("TensorOp", "TensorOpMeta"), handles):
            plugin.unsubscribe(kind, h)
    assert seen[0] > 0, "the listener received nothing"
    print(load_line())
    for k in cases:
        print(f"{k}: ours {plain[k] * 1e6:.1f} us, observed {observed[k] * 1e6:.1f} us, "
              f"torch {plain['torch_' + k] * 1e6:.1f} us")
    print(f"ratio relu_32_vs_torch {plain['torch_relu_32'] / plain['relu_32']:.3f}")
    print(f"ratio relu_1024_vs_torch {plain['torch_relu_1024'] / plain['relu_1024']:.3f}")
    print(f"relu_1024 beside the listener: torch {observed['torch_relu_1024'] * 1e6:.1f} us")
    torch_best = min(plain["torch_relu_1024"], observed["torch_relu_1024"])
    print(f"ratio relu_1024_observed_vs_torch {torch_best / observed['relu_1024']:.3f}")
    print(f"ratio dropout_1024_vs_torch {plain['torch_dropout_1024'] / plain['dropout_1024']:.3f}")
    added = max(observed["relu_32"] - plain["relu_32"], 1e-9)
    print(f"events add {added * 1e6:.2f} us at 32 x 32, "
          f"{(observed['relu_1024'] - plain['relu_1024']) * 1e6:.2f} us at 1024 x 1024")
    print(f"ratio relu_1024_observed_cap_vs_torch {torch_best / (plain['relu_1024'] + added):.3f}")
    print(f"ratio op_event_cost_vs_5us {5e-6 / added:.3f}")


if __name__ == "__main__":
    main()
