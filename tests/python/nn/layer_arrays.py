"""Tensors to and from numpy arrays, for the layer class tests."""
import numpy as np

from quenlith import Tensor


def values(t):
    """The tensor's values as a float64 array."""
    return np.array(t.tolist(), dtype=np.float64)


def tensor_of(array):
    """A tensor of the array's values narrowed to float32."""
    array = np.asarray(array, dtype=np.float32)
    return Tensor(array.shape[0], array.shape[1], [float(v) for v in array.ravel()])
