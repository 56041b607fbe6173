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


def test_activation_and_structural_layer_class_events(events):
    """Each class's passes report after their shape events, with "auto" labels and no context member."""
    x = Tensor(2, 3, [0.1, -0.2, 0.3, 0.4, 0.0, -0.1])
    softmax = nn.ZSpaceSoftmax(-1.0, 1.0)
    softmax.forward(x)
    softmax.backward(x, x)
    adaptive = nn.ZSpaceSoftmax(-1.0, 1.0, entropy_target=1.0)
    adaptive.forward(Tensor(4, 0, []))
    for geometry in ({}, {"curvature": -1.0}, {"curvature": 1.0}):
        layer = nn.NonLiner("n", 3, **geometry)
        layer.forward(x)
        layer.backward(x, x)
    gate = nn.WaveGate("g", 3, -1.0, 1.0)
    gate.forward(x)
    gate.backward(x, x)
    projector = nn.ZSpaceProjector(quenlith.OpenCartesianTopos(-1.0, 1e-6, 10.0, 8, 1 << 20),
                                   quenlith.LanguageWaveEncoder(-1.0, 1.0))
    projector.forward(x)
    projector.backward(x, x)
    scan = nn.ZSpaceCoherenceScan(3, 4, 2, -1.0, 1.0)
    seq = Tensor(2, 12, [0.01 * i for i in range(24)])
    scan.forward(seq)
    scan.backward(seq, Tensor(2, 3, [1.0] * 6))

    fwd, bwd, empty = metas_after_shape(events, "zspace_softmax_forward")[0], \
        metas_after_shape(events, "zspace_softmax_backward")[0], metas_after_shape(events, "zspace_softmax_forward")[1]
    for payload in (fwd, bwd, empty):
        assert set(payload) == {"op_name", "data"}
        assert payload["data"]["requested_backend"] == "auto"
        assert payload["data"]["softmax_requested_backend"] == "auto"
    assert (len(fwd["data"]), len(bwd["data"])) == (20, 17)
    assert fwd["data"]["backend"] == "auto" and fwd["data"]["entropy_target"] is None
    assert empty["data"]["kernel"] == "zspace_softmax.forward_empty" and empty["data"]["adaptive_temperature"] is True
    assert empty["data"]["entropy_rows"] == 4

    non_liner = metas_after_shape(events, "non_liner_forward")
    assert [p["data"]["geometry"] for p in non_liner] == ["euclidean", "hyperbolic", "elliptic"]
    assert [p["data"]["estimated_total_ops"] for p in non_liner] == [6, 30, 30]
    for p in non_liner + metas_after_shape(events, "non_liner_backward"):
        assert len(p["data"]) == 32 and p["data"]["preactivation_backend"] == "auto"
    assert all(p["data"]["gradient_scale"] == 0.5 for p in metas_after_shape(events, "non_liner_backward"))

    (gf,), (gb,) = metas_after_shape(events, "wave_gate_forward"), metas_after_shape(events, "wave_gate_backward")
    assert (len(gf["data"]), len(gb["data"])) == (24, 31)
    assert gf["data"]["selected_backend"] == gb["data"]["gradient_reduction_backend"] == "auto"
    assert gb["data"]["gradient_scale"] == 0.5 and gb["data"]["input_gradient_scale"] == 1.0

    (pf,), (pb,) = metas_after_shape(events, "zspace_projector_forward"), \
        metas_after_shape(events, "zspace_projector_backward")
    assert pf["data"]["projection_backend"] == "auto" and pb["data"]["saturation_gradient"] == "porous_mix_exact"
    assert pb["data"]["estimated_projection_gradient_ops"] == 24

    (sf,), (sb,) = metas_after_shape(events, "zspace_coherence_scan_forward"), \
        metas_after_shape(events, "zspace_coherence_scan_backward")
    assert (len(sf["data"]), len(sb["data"])) == (28, 28)
    assert sf["data"]["kind"] == "zspace_coherence_scan_forward" and sf["data"]["active_window"] == 2
    assert sb["data"]["kind"] == "zspace_coherence_scan_backward_scatter"
    assert sb["data"]["nonzero_weights"] == 4 and sb["data"]["estimated_backward_adds"] == 12


