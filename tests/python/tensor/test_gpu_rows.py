"""Row softmax and hardmax requested on the GPU from Python, against the CPU road.

Each GPU call must show itself as a GPU run in its metadata event; the tests
skip where no GPU adapter (software adapters included) can be had.
"""
import math

import pytest

from quenlith import Tensor, plugin


def backends_of(seen, op):
    return [m["payload"]["data"].get("backend") for m in seen if m["payload"]["op_name"] == op]


@pytest.fixture()
def gpu_events():
    """The metadata events of the test; skips unless a GPU request is served
    by the GPU (an absent adapter makes it fall back to the CPU)."""
    seen = []
    token = plugin.subscribe("TensorOpMeta", seen.append)
    try:
        Tensor([[1.0, 2.0]]).row_softmax(backend="wgpu")
        if backends_of(seen, "row_softmax") != ["wgpu_dense"]:
            pytest.skip("no GPU adapter: a GPU request was served by " + repr(backends_of(seen, "row_softmax")))
        del seen[:]
        yield seen
    finally:
        plugin.unsubscribe("TensorOpMeta", token)


ROWS = [
    ("single very negative value", [[-1e32]]),
    ("equal values near the f32 limit", [[-1e38] * 4]),
    ("tied maximum", [[2.0, 5.0, 5.0, 1.0]]),
    ("row of zeros", [[0.0] * 100]),
    ("maximum below -1e30 twice", [[-3e30, -2e30, -5e30, -2e30]]),
]


@pytest.mark.parametrize("op", ["row_softmax", "row_hardmax"])
@pytest.mark.parametrize("name,rows", ROWS, ids=[r[0] for r in ROWS])
def test_gpu_rows_match_the_cpu(gpu_events, op, name, rows):
    t = Tensor(rows)
    cpu = getattr(t, op)(backend="cpu").tolist()
    del gpu_events[:]
    gpu = getattr(t, op)(backend="wgpu").tolist()
    assert backends_of(gpu_events, op) == ["wgpu_dense"], name
    for want_row, got_row in zip(cpu, gpu):
        assert got_row == pytest.approx(want_row, abs=1e-6), name


def test_gpu_masks_of_the_fused_forms_mark_the_first_maximum(gpu_events):
    t = Tensor([[2.0, 5.0, 5.0, 1.0], [7.0, 7.0, 7.0, 7.0]])
    want = [[0.0, 1.0, 0.0, 0.0], [1.0, 0.0, 0.0, 0.0]]
    _, mask = t.row_softmax_hardmax(backend="wgpu")
    assert mask.tolist() == want
    _, mask, _, _ = t.row_softmax_hardmax_vellix(backend="wgpu")
    assert mask.tolist() == want
    assert backends_of(gpu_events, "row_softmax_hardmax") == ["wgpu_dense", "wgpu_dense"]


def test_vellix_payload_differs_between_the_roads_only_by_their_work_terms(gpu_events):
    # The roads share the per-row consensus; the comparison ratio h is
    # (cols - 1) / cols on the CPU and 1 on the GPU, the mode weight w 0.1
    # (sequential CPU) and 0.25 (GPU).
    for rows in ([[0.5]], [[1.0, 3.0, 3.0, 2.0], [0.0, -1.0, 4.0, 4.0]]):
        t = Tensor(rows)
        cols = len(rows[0])
        h = (cols - 1) / cols
        cpu = t.row_softmax_hardmax_vellix(backend="cpu")[3]
        gpu = t.row_softmax_hardmax_vellix(backend="wgpu")[3]
        for key in ("mean_entropy", "mean_hardmass", "phi", "phi_conjugate", "phi_bias"):
            assert gpu[key] == pytest.approx(cpu[key], rel=1e-6), key
        coherence = 2 * cpu["vellix_coherence"] - h
        assert gpu["vellix_coherence"] == pytest.approx((coherence + 1) / 2, rel=1e-6)
        enrichment = cpu["average_enrichment"] / (0.1 * h + 1)
        assert gpu["average_enrichment"] == pytest.approx(enrichment * 1.25, rel=1e-6)
    # The 1 x 1 figures: row coherence J = (1 + H / (H + 1)) / 3 with
    # H = 1.618033988749895 x 0.007089708718234263.
    one = Tensor([[0.5]])
    H = 1.618033988749895 * 0.007089708718234263
    J = (1 + H / (H + 1)) / 3
    cpu = one.row_softmax_hardmax_vellix(backend="cpu")[3]
    gpu = one.row_softmax_hardmax_vellix(backend="wgpu")[3]
    assert cpu["vellix_coherence"] == pytest.approx(J / 2, rel=1e-12)
    assert gpu["vellix_coherence"] == pytest.approx((J + 1) / 2, rel=1e-12)
    assert cpu["average_enrichment"] == pytest.approx(H, rel=1e-12)
    assert gpu["average_enrichment"] == pytest.approx(H * 1.25, rel=1e-12)
    assert math.isclose(cpu["vellix_coherence"], 0.16856, abs_tol=1e-5)
