"""LayerNorm and ZSpaceLayerNorm (without projection) on rows of unit spread
around large offsets, on long rows and on a row near 1e19: forward values,
input gradient and gamma gradient against the f64 formulas on the same f32
values."""
import numpy as np
import pytest

import quenlith
from layer_arrays import tensor_of, values
from layer_norm_rows import OFFSET_ROWS

nn = quenlith.nn

def reference(x, g, eps):
    x = x.astype(np.float64)
    mean = x.mean(axis=1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=1, keepdims=True)
    inv = 1.0 / np.sqrt(var + eps)
    xhat = (x - mean) * inv
    dx = inv * (g - g.mean(axis=1, keepdims=True) - xhat * (g * xhat).mean(axis=1, keepdims=True))
    return xhat, dx, inv, (g * xhat).sum(axis=0)


LAYERS = {
    "LayerNorm": (lambda cols: nn.LayerNorm("ln", cols, -1.0, 1e-5), "ln_gamma"),
    "ZSpaceLayerNorm": (lambda cols: nn.ZSpaceLayerNorm("zl", cols, -1.0, 1e-5, projector_gain=0.0), "zl::gamma"),
}


@pytest.mark.parametrize("layer_name", sorted(LAYERS))
@pytest.mark.parametrize("rows, cols, offset, spread, tol", OFFSET_ROWS, ids=lambda v: f"{v:g}")
def test_offset_rows_forward_and_backward_match_f64(layer_name, rows, cols, offset, spread, tol):
    rng = np.random.default_rng(cols)
    x = (offset + spread * rng.standard_normal((rows, cols))).astype(np.float32)
    g = rng.standard_normal((rows, cols)).astype(np.float32)
    make, gamma_key = LAYERS[layer_name]
    layer = make(cols)
    eps = float(np.float32(np.float32(1.1) * np.float32(1e-5)))  # the layers' widened epsilon
    xhat, want_dx, inv, want_dgamma = reference(x, g.astype(np.float64), eps)

    y = values(layer.forward(tensor_of(x)))
    assert np.abs(y - xhat).max() <= tol
    dx = values(layer.backward(tensor_of(x), tensor_of(g)))
    assert (np.abs(dx - want_dx) / inv).max() <= 4 * tol + 1e-5
    # The accumulated gamma gradient is the batch mean; one unit step takes it
    # off the ones gamma starts from.
    layer.apply_step(1.0)
    gamma = dict((k, values(v)) for k, v in layer.state_dict())[gamma_key][0]
    assert np.abs((1.0 - gamma) * rows - want_dgamma).max() <= rows * (tol + 1e-5)
