"""BatchNorm1d and ZSpaceBatchNorm1d (without projection) on columns of equal
values and on columns of unit spread around large offsets: training forward
values and running statistics against the f64 formulas on the same f32
values."""
import numpy as np
import pytest

import quenlith
from layer_arrays import tensor_of, values

nn = quenlith.nn

LAYERS = {
    "BatchNorm1d": (lambda cols: nn.BatchNorm1d("bn", cols, 1.0, 1e-5), "bn"),
    "ZSpaceBatchNorm1d": (lambda cols: nn.ZSpaceBatchNorm1d("zb", cols, -1.0, 1.0, 1e-5, projector_gain=0.0), "zb"),
}

# A column of equal values whose f32 column sum rounds, so a
# mean taken from it lies off the values.
CONSTANT_COLUMNS = [(1e7 + 1, 3), (123456.789, 13), (0.3, 33), (1e30, 3)]


def running(layer, prefix):
    state = dict((k, values(v)) for k, v in layer.state_dict())
    return state[f"{prefix}::running_mean"][0], state[f"{prefix}::running_var"][0]


@pytest.mark.parametrize("layer_name", sorted(LAYERS))
@pytest.mark.parametrize("value, rows", CONSTANT_COLUMNS, ids=lambda v: f"{v:g}")
def test_a_column_of_equal_values_normalises_to_beta(layer_name, value, rows):
    make, prefix = LAYERS[layer_name]
    x = np.full((rows, 2), value, dtype=np.float32)
    x[:, 1] = np.arange(rows)  # a varying column beside it
    layer = make(2)
    y = values(layer.forward(tensor_of(x)))
    assert y[:, 0].tolist() == [0.0] * rows
    mean, var = running(layer, prefix)  # momentum 1: the batch statistics
    assert mean[0] == float(np.float32(value)) and var[0] == 0.0


@pytest.mark.parametrize("layer_name", sorted(LAYERS))
@pytest.mark.parametrize("rows, offset, spread", [(7, 1e6, 10.0), (20000, 1e6, 10.0), (1000, 1e7, 100.0),
                                                  (20000, 1e7, 100.0), (20000, 3e7, 1000.0)], ids=str)
def test_offset_columns_match_f64(layer_name, rows, offset, spread):
    rng = np.random.default_rng(rows)
    x = (offset + spread * rng.standard_normal((rows, 5))).astype(np.float32)
    make, prefix = LAYERS[layer_name]
    layer = make(5)
    y = values(layer.forward(tensor_of(x)))
    x64 = x.astype(np.float64)
    want = (x64 - x64.mean(axis=0)) / np.sqrt(x64.var(axis=0) + 1e-5)
    # The f32 mean is within half an ulp of the offset of the f64 one.
    tol = float(np.spacing(np.float32(offset))) / spread
    assert np.abs(y - want).max() <= tol
    mean, var = running(layer, prefix)
    np.testing.assert_allclose(mean, x64.mean(axis=0), rtol=1e-7)
    np.testing.assert_allclose(var, x64.var(axis=0), rtol=1e-3)