def test_wave_block_and_scaler_class_events(events):
    block = nn.ZSpaceCoherenceWaveBlock(3, 4, 2, -1.0, 1.0, dilations=[1, 2])
    x = Tensor(2, 12, [0.02 * i - 0.1 for i in range(24)])
    block.forward(x)
    block.backward(x, Tensor(2, 3, [1.0] * 6))
    scaler = nn.Scaler("s", 3)
    y = Tensor(4, 3, [float(i) for i in range(12)])
    scaler.forward(y)
    scaler.backward(y, y)

    metas = [name for kind, name, _ in events if kind == "meta"]
    backward = metas[metas.index("coherence_wave_forward") + 1:]
    # Both branch scans scale their scatter by 1/2 and report before the stack and the block.
    scans = [d for kind, name, d in events if kind == "meta" and name == "wave_scan_backward"]
    assert len(scans) == 2
    for d in scans:
        assert d["data"]["output_gradient_scale"] == 0.5 and d["data"]["scaled_scatter"] is True
        assert d["data"]["kernel"] == "wave_scan.final_step_cpu_scaled_scatter"
    assert backward.index("wave_scan_backward") < backward.index("wave_scan_stack_backward") \
        < backward.index("coherence_wave_backward")
    (bf,), (bb,) = metas_after_shape(events, "coherence_wave_forward"), metas_after_shape(events, "coherence_wave_backward")
    assert bf["data"]["requested_backend"] == bf["data"]["merge_backend"] == "auto"
    assert bf["data"]["estimated_backward_merge_values"] == 0
    assert bb["data"]["estimated_backward_merge_values"] == bb["data"]["input_values"] == 24
    (sf,), (sb,) = metas_after_shape(events, "scaler_forward"), metas_after_shape(events, "scaler_backward")
    assert (len(sf["data"]), len(sb["data"])) == (19, 19)
    assert sb["data"]["gradient_scale"] == 0.25 and "input_gradient_scale" not in sb["data"]


def test_relu_gelu_and_dropout_class_events(events):
    x = Tensor(1, 3, [-1.0, 0.0, 2.0])
    relu = nn.Relu()
    relu.forward(x)
    relu.backward(x, x)
    nn.Gelu().backward(Tensor(0, 5, []), Tensor(0, 5, []))
    drop = nn.Dropout(0.5, seed=7)
    y = Tensor(4, 4, [1.0] * 16)
    drop.forward(y)
    drop.backward(y, y)
    drop.eval()
    drop.forward(y)

    (rf,), (rb,) = metas_after_shape(events, "relu_forward"), metas_after_shape(events, "relu_backward")
    for payload in (rf, rb):
        assert set(payload) == {"op_name", "data"}
        d = payload["data"]
        assert len(d) == 15 and d["requested_backend"] == "auto"
        assert (d["active_values"], d["inactive_values"]) == (1, 2)
    assert rf["data"]["mask_backend"] is None and rf["data"]["estimated_mask_values"] == 0
    assert rb["data"]["kind"] == "activation_backward_mask" and rb["data"]["estimated_mask_values"] == 3

    gelu = [d for kind, name, d in events if kind == "meta" and name == "gelu_backward"]
    assert len(gelu) == 1
    assert gelu[0]["data"] == {"backend": "identity", "cols": 5, "fallback": {"from": None, "message": None},
                               "requested_backend": "auto", "rows": 0}

    mask_fwd, identity_fwd = metas_after_shape(events, "dropout_forward")
    (mask_bwd,) = metas_after_shape(events, "dropout_backward")
    for payload in (mask_fwd, mask_bwd, identity_fwd):
        assert len(payload["data"]) == 20
    assert mask_fwd["data"]["kind"] == "dropout_forward_mask" and mask_fwd["data"]["training"] is True
    assert mask_bwd["data"]["kind"] == "dropout_backward_mask"
    assert mask_fwd["data"]["retained_values"] == mask_bwd["data"]["retained_values"]
    assert mask_fwd["data"]["retained_values"] + mask_fwd["data"]["dropped_values"] == 16
    assert identity_fwd["data"]["kind"] == "dropout_forward_identity" and identity_fwd["data"]["mask_backend"] is None


