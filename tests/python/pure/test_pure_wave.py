"""LanguageWaveEncoder and ComplexTensor from Python."""

import math
import threading

import pytest

from quenlith import ComplexTensor, LanguageWaveEncoder, Tensor

NAN = float("nan")


@pytest.mark.parametrize(
    "curvature, temperature, text",
    [(0.0, 1.0, "curvature"), (NAN, 1.0, "curvature"), (-1.0, 0.0, "temperature"), (-1.0, -2.0, "temperature")],
)
def test_encoder_constructor_errors(curvature, temperature, text):
    with pytest.raises(RuntimeError, match=text):
        LanguageWaveEncoder(curvature, temperature)


def test_encoder_accepts_unbounded_parameters_and_reads_them_back():
    enc = LanguageWaveEncoder(-float("inf"), float("inf"))
    assert enc.curvature() == -float("inf")
    assert enc.temperature() == float("inf")
    enc = LanguageWaveEncoder(curvature=-0.5, temperature=2.0)
    assert (enc.curvature(), enc.temperature()) == (-0.5, 2.0)


def test_wave_values():
    enc = LanguageWaveEncoder(-1.0, 1.0)
    (x0,) = enc.encode_wave("a").data()
    assert x0.real == pytest.approx(97 / 1024 + math.sin(1), abs=1e-6)
    assert x0.imag == 0.0
    ab = enc.encode_wave("ab")
    assert ab.shape() == (1, 2)
    d = ab.data()
    assert d[0].real == pytest.approx(1.5113262, abs=1e-6)
    assert d[1].real == pytest.approx(-0.3630220, abs=1e-6)
    assert abs(d[1].imag) < 1e-6
    # Characters, not bytes; only the low ten bits of a code point count.
    assert enc.encode_wave("\u00e9\u0041").data() == enc.encode_wave("\u00e9\u0441").data()
    assert enc.encode_wave("\U0001F600x").cols == 2
    with pytest.raises(ValueError, match="text must not be empty"):
        enc.encode_wave("")
    with pytest.raises(TypeError, match="argument 'text': "):
        enc.encode_wave(b"ab")


def test_z_space_points_lie_in_the_ball():
    enc = LanguageWaveEncoder(-1.0, 1.0)
    z = enc.encode_z_space("a")
    assert isinstance(z, Tensor)
    assert z.tolist()[0] == [pytest.approx(0.6252, abs=1e-4), 0.0]
    long = LanguageWaveEncoder(-4.0, 2.0).encode_z_space("the quick brown fox " * 20)
    row = long.tolist()[0]
    assert len(row) == 2 * 400
    assert 0.0 < math.sqrt(sum(v * v for v in row)) < 1.0
    with pytest.raises(ValueError, match="text"):
        enc.encode_z_space("")


def test_encoder_is_usable_from_another_thread():
    enc = LanguageWaveEncoder(-1.0, 1.0)
    out = []
    worker = threading.Thread(target=lambda: out.append(enc.encode_wave("ab").data()))
    worker.start()
    worker.join()
    assert out == [enc.encode_wave("ab").data()]


def test_complex_tensor_construction():
    assert ComplexTensor(2, 2).data() == [0j] * 4
    assert ComplexTensor(2, 2, None).data() == [0j] * 4
    assert ComplexTensor.zeros(1, 3).shape() == (1, 3)
    values = [1 + 2j, 0j, 0j, 1j]
    c = ComplexTensor(2, 2, values)
    assert c.data() == values
    assert (c.rows, c.cols) == (2, 2)

    class Wave:
        def __complex__(self):
            return 3 - 1j

    assert ComplexTensor(1, 2, (Wave(), 1.5)).data() == [3 - 1j, 1.5 + 0j]
    assert ComplexTensor.__text_signature__ == "(rows, cols, data=None)"


@pytest.mark.parametrize(
    "args, exc, text",
    [
        ((2, 2, [1j, 1j, 1j]), ValueError, "expected 4, got 3"),
        ((0, 3), ValueError, r"\(0 x 3\)"),
        ((2, 0, []), ValueError, "invalid tensor dimensions"),
        ((1, 1, "1"), TypeError, "argument 'data': Can't extract `str` to `Vec`"),
        ((1, 1, [object()]), TypeError, "argument 'data': "),
        ((1, 1, 5), TypeError, "argument 'data': "),
        (("1", 1), TypeError, "argument 'rows': "),
        ((-1, 1), OverflowError, None),
    ],
)
def test_complex_tensor_errors(args, exc, text):
    with pytest.raises(exc, match=text):
        ComplexTensor(*args)


def test_complex_product_and_real_view():
    a = ComplexTensor(1, 1, [1 + 2j])
    b = ComplexTensor(1, 1, [3 + 4j])
    assert a.matmul(b).data() == [-5 + 10j]
    m = ComplexTensor(2, 2, [1, 1j, 2, 1 - 1j])
    v = ComplexTensor(2, 1, [1, 1j])
    assert m.matmul(other=v).data() == [0j, 3 + 1j]
    with pytest.raises(RuntimeError, match=r"left=\(2, 3\), right=\(2, 2\)"):
        ComplexTensor(2, 3).matmul(ComplexTensor(2, 2))
    with pytest.raises(TypeError, match="argument 'other': 'Tensor' object cannot be converted to 'ComplexTensor'"):
        a.matmul(Tensor(1, 1))
    real = ComplexTensor(1, 2, [1 + 2j, 3 - 1j]).to_tensor()
    assert real.shape() == (1, 4)
    assert real.tolist() == [[1.0, 2.0, 3.0, -1.0]]
