import math
import threading

import numpy as np
import pytest

import quenlith
from quenlith import LinearModel, ModuleTrainer, Tensor, mean_squared_error


def f32(x):
    return float(np.float32(x))


@pytest.mark.parametrize("cls, dims", [(LinearModel, (0, 3)), (ModuleTrainer, (3, 0)), (LinearModel, (0, 0))])
def test_constructor_rejects_zero_dimensions(cls, dims):
    with pytest.raises(ValueError, match=r"^input_dim and output_dim must be positive$"):
        cls(*dims)


def test_constructor_argument_errors_name_the_argument():
    with pytest.raises(TypeError, match=r"^argument 'input_dim': "):
        LinearModel("2", 3)
    with pytest.raises(TypeError, match=r"^argument 'output_dim': "):
        ModuleTrainer(2, 1.5)


def test_new_model_holds_accumulated_ramp_and_zero_bias():
    m = LinearModel(2, 3)
    flat = [str(np.float32(v)) for row in m.weights().tolist() for v in row]
    assert flat == ["0.01", "0.02", "0.03", "0.04", "0.049999997", "0.059999995"]
    assert m.bias() == [0.0, 0.0, 0.0]
    assert (m.input_dim(), m.output_dim()) == (2, 3)
    state = m.state_dict()
    assert list(state) == ["weights", "bias"]
    assert state["weights"].tolist() == m.weights().tolist()
    assert state["bias"] == [0.0, 0.0, 0.0]


def test_forward_accepts_lists_and_tensors():
    m = LinearModel(2, 2)
    from_list = m.forward([[1.0, 1.0], [2.0, 0.0]]).tolist()
    from_tensor = m.forward(Tensor(2, 2, [1.0, 1.0, 2.0, 0.0])).tolist()
    assert from_list == from_tensor
    assert from_list[0] == pytest.approx([0.04, 0.06])
    assert from_list[1] == pytest.approx([0.02, 0.04])


@pytest.mark.parametrize(
    "inputs, exc, message",
    [
        ([[1.0, 2.0]], ValueError, "inputs row 0 expected 3 values, got 2"),
        ([[1.0, 2.0, 3.0], [1.0]], ValueError, "inputs row 1 expected 3 values, got 1"),
        ([], ValueError, "inputs cannot be empty"),
        ("abc", TypeError, "inputs must be a Tensor or a sequence of sequences of floats"),
        ([["a", "b", "c"]], TypeError, "inputs must be a Tensor or a sequence of sequences of floats"),
        (5, TypeError, "inputs must be a Tensor or a sequence of sequences of floats"),
    ],
)
def test_forward_errors(inputs, exc, message):
    with pytest.raises(exc) as info:
        LinearModel(3, 1).forward(inputs)
    assert str(info.value) == message


def test_forward_tensor_shape_mismatch_is_value_error():
    with pytest.raises(ValueError, match=r"shape mismatch: left=\(1, 2\), right=\(3, 1\) cannot be combined"):
        LinearModel(3, 1).forward(Tensor(1, 2, [1.0, 2.0]))


@pytest.mark.parametrize(
    "inputs, targets, message",
    [
        ([], [], "inputs cannot be empty"),
        ([[1.0, 2.0]], [], "inputs/targets length mismatch"),
        ([[1.0]], [[1.0]], "inputs row 0 expected 2 values, got 1"),
        ([[1.0, 2.0]], [[1.0, 2.0]], "targets row 0 expected 1 values, got 2"),
    ],
)
def test_train_batch_list_errors(inputs, targets, message):
    with pytest.raises(ValueError) as info:
        LinearModel(2, 1).train_batch(inputs, targets)
    assert str(info.value) == message


