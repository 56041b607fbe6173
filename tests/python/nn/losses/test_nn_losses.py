"""The six loss classes: settings and their clamps, values and gradients,
errors, empty inputs, thread checks, and agreement with PyTorch."""
import math

import numpy as np
import pytest

import quenlith
from layer_arrays import tensor_of, values
from layer_threads import raised_on_another_thread
from quenlith import Tensor

nn = quenlith.nn
inf, nan = math.inf, math.nan
LOSSES = ["MeanSquaredError", "CategoricalCrossEntropy", "HyperbolicCrossEntropy", "FocalLoss",
          "ContrastiveLoss", "TripletLoss"]


def f32(value):
    return float(np.float32(value))


def build(name):
    return nn.HyperbolicCrossEntropy(-1.0) if name == "HyperbolicCrossEntropy" else getattr(nn, name)()


def test_signatures_and_names():
    assert [(n, getattr(nn, n).__text_signature__) for n in LOSSES] == [
        ("MeanSquaredError", "()"), ("CategoricalCrossEntropy", "(*, epsilon=None)"),
        ("HyperbolicCrossEntropy", "(curvature, *, epsilon=None)"),
        ("FocalLoss", "(alpha=0.25, gamma=2.0, *, epsilon=None)"), ("ContrastiveLoss", "(margin=1.0)"),
        ("TripletLoss", "(margin=1.0)")]
    assert nn.CrossEntropy is nn.HyperbolicCrossEntropy
    for name in LOSSES:
        cls = getattr(nn, name)
        assert cls.__module__ == "quenlith.nn"
        assert cls.forward.__text_signature__ == cls.backward.__text_signature__ == "($self, prediction, target)"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


@pytest.mark.parametrize("make, getters", [
    (lambda: nn.CategoricalCrossEntropy(), {"epsilon": 9.999999717180685e-10}),
    (lambda: nn.CategoricalCrossEntropy(epsilon=None), {"epsilon": 9.999999717180685e-10}),
    (lambda: nn.CategoricalCrossEntropy(epsilon=7), {"epsilon": 1.0}),
    (lambda: nn.CategoricalCrossEntropy(epsilon=0), {"epsilon": 9.999999960041972e-13}),
    (lambda: nn.CategoricalCrossEntropy(epsilon=nan), {"epsilon": 9.999999717180685e-10}),
    (lambda: nn.HyperbolicCrossEntropy(-1), {"curvature": -1.0, "epsilon": 9.999999747378752e-06}),
    (lambda: nn.HyperbolicCrossEntropy(curvature=-2.5, epsilon=0.9), {"curvature": -2.5,
                                                                     "epsilon": 0.4999989867210388}),
    (lambda: nn.HyperbolicCrossEntropy(-1, epsilon=inf), {"epsilon": 9.999999747378752e-06}),
    (lambda: nn.HyperbolicCrossEntropy(-1e-40), {"curvature": f32(-1e-40)}),
    (lambda: nn.FocalLoss(), {"alpha": 0.25, "gamma": 2.0}),
    (lambda: nn.FocalLoss(5.0), {"alpha": 1.0}),
    (lambda: nn.FocalLoss(-1), {"alpha": 0.0}),
    (lambda: nn.FocalLoss(nan), {"alpha": 0.25}),
    (lambda: nn.FocalLoss(gamma=-3), {"gamma": 0.0}),
    (lambda: nn.FocalLoss(0.5, inf), {"alpha": 0.5, "gamma": 0.0}),
    (lambda: nn.TripletLoss(-2), {"margin": 0.0}),
    (lambda: nn.TripletLoss(margin=0.5), {"margin": 0.5}),
    (lambda: nn.ContrastiveLoss(inf), {"margin": 0.0}),
    (lambda: nn.ContrastiveLoss(), {"margin": 1.0}),
])
def test_settings_read_back_clamped(make, getters):
    loss = make()
    assert {k: getattr(loss, k) for k in getters} == getters
    for key in getters:
        with pytest.raises(AttributeError):
            setattr(loss, key, 0.5)


def test_focal_epsilon_has_no_getter_but_clamps_the_probability():
    assert not hasattr(nn.FocalLoss(), "epsilon")
    p, t = Tensor(1, 1, [1.0]), Tensor(1, 1, [0.0])
    # A probability of 1 for a negative is clamped to 1 - epsilon: a larger
    # epsilon gives a smaller, finite loss.
    small = values(nn.FocalLoss(epsilon=1e-6)(p, t))[0, 0]
    large = values(nn.FocalLoss(epsilon=0.4)(p, t))[0, 0]
    assert math.isfinite(small) and 0 < large < small


