"""FeatureReorder2d and ZPooling with their layout, direction and mode texts."""
import gc
import threading

import numpy as np
import pytest

import quenlith
from quenlith import Tensor

nn = quenlith.nn
ROW = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]


def test_defaults_share_storage_and_repr():
    layer = nn.FeatureReorder2d(3, 1, 2)
    assert nn.FeatureReorder2d.__text_signature__ == \
        '(channels, height, width, *, layout="NCHW", direction="to_canonical")'
    assert (layer.shape, layer.layout, layer.direction) == ((3, 1, 2), "NCHW", "to_canonical")
    assert repr(layer) == "FeatureReorder2d(shape=(3, 1, 2), layout='NCHW', direction='to_canonical')"
    x = Tensor(1, 6, ROW)
    for out in [layer.forward(x), layer(x), layer.backward(x, x)]:
        assert out.tolist() == [ROW] and out.storage_token() == x.storage_token()
    for name in ["attach_hypergrad", "apply_step", "state_dict", "load_state_dict"]:
        assert not hasattr(layer, name)


@pytest.mark.parametrize("direction, reported, forward, backward_of_forward", [
    ("to_canonical", "to_canonical", [1.0, 4.0, 2.0, 5.0, 3.0, 6.0], ROW),
    ("TO", "to_canonical", [1.0, 4.0, 2.0, 5.0, 3.0, 6.0], ROW),
    ("From", "from_canonical", [1.0, 3.0, 5.0, 2.0, 4.0, 6.0], ROW),
    ("FROM_CANONICAL", "from_canonical", [1.0, 3.0, 5.0, 2.0, 4.0, 6.0], ROW),
])
def test_channel_last_permutations(direction, reported, forward, backward_of_forward):
    layer = nn.FeatureReorder2d(3, 1, 2, layout="nhwc", direction=direction)
    assert (layer.layout, layer.direction) == ("NHWC", reported)
    x = Tensor(2, 6, ROW + ROW)
    out = layer(x)
    assert out.tolist() == [forward, forward]
    # backward runs the opposite direction: it undoes forward.
    assert layer.backward(x, out).tolist() == [backward_of_forward] * 2
    assert repr(layer) == f"FeatureReorder2d(shape=(3, 1, 2), layout='NHWC', direction='{reported}')"


@pytest.mark.parametrize("kwargs, error, text", [
    ({"direction": "sideways"}, ValueError, "unknown direction 'sideways', expected 'to_canonical' or 'from_canonical'"),
    ({"direction": ""}, ValueError, "unknown direction '', expected 'to_canonical' or 'from_canonical'"),
    ({"direction": " to"}, ValueError, "unknown direction ' to', expected 'to_canonical' or 'from_canonical'"),
    ({"layout": "nchw2"}, ValueError, "unsupported layout 'NCHW2', expected 'NCHW' or 'NHWC'"),
    ({"layout": "ncdhw", "direction": "bad"}, ValueError, "unsupported layout 'NCDHW', expected 'NCHW' or 'NHWC'"),
    ({"layout": None}, TypeError, "argument 'layout': 'NoneType' object cannot be converted to 'PyString'"),
    ({"direction": None}, TypeError, "argument 'direction': 'NoneType' object cannot be converted to 'PyString'"),
])
def test_constructor_text_errors(kwargs, error, text):
    with pytest.raises(error) as err:
        nn.FeatureReorder2d(3, 1, 2, **kwargs)
    assert str(err.value) == text


def test_size_errors_and_zero_sizes():
    with pytest.raises(OverflowError):
        nn.FeatureReorder2d(-1, 1, 2)
    with pytest.raises(TypeError, match="argument 'height'"):
        nn.FeatureReorder2d(3, 1.0, 2)
    empty = nn.FeatureReorder2d(0, 0, 0, layout="NHWC")
    assert empty.shape == (0, 0, 0)
    with pytest.raises(RuntimeError):
        empty(Tensor(1, 1, [0.0]))


def test_column_checks():
    layer = nn.FeatureReorder2d(3, 1, 2, layout="NHWC")
    for call in [lambda: layer(Tensor(4, 5, [0.0] * 20)), lambda: layer.backward(Tensor(1, 6, ROW),
                                                                                    Tensor(4, 5, [0.0] * 20))]:
        with pytest.raises(RuntimeError) as err:
            call()
        text = str(err.value)
        assert text.index("(1, 5)") < text.index("(1, 6)")
    with pytest.raises(TypeError, match="argument 'input'"):
        layer.backward(None, Tensor(1, 6, ROW))


def test_foreign_thread_repr_raises_the_panic_exception():
    layer = nn.FeatureReorder2d(3, 1, 2)
    errors = []

    def worker():
        try:
            repr(layer)
        except BaseException as exc:
            errors.append(exc)

    gc.collect()  # earlier tests' cycles are collected here, not on the worker thread
    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert len(errors) == 1 and type(errors[0]).__name__ == "PanicException"
    assert "quenlith::nn::PyFeatureReorder2d is unsendable, but sent to another thread" in str(errors[0])


# --- ZPooling -------------------------------------------------------------------


