import threading

import numpy as np
import pytest

import quenlith
from clearing import clearing_list
from layer_norm_rows import OFFSET_ROWS
from quenlith import Tensor

F32 = np.float32


def qt(array):
    array = np.asarray(array, dtype=F32)
    return Tensor(array.shape[0], array.shape[1], array.tolist())


def arr(t):
    return np.array(t.tolist(), dtype=F32).reshape(t.rows, t.cols)


def rand(rows, cols, seed, low=-1.0, high=1.0):
    return np.random.default_rng(seed).uniform(low, high, size=(rows, cols)).astype(F32)


def gelu(x):
    # Tanh form, in single precision and in the core's order.
    x = x.astype(F32)
    p = ((x * x) * x) * F32(0.044715)
    u = (p + x) * F32(0.7978846)
    return (np.tanh(u).astype(F32) + F32(1.0)) * (x * F32(0.5))


def relu(x):
    return np.where(x > 0, x, F32(0.0)).astype(F32)


def softmax(x):
    e = np.exp(x.astype(np.float64) - x.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def hardmax(x):
    mask = np.zeros_like(x)
    if x.shape[1]:
        mask[np.arange(x.shape[0]), x.argmax(axis=1)] = 1.0
    return mask


# ---- published surface ------------------------------------------------------

METHODS = [
    ("matmul_simd_prepacked", "($self, packed, *, out=None)", None),
    ("matmul", "($self, other, *, backend=None, out=None)", "Matrix multiply: self @ other"),
    ("matmul_bias_relu", "($self, other, bias, *, backend=None, out=None)",
     "Matrix multiply with bias and ReLU fusion."),
    ("matmul_bias_gelu", "($self, other, bias, *, backend=None, out=None)",
     "Matrix multiply fused with bias addition and GELU activation."),
    ("matmul_bias_add_relu", "($self, other, bias, residual, *, backend=None, out=None)",
     "Matrix multiply fused with bias, residual addition, and ReLU activation."),
    ("matmul_bias_add_gelu", "($self, other, bias, residual, *, backend=None, out=None)",
     "Matrix multiply fused with bias, residual addition, and GELU activation."),
    ("row_softmax", "($self, *, backend=None)", "Row-wise softmax with optional backend override."),
    ("row_softmax_hardmax", "($self, *, backend=None)", "Row-wise softmax probabilities paired with hardmax mask."),
    ("row_softmax_hardmax_vellix", "($self, *, backend=None)",
     "Row-wise softmax, hardmax, and vellix consensus payload."),
    ("row_hardmax", "($self, *, backend=None)", "Row-wise hardmax with optional backend override."),
    ("scaled_dot_attention",
     "($self, keys, values, *, contexts, sequence, scale, z_bias=None, attn_bias=None, backend=None)", None),
    ("layer_norm_affine", "($self, gamma, beta, *, epsilon=1e-5)", "Layer normalisation with affine parameters."),
    ("layer_norm_affine_add", "($self, residual, gamma, beta, *, epsilon=1e-5)",
     "Layer normalisation over `self + residual` with affine parameters."),
    ("add", "($self, other)", "Add (element-wise)"),
    ("sub", "($self, other)", None),
    ("scale", "($self, value)", None),
    ("hadamard", "($self, other)", "Element-wise multiply (Hadamard)"),
    ("add_scaled_", "($self, other, scale)", None),
    ("add_row_inplace", "($self, bias)", None),
    ("transpose", "($self)", "Transpose"),
    ("reshape", "($self, rows, cols)", None),
    ("sum_axis0", "($self)", None),
    ("sum_axis1", "($self)", None),
    ("squared_l2_norm", "($self)", None),
    ("project_to_poincare", "($self, curvature)", None),
    ("hyperbolic_distance", "($self, other, curvature)", None),
    ("cat_rows", "(tensors)", None),
]


@pytest.mark.parametrize("name, signature, doc", METHODS, ids=[m[0] for m in METHODS])
def test_text_signature_and_doc(name, signature, doc):
    fn = getattr(Tensor, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc


def test_methods_are_declared_in_table_order():
    names = [n for n in vars(Tensor) if n in {m[0] for m in METHODS}]
    assert names == [m[0] for m in METHODS]


# ---- elementwise, structural and reduction results --------------------------

SHAPES = [(1, 1), (2, 3), (7, 13), (0, 4), (3, 0)]
BINARY = [("add", np.add), ("sub", np.subtract), ("hadamard", np.multiply)]


@pytest.mark.parametrize("name, ref", BINARY, ids=[b[0] for b in BINARY])
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_binary_elementwise_matches_numpy(name, ref, shape):
    a, b = rand(*shape, seed=1), rand(*shape, seed=2)
    got = getattr(qt(a), name)(qt(b))
    assert got.shape() == shape
    np.testing.assert_array_equal(arr(got), ref(a, b))


@pytest.mark.parametrize("factor", [0.5, -3.0, 0.1, 0, True])
def test_scale_matches_numpy(factor):
    a = rand(4, 5, seed=3)
    np.testing.assert_array_equal(arr(qt(a).scale(factor)), a * F32(factor))


def test_add_scaled_changes_self_only():
    a, b = rand(3, 4, seed=4), rand(3, 4, seed=5)
    ta, tb = qt(a), qt(b)
    alias = ta.reshape(3, 4)  # shares ta's buffer until ta is written
    assert ta.add_scaled_(tb, 0.25) is None
    np.testing.assert_allclose(arr(ta), a + b * F32(0.25), rtol=1e-6)
    np.testing.assert_array_equal(arr(tb), b)
    np.testing.assert_array_equal(arr(alias), a)


@pytest.mark.parametrize("bias", [[1.0, 2.0, 3.0], (0.5, -1.0, 0.0), np.array([1.0, 2.0, 3.0])],
                         ids=["list", "tuple", "ndarray"])
def test_add_row_inplace_adds_to_every_row(bias):
    a = rand(2, 3, seed=6)
    t = qt(a)
    assert t.add_row_inplace(bias) is None
    np.testing.assert_allclose(arr(t), a + np.asarray(bias, dtype=F32)[None, :], rtol=1e-6)


@pytest.mark.parametrize("shared", [False, True], ids=["sole", "shared"])
def test_add_row_inplace_copies_the_buffer_only_when_another_tensor_holds_it(shared):
    a = rand(3, 4, seed=12)
    t = qt(a)
    token = t.storage_token()
    alias = t.reshape(3, 4) if shared else None
    t.add_row_inplace([1.0, -2.0, 0.5, 4.0])
    np.testing.assert_allclose(arr(t), a + np.array([1.0, -2.0, 0.5, 4.0], dtype=F32), rtol=1e-6)
    # A buffer no other tensor holds is written where it is; a shared one is
    # copied first and the other tensor keeps the old values.
    assert (t.storage_token() != token) == shared
    if shared:
        assert alias.storage_token() == token
        np.testing.assert_array_equal(arr(alias), a)


@pytest.mark.parametrize("curvature", [-1.0, -0.25, -4.0])
def test_project_to_poincare_matches_reference(curvature):
    a = rand(4, 3, seed=7, low=-3, high=3)
    a[1] = 0.0  # a zero row stays zero
    s = np.sqrt(-curvature)
    norm = np.linalg.norm(a.astype(np.float64), axis=1, keepdims=True)
    factor = np.where(norm > 0, np.tanh(norm / s) / np.where(norm > 0, norm, 1), 1.0)
    got = arr(qt(a).project_to_poincare(curvature))
    np.testing.assert_allclose(got, a * factor, rtol=1e-5, atol=1e-6)
    assert (got[1] == 0).all()


@pytest.mark.parametrize("shape", [(2, 3), (1, 1), (5, 8), (0, 3)], ids=str)
def test_transpose_matches_numpy(shape):
    a = rand(*shape, seed=8)
    got = qt(a).transpose()
    assert got.shape() == shape[::-1]
    np.testing.assert_array_equal(arr(got), a.T)


@pytest.mark.parametrize("shape, new", [((2, 6), (3, 4)), ((2, 6), (12, 1)), ((1, 4), (4, 1)), ((0, 3), (3, 0))],
                         ids=str)
def test_reshape_keeps_order_and_shares_buffer(shape, new):
    a = rand(*shape, seed=9)
    t = qt(a)
    got = t.reshape(*new)
    assert got.shape() == new
    np.testing.assert_array_equal(arr(got).ravel(), a.ravel())
    if a.size:
        assert got.storage_token() == t.storage_token()


@pytest.mark.parametrize("shape", [(2, 3), (7, 13), (1, 1), (0, 4), (3, 0)], ids=str)
def test_sums_match_numpy(shape):
    a = rand(*shape, seed=10)
    t = qt(a)
    s0, s1 = t.sum_axis0(), t.sum_axis1()
    assert isinstance(s0, list) and len(s0) == shape[1]
    assert isinstance(s1, list) and len(s1) == shape[0]
    np.testing.assert_allclose(s0, a.astype(np.float64).sum(axis=0), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(s1, a.astype(np.float64).sum(axis=1), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(t.squared_l2_norm(), (a.astype(np.float64) ** 2).sum(), rtol=1e-5)


# Narrow and single-row or single-column matrices, on both sides of the widths
# of a vector and of the size from which the work is split between threads.
NARROW_SHAPES = [(1, 9), (6, 1), (4099, 1), (1001, 3), (64, 15), (33, 17), (300000, 1), (1, 300000), (70000, 7)]


@pytest.mark.parametrize("shape", NARROW_SHAPES, ids=str)
def test_column_sums_of_narrow_matrices_add_the_rows_in_order(shape):
    a = rand(*shape, seed=11, low=-1000.0, high=1000.0)
    # cumsum adds each column's rows one after another in float32.
    want = np.cumsum(a, axis=0, dtype=F32)[-1]
    got = np.asarray(qt(a).sum_axis0(), dtype=F32)
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))


@pytest.mark.parametrize("shape", NARROW_SHAPES, ids=str)
def test_transpose_of_narrow_matrices_matches_numpy(shape):
    a = rand(*shape, seed=12)
    got = qt(a).transpose()
    assert got.shape() == shape[::-1]
    np.testing.assert_array_equal(arr(got), a.T)


def test_squared_l2_norm_is_exact_float():
    value = Tensor([[1.5, 2.0]]).squared_l2_norm()
    assert type(value) is float and value == 6.25


def hyperbolic_reference(a, b, c):
    s = F32(np.sqrt(F32(-c)))
    u, v = a.ravel() / s, b.ravel() / s
    n = F32(0.0)
    q = F32(0.0)
    for x, y in zip(u, v):
        n = F32(n + (x - y) * (x - y))
        q = F32(q + (F32(1) - x * x) * (F32(1) - y * y))
    denom = np.sqrt(max(q, F32(1e-6))) if len(u) else 0.001
    return 2 * np.arccosh(1 + n / denom)


@pytest.mark.parametrize("curvature", [-1.0, -2.5])
@pytest.mark.parametrize("shape", [(1, 3), (2, 2)], ids=str)
def test_hyperbolic_distance_matches_reference(shape, curvature):
    a, b = rand(*shape, seed=11, low=-0.4, high=0.4), rand(*shape, seed=12, low=-0.4, high=0.4)
    got = qt(a).hyperbolic_distance(qt(b), curvature)
    assert type(got) is float
    assert got == pytest.approx(hyperbolic_reference(a, b, curvature), rel=1e-5)
    assert qt(a).hyperbolic_distance(qt(a), curvature) == 0.0


def test_cat_rows_concatenates_in_order():
    parts = [rand(2, 3, seed=13), rand(1, 3, seed=14), rand(0, 3, seed=15), rand(4, 3, seed=16)]
    got = Tensor.cat_rows([qt(p) for p in parts])
    np.testing.assert_array_equal(arr(got), np.concatenate(parts))


def test_results_are_plain_tensors_for_subclass_inputs():
    class Sub(Tensor):
        pass

    a = Sub([[1.0, 2.0]])
    for result in (a.add(a), a.transpose(), a.matmul(a.transpose()), Tensor.cat_rows([a, a])):
        assert type(result) is Tensor


# ---- matrix products ----------------------------------------------------------

MATMUL_SHAPES = [(1, 1, 1), (2, 3, 4), (5, 7, 13), (4, 4, 12), (33, 17, 29), (64, 64, 64), (3, 0, 2)]
MATMUL_LABELS = [None, "auto", "faer", "cpu", "simd", "cpu-simd", "naive", "mps"]


def close_product(got, ref, inner):
    tol = 1e-5 * max(inner, 1)
    np.testing.assert_allclose(got, ref, rtol=tol, atol=tol)


@pytest.mark.parametrize("label", MATMUL_LABELS, ids=str)
@pytest.mark.parametrize("m, k, n", MATMUL_SHAPES, ids=str)
def test_matmul_matches_numpy(m, k, n, label):
    a, b = rand(m, k, seed=20), rand(k, n, seed=21)
    got = qt(a).matmul(qt(b), backend=label)
    assert got.shape() == (m, n)
    close_product(arr(got), a.astype(np.float64) @ b, k)


@pytest.mark.parametrize("label", MATMUL_LABELS, ids=str)
@pytest.mark.parametrize("call", [
    lambda a, b, label: a.matmul(b, backend=label),
    lambda a, b, label: a.matmul_bias_relu(b, [0.0] * 5, backend=label),
    lambda a, b, label: a.matmul_bias_gelu(b, [0.0] * 5, backend=label),
], ids=["matmul", "matmul_bias_relu", "matmul_bias_gelu"])
def test_product_whose_size_passes_64_bits_is_invalid_dimensions(call, label):
    # 2^63 x 5 values wrap to 2^63: the product must report its shape, not
    # size a buffer from the wrapped count.
    a, b = Tensor.zeros(2**63, 0), Tensor.zeros(0, 5)
    with pytest.raises(ValueError, match=r"invalid tensor dimensions \(9223372036854775808 x 5\)"):
        call(a, b, label)


FUSED = [
    ("matmul_bias_relu", False, relu),
    ("matmul_bias_gelu", False, gelu),
    ("matmul_bias_add_relu", True, relu),
    ("matmul_bias_add_gelu", True, gelu),
]


@pytest.mark.parametrize("label", [None, "faer", "simd", "naive"], ids=str)
@pytest.mark.parametrize("m, k, n", [(2, 3, 4), (9, 16, 24), (1, 5, 1)], ids=str)
@pytest.mark.parametrize("name, has_residual, activation", FUSED, ids=[f[0] for f in FUSED])
def test_fused_matmul_matches_reference(name, has_residual, activation, m, k, n, label):
    a, b = rand(m, k, seed=22), rand(k, n, seed=23)
    bias = rand(1, n, seed=24)[0]
    residual = rand(m, n, seed=25)
    x = (a.astype(np.float64) @ b).astype(F32) + bias
    args = [qt(b), bias.tolist()]
    if has_residual:
        x = x + residual
        args.append(qt(residual))
    got = getattr(qt(a), name)(*args, backend=label)
    close_product(arr(got), activation(x), k)


@pytest.mark.parametrize("bias", [lambda b: b.tolist(), lambda b: tuple(b.tolist()), lambda b: qt(b[None, :])],
                         ids=["list", "tuple", "tensor"])
def test_fused_bias_accepts_list_sequence_and_tensor(bias):
    a, b = rand(2, 3, seed=26), rand(3, 4, seed=27)
    values = rand(1, 4, seed=28)[0]
    got = qt(a).matmul_bias_relu(qt(b), bias(values))
    close_product(arr(got), relu((a.astype(np.float64) @ b).astype(F32) + values), 3)


# ---- destinations ---------------------------------------------------------------

def product_args(name):
    a, b = rand(2, 3, seed=30), rand(3, 4, seed=31)
    bias = rand(1, 4, seed=32)[0]
    residual = rand(2, 4, seed=33)
    x = (a.astype(np.float64) @ b).astype(F32)
    if name == "matmul":
        return qt(a), [qt(b)], x
    if name == "matmul_bias_relu":
        return qt(a), [qt(b), bias.tolist()], relu(x + bias)
    return qt(a), [qt(b), bias.tolist(), qt(residual)], relu(x + bias + residual)


FILLED = ["matmul", "matmul_bias_relu", "matmul_bias_add_relu"]


@pytest.mark.parametrize("name", FILLED)
def test_filled_destination_is_written_and_shared(name):
    lhs, args, ref = product_args(name)
    out = Tensor([[7.0] * 4] * 2)
    token = out.storage_token()
    result = getattr(lhs, name)(*args, out=out)
    assert result is not out and type(result) is Tensor
    assert result.shape() == (2, 4)
    close_product(arr(out), ref, 3)
    assert out.storage_token() == token == result.storage_token()
    # A later write through the result copies the buffer first.
    result.add_scaled_(Tensor([[1.0] * 4] * 2), 1.0)
    assert result.storage_token() != out.storage_token()
    close_product(arr(out), ref, 3)


@pytest.mark.parametrize("name", FILLED)
def test_filled_destination_with_shared_buffer_gets_private_copy(name):
    lhs, args, ref = product_args(name)
    holder = Tensor([[5.0] * 8])
    out = holder.reshape(2, 4)
    assert out.storage_token() == holder.storage_token()
    getattr(lhs, name)(*args, out=out)
    close_product(arr(out), ref, 3)
    assert holder.tolist() == [[5.0] * 8]
    assert out.storage_token() != holder.storage_token()


@pytest.mark.parametrize("name", FILLED)
def test_filled_destination_of_wrong_shape_is_left_unchanged(name):
    lhs, args, _ = product_args(name)
    out = Tensor([[3.0] * 3] * 3)
    with pytest.raises(RuntimeError) as info:
        getattr(lhs, name)(*args, out=out)
    assert "left=(2, 4), right=(3, 3)" in str(info.value)
    assert out.tolist() == [[3.0] * 3] * 3


@pytest.mark.parametrize("name, has_residual", [("matmul_bias_gelu", False), ("matmul_bias_add_gelu", True)])
@pytest.mark.parametrize("out_shape", [(5, 1), (2, 4), (0, 0)], ids=str)
def test_replaced_destination_takes_the_product(name, has_residual, out_shape):
    a, b = rand(2, 3, seed=34), rand(3, 4, seed=35)
    bias = rand(1, 4, seed=36)[0]
    residual = rand(2, 4, seed=37)
    args = [qt(b), bias.tolist()] + ([qt(residual)] if has_residual else [])
    out = Tensor(*out_shape)
    sharer = out.reshape(*out_shape)
    result = getattr(qt(a), name)(*args, out=out)
    assert result is not out
    assert out.shape() == (2, 4)
    assert out.storage_token() == result.storage_token()
    np.testing.assert_array_equal(arr(out), arr(result))
    assert sharer.shape() == out_shape and sharer.tolist() == Tensor(*out_shape).tolist()


def test_replaced_destination_is_checked_only_after_success():
    a, b = qt(rand(2, 3, seed=38)), qt(rand(3, 4, seed=39))
    with pytest.raises(TypeError) as info:
        a.matmul_bias_gelu(b, [0.0] * 4, out=[1.0])
    assert str(info.value) == "'list' object cannot be converted to 'Tensor'"
    # A failing product is reported instead of the wrong destination.
    with pytest.raises(ValueError):
        a.matmul_bias_gelu(b, [0.0] * 3, out=[1.0])


# ---- prepacked product ------------------------------------------------------------

@pytest.mark.parametrize("m, k, n", [(2, 4, 3), (9, 16, 13), (1, 1, 1), (0, 3, 2)], ids=str)
def test_matmul_simd_prepacked_matches_numpy(m, k, n):
    a, b = rand(m, k, seed=40), rand(k, n, seed=41)
    packed = quenlith.cpu_simd_prepack_rhs(qt(b))
    got = qt(a).matmul_simd_prepacked(packed)
    assert got.shape() == (m, n)
    close_product(arr(got), a.astype(np.float64) @ b, k)


def test_matmul_simd_prepacked_fills_destination():
    a, b = rand(2, 4, seed=42), rand(4, 3, seed=43)
    packed = quenlith.cpu_simd_prepack_rhs(qt(b))
    out = Tensor([[9.0] * 3] * 2)
    result = qt(a).matmul_simd_prepacked(packed, out=out)
    assert result is not out and result.storage_token() == out.storage_token()
    close_product(arr(out), a.astype(np.float64) @ b, 4)


def test_destination_sharing_an_operand_buffer():
    a, b = Tensor([[1.0, 2.0], [3.0, 4.0]]), Tensor([[0.0, 1.0], [1.0, 0.0]])
    out = a.reshape(2, 2)
    with pytest.raises(RuntimeError, match="matmul_out_alias"):
        a.matmul(b, out=out)
    assert out.tolist() == a.tolist() == [[1.0, 2.0], [3.0, 4.0]]
    # The prepacked product writes a private copy of out and reads self unchanged.
    result = a.matmul_simd_prepacked(quenlith.cpu_simd_prepack_rhs(b), out=out)
    assert out.tolist() == result.tolist() == [[2.0, 1.0], [4.0, 3.0]]
    assert a.tolist() == [[1.0, 2.0], [3.0, 4.0]]


PREPACKED_ERRORS = [
    ((2, 4), (5, 3), None, "lhs inner dimension 4 does not match packed rhs inner 5"),
    ((2, 4), (4, 3), (2, 5), "destination shape (2, 5) does not match (2, 3)"),
    ((2, 4), (4, 3), (3, 3), "destination shape (3, 3) does not match (2, 3)"),
]


@pytest.mark.parametrize("lhs_shape, rhs_shape, out_shape, message", PREPACKED_ERRORS)
def test_matmul_simd_prepacked_checks(lhs_shape, rhs_shape, out_shape, message):
    packed = quenlith.cpu_simd_prepack_rhs(qt(rand(*rhs_shape, seed=44)))
    out = None if out_shape is None else Tensor([[2.0] * out_shape[1]] * out_shape[0])
    with pytest.raises(ValueError) as info:
        qt(rand(*lhs_shape, seed=45)).matmul_simd_prepacked(packed, out=out)
    assert str(info.value) == message
    if out is not None:
        assert out.tolist() == [[2.0] * out_shape[1]] * out_shape[0]


# ---- softmax family, layer norm, attention --------------------------------------

SOFTMAX_INPUTS = [
    rand(2, 3, seed=50),
    rand(9, 17, seed=51, low=-20, high=20),
    np.array([[1.0, 3.0, 3.0], [5.0, 5.0, 5.0]], dtype=F32),  # ties: the first maximum wins
    np.array([[1000.0, 0.0]], dtype=F32),
    rand(64, 300, seed=52),  # above the row-parallel hardmax threshold
]


@pytest.mark.parametrize("label", [None, "cpu", "auto"], ids=str)
@pytest.mark.parametrize("x", SOFTMAX_INPUTS, ids=lambda x: str(x.shape))
def test_softmax_family_matches_numpy(x, label):
    t = qt(x)
    prob = arr(t.row_softmax(backend=label))
    np.testing.assert_allclose(prob, softmax(x), rtol=1e-5, atol=1e-7)
    np.testing.assert_array_equal(arr(t.row_hardmax(backend=label)), hardmax(x))
    pair = t.row_softmax_hardmax(backend=label)
    assert isinstance(pair, tuple) and len(pair) == 2
    np.testing.assert_allclose(arr(pair[0]), softmax(x), rtol=1e-5, atol=1e-7)
    np.testing.assert_array_equal(arr(pair[1]), hardmax(x))


@pytest.mark.parametrize("rows", [2**64 - 1, 2**64 - 2], ids=str)
def test_row_ops_of_rows_near_the_size_limit_and_no_columns(run_python, rows):
    # An n x 0 tensor holds no value whatever n is; the row split of the
    # softmax once divided by zero for such n (the interpreter died of SIGFPE).
    code = (
        "from quenlith import Tensor\n"
        f"t = Tensor.zeros({rows}, 0)\n"
        "for label in (None, 'cpu', 'auto'):\n"
        "    outs = [t.row_softmax(backend=label), t.row_hardmax(backend=label), *t.row_softmax_hardmax(backend=label)]\n"
        "    print([o.shape() for o in outs])\n"
    )
    proc = run_python(code, {"QUENLITH_NUM_THREADS": "4"})
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split("\n")[:3] == [str([(rows, 0)] * 4)] * 3


CONSENSUS_KEYS = ["phi", "phi_conjugate", "phi_bias", "ramanujan_ratio", "ramanujan_delta", "average_enrichment",
                  "mean_entropy", "mean_hardmass", "vellix_coherence"]


def test_row_softmax_hardmax_vellix_payload():
    x = rand(2, 3, seed=53)
    result = qt(x).row_softmax_hardmax_vellix()
    assert isinstance(result, tuple) and len(result) == 4
    prob, mask, vellix, consensus = result
    for t in (prob, mask, vellix):
        assert type(t) is Tensor and t.shape() == (2, 3)
    np.testing.assert_allclose(arr(prob), softmax(x), rtol=1e-5)
    np.testing.assert_array_equal(arr(mask), hardmax(x))
    assert list(consensus) == CONSENSUS_KEYS
    assert all(type(v) is float for v in consensus.values())
    assert consensus["ramanujan_ratio"] == 1.0 and consensus["ramanujan_delta"] == 0.0
    assert consensus["phi"] == pytest.approx((1 + 5 ** 0.5) / 2)


def layer_norm_ref(x, gamma, beta, eps):
    x = x.astype(np.float64)
    mean = x.mean(axis=1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=1, keepdims=True)
    return (x - mean) / np.sqrt(var + float(F32(eps))) * gamma + beta


LAYER_NORM_INPUTS = [
    (rand(3, 5, seed=60), None),
    (rand(2, 8, seed=61, low=-10, high=10), 0.1),
    (np.array([[0.0, 1e-3], [2.0, 2.0]], dtype=F32), None),  # epsilon dominates the variance
    (np.array([[0.0, 1e-3]], dtype=F32), 0.1),
    (rand(70, 64, seed=62), 1e-3),
]


@pytest.mark.parametrize("x, eps", LAYER_NORM_INPUTS, ids=lambda v: str(getattr(v, "shape", v)))
def test_layer_norm_affine_matches_reference(x, eps):
    cols = x.shape[1]
    gamma, beta = rand(1, cols, seed=63), rand(1, cols, seed=64)
    residual = rand(*x.shape, seed=65)
    kw = {} if eps is None else {"epsilon": eps}
    eps_used = 1e-5 if eps is None else eps
    got = qt(x).layer_norm_affine(qt(gamma), qt(beta), **kw)
    np.testing.assert_allclose(arr(got), layer_norm_ref(x, gamma, beta, eps_used), rtol=2e-4, atol=2e-5)
    got = qt(x).layer_norm_affine_add(qt(residual), qt(gamma), qt(beta), **kw)
    np.testing.assert_allclose(arr(got), layer_norm_ref(x + residual, gamma, beta, eps_used), rtol=2e-4, atol=2e-5)


def test_layer_norm_of_a_row_with_a_large_offset():
    ones, zeros = Tensor([[1.0] * 4]), Tensor([[0.0] * 4])
    got = Tensor([[10001.0, 10002.0, 10003.0, 10004.0]]).layer_norm_affine(ones, zeros).tolist()[0]
    want = layer_norm_ref(np.array([[10001.0, 10002.0, 10003.0, 10004.0]]), 1.0, 0.0, 1e-5)[0]
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-6)


@pytest.mark.parametrize("rows, cols, offset, spread, tol", OFFSET_ROWS, ids=lambda v: f"{v:g}")
def test_layer_norm_of_offset_and_long_rows_matches_f64(rows, cols, offset, spread, tol):
    rng = np.random.default_rng(cols)
    x = (offset + spread * rng.standard_normal((rows, cols))).astype(F32)
    ones, zeros = qt(np.ones((1, cols))), qt(np.zeros((1, cols)))
    want = layer_norm_ref(x, 1.0, 0.0, 1e-5)
    assert np.abs(arr(qt(x).layer_norm_affine(ones, zeros)).astype(np.float64) - want).max() <= tol
    # The same rows as x + residual.
    residual = np.ones_like(x)
    got = qt(x - residual).layer_norm_affine_add(qt(residual), ones, zeros)
    assert np.abs(arr(got).astype(np.float64) - layer_norm_ref((x - residual) + residual, 1.0, 0.0, 1e-5)).max() <= tol


def test_layer_norm_default_epsilon_is_single_precision_1e5():
    x = qt(np.array([[0.0, 1e-3]], dtype=F32))
    g, b = Tensor([[1.0, 1.0]]), Tensor([[0.0, 0.0]])
    default = x.layer_norm_affine(g, b).tolist()
    assert default == x.layer_norm_affine(g, b, epsilon=9.99999975e-06).tolist()
    assert default != x.layer_norm_affine(g, b, epsilon=2e-5).tolist()


def attention_ref(q, k, v, contexts, seq, scale, z_bias=None, attn_bias=None):
    out = np.zeros_like(q, dtype=np.float64)
    for c in range(contexts):
        rows = slice(c * seq, (c + 1) * seq)
        e = (q[rows].astype(np.float64) @ k[rows].T.astype(np.float64)) * float(F32(scale))
        if z_bias is not None:
            e = e + z_bias[c][None, :]
        if attn_bias is not None:
            e = e + attn_bias[rows]
        out[rows] = softmax(e) @ v[rows]
    return out


@pytest.mark.parametrize("with_z, with_attn", [(False, False), (True, False), (False, True), (True, True)])
@pytest.mark.parametrize("contexts, seq, d", [(2, 3, 4), (1, 1, 1), (3, 5, 2)], ids=str)
def test_scaled_dot_attention_matches_reference(contexts, seq, d, with_z, with_attn):
    q, k = rand(contexts * seq, d, seed=70), rand(contexts * seq, d, seed=71)
    v = rand(contexts * seq, d, seed=72)
    z = rand(contexts, seq, seed=73) if with_z else None
    bias = rand(contexts * seq, seq, seed=74) if with_attn else None
    got = qt(q).scaled_dot_attention(qt(k), qt(v), contexts=contexts, sequence=seq, scale=0.5,
                                     z_bias=None if z is None else qt(z),
                                     attn_bias=None if bias is None else qt(bias))
    np.testing.assert_allclose(arr(got), attention_ref(q, k, v, contexts, seq, 0.5, z, bias), rtol=1e-5, atol=1e-6)


# ---- backend labels ------------------------------------------------------------------

def labelled_calls():
    x = rand(4, 6, seed=80)
    w = rand(6, 12, seed=81)
    t = qt(x)
    return [
        ("matmul", lambda label: t.matmul(qt(w), backend=label)),
        ("matmul_bias_gelu", lambda label: t.matmul_bias_gelu(qt(w), [0.1] * 12, backend=label)),
        ("row_softmax", lambda label: t.row_softmax(backend=label)),
        ("row_hardmax", lambda label: t.row_hardmax(backend=label)),
        ("row_softmax_hardmax", lambda label: t.row_softmax_hardmax(backend=label)[0]),
        ("scaled_dot_attention",
         lambda label: t.scaled_dot_attention(t, t, contexts=2, sequence=2, scale=1.0, backend=label)),
    ]


UNKNOWN_LABELS = ["cuda", "gpu", "CPU", "Auto ", "cpu_simd", ""]
# Matrix-product labels that the other operations do not know.
MATMUL_ONLY_LABELS = ["faer", "naive", "simd", "cpu-simd"]
UNKNOWN_CASES = [(i, label) for i in range(6) for label in UNKNOWN_LABELS] + \
    [(i, label) for i in range(2, 6) for label in MATMUL_ONLY_LABELS]


@pytest.mark.parametrize("index, label", UNKNOWN_CASES, ids=repr)
def test_unknown_backend_label_computes_as_auto(index, label):
    _, call = labelled_calls()[index]
    np.testing.assert_allclose(arr(call(label)), arr(call("auto")), rtol=1e-6, atol=1e-7)


# ---- argument errors -------------------------------------------------------------------

A = Tensor([[1.0, 2.0], [3.0, 4.0]])

ARGUMENT_ERRORS = [
    (lambda: A.add(1), TypeError, "argument 'other': 'int' object cannot be converted to 'Tensor'"),
    (lambda: A.hadamard([[1.0]]), TypeError, "argument 'other': 'list' object cannot be converted to 'Tensor'"),
    (lambda: A.matmul(A, backend=1), TypeError, "argument 'backend': 'int' object cannot be converted to 'PyString'"),
    (lambda: A.row_softmax(backend=b"cpu"), TypeError,
     "argument 'backend': 'bytes' object cannot be converted to 'PyString'"),
    (lambda: A.add_row_inplace(A), TypeError, "argument 'bias': 'Tensor' object cannot be converted to 'Sequence'"),
    (lambda: A.add_row_inplace("ab"), TypeError, "argument 'bias': Can't extract `str` to `Vec`"),
    (lambda: A.add_row_inplace(x for x in (1.0, 2.0)), TypeError,
     "argument 'bias': 'generator' object cannot be converted to 'Sequence'"),
    (lambda: A.add_row_inplace({1.0, 2.0}), TypeError, "argument 'bias': 'set' object cannot be converted to 'Sequence'"),
    (lambda: A.add_row_inplace({1.0: 0, 2.0: 0}), TypeError,
     "argument 'bias': 'dict' object cannot be converted to 'Sequence'"),
    (lambda: Tensor.cat_rows((A,)), TypeError, "argument 'tensors': 'tuple' object cannot be converted to 'PyList'"),
    (lambda: Tensor.cat_rows([A, 1]), TypeError, "'int' object cannot be converted to 'Tensor'"),
    (lambda: A.matmul(A, out=[1.0]), TypeError, "'list' object cannot be converted to 'Tensor'"),
    (lambda: A.matmul_bias_relu(A, "ab"), TypeError, "expected a PyTensor or iterable of floats"),
    (lambda: A.matmul_bias_relu(A, 3), TypeError, "expected a PyTensor or iterable of floats"),
    (lambda: A.scaled_dot_attention(A, A, contexts=1, sequence=2, scale=1.0, z_bias=3), TypeError,
     "argument 'z_bias': 'int' object cannot be converted to 'Tensor'"),
    (lambda: A.matmul_simd_prepacked(A), TypeError,
     "argument 'packed': 'Tensor' object cannot be converted to 'CpuSimdPackedRhs'"),
    (lambda: A.reshape(2.0, 2), TypeError, "argument 'rows': 'float' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("call, exc, message", ARGUMENT_ERRORS)
def test_argument_errors_have_fixed_texts(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message


PREFIXED_ERRORS = [
    (lambda: A.scale("x"), "argument 'value': "),
    (lambda: A.add_scaled_(A.reshape(2, 2), None), "argument 'scale': "),
    (lambda: A.project_to_poincare([1]), "argument 'curvature': "),
    (lambda: A.layer_norm_affine(Tensor([[1.0, 1.0]]), Tensor([[0.0, 0.0]]), epsilon="e"), "argument 'epsilon': "),
    (lambda: A.scaled_dot_attention(A, A, contexts="1", sequence=2, scale=1.0), "argument 'contexts': "),
    (lambda: A.scaled_dot_attention(A, A, contexts=1, sequence=2, scale=object()), "argument 'scale': "),
    (lambda: A.add_row_inplace([1.0, "x"]), "argument 'bias': "),
]


@pytest.mark.parametrize("call, prefix", PREFIXED_ERRORS)
def test_conversion_errors_name_the_argument(call, prefix):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value).startswith(prefix)


class Raises:
    """A number or index whose conversion fails with an error other than TypeError."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error

    def __index__(self):
        raise self.error


UNCHANGED_CONVERSION_ERRORS = [
    (lambda: A.scale(Raises(ValueError("bad number"))), ValueError),
    (lambda: A.project_to_poincare(Raises(KeyError("k"))), KeyError),
    (lambda: A.add_scaled_(A.reshape(2, 2), Raises(ZeroDivisionError())), ZeroDivisionError),
    (lambda: A.reshape(Raises(ValueError("bad index")), 2), ValueError),
    (lambda: A.layer_norm_affine(Tensor([[1.0, 1.0]]), Tensor([[0.0, 0.0]]), epsilon=Raises(ArithmeticError())),
     ArithmeticError),
    (lambda: A.scaled_dot_attention(A, A, contexts=Raises(LookupError()), sequence=2, scale=1.0), LookupError),
    (lambda: A.add_row_inplace([1.0, Raises(ValueError("item"))]), ValueError),
]


@pytest.mark.parametrize("call, exc", UNCHANGED_CONVERSION_ERRORS)
def test_conversion_failures_other_than_type_errors_propagate_unchanged(call, exc):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert not str(info.value).startswith("argument")
    assert A.tolist() == [[1.0, 2.0], [3.0, 4.0]]


def add_row_with(bias):
    t = Tensor([[1.0], [2.0]])
    t.add_row_inplace(bias)
    return t


SHRINKING_ARGUMENTS = [
    (lambda bias: Tensor([[1.0], [2.0]]).matmul_bias_relu(Tensor([[3.0]]), bias), [[4.0], [7.0]]),
    (add_row_with, [[2.0], [3.0]]),
]


@pytest.mark.parametrize("call, expected", SHRINKING_ARGUMENTS)
def test_float_list_emptied_while_converting_keeps_what_was_converted(call, expected):
    for _ in range(20):
        assert call(clearing_list()).tolist() == expected


CALL_SHAPE_ERRORS = [
    lambda: A.scaled_dot_attention(A, A, contexts=1, sequence=2),
    lambda: A.scaled_dot_attention(A, A, 1, 2, 1.0),
    lambda: A.transpose(1),
    lambda: A.add(),
    lambda: A.add(A, A),
    lambda: A.matmul(A, A),
    lambda: A.layer_norm_affine(A, A, 1e-5),
    lambda: A.row_softmax(backend="cpu", flavour=1),
    lambda: Tensor.add(1, A),
]


@pytest.mark.parametrize("call", CALL_SHAPE_ERRORS)
def test_call_shape_mismatch_raises_type_error(call):
    with pytest.raises(TypeError):
        call()


OVERFLOWS = [
    lambda: A.reshape(-1, 2),
    lambda: A.reshape(2 ** 64, 1),
    lambda: A.reshape(2, -4),
    lambda: A.scaled_dot_attention(A, A, contexts=-1, sequence=2, scale=1.0),
    lambda: A.scaled_dot_attention(A, A, contexts=1, sequence=2 ** 64, scale=1.0),
]


@pytest.mark.parametrize("call", OVERFLOWS)
def test_out_of_range_counts_raise_overflow_without_prefix(call):
    with pytest.raises(OverflowError) as info:
        call()
    assert not str(info.value).startswith("argument")


CORE_ERRORS = [
    (lambda: Tensor.cat_rows([]), ValueError, "Tensor::cat_rows"),
    (lambda: Tensor.cat_rows([A, Tensor([[1.0]])]), RuntimeError, "shape mismatch"),
    (lambda: A.reshape(3, 3), ValueError, None),
    (lambda: A.add(Tensor([[1.0]])), RuntimeError, "shape mismatch"),
    (lambda: A.matmul(Tensor(3, 3)), RuntimeError, "shape mismatch"),
    (lambda: A.matmul_bias_relu(A, [1.0]), ValueError, None),
    (lambda: A.scale(1e39), RuntimeError, "inf"),
    (lambda: A.project_to_poincare(0.0), RuntimeError, None),
    (lambda: A.hyperbolic_distance(A, 1.0), RuntimeError, None),
    (lambda: A.layer_norm_affine(Tensor([[1.0, 1.0]]), Tensor([[0.0, 0.0]]), epsilon=-1.0), RuntimeError, None),
    (lambda: A.layer_norm_affine(Tensor([[1.0]]), Tensor([[0.0, 0.0]])), RuntimeError, "shape mismatch"),
    (lambda: A.scaled_dot_attention(A, A, contexts=2, sequence=2, scale=1.0), RuntimeError, "shape mismatch"),
    (lambda: Tensor([[float("nan"), 1.0]]).row_softmax(), RuntimeError, "NaN"),
]


@pytest.mark.parametrize("call, exc, fragment", CORE_ERRORS)
def test_core_errors_map_to_python_exceptions(call, exc, fragment):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if fragment:
        assert fragment in str(info.value)


IN_PLACE_FAILURES = [
    lambda t: t.add_scaled_(Tensor([[1.0, 2.0, 3.0]]), 1.0),
    lambda t: t.add_scaled_(Tensor([[1.0, 2.0], [3.0, 4.0]]), float("inf")),
    lambda t: t.add_row_inplace([1.0, 2.0, 3.0]),
    lambda t: t.add_row_inplace([float("inf"), 0.0]),
]


@pytest.mark.parametrize("call", IN_PLACE_FAILURES)
def test_failing_in_place_call_changes_nothing(call):
    t = Tensor([[1.0, 2.0], [3.0, 4.0]])
    token = t.storage_token()
    with pytest.raises((ValueError, RuntimeError)):
        call(t)
    assert t.tolist() == [[1.0, 2.0], [3.0, 4.0]]
    assert t.storage_token() == token


# ---- borrow conflicts ----------------------------------------------------------------------

def fresh():
    return Tensor([[1.0, 2.0], [3.0, 4.0]]), Tensor([[0.5, 0.0], [0.0, 0.5]])


BORROW_CONFLICTS = [
    ("add_scaled_ self as other", lambda a, b: a.add_scaled_(a, 1.0), "Already mutably borrowed"),
    ("matmul out self", lambda a, b: a.matmul(b, out=a), "Already borrowed"),
    ("matmul out other", lambda a, b: a.matmul(b, out=b), "Already borrowed"),
    ("relu out self", lambda a, b: a.matmul_bias_relu(b, [0.0, 0.0], out=a), "Already borrowed"),
    ("add_relu out residual", lambda a, b: a.matmul_bias_add_relu(b, [0.0, 0.0], b, out=b), "Already borrowed"),
    ("gelu out self", lambda a, b: a.matmul_bias_gelu(b, [0.0, 0.0], out=a), "Already borrowed"),
    ("add_gelu out residual", lambda a, b: a.matmul_bias_add_gelu(b, [0.0, 0.0], b, out=b), "Already borrowed"),
    ("prepacked out self",
     lambda a, b: a.matmul_simd_prepacked(quenlith.cpu_simd_prepack_rhs(b), out=a), "Already borrowed"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in BORROW_CONFLICTS], ids=[c[0] for c in BORROW_CONFLICTS])
def test_borrow_conflicts_fail_at_once_and_change_nothing(call, message):
    a, b = fresh()
    with pytest.raises(RuntimeError) as info:
        call(a, b)
    assert str(info.value) == message
    assert a.tolist() == [[1.0, 2.0], [3.0, 4.0]]
    assert b.tolist() == [[0.5, 0.0], [0.0, 0.5]]
    # Every borrow was released: the tensors are usable again, also exclusively.
    a.add_scaled_(b, 1.0)
    assert a.tolist() == [[1.5, 2.0], [3.0, 4.5]]


def test_same_tensor_may_be_read_twice():
    a, _ = fresh()
    assert a.matmul(a).tolist() == [[7.0, 10.0], [15.0, 22.0]]
    assert a.add(a).tolist() == [[2.0, 4.0], [6.0, 8.0]]


# ---- interpreter lock ---------------------------------------------------------------------

def long_calls():
    n = 768
    a, b = Tensor.rand(n, n, seed=1), Tensor.rand(n, n, seed=2)
    out = Tensor.zeros(n, n)
    big, step = Tensor.zeros(2048, 2048), Tensor.rand(2048, 2048, seed=3)
    return [
        ("matmul into out", lambda: a.matmul(b, backend="naive", out=out), out),
        ("add_scaled_", lambda: big.add_scaled_(step, 0.0), big),
        ("add_row_inplace", lambda: big.add_row_inplace([0.0] * 2048), big),
    ]


@pytest.mark.parametrize("index", range(3), ids=["matmul into out", "add_scaled_", "add_row_inplace"])
def test_other_threads_run_during_a_long_call(index):
    _, call, target = long_calls()[index]
    started, stop, errors = threading.Event(), threading.Event(), []

    def work():
        started.set()
        try:
            for _ in range(200):
                if stop.is_set():
                    break
                call()
        except Exception as e:  # surfaced below
            errors.append(e)

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    refused = 0
    while worker.is_alive() and not refused:
        try:
            target.reshape(target.rows, target.cols)
        except RuntimeError as e:
            assert str(e) == "Already mutably borrowed"
            refused += 1
    stop.set()
    worker.join()
    assert not errors
    # The main thread ran while the worker held the target's exclusive borrow,
    # which it holds only while its core operation runs without the lock.
    assert refused



# Products of +-1e30 overflow; summed with mixed signs they give NaN on the
# roads that round each product and sum (inf on the fused-multiply library).
# A ReLU once turned that NaN into 0, so an overflowed product came back as
# zeros: every CPU road must report it through the output check instead.
@pytest.mark.parametrize("backend", ["auto", "naive", "simd", "faer", "cpu"])
@pytest.mark.parametrize("op,residual", [("matmul_bias_relu", False), ("matmul_bias_add_relu", True)])
@pytest.mark.parametrize("shape", [(7, 13, 5), (64, 64, 64)], ids=lambda s: "x".join(map(str, s)))
def test_overflowing_fused_relu_products_fail_on_every_cpu_road(backend, op, residual, shape):
    rows, inner, cols = shape
    rng = np.random.default_rng(rows)
    lhs = rng.choice([-1e30, 1e30], (rows, inner)).astype(np.float32)
    rhs = rng.choice([-1e30, 1e30], (inner, cols)).astype(np.float32)
    args = [Tensor(rhs), [0.0] * cols]
    if residual:
        args.append(Tensor.zeros(rows, cols))
    with pytest.raises(RuntimeError, match=f"non-finite value detected for {op}_output"):
        getattr(Tensor(lhs), op)(*args, backend=backend)
