import math
import re
import threading

import numpy as np
import pytest

import quenlith
from clearing import clearing_list
from quenlith import Tensor

ZRelativityModel = quenlith.ZRelativityModel
TYPE_NAME = "quenlith::theory::PyZRelativityModel"
TIMES = "\u00d7"

MINKOWSKI = [[-1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0], [0.0, 0.0, 0.0, 1.0]]
INTERNAL = [[2.0, 0.5], [0.5, 3.0]]
MIXED = [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6], [0.7, 0.8]]
REQUIRED = dict(gravitational_constant=1.0, speed_of_light=1.0, internal_volume=1.0)

NOT_LORENTZIAN = "metric tensor is not Lorentzian (expected signature (-,+,+,+))"
NOT_INVERTIBLE = "metric tensor is degenerate and cannot be inverted"
WARP_TEXT = "warp factor must be strictly positive"


def assemble(base=MINKOWSKI, internal=INTERNAL, **kwargs):
    args = dict(REQUIRED)
    args.update(kwargs)
    return quenlith.assemble_zrelativity_model(base, internal, **args)


def values(t):
    return np.array(t.tolist(), dtype=np.float64)


def zeros3():
    return [[[0.0] * 4 for _ in range(4)] for _ in range(4)]


def zeros4():
    return [zeros3() for _ in range(4)]


def lapse_second_derivatives():
    """g_tt = -1 + x^2 near x = 0: only d_x d_x g_tt = 2."""
    h = zeros4()
    h[1][1][0][0] = 2.0
    return h


def block_of(base, internal, mixed=None, warp=None):
    n = len(internal)
    out = np.zeros((n + 4, n + 4))
    out[:4, :4] = (1.0 if warp is None else warp) * np.array(base)
    out[4:, 4:] = np.array(internal)
    if mixed is not None:
        out[:4, 4:] = np.array(mixed)
        out[4:, :4] = np.array(mixed).T
    return out


# ---------------------------------------------------------------- registration

def test_names_are_registered_on_the_top_level_module():
    for name in ("lorentzian_metric_scaled", "assemble_zrelativity_model"):
        assert name in quenlith.__all__
    import quenlith_native
    assert quenlith_native.ZRelativityModel is ZRelativityModel
    assert ZRelativityModel.__module__ == "quenlith.theory"
    assert ZRelativityModel.__name__ == "ZRelativityModel"
    assert not ZRelativityModel.__doc__
    assert getattr(ZRelativityModel, "__text_signature__", None) is None


@pytest.mark.parametrize("fn, signature", [
    (quenlith.lorentzian_metric_scaled, "(components, scale)"),
    (quenlith.assemble_zrelativity_model,
     "(base_metric, internal_metric, *, mixed=None, warp=None, first_derivatives=None, second_derivatives=None, "
     "gravitational_constant, speed_of_light, internal_volume, cosmological_constant=0.0, symmetry=None, "
     "topology=None, boundary_conditions=None)"),
])
def test_function_signatures(fn, signature):
    assert fn.__text_signature__ == signature


@pytest.mark.parametrize("name", [
    "as_tensor", "to_dlpack", "effective_metric", "gauge_tensor", "scalar_moduli", "field_equations",
    "internal_metric_components", "warp_scale", "internal_volume_density", "field_prefactor", "total_dimension",
    "learnable_flags", "reduction_summary", "curvature_diagnostics", "tensor_bundle", "torch_bundle",
])
def test_methods_take_only_self(name):
    assert getattr(ZRelativityModel, name).__text_signature__ == "($self)"


def test_instances_come_only_from_the_driver():
    with pytest.raises(TypeError):
        ZRelativityModel()


# ---------------------------------------------------------------- lorentzian_metric_scaled

