"""Scaler: construction, calibration, the psi probe, its own tape entries and state loads."""
import math

import numpy as np
import pytest

import quenlith
from layer_arrays import tensor_of, values
from layer_threads import raised_on_another_thread
from quenlith import Tensor

nn = quenlith.nn
inf, nan = math.inf, math.nan
SMALLEST_NORMAL = float(np.finfo(np.float32).tiny)


def snapshot(layer):
    return layer.gain.tolist(), layer.baseline.tolist()


def test_signatures_and_a_fresh_layer():
    assert nn.Scaler.__text_signature__ == "(name, features)"
    for name, signature in [
        ("from_gain", "(name, gain)"),
        ("forward", "($self, input)"), ("__call__", "($self, x)"), ("backward", "($self, input, grad_output)"),
        ("calibrate", "($self, samples, epsilon)"),
        ("attach_hypergrad", "($self, curvature, learning_rate)"),
        ("attach_hypergrad_with_topos", "($self, curvature, learning_rate, *, topos=None)"),
        ("attach_realgrad", "($self, learning_rate)"), ("zero_accumulators", "($self)"),
        ("apply_step", "($self, fallback_lr)"), ("state_dict", "($self)"), ("load_state_dict", "($self, state)"),
        ("gradient", "($self)"), ("psi_probe", "($self)"), ("psi_components", "($self)"),
    ]:
        assert getattr(nn.Scaler, name).__text_signature__ == signature
    assert quenlith.Scaler is nn.Scaler
    layer = nn.Scaler("s", 3)
    assert snapshot(layer) == ([[1.0] * 3], [[1.0] * 3])
    assert layer.psi_probe() == 0.0 and layer.psi_components().tolist() == [[0.0] * 3]
    assert layer.gradient() is None
    assert [(k, v.tolist()) for k, v in layer.state_dict()] == [("s::gain", [[1.0] * 3])]
    x = Tensor(2, 3, [1.0, -2.0, 3.0, 0.5, 0.0, -1.0])
    assert layer(x).tolist() == layer.forward(x).tolist() == x.tolist()
    with pytest.raises(AttributeError):
        layer.gain = Tensor(1, 3, [0.0] * 3)


