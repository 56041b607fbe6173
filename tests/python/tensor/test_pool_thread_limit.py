"""The shared CPU pool when the system refuses some of its worker threads.

A process under an address-space (or thread) limit may not get every worker
the thread-count variable asks for; the pool then runs with the workers it
got, and results stay right.
"""

import pytest

CHILD = r"""
import resource
import numpy as np
import quenlith

x = (np.arange(256 * 256, dtype=np.float32).reshape(256, 256) % 97) / 97
t = quenlith.Tensor(x)


def mapped_bytes():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024


# Room for a few 8 MiB thread stacks, far fewer than the pool asks for.
resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + 40 * 2**20, resource.RLIM_INFINITY))
try:
    product = t.matmul(t)  # creates the pool
finally:
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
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