def test_scaled_minkowski_reports_its_properties():
    out = quenlith.lorentzian_metric_scaled(MINKOWSKI, 2.0)
    assert list(out) == ["components", "inverse", "determinant", "volume_element", "signature"]
    np.testing.assert_array_equal(out["components"], np.diag([-2.0, 2.0, 2.0, 2.0]))
    np.testing.assert_array_equal(out["inverse"], np.diag([-0.5, 0.5, 0.5, 0.5]))
    assert out["determinant"] == -16.0
    assert out["volume_element"] == 4.0
    assert sorted(out["signature"]) == [-1, 1, 1, 1]
    assert all(type(v) is int for v in out["signature"])


def test_scaled_non_diagonal_metric_inverse_and_determinant():
    g = [[-2.0, 0.3, 0.0, 0.1], [0.3, 1.5, 0.2, 0.0], [0.0, 0.2, 1.0, 0.0], [0.1, 0.0, 0.0, 0.8]]
    out = quenlith.lorentzian_metric_scaled(g, 0.5)
    scaled = 0.5 * np.array(g)
    np.testing.assert_allclose(out["components"], scaled, rtol=0, atol=0)
    np.testing.assert_allclose(np.array(out["inverse"]) @ scaled, np.eye(4), atol=1e-14)
    assert out["determinant"] == pytest.approx(np.linalg.det(scaled), rel=1e-12)
    assert out["volume_element"] == pytest.approx(math.sqrt(-np.linalg.det(scaled)), rel=1e-12)


@pytest.mark.parametrize("scale", [1e80, 1e110, 1e200])
def test_huge_scaled_metric_keeps_inverse_signature_and_curvature(scale):
    # Cofactor products of such entries overflow f64 although the inverse is
    # representable; the inverse came back as zeros or NaN and the curvature
    # as 0 or NaN.
    g = [[-2.0, 0.3, 0.0, 0.1], [0.3, 1.5, 0.2, 0.0], [0.0, 0.2, 1.0, 0.0], [0.1, 0.0, 0.0, 0.8]]
    out = quenlith.lorentzian_metric_scaled(g, scale)
    np.testing.assert_allclose(np.array(out["inverse"]) * scale, np.linalg.inv(np.array(g)), rtol=1e-12)
    # Two negative directions stay refused when the sums of squares overflow.
    with pytest.raises(ValueError, match=re.escape(NOT_LORENTZIAN)):
        quenlith.lorentzian_metric_scaled([[1.0, 2.0, 0.0, 0.0], [2.0, 1.0, 0.0, 0.0], [0.0, 0.0, -1.0, 0.0],
                                          [0.0, 0.0, 0.0, 1.0]], scale)
    h = zeros4()
    h[1][1][0][0] = 2.0 * scale
    model = assemble([[scale * v for v in row] for row in MINKOWSKI], [[1.0]], second_derivatives=h)
    assert model.curvature_diagnostics()["scalar_curvature"] == pytest.approx(2.0 / scale, rel=1e-12)


@pytest.mark.parametrize("scale", [1e160, 1e200])
def test_huge_indefinite_internal_metric_is_refused(scale):
    internal = (scale * (np.full((3, 3), 2.0) - np.eye(3))).tolist()  # eigenvalues 5, -1, -1
    with pytest.raises(ValueError, match="internal metric tensor must be positive-definite"):
        assemble(MINKOWSKI, internal)


@pytest.mark.parametrize("components, scale, message", [
    (MINKOWSKI, -1.0, NOT_LORENTZIAN),
    (MINKOWSKI, 0.0, NOT_INVERTIBLE),
    (MINKOWSKI[:3], 1.0, "expected 4 rows for a Lorentzian metric"),
    (MINKOWSKI + [[0.0] * 4], 1.0, "expected 4 rows for a Lorentzian metric"),
    ([], 1.0, "expected 4 rows for a Lorentzian metric"),
    (MINKOWSKI[:3] + [[0.0, 0.0, 1.0]], 1.0, "expected 4 columns for a Lorentzian metric"),
    (MINKOWSKI[:3] + [[0.0, 0.0, 0.0, 1.0, 0.0]], 1.0, "expected 4 columns for a Lorentzian metric"),
    # The row count is checked before the row lengths.
    ([[1.0], [1.0], [1.0]], 1.0, "expected 4 rows for a Lorentzian metric"),
    (np.diag([-1.0, -1.0, 1.0, 1.0]).tolist(), 1.0, NOT_LORENTZIAN),
])
def test_scaled_metric_errors(components, scale, message):
    with pytest.raises(ValueError) as err:
        quenlith.lorentzian_metric_scaled(components, scale)
    assert str(err.value) == message