@pytest.mark.parametrize("make, error, text", [
    (lambda: nn.Scaler("s", 0), ValueError, "invalid tensor dimensions (1 x 0)"),
    (lambda: nn.Scaler(1, 3), TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
    (lambda: nn.Scaler("s", 2.5), TypeError, "argument 'features': 'float' object cannot be interpreted as an integer"),
    (lambda: nn.Scaler("s", -1), OverflowError, None),
    (lambda: nn.Scaler.from_gain("s", Tensor(2, 3, [1.0] * 6)),
     RuntimeError, "shape mismatch: left=(2, 3), right=(1, 3) cannot be combined"),
    (lambda: nn.Scaler.from_gain("s", Tensor(1, 0, [])), ValueError, "invalid tensor dimensions (1 x 0)"),
    (lambda: nn.Scaler.from_gain("s", Tensor(1, 2, [1.0, nan])),
     RuntimeError, "non-finite value detected for scaler_gain; rewrite monad absorbed NaN"),
    (lambda: nn.Scaler.from_gain("s", [1.0]), TypeError, "argument 'gain': 'list' object cannot be converted to 'Tensor'"),
    (lambda: nn.Scaler.from_gain(None, Tensor(1, 1, [1.0])),
     TypeError, "argument 'name': 'NoneType' object cannot be converted to 'PyString'"),
])
def test_construction_errors(make, error, text):
    with pytest.raises(error) as err:
        make()
    if text is not None:
        assert str(err.value) == text


def test_huge_feature_counts_raise_instead_of_wrapping():
    with pytest.raises(BaseException) as err:
        nn.Scaler("s", 2 ** 62)
    assert not isinstance(err.value, (SystemExit, KeyboardInterrupt))


def test_from_gain_scales_columns_and_shares_storage():
    gain = Tensor(1, 3, [2.0, 0.5, -1.0])
    layer = nn.Scaler.from_gain("s", gain)
    assert layer.gain.storage_token() == gain.storage_token()
    assert snapshot(layer) == ([[2.0, 0.5, -1.0]], [[2.0, 0.5, -1.0]])
    x = Tensor(2, 3, [1.0, 2.0, 3.0, -4.0, 8.0, 0.25])
    assert layer.forward(x).tolist() == [[2.0, 1.0, -3.0], [-8.0, 4.0, -0.25]]
    with pytest.raises(RuntimeError) as err:
        nn.Scaler("s", 4).forward(Tensor(1, 3, [0.0] * 3))
    assert str(err.value).startswith("shape mismatch") and "(1, 3)" in str(err.value) and "(1, 4)" in str(err.value)


def test_calibrate_matches_the_population_standard_deviation():
    rng = np.random.default_rng(11)
    samples = rng.normal(size=(40, 5)).astype(np.float32) * np.array([0.5, 1.0, 2.0, 4.0, 8.0], dtype=np.float32)
    layer = nn.Scaler("s", 5)
    layer.calibrate(tensor_of(samples), 1e-3)
    want = 1.0 / (samples.astype(np.float64).std(axis=0, ddof=0) + 1e-3)
    np.testing.assert_allclose(values(layer.gain)[0], want, rtol=1e-5)
    assert layer.baseline.tolist() == layer.gain.tolist()
    assert layer.psi_probe() == 0.0


@pytest.mark.parametrize("value, rows", [(1e7 + 1, 3), (123456.789, 13), (0.3, 33), (1e30, 3)],
                         ids=lambda v: f"{v:g}")
def test_calibrate_gives_a_constant_column_gain_one(value, rows):
    # Columns whose f32 sum rounds: their mean must still be
    # the value itself, so the spread is 0 and the gain 1.
    samples = np.full((rows, 2), value, dtype=np.float32)
    samples[:, 1] = np.arange(rows)
    layer = nn.Scaler("s", 2)
    layer.calibrate(tensor_of(samples), 0.0)
    gain = values(layer.gain)[0]
    assert gain[0] == 1.0
    assert gain[1] == pytest.approx(1.0 / np.arange(rows, dtype=np.float64).std(), rel=1e-6)


@pytest.mark.parametrize("rows, offset, spread", [(1000, 1e7, 100.0), (20000, 1e6, 10.0)], ids=str)
def test_calibrate_on_offset_columns_matches_f64(rows, offset, spread):
    rng = np.random.default_rng(rows)
    samples = (offset + spread * rng.standard_normal((rows, 4))).astype(np.float32)
    layer = nn.Scaler("s", 4)
    layer.calibrate(tensor_of(samples), 0.0)
    std = samples.astype(np.float64).std(axis=0)
    # The f32 mean is within half an ulp of the offset of the f64 one.
    ulp = float(np.spacing(np.float32(offset)))
    np.testing.assert_allclose(1.0 / values(layer.gain)[0], std, atol=ulp / 2, rtol=1e-5)


@pytest.mark.parametrize("epsilon, want", [
    (0.5, 2.0),
    (1e-3, float(np.float32(1.0) / np.float32(1e-3))),
    (0.0, 1.0),
    (-0.0, 1.0),
    (SMALLEST_NORMAL, 1.0),  # the denominator must be above the smallest normal
    (1e-39, 1.0),
])
def test_calibrate_on_a_single_row(epsilon, want):
    layer = nn.Scaler("s", 3)
    layer.calibrate(Tensor(1, 3, [4.0, -1.0, 0.0]), epsilon)
    assert layer.gain.tolist() == [[want] * 3]


@pytest.mark.parametrize("samples, epsilon, error, text", [
    (Tensor(2, 3, [1.0] * 6), -0.1, RuntimeError, "invalid value: scaler_calibrate_epsilon"),
    (Tensor(2, 3, [1.0] * 6), nan, RuntimeError,
     "non-finite value detected for scaler_calibrate_epsilon; rewrite monad absorbed NaN"),
    (Tensor(2, 3, [1.0] * 6), 1e39, RuntimeError,
     "non-finite value detected for scaler_calibrate_epsilon; rewrite monad absorbed inf"),
    (Tensor(2, 2, [1.0] * 4), 0.1, RuntimeError, None),
    (Tensor(0, 3, []), 0.1, ValueError, None),
    (Tensor(2, 3, [1.0, 2.0, inf, 0.0, 1.0, 2.0]), 0.1, RuntimeError,
     "non-finite value detected for scaler_calibrate_samples; rewrite monad absorbed inf"),
    (Tensor(2, 3, [3e38, 0.0, 0.0, -3e38, 0.0, 0.0]), 0.1, RuntimeError, None),  # overflow on the way
    ("x", 0.1, TypeError, "argument 'samples': 'str' object cannot be converted to 'Tensor'"),
    (Tensor(2, 3, [1.0] * 6), None, TypeError, "argument 'epsilon': must be real number, not NoneType"),
])
def test_failed_calibration_changes_nothing(samples, epsilon, error, text):
    layer = nn.Scaler.from_gain("s", Tensor(1, 3, [2.0, 3.0, 4.0]))
    layer.backward(Tensor(1, 3, [1.0] * 3), Tensor(1, 3, [1.0] * 3))
    layer.apply_step(0.5)  # the gain moves away from its baseline
    before = (snapshot(layer), layer.psi_probe())
    with pytest.raises(error) as err:
        layer.calibrate(samples, epsilon)
    if text is not None:
        assert str(err.value) == text
    assert (snapshot(layer), layer.psi_probe()) == before


def test_psi_probe_follows_the_gain_and_resets():
    rng = np.random.default_rng(5)
    layer = nn.Scaler("s", 4)
    for _ in range(3):
        x = tensor_of(rng.normal(size=(6, 4)))
        layer.backward(x, tensor_of(rng.normal(size=(6, 4))))
        layer.apply_step(0.3)
        components = np.abs(values(layer.gain) - values(layer.baseline))
        np.testing.assert_allclose(values(layer.psi_components()), components, rtol=1e-6)
        np.testing.assert_allclose(layer.psi_probe(), components.mean(), rtol=1e-5)
    assert layer.psi_probe() > 0
    moved = layer.gain.tolist()
    layer.load_state_dict(layer.state_dict())
    assert layer.gain.tolist() == moved and layer.baseline.tolist() == moved and layer.psi_probe() == 0.0
    layer.backward(tensor_of(rng.normal(size=(6, 4))), tensor_of(rng.normal(size=(6, 4))))
    layer.apply_step(0.3)
    assert layer.psi_probe() > 0
    layer.calibrate(tensor_of(rng.normal(size=(6, 4))), 0.1)
    assert layer.psi_probe() == 0.0


def test_loads():
    layer = nn.Scaler("s", 3)
    layer.load_state_dict([("other", Tensor(1, 3, [0.0] * 3)), ("s::gain", Tensor(1, 3, [1.0, 2.0, 3.0]))])
    assert snapshot(layer) == ([[1.0, 2.0, 3.0]], [[1.0, 2.0, 3.0]])
    for state, text in [
        ([], "missing parameter 's::gain' while loading module state"),
        ([("s::gain", Tensor(1, 3, [1.0, nan, 0.0]))],
         "non-finite value detected for scaler_gain; rewrite monad absorbed NaN"),
        ([("s::gain", Tensor(1, 4, [1.0] * 4))], "shape mismatch: left=(1, 3), right=(1, 4) cannot be combined"),
    ]:
        with pytest.raises(RuntimeError) as err:
            layer.load_state_dict(state)
        assert str(err.value) == text
        assert snapshot(layer) == ([[1.0, 2.0, 3.0]], [[1.0, 2.0, 3.0]])
    with pytest.raises(TypeError) as err:
        layer.load_state_dict({"s::gain": Tensor(1, 3, [0.0] * 3)})
    assert str(err.value) == "argument 'state': 'dict' object cannot be converted to 'Sequence'"


def test_gradient_follows_the_tapes_and_the_resets():
    x_np = np.array([[1.0, 2.0, -1.0], [3.0, -2.0, 0.5]])
    g_np = np.array([[0.5, 1.0, 2.0], [-1.0, 0.25, 1.0]])
    layer = nn.Scaler("s", 3)
    dx = layer.backward(tensor_of(x_np), tensor_of(g_np))
    np.testing.assert_allclose(values(dx), g_np, rtol=1e-6)  # gain all ones
    # The batch mean of input times gradient.
    np.testing.assert_allclose(values(layer.gradient()), (x_np * g_np).mean(axis=0, keepdims=True), rtol=1e-6)
    layer.zero_accumulators()
    assert layer.gradient().tolist() == [[0.0] * 3]
    layer.backward(tensor_of(x_np), tensor_of(g_np))
    layer.calibrate(tensor_of(x_np), 0.1)
    assert layer.gradient().tolist() == [[0.0] * 3]
    layer.attach_realgrad(0.1)
    assert layer.gradient() is None
    layer.backward(tensor_of(x_np), tensor_of(g_np))
    assert layer.gradient() is None


TOPOS = (-1.0, 1e-6, 0.3, 8, 64)


@pytest.mark.parametrize("attach, reference", [
    (lambda l: None, None),
    (lambda l: l.attach_realgrad(0.2), lambda: quenlith.Realgrad(0.2, 1, 3)),
    (lambda l: l.attach_hypergrad(-1.0, 0.05), lambda: quenlith.Hypergrad(-1.0, 0.05, 1, 3)),
    (lambda l: l.attach_hypergrad_with_topos(-1.0, 0.05), lambda: quenlith.Hypergrad(-1.0, 0.05, 1, 3)),
    (lambda l: l.attach_hypergrad_with_topos(-1.0, 0.05, topos=None), lambda: quenlith.Hypergrad(-1.0, 0.05, 1, 3)),
    (lambda l: l.attach_hypergrad_with_topos(-1.0, 0.05, topos=quenlith.OpenCartesianTopos(*TOPOS)),
     lambda: quenlith.Hypergrad(-1.0, 0.05, 1, 3, topos=quenlith.OpenCartesianTopos(*TOPOS))),
])
def test_steps_follow_the_attached_tape(attach, reference):
    rng = np.random.default_rng(9)
    layer = nn.Scaler("s", 3)
    attach(layer)
    for _ in range(3):
        x = rng.normal(size=(4, 3))
        g = rng.normal(size=(4, 3))
        before = values(layer.gain)
        layer.backward(tensor_of(x), tensor_of(g))
        layer.apply_step(0.1)
        grad = (x.astype(np.float32) * g.astype(np.float32)).mean(axis=0, keepdims=True)
        if reference is None:
            want = before - 0.1 * grad
        else:
            tape = reference()
            tape.accumulate_wave(tensor_of(grad))
            w = tensor_of(before)
            tape.apply(w)
            want = values(w)
        np.testing.assert_allclose(values(layer.gain), want, rtol=1e-5, atol=1e-6)
        assert not np.array_equal(values(layer.gain), before)
        assert layer.baseline.tolist() == [[1.0] * 3]  # steps never move the baseline
        layer.zero_accumulators()


def test_tape_entry_errors():
    layer = nn.Scaler("s", 3)
    with pytest.raises(TypeError):
        layer.attach_hypergrad(-1.0, 0.05, topos=None)
    with pytest.raises(TypeError) as err:
        layer.attach_hypergrad_with_topos(-1.0, 0.05, topos=1)
    assert str(err.value) == "argument 'topos': 'int' object cannot be converted to 'OpenCartesianTopos'"
    for call in [lambda: layer.attach_hypergrad(0.5, 0.1), lambda: layer.attach_hypergrad_with_topos(-1.0, 0.0),
                 lambda: layer.attach_realgrad(-1.0), lambda: layer.apply_step(nan)]:
        with pytest.raises(RuntimeError):
            call()


def test_foreign_thread_gets_the_panic_exception():
    layer = nn.Scaler("s", 2)
    x = Tensor(1, 2, [1.0, 2.0])
    errors = raised_on_another_thread([lambda: layer.forward(x), lambda: layer.psi_probe(), lambda: layer.gain,
                                       lambda: layer.calibrate(x, 0.1)])
    assert len(errors) == 4
    for type_name, text in errors:
        assert type_name == "PanicException"
        assert "quenlith::nn::PyScaler is unsendable, but sent to another thread" in text
    assert layer.forward(x).tolist() == [[1.0, 2.0]]
