"""Linear: the three constructor forms and their errors, and the passes, tapes
and steps beside torch.nn.Linear with autograd on the same weights."""
import math

import numpy as np
import pytest

import quenlith
from layer_arrays import tensor_of, values
from quenlith import Tensor

nn = quenlith.nn
torch = pytest.importorskip("torch")

EXPECTS = "Linear expects either (input_dim, output_dim, *, name=...) or (name, input_dim, output_dim); got {} " \
          "positional arguments"


def state_of(layer):
    return [(k, v.tolist()) for k, v in layer.state_dict()]


@pytest.mark.parametrize("args, kwargs, name", [
    ((4, 3), {}, "linear"),
    ((4, 3), {"name": "linear"}, "linear"),
    (("linear", 4, 3), {}, "linear"),
    ((4, 3, "linear"), {}, "linear"),
    ((4, 3), {"name": "enc"}, "enc"),
    (("enc", 4, 3), {}, "enc"),
    ((4, 3, "enc"), {}, "enc"),
    ((np.int64(4), np.uint8(3)), {}, "linear"),  # objects with __index__
    (("", 4, 3), {}, ""),
])
def test_constructor_forms_build_equal_layers(args, kwargs, name):
    layer = nn.Linear(*args, **kwargs)
    state = layer.state_dict()
    assert [(k, v.shape()) for k, v in state] == [(f"{name}::bias", (1, 3)), (f"{name}::weight", (4, 3))]
    assert [v.tolist() for _, v in state] == [v.tolist() for _, v in nn.Linear(4, 3).state_dict()]


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((), {}, TypeError, EXPECTS.format(0)),
    ((1,), {}, TypeError, EXPECTS.format(1)),
    ((1, 2, 3, 4), {}, TypeError, EXPECTS.format(4)),
    # Keywords are checked before the positional arguments are counted.
    ((1, 2, 3, 4), {"bias": True}, TypeError, "Linear got unexpected keyword argument 'bias'"),
    ((2, 3), {"bogus": 1}, TypeError, "Linear got unexpected keyword argument 'bogus'"),
    ((1,), {"name": 5}, TypeError, "'int' object cannot be converted to 'PyString'"),
    (("a", 4, 3), {"name": "b"}, TypeError, "Linear got multiple values for argument 'name'"),
    ((4, 3, "a"), {"name": "b"}, TypeError, "Linear got multiple values for argument 'name'"),
    # The name clash is reported before the other arguments are converted.
    (("a", -4, 3.5), {"name": "b"}, TypeError, "Linear got multiple values for argument 'name'"),
    ((4, 3, 5), {}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ((4, 3), {"name": None}, TypeError, "'NoneType' object cannot be converted to 'PyString'"),
    ((4.0, 3), {}, TypeError, "'float' object cannot be interpreted as an integer"),
    (("a", 4, "3"), {}, TypeError, "'str' object cannot be interpreted as an integer"),
    # Conversions run left to right: the first failure is raised.
    ((4.0, -1), {}, TypeError, "'float' object cannot be interpreted as an integer"),
    ((-1, 3), {}, OverflowError, None),
    ((4, 2 ** 64), {}, OverflowError, None),
    ((0, 3), {}, ValueError, "invalid tensor dimensions (0 x 3)"),
    ((4, 0), {}, ValueError, "invalid tensor dimensions (4 x 0)"),
    # Checked volumes: the element count never wraps.
    ((2 ** 40, 2 ** 40), {}, ValueError, "invalid tensor dimensions (1099511627776 x 1099511627776)"),
    ((2 ** 32, 2 ** 32), {}, ValueError, "invalid tensor dimensions (4294967296 x 4294967296)"),
    ((2 ** 31, 2 ** 30), {}, ValueError, "invalid tensor dimensions (2147483648 x 1073741824)"),
])
def test_constructor_errors(args, kwargs, error, text):
    with pytest.raises(error) as err:
        nn.Linear(*args, **kwargs)
    if text is not None:
        assert str(err.value) == text


