"""The GPU runtime's first start in a process under an address-space limit.

The drivers it loads (Mesa's software Vulkan and GL here) crash when their own
allocations fail while they start. Without room for them the GPU counts as
unavailable: products asking for it, automatically or by name, run on the CPU
and give the CPU's values.
"""

import pytest
from address_space import LIMITED

CHILD = LIMITED + r"""
import numpy as np
import quenlith

x = (np.arange(300 * 300, dtype=np.float32).reshape(300, 300) % 89) / 89
t = quenlith.Tensor(x)

# Room for the CPU pool and the dense library, not for the GPU drivers.
with limited_room(250 * 2**20):
    product = t.matmul(t, backend=BACKEND)  # the first product starts the GPU runtime
reference = x.astype(np.float64) @ x.astype(np.float64)
got = np.asarray(product.tolist())
assert np.abs(got - reference).max() <= 1e-5 * np.abs(reference).max()
print("done")
"""


# One CPU thread: the pool's workers would each need room of their own beside
# the GPU runtime's (see the README's limits).
@pytest.mark.parametrize("backend", [None, "wgpu"], ids=["automatic", "wgpu"])
def test_a_first_product_without_room_for_the_gpu_runtime_runs_on_the_cpu(run_python, tmp_path, backend):
    proc = run_python(CHILD.replace("BACKEND", repr(backend)),
                      {"QUENLITH_NUM_THREADS": "1", "QUENLITH_AUTOTUNE": "0",
                       "QUENLITH_AUTOTUNE_STORE": str(tmp_path / "kernels.json")})
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    assert proc.stdout == "done\n"
