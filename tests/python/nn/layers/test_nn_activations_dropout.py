"""Gelu and Relu beside torch, and Dropout: constructor, seeded masks, modes and errors."""
import json
import math

import numpy as np
import pytest

import quenlith
from layer_arrays import tensor_of, values
from layer_threads import raised_on_another_thread
from quenlith import Tensor

nn = quenlith.nn


PASS_SIGNATURES = [("forward", "($self, input)"), ("__call__", "($self, x)"),
                   ("backward", "($self, input, grad_output)")]
PARAMETER_HOOKS = ["attach_hypergrad", "attach_realgrad", "zero_accumulators", "apply_step", "state_dict",
                   "load_state_dict"]


@pytest.mark.parametrize("cls, signature, own", [
    (nn.Gelu, "()", []),
    (nn.Relu, "()", []),
    (nn.Dropout, "(probability, *, seed=None, training=True)",
     [("set_training", "($self, training)"), ("train", "($self)"), ("eval", "($self)")]),
])
def test_signatures_and_missing_hooks(cls, signature, own):
    assert cls.__text_signature__ == signature and cls.__module__ == "quenlith.nn"
    assert getattr(quenlith, cls.__name__) is cls and cls.__name__ in nn.__all__
    for name, sig in PASS_SIGNATURES + own:
        assert getattr(cls, name).__text_signature__ == sig
    for name in PARAMETER_HOOKS:
        assert not hasattr(cls, name)


# ---- Gelu and Relu ---------------------------------------------------------------

torch = pytest.importorskip("torch")

ACTIVATIONS = {
    "Gelu": (nn.Gelu, lambda t: torch.nn.functional.gelu(t, approximate="tanh")),
    "Relu": (nn.Relu, torch.relu),
}