def rows_emptied_by_a_value(empty_outer):
    rows = []
    first = clearing_list(rows) if empty_outer else clearing_list()
    rows.extend([first] + [list(map(float, range(2000))) for _ in range(3)])
    return rows


@pytest.mark.parametrize("empty_outer, message", [
    (True, "expected 4 rows for a Lorentzian metric"),
    (False, "expected 4 columns for a Lorentzian metric"),
])
def test_components_emptied_while_converting_keep_what_was_converted(empty_outer, message):
    # The conversion used to go on reading the freed storage of the emptied list.
    for _ in range(20):
        with pytest.raises(ValueError) as err:
            quenlith.lorentzian_metric_scaled(rows_emptied_by_a_value(empty_outer), 1.0)
        assert str(err.value) == message


def test_scaling_checks_only_the_result():
    out = quenlith.lorentzian_metric_scaled((-np.array(MINKOWSKI)).tolist(), -1.0)
    np.testing.assert_array_equal(out["components"], MINKOWSKI)


def test_any_sequence_type_is_accepted():
    want = quenlith.lorentzian_metric_scaled(MINKOWSKI, 2.0)
    assert quenlith.lorentzian_metric_scaled(tuple(tuple(r) for r in MINKOWSKI), 2.0) == want
    assert quenlith.lorentzian_metric_scaled(np.array(MINKOWSKI), np.float64(2.0)) == want
    model = assemble(np.array(MINKOWSKI), np.array(INTERNAL), mixed=tuple(map(tuple, MIXED)),
                     boundary_conditions=("periodic",))
    np.testing.assert_allclose(values(model.as_tensor()), block_of(MINKOWSKI, INTERNAL, MIXED), atol=1e-7)


def test_scaled_metric_rejects_asymmetry():
    g = [row[:] for row in MINKOWSKI]
    g[0][1] = 0.5
    with pytest.raises(ValueError, match=r"^metric tensor must be symmetric"):
        quenlith.lorentzian_metric_scaled(g, 1.0)


@pytest.mark.parametrize("components, scale, name", [
    ("not a matrix", 1.0, "components"),
    ([[1.0, 0.0, 0.0, "x"]] * 4, 1.0, "components"),
    (MINKOWSKI, "2", "scale"),
    (MINKOWSKI, None, "scale"),
    (3.0, 1.0, "components"),
])
def test_scaled_metric_type_errors(components, scale, name):
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        quenlith.lorentzian_metric_scaled(components, scale)


# ---------------------------------------------------------------- assemble_zrelativity_model: errors

def nested_first(shape_fix):
    d = zeros3()
    shape_fix(d)
    return d


def nested_second(shape_fix):
    h = zeros4()
    shape_fix(h)
    return h


FIRST_TEXT = f"first derivatives must have shape 4{TIMES}4{TIMES}4"
SECOND_TEXT = f"second derivatives must have shape 4{TIMES}4{TIMES}4{TIMES}4"


