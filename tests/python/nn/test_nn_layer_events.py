"""Layer metadata events seen from Python through a "TensorOpMeta" listener."""
import numpy as np
import pytest

import quenlith
from quenlith import Tensor, plugin

nn = quenlith.nn


@pytest.fixture
def events():
    seen = []
    a = plugin.subscribe("TensorOp", lambda d: seen.append(("op", d["op_name"], d)))
    b = plugin.subscribe("TensorOpMeta", lambda d: seen.append(("meta", d["payload"]["op_name"], d["payload"])))
    yield seen
    plugin.unsubscribe("TensorOp", a)
    plugin.unsubscribe("TensorOpMeta", b)


def metas_after_shape(seen, op):
    """The metadata payloads named op, each checked to come right after its shape event."""
    found = []
    for i, (kind, name, d) in enumerate(seen):
        if kind == "meta" and name == op:
            assert i > 0 and seen[i - 1][:2] == ("op", op), seen[max(0, i - 3):i + 1]
            found.append(d)
    return found


@pytest.mark.parametrize("make, op, zspace, axis", [
    (lambda: nn.LayerNorm("l", 3, -1.0, 1e-5), "layer_norm_backward", False, "feature"),
    (lambda: nn.BatchNorm1d("b", 3, 0.1, 1e-5), "batch_norm_backward", False, "batch"),
    (lambda: nn.ZSpaceLayerNorm("zl", 3, -4.0, 1e-5), "zspace_layer_norm_backward", True, "feature"),
    (lambda: nn.ZSpaceBatchNorm1d("zb", 3, -1.0, 0.1, 1e-5), "zspace_batch_norm_backward", True, "batch"),
])
def test_normalisation_backward_events(events, make, op, zspace, axis):
    layer = make()
    x = Tensor(4, 3, [1.0, 2.0, 4.0, -1.0, 0.0, 5.0, 3.0, 3.0, 1.0, 0.5, -2.0, 2.0])
    layer.forward(x)
    layer.backward(x, x)
    empty = Tensor(0, 3, [])
    layer.forward(empty)
    layer.backward(empty, empty)
    main, none = metas_after_shape(events, op)
    for payload in (main, none):
        assert set(payload) == {"op_name", "data"}, "no context member"
        d = payload["data"]
        assert len(d) == 15 and list(d) == sorted(d)
        assert d["backend"] == "hybrid" and d["requested_backend"] == "auto"
        assert d["input_gradient_axis"] == axis
        assert d["input_gradient_formula"] == ("projected_affine_norm_vjp" if zspace else "affine_norm_vjp")
        assert d["flags"] == {"affine": True, "zspace": zspace}
        assert d["cols"] == 3 and type(d["rows"]) is int
    expected_eps = float(np.float32(1e-5) * np.float32(1.2)) if op == "zspace_layer_norm_backward" \
        else float(np.float32(1e-5))
    assert main["data"]["epsilon"] == expected_eps
    assert main["data"]["rows"] == 4
    assert main["data"]["gradient_scale"] == main["data"]["parameter_gradient_scale"] == 0.25
    assert main["data"]["input_gradient_scale"] == 1.0
    assert main["data"]["affine_gradient_backend"] == "auto"
    assert none["data"]["rows"] == 0
    for key in ("gradient_scale", "parameter_gradient_scale", "input_gradient_scale", "input_gradient_backend",
                "input_gradient_reduction_backend", "normalization_backend", "affine_gradient_backend"):
        assert none["data"][key] is None, key


def test_mixer_embedding_and_pooling_events(events):
    x = Tensor(2, 3, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    mixer = nn.ZSpaceMixer("m", 3)
    mixer.forward(x)
    mixer.backward(x, x)
    emb = nn.Embedding(10, 4)
    ids = Tensor(2, 3, [1.0, 1.0, 12.0, 0.0, 2.0, 3.0])
    emb.forward(ids)
    emb.backward(ids, Tensor(2, 12, [0.0] * 24))
    pool = nn.ZPooling(3, (2, 2), (4, 4))
    p = Tensor(1, 48, [float(i % 7) for i in range(48)])
    pool.forward(p)
    pool.backward(p, Tensor(1, 12, [1.0] * 12))
    sizes = {"zspace_mixer_forward": 21, "zspace_mixer_backward": 21, "embedding_forward": 28,
             "embedding_backward": 28, "max_pool2d_forward": 22, "max_pool2d_backward": 22}
    for op, size in sizes.items():
        (payload,) = metas_after_shape(events, op)
        d = payload["data"]
        assert len(d) == size and d["requested_backend"] == "auto", (op, d)
    mixer_bwd = metas_after_shape(events, "zspace_mixer_backward")[0]["data"]
    assert mixer_bwd["gradient_scale"] == 0.5 and mixer_bwd["input_gradient_scale"] == 1.0
    emb_fwd = metas_after_shape(events, "embedding_forward")[0]["data"]
    assert (emb_fwd["tokens"], emb_fwd["clamped_high_tokens"], emb_fwd["repeated_token_indices"]) == (6, 1, 1)
    assert emb_fwd["fallback"] == {"from": None, "message": None}
    pool_bwd = metas_after_shape(events, "max_pool2d_backward")[0]["data"]
    assert pool_bwd["estimated_scatter_adds"] == pool_bwd["estimated_window_ops"] == 48