@pytest.mark.parametrize("name", sorted(ACTIVATIONS))
def test_activation_passes_agree_with_torch(name):
    cls, reference = ACTIVATIONS[name]
    rng = np.random.default_rng(2)
    x = (rng.normal(size=(7, 9)) * 3).astype(np.float32)
    x[0, :4] = [0.0, -0.0, 1e-30, -1e-30]
    g = rng.normal(size=(7, 9)).astype(np.float32)
    xt = torch.from_numpy(x).requires_grad_(True)
    out = reference(xt)
    out.backward(torch.from_numpy(g))
    layer = cls()
    for got in [layer.forward(tensor_of(x)), layer(tensor_of(x)), layer(x=tensor_of(x))]:
        np.testing.assert_allclose(values(got), out.detach().numpy(), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(values(layer.backward(tensor_of(x), tensor_of(g))), xt.grad.numpy(),
                               rtol=1e-4, atol=1e-6)


def test_relu_backward_is_zero_exactly_where_the_input_is_not_positive():
    x = np.array([[-2.0, -0.0, 0.0, 1e-38, 3.0, -1e-38]], dtype=np.float32)
    g = np.array([[5.0, 6.0, 7.0, 8.0, 9.0, 10.0]], dtype=np.float32)
    assert values(nn.Relu().backward(tensor_of(x), tensor_of(g))).tolist() == [[0, 0, 0, 8, 9, 0]]


@pytest.mark.parametrize("call, error, text", [
    (lambda: nn.Gelu(0.5), TypeError, None),
    (lambda: nn.Relu(x=1), TypeError, None),
    (lambda: nn.Relu().backward(Tensor(2, 3, [0.0] * 6), Tensor(3, 2, [0.0] * 6)), RuntimeError, None),
    (lambda: nn.Gelu().backward(Tensor(2, 3, [0.0] * 6), Tensor(3, 2, [0.0] * 6)), RuntimeError, None),
    (lambda: nn.Relu().forward(Tensor(1, 2, [math.nan, 0.0])), RuntimeError, "relu_input"),
    (lambda: nn.Gelu().forward(Tensor(1, 2, [0.0, math.inf])), RuntimeError, "gelu_input"),
    (lambda: nn.Gelu().forward([1.0]), TypeError, "argument 'input': 'list' object cannot be converted to 'Tensor'"),
    (lambda: nn.Relu()(3), TypeError, "argument 'x': 'int' object cannot be converted to 'Tensor'"),
    (lambda: nn.Relu()(input=Tensor(1, 1, [0.0])), TypeError, None),
    (lambda: nn.Gelu().backward(Tensor(1, 1, [0.0]), None), TypeError,
     "argument 'grad_output': 'NoneType' object cannot be converted to 'Tensor'"),
    (lambda: nn.Relu().state_dict(), AttributeError, None),
])
def test_activation_errors(call, error, text):
    with pytest.raises(error) as err:
        call()
    if text is not None:
        assert text in str(err.value)


# ---- Dropout ---------------------------------------------------------------------

def mask_of(layer, rows, cols):
    """The mask the next training forward draws (the output of an all-ones input)."""
    return values(layer.forward(Tensor(rows, cols, [1.0] * (rows * cols))))


@pytest.mark.parametrize("kwargs, probability, training", [
    ({"probability": 0.1}, 0.10000000149011612, True),
    ({"probability": 0.1, "training": False}, 0.10000000149011612, False),
    ({"probability": 0, "seed": 3}, 0.0, True),
    ({"probability": np.float32(0.25), "seed": 2 ** 64 - 1, "training": np.bool_(True)}, 0.25, True),
    ({"probability": 0.5, "seed": None}, 0.5, True),
])
def test_constructor_and_attributes(kwargs, probability, training):
    layer = nn.Dropout(**kwargs)
    assert layer.probability == probability and type(layer.probability) is float
    assert layer.training is training


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((1.0,), {}, RuntimeError, "invalid value: dropout_probability"),
    ((-0.1,), {}, RuntimeError, "invalid value: dropout_probability"),
    ((math.nan,), {}, RuntimeError, "invalid value: dropout_probability"),
    # Narrowed to 32 bits first: 1 - 1e-9 becomes 1.0.
    ((1 - 1e-9,), {}, RuntimeError, "invalid value: dropout_probability"),
    (("0.5",), {}, TypeError, "argument 'probability': must be real number, not str"),
    ((), {}, TypeError, None),
    ((0.5, 7), {}, TypeError, None),  # the seed is keyword-only
    ((0.5,), {"seed": 1.5}, TypeError, None),
    ((0.5,), {"seed": -1}, OverflowError, None),
    ((0.5,), {"seed": 2 ** 64}, OverflowError, None),
    ((0.5,), {"training": None}, TypeError, "argument 'training': 'NoneType' object cannot be converted to 'PyBool'"),
    ((0.5,), {"training": 1}, TypeError, "argument 'training': 'int' object cannot be converted to 'PyBool'"),
    # Conversions in signature order: the probability's error comes first.
    (("x",), {"seed": -1, "training": None}, TypeError, "argument 'probability': must be real number, not str"),
    ((2.0,), {"seed": -1}, OverflowError, None),
])
def test_constructor_errors(args, kwargs, error, text):
    with pytest.raises(error) as err:
        nn.Dropout(*args, **kwargs)
    if text is not None:
        assert str(err.value) == text


def test_equal_seeds_give_equal_masks_call_after_call():
    a, b, other = nn.Dropout(0.5, seed=7), nn.Dropout(0.5, seed=7), nn.Dropout(0.5, seed=8)
    x = tensor_of(np.random.default_rng(0).normal(size=(6, 11)))
    seen = []
    for _ in range(3):
        ya, yb, yo = values(a(x)), values(b.forward(x)), values(other(x))
        assert ya.tolist() == yb.tolist() and ya.tolist() != yo.tolist()
        seen.append(ya.tolist())
    assert seen[0] != seen[1] != seen[2]