@pytest.mark.parametrize("kwargs, message", [
    (dict(base=MINKOWSKI[:3]), "expected 4 rows for a Lorentzian metric"),
    (dict(base=MINKOWSKI[:3] + [[0.0, 1.0]]), "expected 4 columns for a Lorentzian metric"),
    (dict(base=np.diag([1.0, 1.0, 1.0, 1.0]).tolist()), NOT_LORENTZIAN),
    (dict(internal=[]), "matrix must have at least one row"),
    (dict(internal=[[]]), "matrix must have at least one column"),
    (dict(internal=[[1.0, 0.0], [0.0]]), "matrix rows must all share the same length"),
    (dict(internal=[[1.0, 0.0]]), f"metric tensor must be square but had shape 1{TIMES}2"),
    (dict(internal=[[1.0, 0.0], [0.0, -1.0]]), "internal metric tensor must be positive-definite"),
    (dict(mixed=[]), "matrix must have at least one row"),
    (dict(mixed=[[0.0, 0.0], [0.0]]), "matrix rows must all share the same length"),
    (dict(mixed=[[0.0] * 3] * 4), f"cross-term block must have shape 4{TIMES}2 but had 4{TIMES}3"),
    (dict(mixed=[[0.0] * 2] * 3), f"cross-term block must have shape 4{TIMES}2 but had 3{TIMES}2"),
    (dict(warp=0.0), WARP_TEXT),
    (dict(warp=-2.0), WARP_TEXT),
    (dict(first_derivatives=nested_first(lambda d: d[2][3].pop())), FIRST_TEXT),
    (dict(first_derivatives=nested_first(lambda d: d.pop())), FIRST_TEXT),
    (dict(first_derivatives=nested_first(lambda d: d[1].append([0.0] * 4))), FIRST_TEXT),
    (dict(first_derivatives=[]), FIRST_TEXT),
    (dict(second_derivatives=nested_second(lambda h: h[3][3][3].append(0.0))), SECOND_TEXT),
    (dict(second_derivatives=nested_second(lambda h: h[0][1].pop())), SECOND_TEXT),
    (dict(second_derivatives=zeros4()[:3]), SECOND_TEXT),
])
def test_assembly_value_errors(kwargs, message):
    with pytest.raises(ValueError) as err:
        assemble(**kwargs)
    assert str(err.value) == message


def test_failures_come_in_the_driver_order():
    # base before internal, internal before mixed, mixed before warp, warp before derivatives.
    cases = [
        (dict(base=MINKOWSKI[:3], internal=[]), "expected 4 rows for a Lorentzian metric"),
        (dict(internal=[], mixed=[]), "matrix must have at least one row"),
        (dict(mixed=[[0.0] * 3] * 4, warp=0.0), f"cross-term block must have shape 4{TIMES}2 but had 4{TIMES}3"),
        (dict(warp=0.0, first_derivatives=[]), WARP_TEXT),
        (dict(first_derivatives=[], second_derivatives=[]), FIRST_TEXT),
        (dict(second_derivatives=[], internal_volume=0.0), SECOND_TEXT),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError) as err:
            assemble(**kwargs)
        assert str(err.value) == message, kwargs


@pytest.mark.parametrize("volume", [0.0, -1.0, float("nan")])
def test_non_positive_internal_volume_is_an_internal_failure(volume):
    with pytest.raises(BaseException) as err:
        assemble(internal_volume=volume)
    assert str(err.value) == "internal volume must be positive"
    assert not isinstance(err.value, Exception)


@pytest.mark.parametrize("kwargs, name", [
    (dict(base="metric"), "base_metric"),
    (dict(internal="metric"), "internal_metric"),
    (dict(internal=[[1.0, "a"], [0.0, 1.0]]), "internal_metric"),
    (dict(mixed="cross"), "mixed"),
    (dict(warp="2"), "warp"),
    (dict(first_derivatives=5.0), "first_derivatives"),
    (dict(second_derivatives="h"), "second_derivatives"),
    (dict(gravitational_constant="1"), "gravitational_constant"),
    (dict(speed_of_light=None), "speed_of_light"),
    (dict(internal_volume=[1.0]), "internal_volume"),
    (dict(cosmological_constant=None), "cosmological_constant"),
    (dict(symmetry=3), "symmetry"),
    (dict(topology=b"r4"), "topology"),
    (dict(boundary_conditions="periodic"), "boundary_conditions"),
    (dict(boundary_conditions=["periodic", 2]), "boundary_conditions"),
])
def test_assembly_type_errors_name_the_argument(kwargs, name):
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        assemble(**kwargs)