def test_train_batch_step_and_snapshot():
    m = LinearModel(2, 1)
    before = m.weights()
    loss = m.train_batch([[1.0, 2.0], [3.0, 4.0]], [[1.0], [2.0]], 0.1)
    assert loss == pytest.approx((0.95**2 + 1.89**2) / 2, rel=1e-5)
    assert [v for row in m.weights().tolist() for v in row] == pytest.approx(
        [0.01 + 0.1 * (0.95 + 3 * 1.89) / 2, 0.02 + 0.1 * (2 * 0.95 + 4 * 1.89) / 2], rel=1e-5)
    assert m.bias() == pytest.approx([0.1 * (0.95 + 1.89) / 2], rel=1e-5)
    # A tensor taken earlier keeps its values.
    assert before.tolist() == [[f32(0.01)], [f32(0.02)]]


@pytest.mark.parametrize(
    "dims, inputs, targets",
    [
        ((1, 2), [[1.0]], [[0.0, 0.0]]),
        ((2, 3), [[1.0, -1.0], [0.5, 2.0]], [[1.0, 0.0, -1.0], [2.0, 2.0, 2.0]]),
        ((3, 4), [[0.1, 0.2, 0.3]] * 3, [[1.0, 2.0, 3.0, 4.0]] * 3),
    ],
)
def test_training_loss_is_the_mean_squared_error_before_the_step(dims, inputs, targets):
    rows, cols = len(targets), len(targets[0])
    y = Tensor(rows, cols, [v for row in targets for v in row])
    model = LinearModel(*dims)
    expected = mean_squared_error(model.forward(inputs), y)
    assert model.train_batch(inputs, targets, 0.1) == expected
    assert LinearModel(*dims).train_batch_tensor(Tensor(inputs), y, 0.1) == expected
    trainer = ModuleTrainer(*dims)
    assert trainer.evaluate(inputs, targets) == expected
    assert trainer.train_epoch(inputs, targets, 0.1, rows) == expected


def test_two_column_loss_averages_every_value():
    assert LinearModel(1, 2).train_batch([[1.0]], [[0.0, 0.0]], 0.0) == pytest.approx(0.00025, rel=1e-6)


@pytest.mark.parametrize(
    "inputs, targets, message",
    [
        ((1, 3), (1, 1), "input tensor expected 2 columns, got 3"),
        ((1, 2), (1, 2), "target tensor expected 1 columns, got 2"),
        ((2, 2), (1, 1), "inputs/targets length mismatch"),
        ((0, 2), (0, 1),
         "non-finite value detected for matmul_lhs_transpose_scaled_factor; rewrite monad absorbed inf"),
    ],
)
def test_train_batch_tensor_errors(inputs, targets, message):
    m = LinearModel(2, 1)
    x = Tensor.zeros(*inputs)
    y = Tensor.zeros(*targets)
    with pytest.raises(ValueError) as info:
        m.train_batch_tensor(x, y)
    assert str(info.value) == message
    assert m.bias() == [0.0]


def test_learning_rate_zero_and_nan():
    m = LinearModel(2, 1)
    loss = m.train_batch([[1.0, 1.0]], [[1.0]], 0.0)
    assert loss == pytest.approx((1 - 0.03) ** 2, rel=1e-6)
    assert m.weights().tolist() == [[f32(0.01)], [f32(0.02)]]
    assert m.bias() == [0.0]
    with pytest.raises(ValueError) as info:
        m.train_batch([[1.0, 1.0]], [[1.0]], math.nan)
    assert str(info.value) == "non-finite value detected for linear_model_learning_rate; rewrite monad absorbed NaN"


def test_train_epoch_weights_batches_by_rows():
    xs = [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0], [1.0, 1.0], [2.0, 2.0]]
    ys = [[1.0], [2.0], [3.0], [4.0], [5.0]]
    trainer = ModuleTrainer(2, 1)
    mean = trainer.train_epoch(xs, ys, 0.01, 2)

    reference = LinearModel(2, 1)
    losses = [reference.train_batch(xs[s:s + 2], ys[s:s + 2], 0.01) for s in (0, 2, 4)]
    total = np.float32(0)
    for b, loss in zip((2, 2, 1), losses):
        total = np.float32(total + np.float32(b) * np.float32(loss))
    assert mean == float(np.float32(total / np.float32(5)))
    assert trainer.weights().tolist() == reference.weights().tolist()
    assert trainer.bias() == reference.bias()