@pytest.mark.parametrize("p", [0.5, 0.25, 0.875])
def test_masks_are_one_word_per_element_of_the_seeded_stream(p):
    """Tensor.rand draws (word >> 9) * 2^-23 from the same seeded ChaCha12 stream;
    with keep on that grid, the dropout's (word >> 8) * 2^-24 < keep selects the
    same elements, in row-major order, one word each."""
    keep = 1.0 - p
    layer = nn.Dropout(p, seed=99)
    first, second = mask_of(layer, 3, 5), mask_of(layer, 4, 6)
    draws = values(Tensor.rand(1, 15 + 24, seed=99))[0]
    want = np.where(draws < keep, float(np.float32(1.0) / np.float32(keep)), 0.0)
    assert first.ravel().tolist() == want[:15].tolist()
    assert second.ravel().tolist() == want[15:].tolist()


@pytest.mark.parametrize("p", [0.1, 0.5, 0.9])
def test_kept_fraction_over_a_million_elements(p):
    mask = mask_of(nn.Dropout(p, seed=12345), 1000, 1000)
    kept = np.count_nonzero(mask) / mask.size
    assert abs(kept / (1.0 - p) - 1.0) <= 0.005
    assert set(np.unique(mask).tolist()) == {0.0, float(np.float32(1.0) / np.float32(1.0 - np.float32(p)))}


def test_backward_uses_the_cached_mask_and_the_modes_switch_it():
    layer = nn.Dropout(0.5, seed=1)
    x = tensor_of(np.full((4, 8), 2.0))
    g = tensor_of(np.arange(32, dtype=np.float32).reshape(4, 8))
    with pytest.raises(RuntimeError) as err:
        layer.backward(x, g)
    assert str(err.value) == "invalid value: dropout_mask_missing"
    mask = values(layer(x)) / 2.0
    assert values(layer.backward(x, g)).tolist() == (values(g) * mask).tolist()
    layer.train()  # keeps the mask
    assert values(layer.backward(x, g)).tolist() == (values(g) * mask).tolist()
    layer.eval()
    assert layer.training is False
    assert values(layer(x)).tolist() == values(x).tolist()
    assert values(layer.backward(x, g)).tolist() == values(g).tolist()
    layer.train()
    with pytest.raises(RuntimeError, match="dropout_mask_missing"):
        layer.backward(x, g)  # eval dropped the mask
    layer(x)
    layer.set_training(np.bool_(False))
    layer.set_training(True)
    with pytest.raises(RuntimeError, match="dropout_mask_missing"):
        layer.backward(x, g)  # set_training(False) dropped it too
    with pytest.raises(TypeError) as err:
        layer.set_training("yes")
    assert str(err.value) == "argument 'training': 'str' object cannot be converted to 'PyBool'"
    assert layer.training is True


def test_zero_probability_and_evaluation_pass_values_through():
    x = tensor_of(np.random.default_rng(3).normal(size=(3, 4)))
    g = tensor_of(np.ones((3, 4)))
    for layer in [nn.Dropout(0.0), nn.Dropout(0.5, training=False)]:
        assert values(layer(x)).tolist() == values(x).tolist()
        assert values(layer.backward(x, g)).tolist() == values(g).tolist()
        # Empty inputs pass as well.
        assert layer.forward(Tensor(0, 3, [])).shape() == (0, 3)


@pytest.mark.parametrize("call, error, text", [
    (lambda l: l.forward(Tensor(0, 3, [])), ValueError, "dropout forward input must not be empty for this computation"),
    (lambda l: l.forward(Tensor(1, 2, [math.nan, 1.0])), RuntimeError, "dropout_input"),
    (lambda l: l.backward(Tensor(2, 3, [0.0] * 6), Tensor(3, 2, [0.0] * 6)), RuntimeError, None),
    (lambda l: l.backward(Tensor(1, 2, [0.0, 0.0]), Tensor(1, 2, [math.inf, 0.0])), RuntimeError,
     "dropout_backward_grad_output"),
    (lambda l: l.forward([1.0]), TypeError, "argument 'input': 'list' object cannot be converted to 'Tensor'"),
    (lambda l: l.set_training(None), TypeError, "argument 'training': 'NoneType' object cannot be converted to 'PyBool'"),
])
def test_dropout_errors(call, error, text):
    layer = nn.Dropout(0.5, seed=4)
    with pytest.raises(error) as err:
        call(layer)
    if text is not None:
        assert text in str(err.value)
    # A failed call leaves the stream where it was.
    assert mask_of(layer, 2, 3).tolist() == mask_of(nn.Dropout(0.5, seed=4), 2, 3).tolist()


