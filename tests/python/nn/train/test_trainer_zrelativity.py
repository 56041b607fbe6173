import numpy as np
import pytest

import quenlith
from quenlith import ModuleTrainer, Tensor
from zrel_models import assemble, expected_row


def test_signature():
    assert ModuleTrainer.train_zrelativity_step.__text_signature__ == "($self, module, targets, learning_rate)"


@pytest.mark.parametrize("value, type_name", [(None, "NoneType"), (3, "int"), ("m", "str")])
def test_module_must_be_a_zrelativity_module(value, type_name):
    trainer = ModuleTrainer(2, 1)
    with pytest.raises(TypeError) as err:
        trainer.train_zrelativity_step(value, Tensor(1, 1, [0.0]), 0.1)
    assert str(err.value) == f"argument 'module': '{type_name}' object cannot be converted to 'ZRelativityModule'"


def test_all_arguments_are_required():
    trainer = ModuleTrainer(2, 1)
    with pytest.raises(TypeError):
        trainer.train_zrelativity_step(None, Tensor(1, 1, [0.0]))


def test_targets_must_be_a_tensor():
    module = quenlith.nn.ZRelativityModule(assemble())
    trainer = ModuleTrainer(module.parameter_dimension(), 2)
    with pytest.raises(TypeError, match="^argument 'targets': 'list' object cannot be converted to 'Tensor'$"):
        trainer.train_zrelativity_step(module, [[0.0, 0.0]], 0.1)


def test_step_fits_the_linear_model_on_the_module_row():
    module = quenlith.nn.ZRelativityModule(assemble(warp=2.0))
    d = module.parameter_dimension()
    trainer = ModuleTrainer(d, 2)
    features = np.array([expected_row(warp=2.0)], dtype=np.float32)
    weights = np.array(trainer.weights().tolist(), dtype=np.float32)
    target = np.array([[0.5, -1.0]], dtype=np.float32)
    lr = 0.01

    diff = features @ weights - target
    loss = trainer.train_zrelativity_step(module, Tensor(1, 2, target.ravel().tolist()), lr)
    # The loss is the mean over every squared difference.
    assert loss == pytest.approx(float(np.mean(diff ** 2)), rel=1e-5)
    want_w = weights - lr * features.T @ diff
    np.testing.assert_allclose(np.array(trainer.weights().tolist()), want_w, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(trainer.bias(), -lr * diff.ravel(), rtol=1e-5, atol=1e-7)
    # The module is only read.
    np.testing.assert_array_equal(np.array(module.parameter_tensor().tolist()), features)


@pytest.mark.parametrize("input_dim, target_shape", [(5, (1, 2)), (None, (2, 2)), (None, (1, 3))])
def test_shape_mismatches_raise_value_error(input_dim, target_shape):
    module = quenlith.nn.ZRelativityModule(assemble())
    trainer = ModuleTrainer(input_dim or module.parameter_dimension(), 2)
    rows, cols = target_shape
    before = trainer.weights().tolist()
    with pytest.raises(ValueError):
        trainer.train_zrelativity_step(module, Tensor(rows, cols, [0.0] * (rows * cols)), 0.1)
    assert trainer.weights().tolist() == before