@pytest.mark.parametrize(
    "inputs, targets, batch_size, message",
    [
        ([[1.0, 2.0]], [], 2, "inputs/targets length mismatch"),
        ([[1.0, 2.0]], [[1.0]], 0, "batch_size must be positive"),
        ([[1.0, 2.0], [1.0]], [[1.0], [1.0, 2.0]], 1, "input row dimension mismatch"),
        ([[1.0, 2.0]], [[1.0, 2.0]], 1, "target row dimension mismatch"),
    ],
)
def test_train_epoch_errors_before_training(inputs, targets, batch_size, message):
    trainer = ModuleTrainer(2, 1)
    with pytest.raises(ValueError) as info:
        trainer.train_epoch(inputs, targets, 0.1, batch_size)
    assert str(info.value) == message
    assert trainer.bias() == [0.0]


def test_empty_epoch_returns_zero_but_evaluate_refuses():
    trainer = ModuleTrainer(2, 1)
    assert trainer.train_epoch([], [], batch_size=0) == 0.0
    with pytest.raises(ValueError, match=r"^empty inputs$"):
        trainer.evaluate([], [])


def test_evaluate_predict_and_mean_squared_error_agree():
    trainer = ModuleTrainer(2, 1)
    xs = [[1.0, 2.0], [3.0, 4.0]]
    ys = [[1.0], [2.0]]
    predictions = trainer.predict(xs)
    assert predictions.tolist() == trainer.predict_tensor(Tensor(2, 2, [1.0, 2.0, 3.0, 4.0])).tolist()
    expected = mean_squared_error(predictions, Tensor(2, 1, [1.0, 2.0]))
    assert trainer.evaluate(xs, ys) == expected
    assert expected == pytest.approx((0.95**2 + 1.89**2) / 2, rel=1e-5)
    assert trainer.bias() == [0.0]


def test_mean_squared_error_raises_value_error_and_type_error():
    with pytest.raises(ValueError, match=r"^shape mismatch"):
        mean_squared_error(Tensor.zeros(1, 2), Tensor.zeros(2, 1))
    with pytest.raises(TypeError, match=r"^argument 'targets': "):
        mean_squared_error(Tensor.zeros(1, 2), [[0.0, 0.0]])
    assert mean_squared_error(Tensor.zeros(0, 3), Tensor.zeros(0, 3)) == 0.0


@pytest.mark.parametrize(
    "obj, type_name",
    [(LinearModel(2, 1), "quenlith::trainer::PyLinearModel"),
     (ModuleTrainer(2, 1), "quenlith::trainer::PyModuleTrainer")],
)
def test_objects_belong_to_their_thread(obj, type_name):
    errors = []

    def call():
        try:
            obj.input_dim()
        except RuntimeError as e:
            errors.append(str(e))

    t = threading.Thread(target=call)
    t.start()
    t.join()
    assert errors == [type_name + " is unsendable, but sent to another thread"]


@pytest.mark.parametrize(
    "member, signature, doc",
    [
        (LinearModel.forward, "($self, inputs)", None),
        (LinearModel.train_batch, "($self, inputs, targets, learning_rate=1e-2)", None),
        (ModuleTrainer.train_epoch, "($self, inputs, targets, learning_rate=1e-2, batch_size=32)",
         "1 epoch 学習。inputs/targets は [[f32]] (row-major) を想定。"),
        (ModuleTrainer.evaluate, "($self, inputs, targets)", "MSE を返す"),
        (ModuleTrainer.weights, "($self)", "Return a snapshot of the current model weights."),
        (quenlith.mean_squared_error, "(predictions, targets)", None),
    ],
)
def test_text_signatures_and_docs(member, signature, doc):
    assert member.__text_signature__ == signature
    assert member.__doc__ == doc


def test_registration_order():
    names = quenlith.__all__
    assert names.index("LinearModel") + 1 == names.index("ModuleTrainer")
    assert names.index("ModuleTrainer") + 1 == names.index("mean_squared_error")
    assert LinearModel.__module__ == "quenlith"
    assert LinearModel.__text_signature__ == "(input_dim, output_dim)"
