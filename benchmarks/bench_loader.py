"""Data loaders beside torch.utils.data.DataLoader in one process: one pass over
100,000 samples of 1 x 64 inputs (targets 1 x 1) in batches of 64, in the
given order and shuffled from a seed.

quenlith: quenlith.nn.from_samples(...).batched(64) (and .shuffle(seed)), each
batch the row-wise stack of its samples. torch: DataLoader over a TensorDataset
with num_workers=0 and batch_size=64 (shuffle=True with a seeded generator for
the shuffled pass), its default collation stacking the rows.

Prints milliseconds per pass and `ratio <name> <value>` lines with value =
torch_time / quenlith_time (>= 1 means quenlith is at least as fast).
"""

import numpy as np
from _timing import best_times, load_line, load_torch

import quenlith
from quenlith import Tensor

SAMPLES = 100_000
COLS = 64
BATCH = 64
SEED = 7


def drain(iterable):
    n = 0
    for _ in iterable:
        n += 1
    return n


def main():
    rng = np.random.default_rng(0)
    inputs = rng.standard_normal((SAMPLES, COLS), dtype=np.float32)
    targets = rng.standard_normal((SAMPLES, 1), dtype=np.float32)
    samples = [(Tensor(1, COLS, row.tolist()), Tensor(1, 1, [float(t)])) for row, t in zip(inputs, targets[:, 0])]
    plain = quenlith.nn.from_samples(samples).batched(BATCH)
    batches = -(-SAMPLES // BATCH)

    fns = {
        "quenlith": lambda: drain(plain),
        "quenlith_shuffled": lambda: drain(plain.shuffle(SEED)),
    }
    torch = load_torch()
    if torch is not None:
        data = torch.utils.data.TensorDataset(torch.from_numpy(inputs), torch.from_numpy(targets))
        in_order = torch.utils.data.DataLoader(data, batch_size=BATCH, shuffle=False, num_workers=0)

        def torch_shuffled():
            generator = torch.Generator().manual_seed(SEED)
            return drain(torch.utils.data.DataLoader(data, batch_size=BATCH, shuffle=True, num_workers=0,
                                                     generator=generator))

        fns["torch"] = lambda: drain(in_order)
        fns["torch_shuffled"] = torch_shuffled
    for name, fn in fns.items():
        assert fn() == batches, name

    # Same batches: the first one of the ordered pass matches torch's values.
    first_x, first_y = next(iter(plain))
    assert np.array_equal(np.asarray(first_x.tolist(), dtype=np.float32), inputs[:BATCH])
    assert np.array_equal(np.asarray(first_y.tolist(), dtype=np.float32), targets[:BATCH])

    best = best_times(fns, min_total=1.0, repeats=5)
    print(f"# {SAMPLES} samples of 1x{COLS}, batches of {BATCH}; {load_line()}")
    for name, seconds in best.items():
        print(f"{name:>18}: {seconds * 1e3:9.2f} ms per pass")
    if torch is not None:
        print(f"ratio loader_iter {best['torch'] / best['quenlith']:.2f}")
        print(f"ratio loader_iter_shuffled {best['torch_shuffled'] / best['quenlith_shuffled']:.2f}")


if __name__ == "__main__":
    main()
