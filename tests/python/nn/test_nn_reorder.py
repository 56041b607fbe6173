"""FeatureReorder2d and its layout and direction texts."""
import threading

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

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert len(errors) == 1 and type(errors[0]).__name__ == "PanicException"
    assert "quenlith::nn::PyFeatureReorder2d is unsendable, but sent to another thread" in str(errors[0])
