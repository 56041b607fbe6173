import math
import threading

import numpy as np
import pytest

import quenlith
from quenlith import Tensor
from zrel_models import assemble, expected_row

ZRelativityModule = quenlith.nn.ZRelativityModule
TYPE_NAME = "quenlith::nn::PyZRelativityModule"


def values(t):
    return np.array(t.tolist(), dtype=np.float32)


def test_nn_submodule_holds_the_class_and_shares_it_with_the_top_level():
    assert quenlith.nn.__doc__ == "Quenlith neural network primitives"
    assert "ZRelativityModule" in quenlith.nn.__all__
    assert quenlith.ZRelativityModule is ZRelativityModule
    assert ZRelativityModule.__module__ == "quenlith.nn"
    assert ZRelativityModule.__text_signature__ == "(model)"


@pytest.mark.parametrize("name, signature", [
    ("forward", "($self, input)"),
    ("backward", "($self, input, grad_output)"),
    ("zero_accumulators", "($self)"),
    ("apply_step", "($self, fallback_lr)"),
    ("parameter_tensor", "($self)"),
    ("torch_parameters", "($self)"),
    ("parameter_dimension", "($self)"),
    ("model", "($self)"),
])
def test_method_signatures(name, signature):
    assert getattr(ZRelativityModule, name).__text_signature__ == signature


@pytest.mark.parametrize("value, type_name", [(3, "int"), ("model", "str"), (None, "NoneType"), ([1.0], "list")])
def test_constructor_refuses_other_objects(value, type_name):
    with pytest.raises(TypeError) as err:
        ZRelativityModule(value)
    assert str(err.value) == f"argument 'model': '{type_name}' object cannot be converted to 'ZRelativityModel'"


def test_constructor_refuses_a_tensor_by_keyword():
    with pytest.raises(TypeError, match="argument 'model': 'Tensor' object cannot be converted"):
        ZRelativityModule(model=Tensor(1, 1, [0.0]))


@pytest.mark.parametrize("warp", [None, 2.0])
def test_parameter_row_and_forward_ignore_the_input(warp):
    module = ZRelativityModule(assemble(warp=warp))
    want = np.array(expected_row(warp=warp), dtype=np.float32)
    assert module.parameter_dimension() == len(want)
    row = module.parameter_tensor()
    assert row.shape() == (1, len(want))
    np.testing.assert_array_equal(values(row)[0], want)
    for rows, cols in [(3, 7), (1, 1)]:
        out = module.forward(Tensor(rows, cols, [float(i) for i in range(rows * cols)]))
        np.testing.assert_array_equal(values(out), values(row))


def test_forward_and_backward_refuse_non_tensors():
    module = ZRelativityModule(assemble())
    with pytest.raises(TypeError, match="^argument 'input': 'list' object cannot be converted to 'Tensor'$"):
        module.forward([[0.0]])
    with pytest.raises(TypeError, match="^argument 'grad_output': 'float' object cannot be converted to 'Tensor'$"):
        module.backward(Tensor(1, 1, [0.0]), 1.0)


def test_backward_returns_zeros_and_a_step_moves_only_the_block_metric():
    module = ZRelativityModule(assemble(warp=2.0))
    d = module.parameter_dimension()
    before = values(module.parameter_tensor())[0]
    grad = module.backward(Tensor(2, 3, [1.0] * 6), Tensor(1, d, [1.0] * d))
    assert grad.shape() == (2, 3)
    assert grad.tolist() == [[0.0] * 3] * 2
    module.apply_step(0.1)
    after = values(module.parameter_tensor())[0]
    block = 6 * 6
    np.testing.assert_allclose(after[:block], before[:block] - np.float32(0.1), rtol=0, atol=1e-7)
    np.testing.assert_array_equal(after[block:], before[block:])


def test_wrong_gradient_shape_raises_and_accumulates_nothing():
    module = ZRelativityModule(assemble())
    d = module.parameter_dimension()
    before = values(module.parameter_tensor())
    for rows, cols in [(2, d), (1, d + 1)]:
        with pytest.raises(RuntimeError) as err:
            module.backward(Tensor(1, 1, [0.0]), Tensor(rows, cols, [1.0] * (rows * cols)))
        text = str(err.value)
        assert f"({rows}, {cols})" in text and f"(1, {d})" in text
    module.apply_step(0.5)
    np.testing.assert_array_equal(values(module.parameter_tensor()), before)


def test_zero_accumulators_cancels_a_pending_step():
    module = ZRelativityModule(assemble())
    d = module.parameter_dimension()
    before = values(module.parameter_tensor())
    module.backward(Tensor(1, 1, [0.0]), Tensor(1, d, [1.0] * d))
    module.zero_accumulators()
    module.apply_step(0.5)
    np.testing.assert_array_equal(values(module.parameter_tensor()), before)


@pytest.mark.parametrize("rate", [0.0, -0.1, math.nan])
def test_apply_step_refuses_bad_rates(rate):
    module = ZRelativityModule(assemble())
    with pytest.raises(RuntimeError):
        module.apply_step(rate)


def test_model_returns_fresh_copies_of_the_original_model():
    source = assemble()
    module = ZRelativityModule(source)
    first, second = module.model(), module.model()
    assert first is not second and first is not source
    original = source.as_tensor().tolist()
    d = module.parameter_dimension()
    module.backward(Tensor(1, 1, [0.0]), Tensor(1, d, [1.0] * d))
    module.apply_step(1.0)
    assert module.model().as_tensor().tolist() == original
    assert module.model().total_dimension() == 6


def test_module_is_not_callable():
    module = ZRelativityModule(assemble())
    with pytest.raises(TypeError):
        module(Tensor(1, 1, [0.0]))


def test_torch_parameters_match_the_parameter_row():
    torch = pytest.importorskip("torch")
    module = ZRelativityModule(assemble(warp=1.5))
    t = module.torch_parameters()
    assert isinstance(t, torch.Tensor)
    np.testing.assert_array_equal(t.numpy(), values(module.parameter_tensor()))


def test_calls_from_another_thread_are_refused():
    module = ZRelativityModule(assemble())
    errors = []

    def worker():
        try:
            module.parameter_dimension()
        except BaseException as exc:  # the binding layer's exception type
            errors.append(str(exc))

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert len(errors) == 1
    assert f"{TYPE_NAME} is unsendable, but sent to another thread" in errors[0]