def test_type_errors_precede_value_checks():
    with pytest.raises(TypeError, match=r"^argument 'warp': "):
        assemble(base=MINKOWSKI[:3], warp="x")


@pytest.mark.parametrize("missing", ["gravitational_constant", "speed_of_light", "internal_volume"])
def test_required_keywords(missing):
    kwargs = dict(REQUIRED)
    del kwargs[missing]
    with pytest.raises(TypeError, match=missing):
        quenlith.assemble_zrelativity_model(MINKOWSKI, INTERNAL, **kwargs)


def test_keyword_only_arguments_refuse_positions():
    with pytest.raises(TypeError):
        quenlith.assemble_zrelativity_model(MINKOWSKI, INTERNAL, MIXED, **REQUIRED)


def test_nan_warp_passes_the_warp_check_and_fails_as_a_metric():
    with pytest.raises(ValueError) as err:
        assemble(warp=float("nan"))
    assert str(err.value) == NOT_LORENTZIAN


@pytest.mark.parametrize("kwargs", [
    dict(symmetry="static_spherical", topology="r3xs1", boundary_conditions=["periodic", ""]),
    dict(symmetry="Static_Spherical", topology="", boundary_conditions=[]),
    dict(symmetry="", topology="klein bottle", boundary_conditions=("regularity", "asymptotically_flat", "x")),
    dict(symmetry=None, topology=None, boundary_conditions=None, mixed=None, warp=None,
         first_derivatives=None, second_derivatives=None),
])
def test_descriptor_texts_never_fail(kwargs):
    assert assemble(**kwargs).total_dimension() == 6


# ---------------------------------------------------------------- the model

def test_three_dimensional_internal_space():
    internal = [[1.0, 0.1, 0.0], [0.1, 2.0, 0.2], [0.0, 0.2, 3.0]]
    model = assemble(internal=internal)
    assert model.total_dimension() == 7
    t = model.as_tensor()
    assert t.shape() == (7, 7)
    np.testing.assert_allclose(values(t), block_of(MINKOWSKI, internal), rtol=0, atol=1e-7)
    assert model.internal_metric_components() == internal
    assert model.internal_volume_density() == pytest.approx(np.linalg.det(internal), rel=1e-14)
    assert model.scalar_moduli().shape() == (3, 3)
    assert model.gauge_tensor().shape() == (4, 3)
    assert model.field_equations().shape() == (7, 7)


@pytest.mark.parametrize("warp, mixed", [(None, None), (2.0, None), (None, MIXED), (0.5, MIXED)])
def test_metric_tensors_follow_the_blocks(warp, mixed):
    model = assemble(warp=warp, mixed=mixed)
    scale = 1.0 if warp is None else warp
    np.testing.assert_allclose(values(model.as_tensor()), block_of(MINKOWSKI, INTERNAL, mixed, warp), atol=1e-7)
    np.testing.assert_allclose(values(model.effective_metric()), scale * np.array(MINKOWSKI), atol=0)
    want_gauge = np.zeros((4, 2)) if mixed is None else np.array(mixed)
    np.testing.assert_allclose(values(model.gauge_tensor()), want_gauge, atol=1e-7)
    np.testing.assert_allclose(values(model.scalar_moduli()), INTERNAL, atol=0)
    assert model.warp_scale() == warp
    assert model.learnable_flags() == (False, False, False)


