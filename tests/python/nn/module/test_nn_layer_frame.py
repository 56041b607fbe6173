"""The frame operations shared by the layer classes, run on each class."""
import math

import numpy as np
import pytest

import quenlith
from layer_arrays import tensor_of, values
from layer_threads import raised_on_another_thread
from quenlith import Tensor

nn = quenlith.nn


# name, constructor, input columns, parameter names in visit order, further state keys
LAYERS = {
    "Linear": (lambda: nn.Linear("fc", 3, 2), 3, ["fc::weight", "fc::bias"], []),
    "LayerNorm": (lambda: nn.LayerNorm("ln", 4, -1.0, 1e-5), 4, ["ln_gamma", "ln_beta"], []),
    "ZSpaceMixer": (lambda: nn.ZSpaceMixer("mix", 3), 3, ["mix"], []),
    "NonLiner": (lambda: nn.NonLiner("act", 3, slope=0.7, bias=0.1), 3, ["act::gain", "act::slope", "act::bias"], []),
    "WaveGate": (lambda: nn.WaveGate("wg", 3, -1.0, 0.5), 3, ["wg::gate", "wg::bias"], []),
    "WaveRnn": (lambda: nn.WaveRnn("r", 2, 3, 3, -1.0, 0.5), 8,
                ["r::conv::weight", "r::conv::bias", "r::gate::gate", "r::gate::bias", "r::readout", "r::bias"], []),
    "VellixRnn": (lambda: nn.VellixRnn("rnn", 3, 4, 2), 6,
                  ["rnn::input_kernel", "rnn::state_kernel", "rnn::phase_kernel", "rnn::bias", "rnn::phase_bias",
                   "rnn::anchor"], []),
    "BatchNorm1d": (lambda: nn.BatchNorm1d("bn", 3, 0.1, 1e-5), 3, ["bn::gamma", "bn::beta"],
                    ["bn::running_mean", "bn::running_var"]),
    "LoraLinear": (lambda: nn.LoraLinear(3, 3, 2, alpha=2.0, name="lo"), 3, ["lo::lora_a", "lo::lora_b"], []),
    "ZConv6DA": (lambda: nn.ZConv6DA("cv", 1, 1, (1, 1, 3)), 3, ["cv::weight", "cv::bias"], []),
    "ZSpaceLayerNorm": (lambda: nn.ZSpaceLayerNorm("zl", 3, -1.0, 1e-5, projector_gain=0.5), 3,
                        ["zl::gamma", "zl::beta"], []),
    "ZSpaceBatchNorm1d": (lambda: nn.ZSpaceBatchNorm1d("zb", 3, -1.0, 0.1, 1e-5), 3, ["zb::gamma", "zb::beta"],
                          ["zb::projector_gain", "zb::running_mean", "zb::running_var"]),
}


@pytest.fixture(params=sorted(LAYERS))
def case(request):
    make, cols, names, _ = LAYERS[request.param]
    return request.param, make, cols, names


# State entries that are built afresh from a scalar of the layer (no shared storage).
SCALAR_KEYS = {"zb::projector_gain"}


NOT_TOP_LEVEL = {"VellixRnn"}

# Output columns where they differ from the input columns.
OUT_COLS = {"VellixRnn": 4, "WaveRnn": 3, "Linear": 2}


def grad_of(class_name, rows, cols, fill=None, rng=None):
    """A gradient of the layer's output for `rows` input rows of `cols` columns."""
    shape = (rows, OUT_COLS.get(class_name, cols))
    return rng.normal(size=shape).astype(np.float32) if rng is not None else np.full(shape, fill)


def state_keys(class_name):
    return LAYERS[class_name][2] + LAYERS[class_name][3]


def run_backward(layer, x, g):
    # A forward pass first: batch normalisation differentiates through the
    # statistics its last forward pass cached.
    layer.forward(x)
    return layer.backward(x, g)


def sample_input(cols, rows=3):
    return tensor_of(np.arange(rows * cols, dtype=np.float32).reshape(rows, cols) * 0.37 - 1.1)