def test_class_signature():
    # The frame methods' signatures are checked with the other frame classes.
    assert nn.Linear.__text_signature__ == "(*args, **kwargs)"


# ---- beside torch --------------------------------------------------------------

def torch_twin(layer):
    """A torch.nn.Linear holding the same weights (torch keeps the transpose)."""
    state = {k: values(v) for k, v in layer.state_dict()}
    weight, bias = state["fc::weight"], state["fc::bias"]
    twin = torch.nn.Linear(weight.shape[0], weight.shape[1])
    with torch.no_grad():
        twin.weight.copy_(torch.from_numpy(weight.T.astype(np.float32)))
        twin.bias.copy_(torch.from_numpy(bias[0].astype(np.float32)))
    return twin


def randomised(input_dim, output_dim, seed):
    layer = nn.Linear("fc", input_dim, output_dim)
    rng = np.random.default_rng(seed)
    layer.load_state_dict([
        ("fc::weight", tensor_of(rng.normal(size=(input_dim, output_dim)) * 0.5)),
        ("fc::bias", tensor_of(rng.normal(size=(1, output_dim)))),
    ])
    return layer


def torch_pass(twin, x, g):
    """Output, input gradient and the parameter gradients in the layer's shapes."""
    xt = torch.from_numpy(x).requires_grad_(True)
    out = twin(xt)
    out.backward(torch.from_numpy(g))
    return (out.detach().numpy(), xt.grad.numpy(), twin.weight.grad.numpy().T.copy(),
            twin.bias.grad.numpy()[None, :].copy())


SHAPES = [(1, 3, 2), (5, 4, 3), (16, 33, 17), (64, 64, 64), (7, 130, 12)]


