"""Dense library products when the address space has no room for the work
buffer the library maps at a thread's first call: the product raises
MemoryError (the library itself would end the process), its operands stay as
they were, and the same product works once the room is back.
"""

import pytest
from address_space import LIMITED

CHILD = LIMITED + r"""
import quenlith

rows, inner = SHAPE
lhs = quenlith.Tensor(rows, inner, [(i % 7) * 0.25 for i in range(rows * inner)])
rhs = quenlith.Tensor(inner, 64, [(i % 5) * 0.5 for i in range(inner * 64)])
before = (lhs.tolist(), rhs.tolist())

# Room for the product's own values, not for the library's buffer.
try:
    with limited_room(16 * 2**20):
        lhs.matmul(rhs, backend="faer")
    print("no error")
except MemoryError:
    print("MemoryError")
assert (lhs.tolist(), rhs.tolist()) == before
got = lhs.matmul(rhs, backend="faer").tolist()
want = [[sum(a * b for a, b in zip(row, col)) for col in zip(*before[1])] for row in before[0]]
assert got == want, (got[0][:4], want[0][:4])
print("done")
"""


# (rows, inner): several rows run the library's matrix product, one row its
# vector product (which takes the buffer for a long enough row).
@pytest.mark.parametrize("shape", [(16, 64), (1, 1024)], ids=["matrix", "vector"])
def test_a_product_without_room_for_the_library_buffer_raises_memory_error(run_python, tmp_path, shape):
    proc = run_python(CHILD.replace("SHAPE", repr(shape)),
                      {"QUENLITH_NUM_THREADS": "1", "QUENLITH_AUTOTUNE": "0",
                       "QUENLITH_AUTOTUNE_STORE": str(tmp_path / "kernels.json")})
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout == "MemoryError\ndone\n"