FRAME_SIGNATURES = [
    ("forward", "($self, input)"),
    ("__call__", "($self, x)"),
    ("backward", "($self, input, grad_output)"),
    ("attach_hypergrad", "($self, curvature, learning_rate, *, topos=None)"),
    ("attach_realgrad", "($self, learning_rate)"),
    ("zero_accumulators", "($self)"),
    ("apply_step", "($self, fallback_lr)"),
    ("state_dict", "($self)"),
    ("load_state_dict", "($self, state)"),
]


def test_frame_signatures_and_class_metadata(case):
    class_name, make, _, _ = case
    cls = type(make())
    assert cls is getattr(nn, class_name)
    # Only some classes are copied onto the top-level module.
    assert getattr(quenlith, class_name, None) is (None if class_name in NOT_TOP_LEVEL else cls)
    assert cls.__module__ == "quenlith.nn" and class_name in nn.__all__
    for name, signature in FRAME_SIGNATURES:
        assert getattr(cls, name).__text_signature__ == signature


def test_forward_and_call_agree(case):
    _, make, cols, _ = case
    layer = make()
    x = sample_input(cols)
    want = layer.forward(x).tolist()
    assert layer(x).tolist() == want and layer(x=x).tolist() == want
    with pytest.raises(TypeError):
        layer(input=x)


@pytest.mark.parametrize("call, text", [
    (lambda l, x: l.forward([1.0]), "argument 'input': 'list' object cannot be converted to 'Tensor'"),
    (lambda l, x: l(3), "argument 'x': 'int' object cannot be converted to 'Tensor'"),
    (lambda l, x: l.backward(x, None), "argument 'grad_output': 'NoneType' object cannot be converted to 'Tensor'"),
    (lambda l, x: l.attach_hypergrad("a", 0.1), "argument 'curvature': must be real number, not str"),
    (lambda l, x: l.attach_hypergrad(-1.0, 0.1, topos=3),
     "argument 'topos': 'int' object cannot be converted to 'OpenCartesianTopos'"),
    (lambda l, x: l.attach_realgrad(None), "argument 'learning_rate': must be real number, not NoneType"),
    (lambda l, x: l.apply_step([]), "argument 'fallback_lr': must be real number, not list"),
    (lambda l, x: l.load_state_dict("ab"), "argument 'state': Can't extract `str` to `Vec`"),
    (lambda l, x: l.load_state_dict(dict(l.state_dict())),
     "argument 'state': 'dict' object cannot be converted to 'Sequence'"),
    (lambda l, x: l.load_state_dict(5), "argument 'state': 'int' object cannot be converted to 'Sequence'"),
    (lambda l, x: l.load_state_dict([["a", x]]), "argument 'state': 'list' object cannot be converted to 'PyTuple'"),
    (lambda l, x: l.load_state_dict([(1, x)]), "argument 'state': 'int' object cannot be converted to 'PyString'"),
    (lambda l, x: l.load_state_dict([("a", 1.0)]),
     "argument 'state': 'float' object cannot be converted to 'Tensor'"),
])
def test_argument_errors_carry_the_argument_prefix(case, call, text):
    _, make, cols, _ = case
    layer = make()
    before = [(k, v.tolist()) for k, v in layer.state_dict()]
    with pytest.raises(TypeError) as err:
        call(layer, sample_input(cols))
    assert str(err.value) == text
    assert [(k, v.tolist()) for k, v in layer.state_dict()] == before


def test_a_state_item_of_another_length_has_no_prefix(case):
    _, make, cols, names = case
    x = sample_input(cols)
    with pytest.raises(ValueError) as err:
        make().load_state_dict([(names[0], x, 1)])
    assert str(err.value) == "expected tuple of length 2, but got tuple of length 3"


