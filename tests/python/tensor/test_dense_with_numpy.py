"""The "faer" product in a process where numpy is loaded (numpy's own copy of
the dense library and its threads beside ours): the values must be right at
shapes across the library's inner blocks, the same for any thread count, and a
non-finite result must be reported as the first one in row-major order with the
destination left untouched."""

import numpy as np
import pytest

from quenlith import Tensor

F32 = np.float32

# Inner dimensions below, at and across 256, with ragged
# rows and columns.
SHAPES = [(7, 5, 9), (64, 256, 48), (33, 257, 17), (70, 600, 45), (129, 1000, 65), (5, 1500, 300), (300, 513, 2)]


def values(rows, cols, seed):
    return np.random.default_rng(seed).uniform(-1.0, 1.0, size=(rows, cols)).astype(F32)


def tensor(array):
    return Tensor.from_dlpack(np.ascontiguousarray(array))


def as_array(t):
    return np.array(t.tolist(), dtype=F32).reshape(t.rows, t.cols)


@pytest.mark.parametrize("m, k, n", SHAPES, ids=str)
@pytest.mark.parametrize("form", ["new", "destination"])
def test_products_match_double_precision(m, k, n, form):
    a, b = values(m, k, 1), values(k, n, 2)
    lhs = tensor(a)
    if form == "destination":
        out = Tensor.zeros(m, n)
        got = lhs.matmul(tensor(b), backend="faer", out=out)
    else:
        got = lhs.matmul(tensor(b), backend="faer")
    tol = 2e-6 * k
    np.testing.assert_allclose(as_array(got), a.astype(np.float64) @ b, rtol=tol, atol=tol)


CHILD = """
import hashlib
import numpy as np
from quenlith import Tensor
digest = hashlib.sha1()
for m, k, n in {shapes}:
    a = np.random.default_rng(1).uniform(-1, 1, size=(m, k)).astype(np.float32)
    b = np.random.default_rng(2).uniform(-1, 1, size=(k, n)).astype(np.float32)
    lhs, rhs = Tensor.from_dlpack(a), Tensor.from_dlpack(b)
    digest.update(np.array(lhs.matmul(rhs, backend="faer").tolist(), dtype=np.float32).tobytes())
print(digest.hexdigest())
"""


def test_values_do_not_depend_on_the_thread_count(run_python):
    # One thread, and fewer threads than numpy's, compute on this module's
    # own library copy; the others on numpy's copy and its threads.
    code = CHILD.format(shapes=SHAPES + [(256, 1024, 512)])
    digests = []
    for env in ({"QUENLITH_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "8"},
                {"QUENLITH_NUM_THREADS": "8", "OPENBLAS_NUM_THREADS": "8"},
                {"QUENLITH_NUM_THREADS": "8", "OPENBLAS_NUM_THREADS": "3"},
                {"QUENLITH_NUM_THREADS": "4", "OPENBLAS_NUM_THREADS": "8"}):
        proc = run_python(code, env)
        assert proc.returncode == 0, proc.stderr
        digests.append(proc.stdout.split()[-1])
    assert len(set(digests)) == 1, digests


@pytest.mark.parametrize("first_sign, expected", [(1.0, "inf"), (-1.0, "-inf")])
def test_first_non_finite_value_is_reported_and_destination_kept(first_sign, expected):
    # Rows 421 and 517 overflow with opposite signs; the output is large
    # enough to be searched in bands of rows on several threads.
    rows, inner, cols = 600, 300, 512
    a = np.ones((rows, inner), dtype=F32)
    a[421, :] = first_sign * 1e30
    a[517, :] = -first_sign * 1e30
    b = np.full((inner, cols), 1e30, dtype=F32)
    message = f"non-finite value detected for matmul_output; rewrite monad absorbed {expected}$"
    with pytest.raises(RuntimeError, match=message):
        tensor(a).matmul(tensor(b), backend="faer")
    out = tensor(np.full((rows, cols), 7.0, dtype=F32))
    with pytest.raises(RuntimeError, match=message):
        tensor(a).matmul(tensor(b), backend="faer", out=out)
    assert np.all(as_array(out) == 7.0)
