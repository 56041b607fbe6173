"""Training from Python beside PyTorch in one process.

- train_epoch of a 64-128-1 MLP (Linear, Relu, Linear) with the mean squared
  error, 256 batches of 32 rows per epoch, against a plain PyTorch SGD loop over
  the same batches (forward, MSE, backward, optimizer step; one PyTorch
  thread, which suits batches this small), with and without a
  Python listener on the plugin bus ("TrainerStep", "EpochStart", "EpochEnd").
- collect_batches: evaluate_epoch of an Identity module over 10^3 to 10^5 tiny
  (1 x 1) batches from a list; the time per batch should stay flat (linear in
  the count).

Prints batches per second and `ratio <name> <value>` lines: for the epochs
value = quenlith batches/s over PyTorch batches/s (>= 1 means quenlith is at
least as fast); for the collection the seconds per batch at 10^3 over those at
10^5 (about 1 or above for time linear in the count). The machine is shared: figures are noisy.
"""

import numpy as np
from _timing import best_times, load_line, load_torch

import quenlith
from quenlith import Tensor

nn = quenlith.nn
BATCHES, BATCH, IN, HIDDEN = 256, 32, 64, 128


def data(seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, size=(BATCHES, BATCH, IN)).astype(np.float32)
    w = rng.standard_normal((IN, 1)).astype(np.float32) / 8
    y = np.tanh(x @ w).astype(np.float32)
    return x, y


def quenlith_epoch(x, y):
    trainer = nn.ModuleTrainer(hyper_learning_rate=0.01, fallback_learning_rate=0.01)
    model = nn.Sequential()
    for layer in (nn.Linear(IN, HIDDEN), nn.Relu(), nn.Linear(HIDDEN, 1)):
        model.add(layer)
    trainer.prepare(model)
    loss = nn.MeanSquaredError()
    schedule = trainer.roundtable(BATCH, 1)
    batches = [(Tensor.from_dlpack(np.ascontiguousarray(x[i])), Tensor.from_dlpack(np.ascontiguousarray(y[i])))
               for i in range(BATCHES)]
    return lambda: trainer.train_epoch(model, loss, batches, schedule)


def torch_epoch(torch, x, y):
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(IN, HIDDEN), torch.nn.ReLU(), torch.nn.Linear(HIDDEN, 1))
    opt = torch.optim.SGD(model.parameters(), lr=0.01)
    mse = torch.nn.MSELoss()
    batches = [(torch.from_numpy(x[i]), torch.from_numpy(y[i])) for i in range(BATCHES)]

    def epoch():
        for xb, yb in batches:
            opt.zero_grad(set_to_none=True)
            mse(model(xb), yb).backward()
            opt.step()

    return epoch


def collection_rates():
    trainer = nn.ModuleTrainer()
    identity, loss = nn.Identity(), nn.MeanSquaredError()
    one = Tensor(1, 1, [0.5])
    per_batch = {}
    for count in (10**3, 10**4, 10**5):
        batches = [(one, one)] * count
        t = best_times({"eval": lambda: trainer.evaluate_epoch(identity, loss, batches)}, min_total=0.3, repeats=3)
        per_batch[count] = t["eval"] / count
        print(f"evaluate_epoch over {count:>6} tiny batches: {per_batch[count] * 1e6:.3f} us per batch")
    return per_batch


def main():
    torch = load_torch()
    print(load_line())
    x, y = data()
    fns = {"quenlith": quenlith_epoch(x, y)}
    if torch is not None:
        # One thread suits batches this small; with its default pool PyTorch
        # drops to a few batches per second when the shared machine is loaded.
        torch.set_num_threads(1)
        fns["torch"] = torch_epoch(torch, x, y)
    plain = best_times(fns, min_total=1.0, repeats=3)

    listened = quenlith_epoch(x, y)
    seen = []
    subs = [(name, quenlith.plugin.subscribe(name, seen.append)) for name in ("TrainerStep", "EpochStart",
                                                                              "EpochEnd")]
    try:
        with_listener = best_times({"quenlith": listened}, min_total=1.0, repeats=3)["quenlith"]
    finally:
        for name, sid in subs:
            quenlith.plugin.unsubscribe(name, sid)

    rate = {name: BATCHES / t for name, t in plain.items()}
    rate_listened = BATCHES / with_listener
    print(f"train_epoch 64-128-1 MLP, batch {BATCH}, {BATCHES} batches: {rate['quenlith']:.0f} batches/s, "
          f"with a bus listener {rate_listened:.0f} batches/s ({len(seen)} events seen)")
    if torch is not None:
        print(f"PyTorch SGD loop (1 thread): {rate['torch']:.0f} batches/s")
        print(f"ratio train_epoch_mlp_vs_torch {rate['quenlith'] / rate['torch']:.3f}")
        print(f"ratio train_epoch_mlp_listener_vs_torch {rate_listened / rate['torch']:.3f}")

    per_batch = collection_rates()
    print(f"ratio collect_batches_linear_1e5_vs_1e3 {per_batch[10**3] / per_batch[10**5]:.3f}")


if __name__ == "__main__":
    main()
