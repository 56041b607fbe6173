"""Route labels of the layer and loss events inside a ModuleTrainer step on
the "wgpu" route: a tensor utility over fewer values than the threshold runs
on the CPU, one over at least that many on the GPU, and every layer reports
the route it was given."""
import numpy as np
import pytest

import quenlith
from meta_events import metas  # noqa: F401 (metas is a fixture)
from quenlith import Tensor

nn = quenlith.nn

NARROW, WIDE = 1023, 1024
THRESHOLD_VARIABLE = "QUENLITH_TENSOR_UTIL_WGPU_MIN_VALUES"

# The keys of each event that carry the route of its own tensor utilities.
ROUTE_KEYS = {
    "relu_forward": ["requested_backend"],
    "relu_backward": ["requested_backend", "mask_backend"],
    "dropout_forward": ["mask_backend"],
    "dropout_backward": ["mask_backend"],
    "non_liner_forward": ["preactivation_backend", "broadcast_backend"],
    "non_liner_backward": ["preactivation_backend", "input_gradient_backend", "gradient_reduction_backend"],
    "layer_norm_backward": ["input_gradient_reduction_backend", "affine_gradient_backend"],
    "zspace_softmax_forward": ["backend"],
    "zspace_softmax_backward": ["requested_backend"],
    "mse_loss_forward": ["requested_backend"],
    "mse_loss_backward": ["requested_backend"],
}

# Labels of the same events that do not follow the route: fixed path labels,
# and the context's own requests ("wgpu" route, softmax and layer-norm
# requests "auto" on a wgpu device).
FIXED = {
    "relu_forward": {"backend": "cpu", "mask_backend": None},
    "relu_backward": {"backend": "cpu"},
    "dropout_forward": {"backend": "composite", "requested_backend": "auto", "rng_backend": "cpu"},
    "dropout_backward": {"backend": "composite", "requested_backend": "auto", "rng_backend": "cpu"},
    "non_liner_forward": {"backend": "composite", "requested_backend": "auto", "input_gradient_backend": None,
                          "gradient_reduction_backend": None},
    "non_liner_backward": {"backend": "composite", "requested_backend": "auto", "broadcast_backend": None},
    "layer_norm_backward": {"backend": "hybrid", "requested_backend": "auto", "input_gradient_backend": "hybrid",
                            "normalization_backend": "cpu"},
    "zspace_softmax_forward": {"requested_backend": "wgpu", "softmax_requested_backend": "auto"},
    "zspace_softmax_backward": {"backend": "cpu", "softmax_requested_backend": "auto"},
    "mse_loss_forward": {"backend": "cpu"},
    "mse_loss_backward": {"backend": "cpu"},
}


def block(tag, width):
    """The layers of one side of the threshold, all over `width` columns."""
    return [nn.Relu(), nn.Dropout(0.25, seed=5), nn.NonLiner(tag + "_act", width),
            nn.LayerNorm(tag + "_ln", width, -1.0, 1e-5), nn.ZSpaceSoftmax(-1.0, 1.0)]


def step(backend, rows, monkeypatch, threshold_text, seen=None):
    """One training step of a two-block network on a one-batch epoch; the
    batch's loss and the parameters after the step."""
    # The strict GPU audit of the trainer would turn the CPU half of the
    # threshold into an error.
    monkeypatch.delenv("QUENLITH_STRICT_GPU", raising=False)
    if threshold_text is None:
        monkeypatch.delenv(THRESHOLD_VARIABLE, raising=False)
    else:
        monkeypatch.setenv(THRESHOLD_VARIABLE, threshold_text)
    trainer = nn.ModuleTrainer(backend=backend)
    model = nn.Sequential()
    layers = block("narrow", NARROW) + [nn.Linear("mix", NARROW, WIDE)] + block("wide", WIDE)
    for layer in layers + [nn.Linear("head", WIDE, 1)]:
        model.add(layer)
    trainer.prepare(model)
    rng = np.random.default_rng(3)
    x = rng.uniform(-1.0, 1.0, size=(rows, NARROW)).astype(np.float32)
    y = rng.uniform(-1.0, 1.0, size=(rows, 1)).astype(np.float32)
    batch = (Tensor(rows, NARROW, x.ravel().tolist()), Tensor(rows, 1, y.ravel().tolist()))
    if seen is not None:
        seen.clear()
    stats = trainer.train_epoch(model, nn.MeanSquaredError(), [batch], trainer.roundtable(rows, 1))
    assert stats.batches == 1
    return stats.total_loss, [(name, np.array(t.tolist())) for name, t in model.state_dict()]


@pytest.mark.parametrize("threshold_text, threshold, rows", [
    (None, 1024, 1),      # 1023 values on the CPU, 1024 on the GPU
    ("+2048", 2048, 2),   # read on the step: 2046 on the CPU, 2048 on the GPU
    ("0", 0, 1),          # every utility on the GPU, the loss's single value too
])
def test_trainer_step_route_labels_switch_at_the_threshold(metas, monkeypatch, threshold_text, threshold, rows):
    loss, params = step("wgpu", rows, monkeypatch, threshold_text, metas)
    events = [(m["payload"]["op_name"], m["payload"]["data"]) for m in metas]

    def label(values):
        return "cpu" if values < threshold else "wgpu"

    routes = [d for op, d in events if op == "tensor_util_route"]
    assert routes
    for d in routes:
        assert d == {"requested_backend": "wgpu", "selected_backend": label(d["values"]),
                     "status": "cpu_threshold" if d["values"] < threshold else "wgpu",
                     "choice_source": "threshold_guard", "values": d["values"], "threshold": threshold}
    for values in (rows * NARROW, rows * WIDE):
        assert any(d["values"] == values for d in routes), values

    seen = {}
    for op, d in events:
        if op not in ROUTE_KEYS:
            continue
        values = d["rows"] * d["cols"]
        expected = label(values)
        got = {k: d[k] for k in ROUTE_KEYS[op]}
        assert got == dict.fromkeys(ROUTE_KEYS[op], expected), (op, values, threshold)
        assert {k: d[k] for k in FIXED[op]} == FIXED[op], op
        seen.setdefault(op, set()).add(values)
    # Every layer event of both blocks, forward and backward, and the loss's.
    for op in ROUTE_KEYS:
        want = {rows} if op.startswith("mse") else {rows * NARROW, rows * WIDE}
        assert seen.get(op) == want, op
    assert np.isfinite(loss) and all(np.isfinite(p).all() for _, p in params)


def test_route_switch_leaves_the_step_result_alone(metas, monkeypatch):
    # The same step with every utility on the CPU: the GPU half of the
    # threshold changes where the work runs, not what it computes.
    loss, params = step("wgpu", 1, monkeypatch, None, metas)
    if not any(m["payload"]["data"].get("backend") == "wgpu_dense" for m in metas):
        pytest.skip("no GPU adapter: the wide half ran on the CPU fallback")
    cpu_loss, cpu_params = step("cpu", 1, monkeypatch, None)
    assert loss == pytest.approx(cpu_loss, rel=1e-5)
    assert [name for name, _ in params] == [name for name, _ in cpu_params]
    for (name, p), (_, q) in zip(params, cpu_params):
        np.testing.assert_allclose(p, q, rtol=1e-4, atol=1e-6, err_msg=name)