def test_constants_of_the_reduction():
    g, c, v = 2.0, 3.0, 4.0
    model = assemble(gravitational_constant=g, speed_of_light=c, internal_volume=v)
    assert model.field_prefactor() == pytest.approx(8.0 * math.pi * (g / v) / c ** 4, rel=1e-15)
    summary = model.reduction_summary()
    assert list(summary) == ["effective_metric", "gauge_field", "scalar_moduli", "effective_newton_constant"]
    assert summary["effective_newton_constant"] == g / v
    np.testing.assert_array_equal(values(summary["effective_metric"]), values(model.effective_metric()))
    np.testing.assert_array_equal(values(summary["gauge_field"]), values(model.gauge_tensor()))
    np.testing.assert_array_equal(values(summary["scalar_moduli"]), values(model.scalar_moduli()))


def test_field_equation_is_einstein_plus_cosmological_blocks():
    lam, warp = 0.5, 2.0
    model = assemble(second_derivatives=lapse_second_derivatives(), cosmological_constant=lam, warp=warp,
                     mixed=MIXED)
    want = lam * block_of(MINKOWSKI, INTERNAL, MIXED, warp)
    want[:4, :4] += np.diag([0.0, 0.0, -1.0, -1.0])  # Einstein tensor of the lapse example
    np.testing.assert_allclose(values(model.field_equations()), want, atol=1e-6)


def test_flat_model_field_equation_and_diagnostics_are_zero():
    model = assemble(mixed=MIXED)
    assert not values(model.field_equations()).any()
    diag = model.curvature_diagnostics()
    assert list(diag) == [
        "scalar_curvature", "ricci_square", "kretschmann", "weyl_square", "weyl_dual_contraction",
        "weyl_self_dual_squared", "weyl_anti_self_dual_squared", "weyl_self_dual_matrix",
        "weyl_anti_self_dual_matrix", "weyl_self_dual_invariant_i", "weyl_self_dual_invariant_j",
        "weyl_self_dual_discriminant", "weyl_self_dual_eigenvalues",
    ]
    for key in list(diag)[:7]:
        assert type(diag[key]) is float and diag[key] == 0.0, key
    for key in ("weyl_self_dual_matrix", "weyl_anti_self_dual_matrix"):
        assert len(diag[key]) == 3 and all(len(row) == 3 for row in diag[key])
        assert all(type(z) is complex and z == 0 for row in diag[key] for z in row)
    for key in ("weyl_self_dual_invariant_i", "weyl_self_dual_invariant_j", "weyl_self_dual_discriminant"):
        assert type(diag[key]) is complex and diag[key] == 0
    assert len(diag["weyl_self_dual_eigenvalues"]) == 3
    assert all(type(z) is complex and z == 0 for z in diag["weyl_self_dual_eigenvalues"])


def test_curvature_diagnostics_of_the_lapse_example():
    diag = assemble(second_derivatives=lapse_second_derivatives()).curvature_diagnostics()
    assert diag["scalar_curvature"] == pytest.approx(2.0, abs=1e-14)
    assert diag["ricci_square"] == pytest.approx(0.0, abs=1e-14)
    assert diag["kretschmann"] == pytest.approx(4.0, abs=1e-14)
    assert diag["weyl_square"] == pytest.approx(4.0 / 3.0, abs=1e-14)
    assert diag["weyl_dual_contraction"] == pytest.approx(0.0, abs=1e-14)
    assert diag["weyl_self_dual_squared"] == pytest.approx(2.0 / 3.0, abs=1e-14)
    assert diag["weyl_anti_self_dual_squared"] == pytest.approx(2.0 / 3.0, abs=1e-14)
    for key in ("weyl_self_dual_matrix", "weyl_anti_self_dual_matrix"):
        assert all(abs(z) < 1e-15 for row in diag[key] for z in row)


