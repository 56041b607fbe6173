"""The shared CPU pool when the system refuses some of its worker threads.

A process under an address-space (or thread) limit may not get every worker
the thread-count variable asks for; the pool then runs with the workers it
got, and results stay right.
"""

import pytest
from address_space import LIMITED

CHILD = LIMITED + r"""
import numpy as np
import quenlith

x = (np.arange(256 * 256, dtype=np.float32).reshape(256, 256) % 97) / 97
t = quenlith.Tensor(x)

# Room for a few 8 MiB thread stacks, far fewer than the pool asks for.
with limited_room(40 * 2**20):
    product = t.matmul(t)  # creates the pool
reference = x.astype(np.float64) @ x.astype(np.float64)
for got in (np.asarray(product.tolist()), np.asarray(t.matmul(t).tolist())):
    assert np.abs(got - reference).max() <= 1e-5 * np.abs(reference).max()
print("done")
"""


@pytest.mark.parametrize("threads", ["3", "64", "512"])
def test_pool_runs_with_the_workers_it_could_start(run_python, tmp_path, threads):
    proc = run_python(CHILD, {"QUENLITH_NUM_THREADS": threads, "QUENLITH_AUTOTUNE": "0",
                              "QUENLITH_AUTOTUNE_STORE": str(tmp_path / "kernels.json")})
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout == "done\n"
