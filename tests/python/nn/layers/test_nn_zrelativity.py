import math
import gc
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
    ("attach_hypergrad", "($self, curvature, learning_rate)"),
    ("attach_realgrad", "($self, learning_rate)"),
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


class InterruptingFinder:
    """A meta path finder whose search for one module raises `error`, as Ctrl-C
    arriving during that module's (slow) import does."""

    def __init__(self, name, error):
        self.name, self.error = name, error

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            raise self.error
        return None


@pytest.mark.parametrize("error, raised", [
    (KeyboardInterrupt("stop"), "same"),
    (SystemExit(8), "same"),
    (ImportError("no torch"), ValueError),
], ids=["KeyboardInterrupt", "SystemExit", "ImportError"])
def test_an_interrupted_torch_import_passes_unchanged(monkeypatch, error, raised):
    import sys
    module = ZRelativityModule(assemble())
    monkeypatch.delitem(sys.modules, "torch.utils.dlpack", raising=False)
    monkeypatch.setattr(sys, "meta_path", [InterruptingFinder("torch.utils.dlpack", error)] + sys.meta_path)
    with pytest.raises(BaseException) as info:
        module.torch_parameters()
    if raised == "same":
        assert info.value is error
    else:
        assert type(info.value) is raised
        assert str(info.value) == "import torch.utils.dlpack before requesting torch tensors"


def test_calls_from_another_thread_raise_the_panic_exception():
    module = ZRelativityModule(assemble())
    errors = []

    def worker():
        try:
            module.parameter_dimension()
        except BaseException as exc:  # the binding layer's panic exception
            errors.append(exc)

    gc.collect()  # earlier tests' cycles are collected here, not on the worker thread
    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert len(errors) == 1 and type(errors[0]).__name__ == "PanicException"
    assert f"{TYPE_NAME} is unsendable, but sent to another thread" in str(errors[0])
    assert module.parameter_dimension() > 0


BLOCK = 6 * 6


def block_tensor(row):
    return Tensor(6, 6, [float(v) for v in row[:BLOCK]])


@pytest.mark.parametrize("attach, tape", [
    (lambda m: m.attach_realgrad(0.1), lambda: quenlith.Realgrad(0.1, 6, 6)),
    (lambda m: m.attach_hypergrad(-1.0, 0.05), lambda: quenlith.Hypergrad(-1.0, 0.05, 6, 6)),
])
def test_attached_tapes_drive_the_step_of_the_learnable_block(attach, tape):
    module = ZRelativityModule(assemble(warp=2.0))
    d = module.parameter_dimension()
    before = values(module.parameter_tensor())[0]
    attach(module)
    grad = [0.01 * (i % 7) for i in range(d)]
    module.backward(Tensor(1, 1, [0.0]), Tensor(1, d, grad))
    # The fallback rate is not used by a parameter with a tape.
    module.apply_step(100.0)
    expected = block_tensor(before)
    reference = tape()
    reference.accumulate_wave(Tensor(6, 6, grad[:BLOCK]))
    reference.apply(expected)
    after = values(module.parameter_tensor())[0]
    np.testing.assert_allclose(after[:BLOCK], np.array(expected.tolist(), dtype=np.float32).ravel(),
                               rtol=0, atol=1e-6)
    assert not np.array_equal(after[:BLOCK], before[:BLOCK])
    np.testing.assert_array_equal(after[BLOCK:], before[BLOCK:])


@pytest.mark.parametrize("call, error, text", [
    (lambda m: m.attach_hypergrad(0.5, 0.01), RuntimeError, None),
    (lambda m: m.attach_hypergrad(-1.0, 0.0), RuntimeError, None),
    (lambda m: m.attach_realgrad(0.0), RuntimeError, None),
    (lambda m: m.attach_hypergrad("c", 0.01), TypeError, "argument 'curvature': must be real number, not str"),
    (lambda m: m.attach_hypergrad(-1.0, None), TypeError, "argument 'learning_rate': must be real number, not NoneType"),
    (lambda m: m.attach_realgrad([0.1]), TypeError, "argument 'learning_rate': must be real number, not list"),
    (lambda m: m.attach_hypergrad(-1.0, 0.01, topos=None), TypeError, None),
])
def test_attach_errors(call, error, text):
    module = ZRelativityModule(assemble())
    before = values(module.parameter_tensor())
    with pytest.raises(error) as err:
        call(module)
    if text is not None:
        assert str(err.value) == text
    # A failed attachment leaves plain gradient steps in place.
    d = module.parameter_dimension()
    module.backward(Tensor(1, 1, [0.0]), Tensor(1, d, [1.0] * d))
    module.apply_step(0.5)
    after = values(module.parameter_tensor())
    np.testing.assert_allclose(after[0, :BLOCK], before[0, :BLOCK] - np.float32(0.5), rtol=0, atol=1e-6)
