"""Constructors, properties and state keys of LayerNorm and ZSpaceMixer."""
import numpy as np
import pytest

import quenlith
from quenlith import Tensor

nn = quenlith.nn


def f32(value):
    return float(np.float32(value))


def test_layer_norm_properties_and_state():
    layer = nn.LayerNorm("ln", 4, -1.0, 1e-5)
    assert nn.LayerNorm.__text_signature__ == "(name, features, curvature, epsilon)"
    assert (layer.features, layer.curvature, layer.epsilon) == (4, -1.0, f32(1e-5))
    state = layer.state_dict()
    assert [(k, v.shape(), v.tolist()) for k, v in state] == [
        ("ln_beta", (1, 4), [[0.0] * 4]), ("ln_gamma", (1, 4), [[1.0] * 4])]
    assert [k for k, _ in nn.LayerNorm("", 2, -1.0, 1e-5).state_dict()] == ["_beta", "_gamma"]
    keyword = nn.LayerNorm(epsilon=0.5, curvature=-2.0, features=3, name="k")
    assert (keyword.features, keyword.curvature, keyword.epsilon) == (3, -2.0, 0.5)


@pytest.mark.parametrize("args, error, needle", [
    (("ln", 0, -1.0, 1e-5), ValueError, None),
    (("ln", 0, 0.5, -1.0), ValueError, None),  # features reported before curvature
    (("ln", 4, 0.0, 1e-5), RuntimeError, None),
    (("ln", 4, -0.0, 1e-5), RuntimeError, None),
    (("ln", 4, 0.5, 1e-5), RuntimeError, None),
    (("ln", 4, float("nan"), 1e-5), RuntimeError, None),
    (("ln", 4, float("-inf"), 1e-5), RuntimeError, None),
    (("ln", 4, -1e39, 1e-5), RuntimeError, "inf"),  # narrows to -inf
    (("ln", 4, -1.0, 0.0), RuntimeError, "layernorm_epsilon"),
    (("ln", 4, -1.0, -1.0), RuntimeError, "layernorm_epsilon"),
    (("ln", 4, -1.0, 1e-50), RuntimeError, "layernorm_epsilon"),  # narrows to 0
    (("ln", 4, -1.0, 1e39), RuntimeError, "layernorm_epsilon"),  # narrows to inf
    (("ln", 4, -1.0, float("nan")), RuntimeError, "layernorm_epsilon"),
    (("ln", -1, -1.0, 1e-5), OverflowError, None),
    ((1, 2.5, "c", None), TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
    (("ln", 2.5, "c", None), TypeError, "argument 'features': 'float' object cannot be interpreted as an integer"),
    (("ln", 4, "c", None), TypeError, "argument 'curvature': must be real number, not str"),
    (("ln", 4, -1.0, None), TypeError, "argument 'epsilon': must be real number, not NoneType"),
])
def test_layer_norm_constructor_errors(args, error, needle):
    with pytest.raises(error) as err:
        nn.LayerNorm(*args)
    if error is TypeError:
        assert str(err.value) == needle
    elif needle:
        assert needle in str(err.value)


def test_layer_norm_accepts_a_negative_subnormal_curvature():
    assert nn.LayerNorm("ln", 2, -1e-40, 1e-5).curvature == f32(-1e-40) < 0


def test_layer_norm_forward_checks_columns():
    with pytest.raises(RuntimeError) as err:
        nn.LayerNorm("ln", 4, -1.0, 1e-5).forward(Tensor(2, 3, [0.0] * 6))
    assert "(2, 3)" in str(err.value) and "(2, 4)" in str(err.value)


def test_mixer_state_and_loads():
    layer = nn.ZSpaceMixer("mix", 3)
    assert nn.ZSpaceMixer.__text_signature__ == "(name, features)"
    assert [(k, v.tolist()) for k, v in layer.state_dict()] == [("mix", [[1.0, 1.0, 1.0]])]
    layer.load_state_dict([("mix", Tensor(1, 3, [0.5, 2.0, -1.0]))])
    x = Tensor(2, 3, [1.0, 1.0, 1.0, 2.0, 3.0, 4.0])
    assert layer(x).tolist() == [[0.5, 2.0, -1.0], [1.0, 6.0, -4.0]]
    with pytest.raises(RuntimeError) as err:
        layer.load_state_dict([("mix", Tensor(1, 4, [0.0] * 4))])
    assert "(1, 3)" in str(err.value) and "(1, 4)" in str(err.value)
    with pytest.raises(RuntimeError) as err:
        layer.load_state_dict([("other", Tensor(1, 3, [0.0] * 3))])
    assert "mix" in str(err.value)
    assert [k for k, _ in nn.ZSpaceMixer("", 1).state_dict()] == [""]


@pytest.mark.parametrize("args, error", [
    (("mix", 0), ValueError),
    (("mix", -1), OverflowError),
    (("mix", 2 ** 64), OverflowError),
    ((None, 3), TypeError),
    (("mix", "3"), TypeError),
])
def test_mixer_constructor_errors(args, error):
    with pytest.raises(error):
        nn.ZSpaceMixer(*args)


def test_batch_norm_getters_and_modes():
    bn = nn.BatchNorm1d("bn", 4, 0.1, 1e-5)
    assert nn.BatchNorm1d.__text_signature__ == "(name, features, momentum, epsilon, *, training=True)"
    assert (bn.features, bn.momentum, bn.epsilon, bn.training) == (4, 0.10000000149011612, f32(1e-5), True)
    assert nn.BatchNorm1d("bn", 4, 0.1, 1e-5, training=False).training is False
    assert nn.BatchNorm1d("bn", 4, 0.1, 1e-5, training=np.bool_(False)).training is False
    with pytest.raises(TypeError):
        nn.BatchNorm1d("bn", 4, 0.1, 1e-5, False)
    bn.eval()
    assert bn.training is False
    bn.train()
    assert bn.training is True
    bn.set_training(False)
    assert bn.training is False
    with pytest.raises(TypeError) as err:
        bn.set_training(1)
    assert str(err.value) == "argument 'training': 'int' object cannot be converted to 'PyBool'"
    assert bn.training is False


def test_batch_norm_modes_decide_the_statistics_and_keep_running_values():
    bn = nn.BatchNorm1d("bn", 2, 0.5, 1e-5)
    x = Tensor(2, 2, [1.0, 10.0, 3.0, 30.0])
    state = lambda: {k: v.tolist() for k, v in bn.state_dict()}
    assert state()["bn::running_mean"] == [[0.0, 0.0]] and state()["bn::running_var"] == [[1.0, 1.0]]
    train_out = np.array(bn(x).tolist())
    np.testing.assert_allclose(train_out.mean(axis=0), [0.0, 0.0], atol=1e-6)
    moved = state()
    assert moved["bn::running_mean"] != [[0.0, 0.0]]
    bn.eval()
    bn.train()
    assert state() == moved  # switches touch no statistics
    bn.eval()
    mean, var = np.array(moved["bn::running_mean"]), np.array(moved["bn::running_var"])
    want = (np.array(x.tolist()) - mean) / np.sqrt(var + f32(1e-5))
    np.testing.assert_allclose(np.array(bn(x).tolist()), want, rtol=1e-5, atol=1e-6)
    assert state() == moved  # evaluation passes leave the running values


def test_batch_norm_loads_running_statistics_when_given():
    bn = nn.BatchNorm1d("bn", 4, 0.1, 1e-5)
    ones, twos = Tensor(1, 4, [1.0] * 4), Tensor(1, 4, [2.0] * 4)
    bn.load_state_dict([("bn::gamma", twos), ("bn::beta", ones)])
    got = {k: v.tolist() for k, v in bn.state_dict()}
    assert got["bn::running_mean"] == [[0.0] * 4] and got["bn::running_var"] == [[1.0] * 4]
    assert got["bn::gamma"] == [[2.0] * 4] and got["bn::beta"] == [[1.0] * 4]
    bn.load_state_dict([("bn::gamma", ones), ("bn::beta", ones), ("bn::running_var", twos)])
    assert dict((k, v.tolist()) for k, v in bn.state_dict())["bn::running_var"] == [[2.0] * 4]
    with pytest.raises(RuntimeError) as err:
        bn.load_state_dict([("bn::gamma", twos), ("bn::beta", twos), ("bn::running_mean", Tensor(2, 4, [0.0] * 8))])
    text = str(err.value)
    assert text.index("(2, 4)") < text.index("(1, 4)")
    # gamma and beta were loaded before the failing statistic
    assert dict((k, v.tolist()) for k, v in bn.state_dict())["bn::gamma"] == [[2.0] * 4]
    training = bn.training
    bn.load_state_dict(bn.state_dict())
    assert bn.training == training


@pytest.mark.parametrize("make", [
    lambda: nn.BatchNorm1d("bn", 3, 0.3, 1e-5),
    lambda: nn.ZSpaceBatchNorm1d("bn", 3, -1.0, 0.3, 1e-5),
])
def test_trained_batch_norm_state_reproduces_evaluation_in_a_fresh_layer(make):
    trained = make()
    rng = np.random.default_rng(5)
    for _ in range(4):
        x = Tensor(6, 3, (rng.standard_normal(18) * 3 + 1).astype(np.float32).tolist())
        trained(x)
        trained.backward(x, x)
        trained.apply_step(0.1)
    fresh = make()
    fresh.load_state_dict(trained.state_dict())
    trained.eval()
    fresh.eval()
    probe = Tensor(5, 3, rng.standard_normal(15).astype(np.float32).tolist())
    assert fresh(probe).tolist() == trained(probe).tolist()
    assert [(k, v.tolist()) for k, v in fresh.state_dict()] == [(k, v.tolist()) for k, v in trained.state_dict()]


@pytest.mark.parametrize("args, error, needle", [
    (("bn", 0, 5.0, 0.0), ValueError, None),
    (("bn", 4, 1.0000001, 1e-5), RuntimeError, "batchnorm_momentum"),
    (("bn", 4, -1e-45, 1e-5), RuntimeError, "batchnorm_momentum"),
    (("bn", 4, float("nan"), 1e-5), RuntimeError, "batchnorm_momentum"),
    (("bn", 4, 0.5, 0.0), RuntimeError, "batchnorm_epsilon"),
    (("bn", 4, 0.5, float("inf")), RuntimeError, "batchnorm_epsilon"),
    (("bn", -4, 0.5, 1e-5), OverflowError, None),
    (("bn", 4, "m", 1e-5), TypeError, "argument 'momentum': must be real number, not str"),
])
def test_batch_norm_constructor_errors(args, error, needle):
    with pytest.raises(error) as err:
        nn.BatchNorm1d(*args)
    if error is TypeError:
        assert str(err.value) == needle
    elif needle:
        assert needle in str(err.value)


@pytest.mark.parametrize("momentum", [0.0, -0.0, 1.0])
def test_batch_norm_accepts_momentum_bounds(momentum):
    assert nn.BatchNorm1d("bn", 2, momentum, 1e-5).momentum == momentum


def test_batch_norm_training_keyword_is_checked():
    with pytest.raises(TypeError) as err:
        nn.BatchNorm1d("bn", 2, 0.1, 1e-5, training=1)
    assert str(err.value) == "argument 'training': 'int' object cannot be converted to 'PyBool'"


RNN_KEYS = [("::anchor", (1, 4)), ("::bias", (1, 8)), ("::input_kernel", (3, 8)), ("::phase_bias", (1, 4)),
            ("::phase_kernel", (4, 4)), ("::state_kernel", (4, 8))]


def test_vellix_rnn_state_keys_shapes_and_deterministic_start():
    assert nn.VellixRnn.__text_signature__ == "(name, input_dim, hidden_dim, steps)"
    layer = nn.VellixRnn("rnn", 3, 4, 2)
    state = layer.state_dict()
    assert [(k, v.shape()) for k, v in state] == [("rnn" + s, shape) for s, shape in RNN_KEYS]
    values = dict((k, v.tolist()) for k, v in state)
    assert values["rnn::bias"] == [[0.0] * 8] and values["rnn::phase_bias"] == [[0.0] * 4]
    # The start depends only on the sizes: another name and step count give the same values.
    other = nn.VellixRnn(steps=5, hidden_dim=4, input_dim=3, name="other")
    assert [v.tolist() for _, v in other.state_dict()] == [v.tolist() for _, v in state]
    twin = nn.VellixRnn("rnn", 3, 4, 7)
    twin.load_state_dict(state)
    assert [(k, v.tolist()) for k, v in twin.state_dict()] == [(k, v.tolist()) for k, v in state]
    assert [k for k, _ in nn.VellixRnn("", 3, 4, 2).state_dict()] == [s for s, _ in RNN_KEYS]


def test_vellix_rnn_empty_load_names_the_first_parameter_and_changes_nothing():
    layer = nn.VellixRnn("rnn", 3, 4, 2)
    before = [(k, v.tolist()) for k, v in layer.state_dict()]
    with pytest.raises(RuntimeError) as err:
        layer.load_state_dict([])
    assert str(err.value) == "missing parameter 'rnn::input_kernel' while loading module state"
    assert [(k, v.tolist()) for k, v in layer.state_dict()] == before


@pytest.mark.parametrize("args, error, text", [
    (("rnn", 0, 4, 2), ValueError, "invalid tensor dimensions (1 x 4)"),
    (("rnn", 3, 4, 0), ValueError, "invalid tensor dimensions (3 x 4)"),  # steps is not part of the text
    (("rnn", 3, 0, 2), ValueError, "invalid tensor dimensions (3 x 1)"),
    (("rnn", 0, 0, 0), ValueError, "invalid tensor dimensions (1 x 1)"),
    ((5, 2.5, "x", None), TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
    (("rnn", 2.5, -1, None), TypeError, "argument 'input_dim': 'float' object cannot be interpreted as an integer"),
    (("rnn", 3, "4", None), TypeError, "argument 'hidden_dim': 'str' object cannot be interpreted as an integer"),
    (("rnn", 3, 4, None), TypeError, "argument 'steps': 'NoneType' object cannot be interpreted as an integer"),
    (("rnn", -1, 4, 2), OverflowError, None),
    (("rnn", 3, 2 ** 64, 2), OverflowError, None),
    (("rnn", 3, 4, -2), OverflowError, None),
])
def test_vellix_rnn_constructor_errors(args, error, text):
    with pytest.raises(error) as err:
        nn.VellixRnn(*args)
    if text is not None:
        assert str(err.value) == text


@pytest.mark.parametrize("input_dim, steps", [
    (3, (2**64 + 2) // 3),  # steps x input_dim is 2^64 + 2, 2 when wrapped
    (2, 2**63 - 1),  # fits: 2^64 - 2
])
def test_vellix_rnn_forward_columns_of_a_huge_step_count(input_dim, steps):
    # The step count allocates nothing; a row must still hold steps x
    # input_dim values, which no row of a product past 64 bits does.
    layer = nn.VellixRnn("rnn", input_dim, 1, steps)
    width = steps * input_dim if steps * input_dim < 2**64 else 2**64 - 1
    for rows in (0, 1):
        with pytest.raises(RuntimeError) as err:
            layer.forward(Tensor(rows, 2, [0.0] * (2 * rows)))
        assert str(err.value) == f"shape mismatch: left=({rows}, 2), right=({rows}, {width}) cannot be combined"


def test_vellix_rnn_forward_checks_columns_and_backward_needs_a_forward():
    layer = nn.VellixRnn("rnn", 3, 4, 2)
    with pytest.raises(RuntimeError) as err:
        layer.forward(Tensor(2, 5, [0.0] * 10))
    assert str(err.value) == "shape mismatch: left=(2, 5), right=(2, 6) cannot be combined"
    x, g = Tensor(2, 6, [0.1] * 12), Tensor(2, 4, [1.0] * 8)
    # Backward consumes the cache of the last forward pass.
    with pytest.raises(ValueError):
        layer.backward(x, g)
    layer.forward(x)
    assert layer.backward(x, g).shape() == (2, 6)
    with pytest.raises(ValueError):
        layer.backward(x, g)