@pytest.mark.parametrize("make, type_name", [
    (nn.Gelu, "PyGelu"),
    (nn.Relu, "PyRelu"),
    (lambda: nn.Dropout(0.5, seed=1), "PyDropout"),
])
def test_foreign_thread_gets_the_panic_exception(make, type_name):
    layer = make()
    x = Tensor(2, 2, [1.0, -1.0, 0.5, 2.0])
    calls = [lambda: layer.forward(x), lambda: layer(x), lambda: layer.backward(x, x)]
    if type_name == "PyDropout":
        calls += [lambda: layer.eval(), lambda: layer.training, lambda: layer.probability]
    errors = raised_on_another_thread(calls)
    assert len(errors) == len(calls)
    for name, text in errors:
        assert name == "PanicException"
        assert f"quenlith::nn::{type_name} is unsendable, but sent to another thread" in text
    layer.forward(x)
    if type_name == "PyDropout":
        assert layer.training is True


# ---- unseeded masks --------------------------------------------------------------

def siphash13(data, k0=0, k1=0):
    mask = (1 << 64) - 1
    rotl = lambda x, b: ((x << b) | (x >> (64 - b))) & mask
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]

    def rounds(n):
        for _ in range(n):
            v[0] = (v[0] + v[1]) & mask; v[1] = rotl(v[1], 13) ^ v[0]; v[0] = rotl(v[0], 32)
            v[2] = (v[2] + v[3]) & mask; v[3] = rotl(v[3], 16) ^ v[2]
            v[0] = (v[0] + v[3]) & mask; v[3] = rotl(v[3], 21) ^ v[0]
            v[2] = (v[2] + v[1]) & mask; v[1] = rotl(v[1], 17) ^ v[2]; v[2] = rotl(v[2], 32)

    tail = len(data) % 8
    for i in range(0, len(data) - tail, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v[3] ^= m
        rounds(1)
        v[0] ^= m
    m = ((len(data) & 0xFF) << 56) | int.from_bytes(data[len(data) - tail:], "little")
    v[3] ^= m
    rounds(1)
    v[0] ^= m
    v[2] ^= 0xFF
    rounds(3)
    return v[0] ^ v[1] ^ v[2] ^ v[3]


UNSEEDED = ("import json, quenlith as q; d = q.nn.Dropout; "
            "a, b = d(0.5), d(0.5, seed=None); ones = q.Tensor(4, 8, [1.0] * 32); "
            "print(json.dumps([a(ones).tolist(), b(ones).tolist(), a(ones).tolist()]))")


def test_unseeded_layers_follow_the_label_stream_in_deterministic_mode(run_python):
    # A known answer of the label seed derivation, so the helper itself is right.
    assert siphash13((7).to_bytes(8, "little") + b"qn-tensor/tensor/normal\xff") == 0xea228aa559269b29
    env = {"VELLIX_DETERMINISTIC": "1", "VELLIX_DETERMINISTIC_SEED": "7"}
    proc = run_python(UNSEEDED, env)
    assert proc.returncode == 0, proc.stderr
    first, second, again = json.loads(proc.stdout)
    seed = siphash13((7).to_bytes(8, "little") + b"qn-nn/layers/dropout\xff")
    twin = nn.Dropout(0.5, seed=seed)
    assert first == second == mask_of(twin, 4, 8).tolist()
    assert again == mask_of(twin, 4, 8).tolist()


def test_unseeded_layers_differ_outside_deterministic_mode(run_python):
    proc = run_python(UNSEEDED, {"VELLIX_DETERMINISTIC": "0"})
    assert proc.returncode == 0, proc.stderr
    first, second, _ = json.loads(proc.stdout)
    assert first != second