@pytest.mark.parametrize("rows, input_dim, output_dim", SHAPES)
def test_forward_and_backward_agree_with_torch(rows, input_dim, output_dim):
    layer = randomised(input_dim, output_dim, rows)
    twin = torch_twin(layer)
    rng = np.random.default_rng(input_dim)
    x = rng.normal(size=(rows, input_dim)).astype(np.float32)
    g = rng.normal(size=(rows, output_dim)).astype(np.float32)
    out, dx, dw, db = torch_pass(twin, x, g)
    tol = dict(rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(values(layer.forward(tensor_of(x))), out, **tol)
    np.testing.assert_allclose(values(layer(tensor_of(x))), out, **tol)
    grad_in = layer.backward(tensor_of(x), tensor_of(g))
    assert grad_in.shape() == (rows, input_dim)
    np.testing.assert_allclose(values(grad_in), dx, **tol)
    # A plain step shows the accumulated gradients: the layer keeps the batch
    # mean, torch the sum over the rows.
    before = {k: values(v) for k, v in layer.state_dict()}
    layer.apply_step(1.0)
    after = {k: values(v) for k, v in layer.state_dict()}
    np.testing.assert_allclose(before["fc::weight"] - after["fc::weight"], dw / rows, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(before["fc::bias"] - after["fc::bias"], db / rows, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("passes", [2, 3, 4])
def test_backward_accumulates_and_an_empty_batch_adds_nothing(passes):
    # From the third pass on the layer computes its weight gradient in a kept
    # buffer: it must never be the accumulated gradient itself.
    x = np.random.default_rng(1).normal(size=(3, 4)).astype(np.float32)
    g = np.random.default_rng(2).normal(size=(3, 2)).astype(np.float32)
    once, many = randomised(4, 2, 0), randomised(4, 2, 0)
    once.backward(tensor_of(x), tensor_of(g))
    for _ in range(passes):
        many.backward(tensor_of(x), tensor_of(g))
    empty = many.backward(Tensor(0, 4, []), Tensor(0, 2, []))
    assert empty.shape() == (0, 4)
    start = {k: values(v) for k, v in once.state_dict()}
    once.apply_step(0.1)
    many.apply_step(0.1)
    for (name, a), (_, b) in zip(once.state_dict(), many.state_dict()):
        np.testing.assert_allclose(start[name] - values(b), passes * (start[name] - values(a)), rtol=1e-5, atol=1e-7)
    # After the step (gradient zeroed) the same passes again move it as far.
    second = {k: values(v) for k, v in many.state_dict()}
    for _ in range(passes):
        many.backward(tensor_of(x), tensor_of(g))
    many.apply_step(0.1)
    for (name, a), (_, b) in zip(once.state_dict(), many.state_dict()):
        np.testing.assert_allclose(second[name] - values(b), passes * (start[name] - values(a)), rtol=1e-5, atol=1e-7)


def torch_sgd_step(twin, x, g, lr):
    twin.zero_grad()
    torch_pass(twin, x, g)
    with torch.no_grad():
        for p in twin.parameters():
            p -= lr * p.grad / x.shape[0]


# attach, reference tape over (rows, cols) or None for a plain SGD step
TAPES = {
    "plain": (lambda layer: None, None),
    "realgrad": (lambda layer: layer.attach_realgrad(0.2), lambda r, c: quenlith.Realgrad(0.2, r, c)),
    "hypergrad": (lambda layer: layer.attach_hypergrad(-1.0, 0.05), lambda r, c: quenlith.Hypergrad(-1.0, 0.05, r, c)),
    "topos": (lambda layer: layer.attach_hypergrad(-1.0, 0.05, topos=quenlith.OpenCartesianTopos(-1.0, 1e-6, 0.3, 8, 64)),
              lambda r, c: quenlith.Hypergrad(-1.0, 0.05, r, c, topos=quenlith.OpenCartesianTopos(-1.0, 1e-6, 0.3, 8, 64))),
}


@pytest.mark.parametrize("tape", sorted(TAPES))
def test_tapes_step_with_torch_gradients(tape):
    """Each tape receives the batch-mean gradient that torch's autograd gives."""
    attach, reference = TAPES[tape]
    layer = randomised(5, 3, 11)
    twin = torch_twin(layer)
    attach(layer)
    rng = np.random.default_rng(5)
    for step in range(3):
        x = rng.normal(size=(4, 5)).astype(np.float32)
        g = rng.normal(size=(4, 3)).astype(np.float32)
        before = {k: values(v) for k, v in layer.state_dict()}
        _, _, dw, db = torch_pass(twin, x, g)
        twin.zero_grad()
        layer.backward(tensor_of(x), tensor_of(g))
        layer.apply_step(0.3)
        after = {k: values(v) for k, v in layer.state_dict()}
        for name, grad in [("fc::weight", dw / 4), ("fc::bias", db / 4)]:
            if reference is None:
                want = before[name] - 0.3 * grad
            else:
                t = reference(*grad.shape)
                t.accumulate_wave(tensor_of(grad))
                w = tensor_of(before[name])
                t.apply(w)
                want = values(w)
            np.testing.assert_allclose(after[name], want, rtol=1e-4, atol=1e-5, err_msg=f"{name} step {step}")
        layer.zero_accumulators()
        # The twin follows the layer's values for the next step.
        twin = torch_twin(layer)


def test_plain_steps_follow_torch_sgd_over_several_steps():
    layer = randomised(6, 4, 3)
    twin = torch_twin(layer)
    rng = np.random.default_rng(9)
    for _ in range(4):
        x = rng.normal(size=(8, 6)).astype(np.float32)
        g = rng.normal(size=(8, 4)).astype(np.float32)
        layer.backward(tensor_of(x), tensor_of(g))
        layer.apply_step(0.25)
        torch_sgd_step(twin, x, g, 0.25)
    state = {k: values(v) for k, v in layer.state_dict()}
    np.testing.assert_allclose(state["fc::weight"], twin.weight.detach().numpy().T, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(state["fc::bias"][0], twin.bias.detach().numpy(), rtol=1e-5, atol=1e-6)


# ---- failures --------------------------------------------------------------------

@pytest.mark.parametrize("call, error, text", [
    (lambda l: l.forward(Tensor(2, 4, [0.0] * 8)), RuntimeError, None),
    (lambda l: l.forward(Tensor(1, 3, [0.0, math.nan, 0.0])), RuntimeError, "linear_input"),
    (lambda l: l.backward(Tensor(2, 3, [0.0] * 6), Tensor(3, 2, [0.0] * 6)), RuntimeError, None),
    (lambda l: l.backward(Tensor(1, 3, [0.0] * 3), Tensor(1, 3, [0.0] * 3)), RuntimeError, None),
    (lambda l: l.backward(Tensor(1, 3, [0.0] * 3), Tensor(1, 2, [math.inf, 0.0])), RuntimeError,
     "linear_backward_grad_output"),
    (lambda l: l.apply_step(0.0), RuntimeError, "learning rate must be positive, got 0"),
    (lambda l: l.attach_hypergrad(0.5, 0.1), RuntimeError, None),
    (lambda l: l.attach_hypergrad(-1.0, 1e39), RuntimeError, None),  # narrowed to infinity
])
def test_failures_change_nothing(call, error, text):
    layer = randomised(3, 2, 4)
    before = state_of(layer)
    with pytest.raises(error) as err:
        call(layer)
    if text is not None:
        assert text in str(err.value)
    assert state_of(layer) == before
    # No tape was attached: the next step is a plain one.
    x, g = np.ones((2, 3), np.float32), np.ones((2, 2), np.float32)
    layer.backward(tensor_of(x), tensor_of(g))
    layer.apply_step(0.5)
    want = values(dict(randomised(3, 2, 4).state_dict())["fc::bias"]) - 0.5
    np.testing.assert_allclose(values(dict(layer.state_dict())["fc::bias"]), want, rtol=1e-6)


@pytest.mark.parametrize("shared", [False, True])
def test_weight_check_follows_the_weight_after_passes(shared):
    """A pass that proved the weight finite does not excuse a later weight: a
    newly loaded one, or a DLPack-shared buffer written by its producer, is
    checked again by both passes."""
    w = np.full((3, 2), 0.5, np.float32)
    bias = Tensor(1, 2, [0.0, 0.0])
    layer = nn.Linear(3, 2)
    x, g = Tensor(2, 3, [1.0] * 6), Tensor(2, 2, [1.0] * 4)
    layer.load_state_dict([("linear::weight", Tensor(3, 2, w.reshape(-1).tolist())), ("linear::bias", bias)])
    layer.forward(x)
    layer.backward(x, g)
    layer.apply_step(0.5)
    layer.forward(x)
    w[1, 1] = math.inf
    if shared:
        w[1, 1] = 0.5
        layer.load_state_dict([("linear::weight", Tensor.from_dlpack(w)), ("linear::bias", bias)])
        assert values(layer.forward(x)).tolist() == [[1.5, 1.5], [1.5, 1.5]]
        layer.backward(x, g)
        w[1, 1] = math.inf  # written through the producer's array
    else:
        layer.load_state_dict([("linear::weight", Tensor(3, 2, w.reshape(-1).tolist())), ("linear::bias", bias)])
    for call in (lambda: layer.forward(x), lambda: layer.backward(x, g)):
        with pytest.raises(RuntimeError, match="linear_weight; rewrite monad absorbed inf"):
            call()


def test_hypergrad_with_topos_none_equals_without():
    results = []
    for kwargs in [{}, {"topos": None}]:
        layer = randomised(3, 2, 6)
        layer.attach_hypergrad(-1.0, 0.1, **kwargs)
        layer.backward(tensor_of(np.ones((2, 3))), tensor_of(np.ones((2, 2))))
        layer.apply_step(0.1)
        results.append(state_of(layer))
    assert results[0] == results[1]


def test_state_round_trips():
    layer = randomised(4, 3, 8)
    state = layer.state_dict()
    assert [k for k, _ in state] == ["fc::bias", "fc::weight"]
    fresh = nn.Linear("fc", 4, 3)
    fresh.load_state_dict(state)
    assert state_of(fresh) == state_of(layer)
    fresh = nn.Linear("fc", 4, 3)
    assert fresh.load_state_dict_checked(dict(state))["compatible"] is True
    assert state_of(fresh) == state_of(layer)
    # Mapped from a torch checkpoint: names renamed, the weight transposed.
    twin = torch_twin(layer)
    checkpoint = [(k, quenlith.compat.torch.from_torch(v.detach().contiguous()
                                                        if v.dim() == 2 else v.detach()[None, :].contiguous()))
                  for k, v in twin.state_dict().items()]
    key_map = {"weight": {"target": "fc::weight", "transform": "transpose"}, "bias": "fc::bias"}
    fresh = nn.Linear("fc", 4, 3)
    summary = fresh.load_state_dict_subset_mapped_checked(checkpoint, key_map)
    assert summary["compatible"] is True and summary["matched_count"] == 2
    np.testing.assert_allclose(np.array(state_of(fresh)[1][1]), np.array(state_of(layer)[1][1]), rtol=0, atol=0)
    # A copy does not share writes: stepping the layer leaves the list alone.
    layer.backward(tensor_of(np.ones((1, 4))), tensor_of(np.ones((1, 3))))
    layer.apply_step(0.5)
    assert [v.tolist() for _, v in state] != [v.tolist() for _, v in layer.state_dict()]
    assert [v.tolist() for _, v in state] == [v for _, v in state_of(fresh)]


def test_partial_loads():
    layer = nn.Linear(4, 3)
    weight = Tensor(4, 3, [0.5] * 12)
    with pytest.raises(RuntimeError) as err:
        layer.load_state_dict([("linear::weight", weight)])
    assert str(err.value) == "missing parameter 'linear::bias' while loading module state"
    assert dict(layer.state_dict())["linear::weight"].tolist() == weight.tolist()
    before = state_of(layer)
    summary = layer.load_state_dict_checked([("linear::weight", Tensor(4, 3, [1.0] * 12)),
                                             ("linear::bias", Tensor(1, 4, [0.0] * 4))])
    assert summary["matched"] is False and summary["compatible"] is False and summary["shape_mismatched"] == 1
    assert state_of(layer) == before


class Reentrant:
    """A value whose conversion calls back into the layer while the method holds its borrow."""

    def __init__(self, callback, result):
        self.callback, self.result, self.seen = callback, result, None

    def __float__(self):
        try:
            self.callback()
        except RuntimeError as exc:
            self.seen = str(exc)
        return self.result

    def __len__(self):
        return 1

    def __getitem__(self, i):
        self.__float__()
        raise IndexError(i)


@pytest.mark.parametrize("method, inner, text", [
    # Exclusive methods refuse a shared borrow inside their argument conversion...
    (lambda l, v: l.apply_step(v), lambda l: l.forward(Tensor(1, 3, [0.0] * 3)), "Already mutably borrowed"),
    (lambda l, v: l.attach_hypergrad(v, 0.1), lambda l: l.state_dict(), "Already mutably borrowed"),
    # ...and a shared method refuses an exclusive one.
    (lambda l, v: l.state_dict_compatibility_with_key_map(v, {}), lambda l: l.zero_accumulators(),
     "Already borrowed"),
])
def test_borrow_conflicts(method, inner, text):
    layer = nn.Linear(3, 2)
    value = Reentrant(lambda: inner(layer), -1.0)
    try:
        method(layer, value)
    except (TypeError, RuntimeError, ValueError):
        pass
    assert value.seen == text
    # The borrows ended with the calls.
    layer.zero_accumulators()
    layer.forward(Tensor(1, 3, [0.0] * 3))