@pytest.mark.parametrize("curvature, shown", [(0.0, "0"), (-0.0, "-0"), (2.5, "2.5"), (inf, "inf"), (nan, "NaN")])
def test_hyperbolic_needs_a_negative_finite_curvature(curvature, shown):
    for kwargs in [{}, {"epsilon": 0.1}]:
        with pytest.raises(RuntimeError) as err:
            nn.HyperbolicCrossEntropy(curvature, **kwargs)
        assert str(err.value) == f"hyperbolic operations require negative curvature; received {shown}"


@pytest.mark.parametrize("call", [
    lambda: nn.HyperbolicCrossEntropy(),
    lambda: nn.HyperbolicCrossEntropy(-1.0, 0.1),
    lambda: nn.CategoricalCrossEntropy(0.1),
    lambda: nn.FocalLoss(0.25, 2.0, 1e-6),
    lambda: nn.MeanSquaredError(1),
    lambda: nn.ContrastiveLoss(margin="x"),
    lambda: nn.TripletLoss(None),
    lambda: nn.FocalLoss(alpha=None),
])
def test_constructor_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def rows(r):
    return Tensor(len(r), len(r[0]), [float(v) for row in r for v in row])


@pytest.mark.parametrize("make, prediction, target, loss, grad", [
    (nn.MeanSquaredError, [[1, 2]], [[0, 0]], 2.5, [[1, 2]]),
    (nn.CategoricalCrossEntropy, [[0.5, 0.5]], [[1, 0]], math.log(2), [[-2, 0]]),
    # The probability is clamped below at epsilon: a zero gives -ln(1e-9).
    (nn.CategoricalCrossEntropy, [[0.0, 1.0]], [[1, 0]], -math.log(f32(1e-9)), [[-1 / f32(1e-9), 0]]),
    (lambda: nn.HyperbolicCrossEntropy(-1), [[0]], [[1]], math.log(2), [[0.5 - (1 - f32(1e-5))]]),
    # Curvature -4 doubles the logits; both rows give the same term.
    (lambda: nn.HyperbolicCrossEntropy(-4), [[0.5], [-0.5]], [[1], [0]],
     (1 - f32(1e-5)) * math.log1p(math.exp(-1.0)) + f32(1e-5) * math.log1p(math.exp(1.0)),
     [[(1 / (1 + math.exp(-1.0)) - (1 - f32(1e-5))) * 2 / 2], [(1 / (1 + math.exp(1.0)) - f32(1e-5)) * 2 / 2]]),
    (nn.FocalLoss, [[0.5]], [[1]], 0.0433217, [[-0.2982868]]),
    (nn.FocalLoss, [[0.5]], [[0]], 0.1299651, None),
    (nn.ContrastiveLoss, [[0.5]], [[1]], 0.25, [[1.0]]),
    (nn.ContrastiveLoss, [[0.5]], [[0]], 0.25, [[-1.0]]),
    (nn.ContrastiveLoss, [[2.0]], [[0]], 0.0, [[0.0]]),
    (nn.TripletLoss, [[0.2, 0.5], [0.9, 0.1]], [[0, 0], [3, 0]], 3.05, [[0.5, -0.5], [1.5, -1.5]]),
    # Only columns 0 and 1 of the prediction and column 0 of the target count.
    (lambda: nn.TripletLoss(0.0), [[0.5, 0.2, 9.0]], [[-2, 7, 7]], 0.6, [[2.0, -2.0, 0.0]]),
])
def test_values_and_gradients(make, prediction, target, loss, grad):
    p, t = rows(prediction), rows(target)
    obj = make()
    out = obj.forward(p, t)
    assert out.shape() == (1, 1)
    assert values(out)[0, 0] == pytest.approx(loss, rel=1e-5)
    if grad is not None:
        g = obj.backward(p, t)
        assert g.shape() == p.shape()
        np.testing.assert_allclose(values(g), np.array(grad, dtype=np.float64), rtol=1e-5, atol=1e-7)


@pytest.mark.parametrize("name", LOSSES)
def test_call_forms_agree_and_one_tensor_may_be_both_arguments(name):
    loss = build(name)
    p = rows([[0.2, 0.7], [0.9, 0.4]])
    t = rows([[0.0, 1.0], [1.0, 0.0]])
    expected = loss.forward(p, t).tolist()
    assert loss(p, t).tolist() == expected
    assert loss.forward(target=t, prediction=p).tolist() == expected
    assert loss(prediction=p, target=t).tolist() == expected
    # Repeated backward calls need no forward and give the same result.
    assert loss.backward(p, t).tolist() == loss.backward(p, t).tolist()
    assert values(loss(p, p)).shape == (1, 1)


