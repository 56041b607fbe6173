"""GPU fused products and attention against the CPU where they used to
disagree: products that overflow under a fused activation, and attention
heads wider than the kernel keeps in workgroup memory. Every case first
confirms, by its metadata event, that the GPU runs that operation and shape."""
import numpy as np
import pytest

from meta_events import metas, named  # noqa: F401 (metas is a fixture)
from quenlith import Tensor, from_dlpack

FUSED = [
    ("matmul_bias_relu", False),
    ("matmul_bias_add_relu", True),
    ("matmul_bias_gelu", False),
    ("matmul_bias_add_gelu", True),
]
SHAPES = [(7, 13, 5), (64, 64, 64), (257, 255, 256)]


def fused(op, residual, lhs, rhs, backend):
    rows, cols = lhs.shape[0], rhs.shape[1]
    args = [Tensor(rhs), [0.0] * cols]
    if residual:
        args.append(Tensor(np.zeros((rows, cols), np.float32)))
    return np.asarray(getattr(Tensor(lhs), op)(*args, backend=backend).tolist(), np.float32)


def require_gpu_run(metas, op, residual, shape):
    """Runs the operation on finite values of the shape and skips unless the
    GPU computed it; returns the GPU and CPU results."""
    rows, inner, cols = shape
    rng = np.random.default_rng(1)
    lhs = rng.uniform(-1, 1, (rows, inner)).astype(np.float32)
    rhs = rng.uniform(-1, 1, (inner, cols)).astype(np.float32)
    metas.clear()
    gpu = fused(op, residual, lhs, rhs, "wgpu")
    if named(metas, op)[-1]["backend"] != "wgpu":
        pytest.skip(f"no GPU adapter: {named(metas, op)[-1]}")
    return gpu, fused(op, residual, lhs, rhs, "cpu")


# Products of +-1e30 overflow to +-inf in f32; summed with mixed signs they
# give NaN on the GPU, which the ReLU once turned into 0. Products that are
# all -inf are 0 after a ReLU and NaN after a GELU on both paths.
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: "x".join(map(str, s)))
@pytest.mark.parametrize("op,residual", FUSED, ids=[f for f, _ in FUSED])
def test_overflowing_products_end_as_on_the_cpu(metas, op, residual, shape):
    gpu, cpu = require_gpu_run(metas, op, residual, shape)
    np.testing.assert_allclose(gpu, cpu, rtol=1e-4, atol=1e-5 * shape[1])
    rows, inner, cols = shape
    rng = np.random.default_rng(shape[0])
    kinds = {
        "mixed signs": (rng.choice([-1e30, 1e30], (rows, inner)), rng.choice([-1e30, 1e30], (inner, cols))),
        "all negative": (np.full((rows, inner), 1e30), np.full((inner, cols), -1e30)),
    }
    for kind, (lhs, rhs) in kinds.items():
        lhs, rhs = lhs.astype(np.float32), rhs.astype(np.float32)
        outcome = {}
        for backend in ("cpu", "wgpu"):
            try:
                outcome[backend] = fused(op, residual, lhs, rhs, backend)
            except RuntimeError as exc:
                outcome[backend] = str(exc)
        if isinstance(outcome["cpu"], str):
            label = f"non-finite value detected for {op}_output"
            assert outcome["cpu"].startswith(label), (kind, outcome["cpu"])
            assert isinstance(outcome["wgpu"], str) and outcome["wgpu"].startswith(label), (kind, outcome["wgpu"])
        else:
            assert not isinstance(outcome["wgpu"], str), (kind, outcome["wgpu"])
            np.testing.assert_array_equal(outcome["wgpu"], outcome["cpu"], err_msg=kind)
        expected_failure = kind == "mixed signs" or "gelu" in op
        assert isinstance(outcome["cpu"], str) == expected_failure, (kind, outcome["cpu"])


def attention(q, k, v, contexts, sequence, scale, backend, z_bias=None, attn_bias=None):
    out = Tensor(q).scaled_dot_attention(Tensor(k), Tensor(v), contexts=contexts, sequence=sequence, scale=scale,
                                         z_bias=None if z_bias is None else Tensor(z_bias),
                                         attn_bias=None if attn_bias is None else Tensor(attn_bias),
                                         backend=backend)
    return np.asarray(out.tolist(), np.float32)


# 256 is the widest head the kernel holds in workgroup memory; wider heads
# once failed on an explicit GPU request although the CPU computes them.
@pytest.mark.parametrize("contexts,sequence,head_dim", [(1, 2, 256), (1, 1, 257), (2, 3, 300), (1, 5, 520)])
@pytest.mark.parametrize("biases", [False, True], ids=["plain", "biases"])
def test_wide_heads_run_on_the_gpu_and_match_the_cpu(metas, contexts, sequence, head_dim, biases):
    rng = np.random.default_rng(head_dim)
    rows = contexts * sequence
    q, k, v = (rng.uniform(-1, 1, (rows, head_dim)).astype(np.float32) for _ in range(3))
    extra = {}
    if biases:
        extra = {"z_bias": rng.uniform(-1, 1, (contexts, sequence)).astype(np.float32),
                 "attn_bias": rng.uniform(-1, 1, (rows, sequence)).astype(np.float32)}
    scale = 1.0 / np.sqrt(head_dim)
    metas.clear()
    try:
        gpu = attention(q, k, v, contexts, sequence, scale, "wgpu", **extra)
    except RuntimeError as exc:
        if "no suitable WGPU adapter" in str(exc) or "unavailable on this device" in str(exc):
            pytest.skip(f"no GPU attention kernel: {exc}")
        raise
    events = named(metas, "scaled_dot_attention")
    assert [e["backend"] for e in events] == ["wgpu_dense"]
    assert events[0]["head_dim"] == head_dim
    cpu = attention(q, k, v, contexts, sequence, scale, "cpu", **extra)
    np.testing.assert_allclose(gpu, cpu, rtol=1e-5, atol=2e-6)


# A software adapter ends the loops of an invocation after 65535 iterations:
# two keys of a 2099200-wide head take 2 x 32808 of them in the key loop,
# and the attention once came back cut short (off by about 2) as a GPU
# success. The GPU must give the CPU's result or refuse the shape.
def test_heads_too_wide_for_the_loop_budget_are_refused_or_right():
    contexts, sequence, head_dim = 1, 2, 2099200
    rng = np.random.default_rng(11)
    q, k, v = (from_dlpack(rng.uniform(-1, 1, (sequence, head_dim)).astype(np.float32)) for _ in range(3))
    scale = 1.0 / np.sqrt(head_dim)

    def run(backend):
        out = q.scaled_dot_attention(k, v, contexts=contexts, sequence=sequence, scale=scale, backend=backend)
        return np.from_dlpack(out)

    try:
        gpu = run("wgpu")
    except RuntimeError as exc:
        if "no suitable WGPU adapter" in str(exc) or "unavailable on this device" in str(exc):
            pytest.skip(f"no GPU attention kernel: {exc}")
        assert "needs more than 65535 loop iterations per invocation on a software adapter" in str(exc)
        return
    np.testing.assert_allclose(gpu, run("cpu"), rtol=1e-5, atol=2e-6)