def test_state_dict_is_byte_sorted_and_shares_storage(case):
    class_name, make, _, _ = case
    names = state_keys(class_name)
    layer = make()
    state = layer.state_dict()
    assert all(type(item) is tuple and len(item) == 2 for item in state)
    assert [k for k, _ in state] == sorted(names, key=lambda n: n.encode())
    again = layer.state_dict()
    tokens = lambda pairs: [v.storage_token() for k, v in pairs if k not in SCALAR_KEYS]
    assert tokens(state) == tokens(again)
    # Loading what state_dict returned changes nothing, storage included.
    layer.load_state_dict(state)
    assert [(k, v.tolist()) for k, v in layer.state_dict()] == [(k, v.tolist()) for k, v in state]
    assert tokens(layer.state_dict()) == tokens(state)


def test_load_replaces_values_last_pair_wins_and_unknown_names_are_ignored(case):
    class_name, make, _, _ = case
    names = state_keys(class_name)
    layer = make()
    state = dict(layer.state_dict())
    pairs = []
    for i, name in enumerate(names):
        rows, cols = state[name].shape()
        pairs.append((name, Tensor(rows, cols, [9.0] * (rows * cols))))
        fill = 0.25 if name in SCALAR_KEYS else float(i + 2)
        pairs.append((name, Tensor(rows, cols, [fill] * (rows * cols))))
    new = dict(pairs)
    layer.load_state_dict(tuple(pairs) + (("unknown::weight", Tensor(1, 1, [0.0])),))
    for name, value in layer.state_dict():
        assert value.tolist() == new[name].tolist()
        if name not in SCALAR_KEYS:
            assert value.storage_token() == new[name].storage_token()


def test_load_walk_stops_at_the_first_failure_and_keeps_earlier_changes(case):
    _, make, _, names = case
    layer = make()
    state = dict(layer.state_dict())
    with pytest.raises(RuntimeError) as err:
        layer.load_state_dict([])
    assert names[0] in str(err.value)
    first = names[0]
    rows, cols = state[first].shape()
    # Wrong shape: the parameter's shape is named first.
    with pytest.raises(RuntimeError) as err:
        layer.load_state_dict([(first, Tensor(rows, cols + 1, [0.0] * (rows * (cols + 1))))])
    text = str(err.value)
    assert text.index(f"({rows}, {cols})") < text.index(f"({rows}, {cols + 1})")
    if len(names) > 1:
        replacement = Tensor(rows, cols, [5.0] * (rows * cols))
        with pytest.raises(RuntimeError) as err:
            layer.load_state_dict([(first, replacement)])
        assert names[1] in str(err.value)
        assert dict(layer.state_dict())[first].tolist() == replacement.tolist()


@pytest.mark.parametrize("call", [
    lambda l: l.attach_hypergrad(0.5, 0.1),
    lambda l: l.attach_hypergrad(-1.0, 0.0),
    lambda l: l.attach_realgrad(0.0),
    lambda l: l.apply_step(0.0),
    lambda l: l.apply_step(math.nan),
    lambda l: l.apply_step(-1.0),
])
def test_tape_and_step_failures(case, call):
    _, make, _, _ = case
    layer = make()
    with pytest.raises(RuntimeError):
        call(layer)


def test_apply_step_checks_the_rate_with_tapes_attached(case):
    _, make, _, _ = case
    layer = make()
    layer.attach_realgrad(0.1)
    with pytest.raises(RuntimeError):
        layer.apply_step(0.0)
    layer.apply_step(0.1)


def test_parameters_without_gradient_stay_unchanged(case):
    _, make, _, _ = case
    layer = make()
    before = [(k, v.tolist()) for k, v in layer.state_dict()]
    layer.apply_step(0.5)
    assert [(k, v.tolist()) for k, v in layer.state_dict()] == before


def test_topos_none_equals_no_topos(case):
    class_name, make, cols, _ = case
    results = []
    for kwargs in [{}, {"topos": None}]:
        layer = make()
        layer.attach_hypergrad(-1.0, 0.05, **kwargs)
        x = sample_input(cols)
        run_backward(layer, x, tensor_of(grad_of(class_name, 3, cols, 1.0)))
        layer.apply_step(0.1)
        results.append([(k, v.tolist()) for k, v in layer.state_dict()])
    assert results[0] == results[1]