@pytest.mark.parametrize("make, prediction, target, op, kernel, reduction", [
    (nn.MeanSquaredError, [[1, 2]], [[0, 0]], "mse_loss", "loss.mse.{}_scalar", "mean"),
    (nn.CategoricalCrossEntropy, [[0.5, 0.5]], [[1, 0]], "categorical_cross_entropy",
     "loss.categorical_cross_entropy.{}_scalar", "batch_mean"),
    (lambda: nn.HyperbolicCrossEntropy(-1.0), [[0.0]], [[1.0]], "hyperbolic_cross_entropy",
     "loss.hyperbolic_cross_entropy.scalar_{}", "mean"),
    (nn.FocalLoss, [[0.5]], [[1]], "focal_loss", "scalar", "mean"),
    (nn.ContrastiveLoss, [[0.5]], [[1]], "contrastive_loss", None, None),
    (nn.TripletLoss, [[0.2, 0.5], [0.9, 0.1]], [[0, 0], [3, 0]], "triplet_loss", None, None),
])
def test_loss_class_events(events, make, prediction, target, op, kernel, reduction):
    loss = make()
    p = Tensor(len(prediction), len(prediction[0]), [float(v) for r in prediction for v in r])
    t = Tensor(len(target), len(target[0]), [float(v) for r in target for v in r])
    loss.forward(p, t)
    loss.backward(p, t)
    for direction in ("forward", "backward"):
        (payload,) = metas_after_shape(events, f"{op}_{direction}")
        d = payload["data"]
        assert set(payload) == {"op_name", "data"} and "fallback" not in d
        assert len(d) == 10 and d["backend"] == "cpu" and d["requested_backend"] == "auto"
        assert (d["rows"], d["cols"]) == (p.rows, p.cols) and d["empty"] is False
        if kernel is not None:
            assert d["kernel"] == kernel.format(direction)
        if reduction is not None:
            assert d["reduction"] == reduction


def test_pool2d_and_zrelativity_module_class_events(events):
    from zrel_models import assemble
    x = Tensor(1, 16, [float(i % 5) for i in range(16)])
    for mode in ("max", "avg"):
        pool = nn.Pool2d(mode, 1, 4, 4, (2, 2))
        pool.forward(x)
        pool.backward(x, Tensor(1, 4, [1.0] * 4))
    module = nn.ZRelativityModule(assemble(warp=2.0))
    d = module.parameter_dimension()
    module.forward(Tensor(2, 3, [1.0] * 6))
    module.backward(Tensor(2, 3, [1.0] * 6), Tensor(1, d, [1.0] * d))
    for op in ("max_pool2d_forward", "max_pool2d_backward", "avg_pool2d_forward", "avg_pool2d_backward"):
        (payload,) = metas_after_shape(events, op)
        data = payload["data"]
        assert set(payload) == {"op_name", "data"}
        assert len(data) == 22 and data["requested_backend"] == "auto" and data["kernel"] == "pool2d.scalar", op
        assert (data["input_values"], data["output_values"]) == (16, 4)
    assert metas_after_shape(events, "max_pool2d_backward")[0]["data"]["estimated_scatter_adds"] == 16
    for op, size in (("zrelativity_module_forward", 24), ("zrelativity_module_backward", 25)):
        (payload,) = metas_after_shape(events, op)
        data = payload["data"]
        assert set(payload) == {"op_name", "data"} and len(data) == size, op
        assert (data["backend"], data["requested_backend"], data["kind"]) == ("parameter_adapter", "host", "qn_nn_" + op)
