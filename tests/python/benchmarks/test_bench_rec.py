"""bench_rec.py's numpy top-k peer and its check of equal items."""
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

BENCH = pathlib.Path(__file__).resolve().parents[3] / "benchmarks"
sys.path.insert(0, str(BENCH))
from bench_rec import numpy_top_k  # noqa: E402


@pytest.mark.parametrize(
    "scores, k",
    [
        ([0.5, 2.0, -1.0, 3.0, 2.0], 2),
        ([1.0, 1.0, 1.0, 1.0], 2),             # all tied: the lowest item numbers
        ([3.0, 1.0, 2.0, 2.0, 2.0, 0.0], 3),   # ties across the k-th place
        ([-0.0, 0.0, -1.0], 2),
        ([4.0, 5.0], 5),                       # k beyond the item count
        ([4.0, 5.0], 0),
    ],
)
def test_numpy_top_k_is_the_stable_sort_order(scores, k):
    # One factor of value 1: the scores are the items' single factors.
    items = np.asarray(scores, dtype=np.float32).reshape(-1, 1)
    user = np.ones(1, dtype=np.float32)
    s = items @ user
    expected = [(int(i), float(s[i])) for i in np.argsort(-s, kind="stable")[:k]]
    assert numpy_top_k(items, user, k) == expected


def test_numpy_top_k_of_random_scores():
    rng = np.random.default_rng(1)
    items = rng.integers(-3, 4, (2000, 4)).astype(np.float32)  # many tied scores
    user = rng.integers(-2, 3, 4).astype(np.float32)
    s = items @ user
    for k in (1, 10, 333):
        assert numpy_top_k(items, user, k) == [(int(i), float(s[i])) for i in np.argsort(-s, kind="stable")[:k]]


# bench_rec.py with recommend_top_k returning its items in reverse order.
RUN_BROKEN = """
import runpy, sys
from quenlith import rec
right = rec.Recommender.recommend_top_k
rec.Recommender.recommend_top_k = lambda self, *args, **kwargs: right(self, *args, **kwargs)[::-1]
sys.path.insert(0, {bench!r})
sys.argv = [{path!r}]
runpy.run_path({path!r}, run_name="__main__")
"""


def test_other_items_are_no_figure():
    path = str(BENCH / "bench_rec.py")
    proc = subprocess.run([sys.executable, "-c", RUN_BROKEN.format(bench=str(BENCH), path=path)],
                          capture_output=True, text=True, env=dict(os.environ, QUENLITH_BENCH_QUICK="1"),
                          timeout=300)
    assert proc.returncode != 0, proc.stdout
    assert "numpy's" in proc.stderr
    assert "ratio rec_top_k" not in proc.stdout