def test_foreign_thread_gets_the_panic_exception(case):
    class_name, make, cols, _ = case
    layer = make()
    x = sample_input(cols)
    errors = raised_on_another_thread(
        [lambda: layer.forward(x), lambda: layer.state_dict(), lambda: layer.apply_step(0.1)])
    assert len(errors) == 3
    for type_name, text in errors:
        assert type_name == "PanicException"
        assert f"quenlith::nn::Py{class_name} is unsendable, but sent to another thread" in text
    assert layer(x).tolist() == layer.forward(x).tolist()


# --- gradients and steps ---------------------------------------------------

TOPOS = (-1.0, 1e-6, 0.3, 8, 64)


def layer_norm_grads(x, g, gamma, curvature, epsilon):
    eps = (math.sqrt(-curvature) * 0.1 + 1.0) * epsilon
    mean = x.mean(axis=1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=1, keepdims=True)
    xhat = (x - mean) / np.sqrt(var + eps)
    dxhat = g * gamma
    dx = (dxhat - dxhat.mean(axis=1, keepdims=True) - xhat * (dxhat * xhat).mean(axis=1, keepdims=True)) \
        / np.sqrt(var + eps)
    # The layer accumulates the batch mean of the parameter gradients.
    return dx, {"ln_gamma": (g * xhat).mean(axis=0, keepdims=True), "ln_beta": g.mean(axis=0, keepdims=True)}


def batch_norm_grads(x, g, gamma, epsilon):
    # Training mode: the batch's own statistics over axis 0.
    mean = x.mean(axis=0, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=0, keepdims=True)
    invstd = 1.0 / np.sqrt(var + epsilon)
    xhat = (x - mean) * invstd
    dxhat = g * gamma
    dx = invstd * (dxhat - dxhat.mean(axis=0, keepdims=True) - xhat * (dxhat * xhat).mean(axis=0, keepdims=True))
    return dx, {"bn::gamma": (g * xhat).mean(axis=0, keepdims=True), "bn::beta": g.mean(axis=0, keepdims=True)}


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


def vellix_rnn_reference(x, g, state, input_dim=3, hidden=4, steps=2):
    """Gated anchored recurrence (the layer's header states the update):
    [drive | reset] = x_t Wi + h_t Ws + b, gate = sigmoid(h_t Wp + reset + pb),
    h_(t+1) = h_t gate + tanh(drive) (1 - gate) + anchor tanh(reset), h_0 = anchor.
    The gradient reaching h_0 is dropped; parameter gradients are batch means."""
    wi, ws, wp = state["rnn::input_kernel"], state["rnn::state_kernel"], state["rnn::phase_kernel"]
    b, pb, anchor = state["rnn::bias"], state["rnn::phase_bias"], state["rnn::anchor"]
    batch = x.shape[0]
    h = np.repeat(anchor, batch, axis=0)
    kept = []
    for t in range(steps):
        xt = x[:, t * input_dim:(t + 1) * input_dim]
        c = xt @ wi + h @ ws + b
        d, r = np.tanh(c[:, :hidden]), np.tanh(c[:, hidden:])
        gate = sigmoid(h @ wp + c[:, hidden:] + pb)
        kept.append((xt, h, d, r, gate))
        h = h * gate + d * (1 - gate) + anchor * r
    out = h
    grads = {k: np.zeros_like(v) for k, v in state.items()}
    dx = np.zeros_like(x)
    delta = g
    for t in reversed(range(steps)):
        xt, h, d, r, gate = kept[t]
        dgate_pre = gate * (1 - gate) * (delta * h - delta * d)
        dc = np.concatenate([(1 - d * d) * delta * (1 - gate), dgate_pre + (1 - r * r) * delta * anchor], axis=1)
        grads["rnn::input_kernel"] += xt.T @ dc
        grads["rnn::state_kernel"] += h.T @ dc
        grads["rnn::phase_kernel"] += h.T @ dgate_pre
        grads["rnn::bias"] += dc.sum(axis=0, keepdims=True)
        grads["rnn::phase_bias"] += dgate_pre.sum(axis=0, keepdims=True)
        grads["rnn::anchor"] += (delta * r).sum(axis=0, keepdims=True)
        dx[:, t * input_dim:(t + 1) * input_dim] = dc @ wi.T
        delta = delta * gate + dc @ ws.T + dgate_pre @ wp.T
    return out, dx, {k: v / batch for k, v in grads.items()}


