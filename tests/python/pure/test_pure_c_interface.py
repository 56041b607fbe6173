"""The qn_pure_* functions exported by the extension module, driven through
ctypes, give the same floats and tape updates as the Python classes."""

import ctypes

import pytest

import quenlith
from quenlith import Hypergrad, LanguageWaveEncoder, Tensor

F = ctypes.c_float
P = ctypes.c_void_p
SIZE = ctypes.c_size_t
FLOATS = ctypes.POINTER(ctypes.c_float)


@pytest.fixture(scope="module")
def lib():
    dll = ctypes.CDLL(quenlith.__file__)
    signatures = {
        "qn_pure_last_error": (ctypes.c_char_p, []),
        "qn_pure_clear_last_error": (None, []),
        "qn_pure_encoder_new": (P, [F, F]),
        "qn_pure_encoder_free": (None, [P]),
        "qn_pure_encoder_encode_z_space": (SIZE, [P, ctypes.c_char_p, FLOATS, SIZE]),
        "qn_pure_hypergrad_new": (P, [SIZE, SIZE, F, F]),
        "qn_pure_hypergrad_with_topos": (P, [SIZE, SIZE, F, F, P]),
        "qn_pure_hypergrad_free": (None, [P]),
        "qn_pure_hypergrad_shape": (ctypes.c_int32, [P, ctypes.POINTER(SIZE), ctypes.POINTER(SIZE)]),
        "qn_pure_hypergrad_gradient": (SIZE, [P, FLOATS, SIZE]),
        "qn_pure_hypergrad_accumulate_pair": (ctypes.c_int32, [P, FLOATS, SIZE, FLOATS, SIZE]),
        "qn_pure_hypergrad_apply": (ctypes.c_int32, [P, FLOATS, SIZE]),
        "qn_pure_hypergrad_absorb_text": (ctypes.c_int32, [P, P, ctypes.c_char_p]),
        "qn_pure_topos_new": (P, [F, F, F, SIZE, SIZE]),
        "qn_pure_topos_free": (None, [P]),
    }
    for name, (restype, argtypes) in signatures.items():
        fn = getattr(dll, name)
        fn.restype, fn.argtypes = restype, argtypes
    return dll


def floats(values):
    return (ctypes.c_float * len(values))(*values)


def gradient_of(lib, tape):
    n = lib.qn_pure_hypergrad_gradient(tape, None, 0)
    out = floats([0.0] * n)
    assert lib.qn_pure_hypergrad_gradient(tape, out, n) == n
    return list(out)


@pytest.mark.parametrize("text", ["a", "ab", "hello world", "z\u00e9\u4e2d"])
def test_encoding_matches_the_python_encoder(lib, text):
    enc = lib.qn_pure_encoder_new(-0.75, 1.5)
    raw = text.encode()
    n = lib.qn_pure_encoder_encode_z_space(enc, raw, None, 0)
    out = floats([0.0] * n)
    assert lib.qn_pure_encoder_encode_z_space(enc, raw, out, n) == n
    lib.qn_pure_encoder_free(enc)
    assert list(out) == LanguageWaveEncoder(-0.75, 1.5).encode_z_space(text).tolist()[0]


def test_tape_updates_match_the_python_class(lib):
    prediction = [0.5, -1.0, 2.0, 0.25, 3.0, -0.5]
    target = [0.0, 0.5, 1.0, -0.25, 1.0, 0.5]
    weights = [0.1, -0.2, 0.3, 0.05, -0.1, 0.2]
    topos = lib.qn_pure_topos_new(-1.0, 1e-6, 2.0, 16, 6)
    tape = lib.qn_pure_hypergrad_with_topos(1, 6, -1.0, 0.05, topos)
    lib.qn_pure_topos_free(topos)
    py = Hypergrad(-1.0, 0.05, 1, 6, quenlith.OpenCartesianTopos(-1.0, 1e-6, 2.0, 16, 6))
    for _ in range(2):
        assert lib.qn_pure_hypergrad_accumulate_pair(tape, floats(prediction), 6, floats(target), 6) == 0
        py.accumulate_pair(Tensor(1, 6, prediction), Tensor(1, 6, target))
    assert gradient_of(lib, tape) == py.gradient()
    enc = lib.qn_pure_encoder_new(-1.0, 1.0)
    assert lib.qn_pure_hypergrad_absorb_text(tape, enc, b"abc") == 0
    lib.qn_pure_encoder_free(enc)
    py.absorb_text(LanguageWaveEncoder(-1.0, 1.0), "abc")
    assert gradient_of(lib, tape) == py.gradient()
    buffer = floats(weights)
    assert lib.qn_pure_hypergrad_apply(tape, buffer, 6) == 0
    w = Tensor(1, 6, weights)
    py.apply(w)
    assert list(buffer) == [v for row in w.tolist() for v in row]
    assert gradient_of(lib, tape) == [0.0] * 6
    rows, cols = SIZE(), SIZE()
    assert lib.qn_pure_hypergrad_shape(tape, ctypes.byref(rows), ctypes.byref(cols)) == 0
    assert (rows.value, cols.value) == (1, 6)
    lib.qn_pure_hypergrad_free(tape)


def test_errors_reach_the_last_error(lib):
    lib.qn_pure_clear_last_error()
    assert lib.qn_pure_last_error() is None
    assert lib.qn_pure_topos_new(0.5, 1e-6, 1.0, 8, 8) is None
    assert b"curvature" in lib.qn_pure_last_error()
    tape = lib.qn_pure_hypergrad_new(3, 4, -1.0, 0.1)
    assert lib.qn_pure_hypergrad_gradient(tape, floats([0.0] * 11), 11) == 0
    assert lib.qn_pure_last_error() == b"data length mismatch: expected 12, got 11"
    lib.qn_pure_hypergrad_free(tape)