@pytest.mark.parametrize("name", LOSSES)
def test_argument_and_shape_errors(name):
    loss = build(name)
    p = rows([[0.5, 0.5]])
    for call in [lambda: loss.forward(p), lambda: loss.forward(p, p, p), lambda: loss(p, target=p, extra=1),
                 lambda: loss.backward(p, [[0.5, 0.5]])]:
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError) as err:
        loss.forward(1.0, p)
    assert "prediction" in str(err.value)
    for call in [loss.forward, loss.backward]:
        with pytest.raises(RuntimeError) as err:
            call(Tensor(2, 3, [0.1] * 6), Tensor(3, 2, [0.1] * 6))
        assert str(err.value) == "shape mismatch: left=(2, 3), right=(3, 2) cannot be combined"
        for bad_p, bad_t, label in [([nan, 0.5], [0.5, 0.5], "loss_prediction"),
                                    ([nan, 0.5], [inf, 0.5], "loss_prediction"),
                                    ([0.5, 0.5], [0.5, nan], "loss_target")]:
            with pytest.raises(RuntimeError) as err:
                call(rows([bad_p]), rows([bad_t]))
            assert str(err.value).startswith(f"non-finite value detected for {label}; rewrite monad absorbed ")


def test_triplet_needs_two_columns_after_the_shape_and_value_checks():
    loss = nn.TripletLoss()
    col = Tensor(4, 1, [0.5] * 4)
    for call in [loss.forward, loss.backward]:
        with pytest.raises(ValueError) as err:
            call(col, col)
        assert str(err.value) == "invalid tensor dimensions (4 x 1)"
        with pytest.raises(RuntimeError):
            call(col, Tensor(4, 1, [nan] * 4))
    with pytest.raises(ValueError):
        loss(Tensor(0, 1, []), Tensor(0, 1, []))


@pytest.mark.parametrize("name", LOSSES)
def test_empty_inputs_give_zero(name):
    loss = build(name)
    shape = (0, 2) if name == "TripletLoss" else (0, 3)
    empty = Tensor(*shape, [])
    assert loss.forward(empty, empty).tolist() == [[0.0]]
    g = loss.backward(empty, empty)
    assert g.shape() == shape
    if name != "TripletLoss":
        cols = Tensor(2, 0, [])
        assert loss(cols, cols).tolist() == [[0.0]] and loss.backward(cols, cols).shape() == (2, 0)


def test_a_foreign_thread_gets_the_panic_exception():
    p = rows([[0.5]])
    objs = [build(name) for name in LOSSES]
    calls = [lambda o=o: o.forward(p, p) for o in objs] + [lambda: objs[3].alpha, lambda: objs[3](p, p)]
    errors = raised_on_another_thread(calls)
    expected = [f"quenlith::nn::Py{name} is unsendable, but sent to another thread" for name in LOSSES]
    assert errors == [("PanicException", text) for text in expected + expected[3:4] * 2]
    assert values(objs[3](p, p))[0, 0] > 0


torch = pytest.importorskip("torch")
F = torch.nn.functional


@pytest.mark.parametrize("seed", [0, 1])
def test_agreement_with_torch(seed):
    rng = np.random.default_rng(seed)
    shape = (17, 9)
    x = rng.standard_normal(shape).astype(np.float32)
    y = rng.standard_normal(shape).astype(np.float32)

    def both(loss, p, t):
        return values(loss.forward(tensor_of(p), tensor_of(t)))[0, 0], values(loss.backward(tensor_of(p), tensor_of(t)))

    def torch_grad(fn, p, t):
        tp = torch.tensor(p, dtype=torch.float64, requires_grad=True)
        out = fn(tp, torch.tensor(t, dtype=torch.float64))
        out.backward()
        return out.item(), tp.grad.numpy()

    def close(ours, theirs):
        assert ours[0] == pytest.approx(theirs[0], rel=1e-5)
        np.testing.assert_allclose(ours[1], theirs[1], rtol=1e-5, atol=1e-5 * np.abs(theirs[1]).max())

    close(both(nn.MeanSquaredError(), x, y), torch_grad(F.mse_loss, x, y))

    # One-hot targets against the NLL of the log-probabilities.
    probs = np.exp(x) / np.exp(x).sum(axis=1, keepdims=True)
    labels = rng.integers(0, shape[1], shape[0])
    onehot = np.eye(shape[1], dtype=np.float32)[labels]
    close(both(nn.CategoricalCrossEntropy(), probs.astype(np.float32), onehot),
          torch_grad(lambda p, _: F.nll_loss(torch.log(p), torch.tensor(labels)), probs.astype(np.float32), onehot))

    # Curvature -1: logits unscaled, labels in (0, 1) untouched by the clamp.
    soft = rng.uniform(0.01, 0.99, shape).astype(np.float32)
    close(both(nn.HyperbolicCrossEntropy(-1.0), x, soft), torch_grad(F.binary_cross_entropy_with_logits, x, soft))