def non_liner_grads(x, g, state):
    # Euclidean tanh: y = gain tanh(slope x + bias), batch-mean parameter gradients.
    gain, slope, bias = state["act::gain"], state["act::slope"], state["act::bias"]
    f = np.tanh(slope * x + bias)
    dpre = g * gain * (1 - f * f)
    return dpre * slope, {"act::gain": (g * f).mean(axis=0, keepdims=True),
                          "act::slope": (dpre * x).mean(axis=0, keepdims=True),
                          "act::bias": dpre.mean(axis=0, keepdims=True)}


def linear_grads(x, g, weight):
    return g @ weight.T, {"fc::weight": x.T @ g / len(x), "fc::bias": g.mean(axis=0, keepdims=True)}


def mixer_grads(x, g, gate):
    return g * gate, {"mix": (g * x).mean(axis=0, keepdims=True)}


def grads_of(class_name, layer, x, g):
    state = {k: values(v) for k, v in layer.state_dict()}
    if class_name == "LayerNorm":
        return layer_norm_grads(x, g, state["ln_gamma"], -1.0, values(Tensor(1, 1, [1e-5]))[0, 0])
    if class_name in ("LoraLinear", "ZConv6DA", "WaveGate", "WaveRnn") or (class_name.startswith("ZSpace") and class_name != "ZSpaceMixer"):
        return None
    if class_name == "NonLiner":
        return non_liner_grads(x, g, state)
    if class_name == "Linear":
        return linear_grads(x, g, state["fc::weight"])
    if class_name == "VellixRnn":
        return vellix_rnn_reference(x, g, state)[1:]
    if class_name == "BatchNorm1d":
        return batch_norm_grads(x, g, state["bn::gamma"], values(Tensor(1, 1, [1e-5]))[0, 0])
    return mixer_grads(x, g, state["mix"])


# VellixRnn saturates its intermediates with the anchor tape's topos: a window
# wider than every value keeps the numpy reference exact (the narrow window is
# checked on its own below).
WIDE_TOPOS = (-1.0, 1e-6, 1000.0, 8, 64)


def topos_of(class_name):
    return WIDE_TOPOS if class_name == "VellixRnn" else TOPOS


# attach(layer, topos arguments), reference tape(rows, cols, topos arguments)
TAPES = {
    "plain": (lambda layer, t: None, None),
    "realgrad": (lambda layer, t: layer.attach_realgrad(0.2), lambda r, c, t: quenlith.Realgrad(0.2, r, c)),
    "hypergrad": (lambda layer, t: layer.attach_hypergrad(-1.0, 0.05),
                  lambda r, c, t: quenlith.Hypergrad(-1.0, 0.05, r, c)),
    "topos": (lambda layer, t: layer.attach_hypergrad(-1.0, 0.05, topos=quenlith.OpenCartesianTopos(*t)),
              lambda r, c, t: quenlith.Hypergrad(-1.0, 0.05, r, c, topos=quenlith.OpenCartesianTopos(*t))),
}


