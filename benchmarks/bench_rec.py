"""Recommender: top-10 items of one user over 100,000 items x 32 factors beside
numpy (matrix-vector product plus argsort) in one process, and one training
epoch over 10^6 rating triples x 32 factors.

Both top-k contenders start from the same factor rows and return the ten best
(item, score) pairs as Python values, best first (ties by item number); numpy
selects them with a partition instead of sorting every score. Their items must
agree before they are timed. The epoch figure is one second over the
time of one `train_epoch` call, the conversion of the Python triples included.

Prints `ratio <name> <value>`: rec_top_k = numpy time / quenlith time, and
rec_epoch_vs_1s = 1 s / epoch time.
"""

import time

import numpy as np
from _timing import best_times, load_line, rounds

from quenlith import rec

ITEMS, FACTORS, K = 100_000, 32, 10
TRIPLES, EPOCH_USERS, EPOCH_ITEMS = 1_000_000, 10_000, 10_000


def numpy_top_k(items, user, k):
    """The k best (item, score) pairs of items @ user, best first and ties by
    item number, as a stable descending sort gives them: a partition finds the
    k-th best score, then only the rows that reach it are ordered."""
    scores = items @ user
    k = min(k, scores.size)
    if k == 0:
        return []
    kth = np.partition(scores, scores.size - k)[scores.size - k]
    reach = np.flatnonzero(scores >= kth)
    top = reach[np.lexsort((reach, -scores[reach]))[:k]]
    return [(int(i), float(scores[i])) for i in top]


def top_k_ratio():
    model = rec.Recommender(4, ITEMS, FACTORS)
    rng = np.random.default_rng(3)
    warm = [(int(u), int(i), float(r)) for u, i, r in
            zip(rng.integers(0, 4, 200_000), rng.integers(0, ITEMS, 200_000), rng.uniform(1, 5, 200_000))]
    model.train_epoch(warm)
    items = np.vstack([np.from_dlpack(model.item_embedding(i)) for i in range(ITEMS)])
    user = np.from_dlpack(model.user_embedding(1))[0]

    def ours():
        return model.recommend_top_k(1, K)

    def numpy_job():
        return numpy_top_k(items, user, K)

    ours_items = [i for i, _ in ours()]
    peer_items = [i for i, _ in numpy_job()]
    if ours_items != peer_items:
        raise SystemExit(f"top-{K}: items {ours_items}, numpy's {peer_items}")
    print(f"top-{K} of {ITEMS} items x {FACTORS} factors, the same items; {load_line()}")
    times = best_times({"quenlith": ours, "numpy": numpy_job}, repeats=7)
    for name, t in times.items():
        print(f"  {name:8s} {t * 1e3:8.3f} ms")
    print(f"ratio rec_top_k {times['numpy'] / times['quenlith']:.3f}")


def epoch_ratio():
    rng = np.random.default_rng(5)
    users = rng.integers(0, EPOCH_USERS, TRIPLES).tolist()
    items = rng.integers(0, EPOCH_ITEMS, TRIPLES).tolist()
    ratings = rng.uniform(1.0, 5.0, TRIPLES).tolist()
    triples = list(zip(users, items, ratings))
    model = rec.Recommender(EPOCH_USERS, EPOCH_ITEMS, FACTORS)
    best = float("inf")
    for _ in range(rounds(5)):
        start = time.perf_counter()
        report = model.train_epoch(triples)
        best = min(best, time.perf_counter() - start)
    print(f"epoch of {TRIPLES} triples x {FACTORS} factors: best {best * 1e3:.1f} ms, last {report!r}")
    print(f"ratio rec_epoch_vs_1s {1.0 / best:.3f}")


def main():
    top_k_ratio()
    epoch_ratio()


if __name__ == "__main__":
    main()