def test_first_derivatives_follow_the_nesting_order():
    # g_xx = 1 + c t with d_t d_t g_xx = 0 is -dt^2 + a^2 dx^2 with a a'' = -a'^2,
    # so R = 2 a''/a = -c^2 / 2 at t = 0. The same values read as d_x g_tx
    # describe another metric.
    c = 0.6
    d = zeros3()
    d[0][1][1] = c
    moving = assemble(first_derivatives=d).curvature_diagnostics()
    assert moving["scalar_curvature"] == pytest.approx(-c * c / 2.0, rel=1e-12)
    swapped = zeros3()
    swapped[1][0][1] = swapped[1][1][0] = c
    other = assemble(first_derivatives=swapped).curvature_diagnostics()
    assert other["scalar_curvature"] != pytest.approx(moving["scalar_curvature"])


def test_tensor_bundle_with_and_without_warp():
    plain = assemble(mixed=MIXED).tensor_bundle()
    keys = ["block_metric", "effective_metric", "gauge_field", "scalar_moduli", "field_equation", "warp",
            "internal_volume_density", "field_prefactor"]
    assert list(plain) == keys
    assert plain["warp"] is None
    warped_model = assemble(mixed=MIXED, warp=2.0, gravitational_constant=3.0)
    warped = warped_model.tensor_bundle()
    assert list(warped) == keys
    assert isinstance(warped["warp"], Tensor) and warped["warp"].shape() == (1, 1)
    assert warped["warp"].tolist() == [[2.0]]
    np.testing.assert_array_equal(values(warped["block_metric"]), values(warped_model.as_tensor()))
    np.testing.assert_array_equal(values(warped["field_equation"]), values(warped_model.field_equations()))
    np.testing.assert_array_equal(values(warped["gauge_field"]), values(warped_model.gauge_tensor()))
    # Floats widened from single precision.
    assert warped["field_prefactor"] == float(np.float32(warped_model.field_prefactor()))
    assert warped["internal_volume_density"] == float(np.float32(np.linalg.det(INTERNAL)))


def test_results_are_new_objects():
    model = assemble()
    assert model.as_tensor() is not model.as_tensor()
    rows = model.internal_metric_components()
    rows[0][0] = 99.0
    assert model.internal_metric_components() == INTERNAL
    bundle = model.tensor_bundle()
    bundle["block_metric"] = None
    assert isinstance(model.tensor_bundle()["block_metric"], Tensor)


def test_to_dlpack_exports_the_block_metric():
    model = assemble(mixed=MIXED, warp=1.5)
    capsule = model.to_dlpack()
    assert type(capsule).__name__ == "PyCapsule"
    assert "dltensor" in repr(capsule)
    t = Tensor.from_dlpack(capsule)
    np.testing.assert_array_equal(values(t), values(model.as_tensor()))


def test_torch_bundle_matches_tensor_bundle():
    torch = pytest.importorskip("torch")
    model = assemble(mixed=MIXED, warp=2.0)
    ours, theirs = model.tensor_bundle(), model.torch_bundle()
    assert list(theirs) == list(ours)
    for key in ("block_metric", "effective_metric", "gauge_field", "scalar_moduli", "field_equation", "warp"):
        assert isinstance(theirs[key], torch.Tensor), key
        np.testing.assert_array_equal(theirs[key].numpy(), values(ours[key]), err_msg=key)
    assert theirs["field_prefactor"] == ours["field_prefactor"]
    assert assemble().torch_bundle()["warp"] is None


def test_calls_from_another_thread_are_refused():
    model = assemble()
    errors = []

    def worker():
        for call in (model.total_dimension, model.as_tensor, model.curvature_diagnostics):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))
        try:
            quenlith.nn.ZRelativityModule(model)
        except RuntimeError as e:
            errors.append(str(e))

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert errors == [f"{TYPE_NAME} is unsendable, but sent to another thread"] * 4
    assert model.total_dimension() == 6


def test_models_built_on_another_thread_belong_to_it():
    built = []
    thread = threading.Thread(target=lambda: built.append(assemble()))
    thread.start()
    thread.join()
    with pytest.raises(RuntimeError, match="unsendable, but sent to another thread"):
        built[0].warp_scale()