def test_pooling_defaults_and_properties():
    pool = nn.ZPooling(3, (2, 2), (4, 4))
    assert nn.ZPooling.__text_signature__ == \
        '(channels, kernel, input_hw, *, stride=None, padding=..., layout="NCHW", mode="max")'
    assert (pool.mode, pool.layout, pool.channels, pool.kernel, pool.stride, pool.padding, pool.input_hw,
            pool.output_hw) == ("max", "NCHW", 3, (2, 2), (2, 2), (0, 0), (4, 4), (2, 2))
    assert pool(Tensor(5, 48, [float(i % 11) for i in range(240)])).shape() == (5, 12)
    assert nn.ZPooling(1, (3, 3), (5, 5), stride=(1, 1), padding=(1, 1)).output_hw == (5, 5)
    assert nn.ZPooling(1, (2, 2), (4, 4), stride=None).stride == (2, 2)
    for name in ["attach_hypergrad", "apply_step", "state_dict", "load_state_dict"]:
        assert not hasattr(pool, name)


@pytest.mark.parametrize("mode, reported", [("AVERAGE", "avg"), ("aVg", "avg"), ("MAX", "max")])
def test_pooling_mode_spellings(mode, reported):
    assert nn.ZPooling(1, (2, 2), (4, 4), mode=mode, layout="nhwc").mode == reported


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((1, (3, 3), (2, 2)), {}, ValueError, "(2 x 3)"),
    ((1, (1, 4), (3, 2)), {}, ValueError, "(3 x 4)"),
    ((1, (2, 2), (4, 4)), {"stride": (0, 1)}, ValueError, "(1 x 0)"),
    ((0, (2, 2), (4, 4)), {}, ValueError, "(1 x 0)"),
    ((1, (2, 2), (4, 4)), {"mode": "min"}, ValueError, "unknown pooling mode 'min', expected 'max' or 'avg'"),
    ((1, (2, 2), (4, 4)), {"layout": "nchw ", "mode": "min"}, ValueError,
     "unsupported layout 'NCHW ', expected 'NCHW' or 'NHWC'"),
    ((1, (2, 2), (4, 4)), {"padding": None}, TypeError,
     "argument 'padding': 'NoneType' object cannot be converted to 'PyTuple'"),
    ((1, [2, 2], (4, 4)), {}, TypeError, "argument 'kernel': 'list' object cannot be converted to 'PyTuple'"),
    ((1, (2, 2, 1), (4, 4)), {}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ((1, (2, 2), (4, 4)), {"mode": None}, TypeError,
     "argument 'mode': 'NoneType' object cannot be converted to 'PyString'"),
])
def test_pooling_constructor_errors(args, kwargs, error, text):
    with pytest.raises(error) as err:
        nn.ZPooling(*args, **kwargs)
    assert text in str(err.value)


def channel_last(rows, c, h, w):
    return np.asarray(rows).reshape(-1, c, h, w).transpose(0, 2, 3, 1).reshape(len(rows), -1)


@pytest.mark.parametrize("mode", ["max", "avg"])
def test_pooling_channel_last_equals_channel_major(mode):
    rng = np.random.default_rng(5)
    c, h, w = 2, 4, 4
    x = rng.normal(size=(3, c * h * w)).astype(np.float32)
    major = nn.ZPooling(c, (2, 2), (h, w), mode=mode)
    last = nn.ZPooling(c, (2, 2), (h, w), mode=mode, layout="NHWC")
    tx = Tensor(3, c * h * w, [float(v) for v in x.ravel()])
    xl = channel_last(x, c, h, w)
    tl = Tensor(3, c * h * w, [float(v) for v in xl.ravel()])
    out_major = np.array(major(tx).tolist())
    out_last = np.array(last(tl).tolist())
    np.testing.assert_array_equal(out_last, channel_last(out_major, c, 2, 2))
    g = rng.normal(size=(3, c * 4)).astype(np.float32)
    tg = Tensor(3, c * 4, [float(v) for v in g.ravel()])
    tgl = Tensor(3, c * 4, [float(v) for v in channel_last(g, c, 2, 2).ravel()])
    dx_major = np.array(major.backward(tx, tg).tolist())
    dx_last = np.array(last.backward(tl, tgl).tolist())
    np.testing.assert_array_equal(dx_last, channel_last(dx_major, c, h, w))


def test_pooling_average_backward_and_storage():
    pool = nn.ZPooling(1, (2, 2), (2, 2), mode="avg")
    assert pool.backward(Tensor(1, 4, [1.0, 2.0, 3.0, 4.0]), Tensor(1, 1, [1.0])).tolist() == [[0.25] * 4]
    assert pool(Tensor(1, 4, [1.0, 2.0, 3.0, 4.0])).tolist() == [[2.5]]


def test_pooling_column_checks():
    pool = nn.ZPooling(3, (2, 2), (4, 4), layout="NHWC")
    with pytest.raises(RuntimeError) as err:
        pool(Tensor(2, 47, [0.0] * 94))
    assert str(err.value).index("(1, 47)") < str(err.value).index("(1, 48)")
    with pytest.raises(RuntimeError) as err:
        pool.backward(Tensor(1, 48, [0.0] * 48), Tensor(1, 13, [0.0] * 13))
    assert str(err.value).index("(1, 13)") < str(err.value).index("(1, 12)")