@pytest.mark.parametrize("tape", sorted(TAPES))
def test_steps_follow_the_attached_tapes(case, tape):
    class_name, make, cols, _ = case
    attach, reference = TAPES[tape]
    layer = make()
    attach(layer, topos_of(class_name))
    fallback = 0.1
    rng = np.random.default_rng(7)
    for step in range(3):
        x = rng.normal(size=(4, cols)).astype(np.float32) * 2.0 + 0.5
        g = grad_of(class_name, 4, cols, rng=rng)
        before = {k: values(v) for k, v in layer.state_dict()}
        reference_grads = grads_of(class_name, layer, x.astype(np.float64), g.astype(np.float64))
        if reference_grads is None:
            pytest.skip("this layer's parameter gradients are checked by the layer's own tests")
        want_dx, want_grads = reference_grads
        dx = run_backward(layer, tensor_of(x), tensor_of(g))
        np.testing.assert_allclose(values(dx), want_dx, rtol=1e-4, atol=1e-5)
        layer.apply_step(fallback)
        after = {k: values(v) for k, v in layer.state_dict()}
        for name, grad in want_grads.items():
            if reference is None:
                want = before[name] - fallback * grad
            else:
                r, c = grad.shape
                t = reference(r, c, topos_of(class_name))
                t.accumulate_wave(tensor_of(grad))
                w = tensor_of(before[name])
                t.apply(w)
                want = values(w)
            np.testing.assert_allclose(after[name], want, rtol=1e-4, atol=1e-5, err_msg=f"{name} step {step}")
            assert not np.array_equal(after[name], before[name])
        layer.zero_accumulators()


def test_topos_changes_the_step(case):
    class_name, make, cols, _ = case
    results = []
    for kwargs in [{}, {"topos": quenlith.OpenCartesianTopos(-1.0, 1e-6, 1e-4, 8, 64)}]:
        layer = make()
        layer.attach_hypergrad(-1.0, 0.05, **kwargs)
        run_backward(layer, sample_input(cols), tensor_of(grad_of(class_name, 3, cols, 4.0)))
        layer.apply_step(0.1)
        results.append([v.tolist() for _, v in layer.state_dict()])
    assert results[0] != results[1]


@pytest.mark.parametrize("tape", sorted(TAPES))
def test_zero_accumulators_drops_pending_gradients(case, tape):
    class_name, make, cols, names = case
    attach, reference = TAPES[tape]
    layer = make()
    attach(layer, topos_of(class_name))
    before = {k: v for k, v in layer.state_dict()}
    run_backward(layer, sample_input(cols), tensor_of(grad_of(class_name, 3, cols, 2.0)))
    layer.zero_accumulators()
    layer.apply_step(0.1)
    for name, value in layer.state_dict():
        if name not in names:
            continue  # running statistics move with every training forward pass
        want = before[name].tolist()
        if reference is not None:
            # A step of an emptied tape is the step of a fresh one (a hyperbolic
            # tape still projects the values).
            rows, cols_ = value.shape()
            w = Tensor(rows, cols_, [v for row in want for v in row])
            reference(rows, cols_, topos_of(class_name)).apply(w)
            want = w.tolist()
        np.testing.assert_allclose(values(value), np.array(want), rtol=0, atol=1e-6)


def test_vellix_rnn_forward_follows_the_recurrence():
    layer = nn.VellixRnn("rnn", 3, 4, 2)
    # Non-zero biases and a changed anchor so that every term of the update counts.
    rng = np.random.default_rng(3)
    layer.load_state_dict([(k, tensor_of(values(v) + rng.normal(size=v.shape()) * 0.3)) for k, v in layer.state_dict()])
    state = {k: values(v) for k, v in layer.state_dict()}
    x = rng.normal(size=(5, 6))
    want, _, _ = vellix_rnn_reference(x, np.zeros((5, 4)), state)
    np.testing.assert_allclose(values(layer.forward(tensor_of(x))), want, rtol=1e-5, atol=1e-6)


def test_vellix_rnn_saturates_with_the_anchor_topos():
    x = tensor_of(np.random.default_rng(4).normal(size=(3, 6)) * 3.0)
    plain = values(nn.VellixRnn("rnn", 3, 4, 2).forward(x))
    layer = nn.VellixRnn("rnn", 3, 4, 2)
    layer.attach_hypergrad(-1.0, 0.05, topos=quenlith.OpenCartesianTopos(-1.0, 1e-6, 0.02, 8, 64))
    out = values(layer.forward(x))
    assert np.abs(plain).max() > 0.05
    assert np.abs(out).max() <= 0.02 + 1e-9
