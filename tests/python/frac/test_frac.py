import math

import numpy as np
import pytest

import quenlith

frac = quenlith.frac


def trapezoid(n):
    w = np.ones(n, dtype=np.float64)
    if n >= 2:
        w[0] = w[-1] = 0.5
    return w


def mellin_reference(samples, log_start, log_step, s, weights=None):
    """M(s) = log_step * e^(s log_start) * sum_k c_k e^(s log_step k) and dM/ds, in double precision."""
    samples = np.asarray(samples, dtype=np.complex128)
    w = trapezoid(len(samples)) if weights is None else np.asarray(weights, dtype=np.float64)
    c = samples * w
    k = np.arange(len(samples))
    terms = c * np.exp(s * (log_start + log_step * k))
    value = log_step * terms.sum()
    derivative = log_step * (terms * (log_start + log_step * k)).sum()
    return value, derivative


def assert_close(got, want, rel=2e-4, abs_=1e-5):
    got = np.asarray(got, dtype=np.complex128)
    want = np.asarray(want, dtype=np.complex128)
    assert got.shape == want.shape
    assert np.allclose(got, want, rtol=rel, atol=abs_), (got, want)


SAMPLES = [1.0, 2.0 + 0.5j, 0.5, -1.0j, 0.25]
LOG_START, LOG_STEP = -0.5, 0.25


@pytest.fixture
def grid():
    return frac.MellinLogGrid(LOG_START, LOG_STEP, SAMPLES)


# --- module -----------------------------------------------------------------


def test_module_names_docs_and_classes():
    assert frac.__all__ == [
        "assemble_pzeta", "log_lattice_z_points", "gl_coeffs_adaptive", "fracdiff_gl_1d",
        "mellin_exp_decay_samples", "mellin_exp_decay_samples_scaled", "FractalFieldGenerator",
        "LogZSeries", "MellinEvalPlan", "MellinLogGrid",
    ]
    for name in frac.__all__:
        assert hasattr(frac, name), name
    assert frac.__doc__ == "Fractional differencing + Mellin/cosmology tooling"
    for cls in (frac.LogZSeries, frac.MellinLogGrid, frac.MellinEvalPlan, frac.FractalFieldGenerator):
        assert cls.__module__ == "quenlith.frac"
        assert cls.__bases__ == (object,)
    assert quenlith.frac is frac


@pytest.mark.parametrize("obj, sig", [
    (frac.LogZSeries, '(log_start, log_step, samples, window="rectangular", normalisation="l1")'),
    (frac.MellinLogGrid, '(log_start, log_step, samples, window="rectangular", preserve_sum=True)'),
    (frac.FractalFieldGenerator, "(octaves, lacunarity=2.0, gain=0.5, iterations=16)"),
    (frac.gl_coeffs_adaptive, "(alpha, tol=1e-6, max_len=8192)"),
    (frac.fracdiff_gl_1d, '(xs, alpha, kernel_len, pad="constant", pad_constant=None)'),
    (frac.assemble_pzeta, "(z_points, h_series, epsilon_series, planck_mass)"),
    (frac.MellinLogGrid.evaluate_mesh_log_magnitude_flat, "($self, real_values, imag_values, epsilon=0.0)"),
    (frac.MellinLogGrid.exp_decay_scaled,
     '(log_start, log_step, len, rate, window="rectangular", preserve_sum=True)'),
    (frac.MellinEvalPlan.evaluate_log_magnitude, "($self, grid, epsilon=0.0)"),
    (frac.MellinEvalPlan.vertical_line, "(log_start, log_step, real, imag_values)"),
])
def test_text_signatures(obj, sig):
    assert obj.__text_signature__ == sig


# --- LogZSeries -------------------------------------------------------------


@pytest.mark.parametrize("window, normalisation, want_window, want_norm", [
    ("HANN", "L2", "hann", "l2"),
    ("Rect", "none", "rectangular", "none"),
    ("NONE", "l1", "rectangular", "l1"),
    ("rectangular", "L1", "rectangular", "l1"),
])
def test_logz_names_are_lower_cased(window, normalisation, want_window, want_norm):
    s = frac.LogZSeries(0.0, 0.5, [1.0, 2.0, 3.0], window, normalisation)
    assert s.window == want_window
    assert s.normalisation == want_norm


@pytest.mark.parametrize("window, normalisation, message", [
    ("tukey", "l1", "unknown window 'tukey', expected 'rectangular' or 'hann'"),
    ("Hanning", "l1", "unknown window 'hanning', expected 'rectangular' or 'hann'"),
    ("", "l1", "unknown window '', expected 'rectangular' or 'hann'"),
    (" hann", "l1", "unknown window ' hann', expected 'rectangular' or 'hann'"),
    ("hann", "L3", "unknown normalisation 'l3', expected 'none', 'l1', or 'l2'"),
    ("hann", "", "unknown normalisation '', expected 'none', 'l1', or 'l2'"),
    # Both wrong: the window is reported.
    ("bad", "worse", "unknown window 'bad', expected 'rectangular' or 'hann'"),
])
def test_logz_rejects_names(window, normalisation, message):
    with pytest.raises(ValueError) as e:
        frac.LogZSeries(0.0, 0.5, [1.0], window, normalisation)
    assert str(e.value) == message


def test_logz_state_repr_and_defaults():
    s = frac.LogZSeries(0.25, -1.5 + 3.0, [1.0, 2.0, 3.0])
    assert (s.window, s.normalisation) == ("rectangular", "l1")
    assert s.log_start == 0.25 and s.log_step == 1.5
    assert s.samples == [1.0, 2.0, 3.0]
    assert len(s) == s.len() == 3 and s.is_empty() is False
    assert repr(s) == "LogZSeries(len=3, log_start=0.2500, log_step=1.5000, window=rectangular, normalisation=l1)"
    assert repr(frac.LogZSeries(-1.5, 0.5, [1.0], "hann", "l2")) == (
        "LogZSeries(len=1, log_start=-1.5000, log_step=0.5000, window=hann, normalisation=l2)")
    # l1: trapezoid weights divided by the sum of their magnitudes.
    assert s.weights == pytest.approx([0.25, 0.5, 0.25])
    # Fresh lists on every read.
    assert s.samples is not s.samples


def test_logz_evaluation_matches_series():
    s = frac.LogZSeries(0.0, 0.5, [1.0, 2.0, 3.0], "rectangular", "none")
    coeffs = np.array(s.samples) * np.array(s.weights)
    for z in (0.5, 1.0 - 0.5j, 2):
        want = sum(c * complex(z) ** k for k, c in enumerate(coeffs))
        assert s.evaluate_z(z) == pytest.approx(want, rel=1e-5)
    zs = [0.5, 1j, -0.25 + 0.25j]
    got = s.evaluate_many_z(zs)
    assert isinstance(got, list) and len(got) == 3
    assert_close(got, [s.evaluate_z(z) for z in zs])


def test_logz_compatibility():
    a = frac.LogZSeries(0.0, 0.5, [1.0, 2.0, 3.0])
    assert a.ensure_compatible(a) is None
    assert a.ensure_compatible(frac.LogZSeries(0.0, 0.5, [3.0, 2.0, 1.0], "hann")) is None
    with pytest.raises(ValueError, match=r"^series are not compatible: length mismatch 3 vs 2$"):
        a.ensure_compatible(frac.LogZSeries(0.0, 0.5, [1.0, 2.0]))
    with pytest.raises(ValueError, match=r"^series are not compatible: log_step mismatch 0.5 vs 0.25$"):
        a.ensure_compatible(frac.LogZSeries(0.0, 0.25, [1.0, 2.0, 3.0]))
    with pytest.raises(TypeError, match=r"^argument 'other': "):
        a.ensure_compatible(frac.MellinLogGrid(0.0, 0.5, [1.0, 2.0, 3.0]))


def test_logz_core_errors():
    with pytest.raises(ValueError, match="^sample sequence must not be empty$"):
        frac.LogZSeries(0.0, 0.5, [])
    with pytest.raises(ValueError, match="^log step must be finite and positive$"):
        frac.LogZSeries(0.0, -1.0, [1.0])
    with pytest.raises(ValueError, match="^z value is not finite: re=NaN, im=0$"):
        frac.LogZSeries(0.0, 0.5, [1.0]).evaluate_z(complex(math.nan, 0.0))


# --- argument kinds ------------------------------------------------------------


@pytest.mark.parametrize("call, name", [
    (lambda: frac.LogZSeries(0.0, 0.5, [1.0], None), "window"),
    (lambda: frac.LogZSeries(0.0, 0.5, [1.0], "hann", None), "normalisation"),
    (lambda: frac.MellinLogGrid(0.0, 0.5, [1.0], "hann", None), "preserve_sum"),
    (lambda: frac.MellinLogGrid(0.0, 0.5, [1.0], preserve_sum=1), "preserve_sum"),
    (lambda: frac.MellinLogGrid(0.0, 0.5, "12"), "samples"),
    (lambda: frac.MellinLogGrid(0.0, 0.5, {1.0, 2.0}), "samples"),
    (lambda: frac.MellinLogGrid(0.0, 0.5, (x for x in [1.0])), "samples"),
    (lambda: frac.MellinLogGrid(0.0, 0.5, [1.0, "x"]), "samples"),
    (lambda: frac.MellinLogGrid(None, 0.5, [1.0]), "log_start"),
    (lambda: frac.MellinLogGrid.exp_decay(0.0, 0.5, 3.0), "len"),
    (lambda: frac.LogZSeries(0.0, 0.5, [1.0 + 1j]), "samples"),
])
def test_conversion_failures_name_the_argument(call, name):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value).startswith(f"argument '{name}': ")


def test_accepted_argument_kinds():
    class Real:
        def __float__(self):
            return 0.5

    class Cplx:
        def __complex__(self):
            return 1.0 + 2.0j

    a = frac.MellinLogGrid(Real(), np.float32(0.5), (1, 2.0, Cplx()), preserve_sum=np.bool_(False))
    assert a.log_start == 0.5
    assert a.samples == [1 + 0j, 2 + 0j, 1 + 2j]
    b = frac.MellinLogGrid(0.5, 0.5, np.array([1.0, 2.0, 3.0]))
    assert b.samples == [1 + 0j, 2 + 0j, 3 + 0j]
    # An int evaluates at the real point.
    assert b.evaluate(2) == b.evaluate(2 + 0j)


def test_missing_and_unexpected_arguments():
    with pytest.raises(TypeError):
        frac.MellinLogGrid(0.0, 0.5)
    with pytest.raises(TypeError):
        frac.MellinLogGrid(0.0, 0.5, [1.0], colour="red")
    with pytest.raises(TypeError):
        frac.MellinLogGrid(0.0, 0.5, [1.0], log_start=0.0)


# --- MellinLogGrid ----------------------------------------------------------------


def test_grid_state_and_repr(grid):
    assert len(grid) == grid.len() == 5 and grid.is_empty() is False
    assert grid.log_start == LOG_START and grid.log_step == LOG_STEP
    assert grid.samples == pytest.approx(SAMPLES)
    assert grid.weights == pytest.approx(list(trapezoid(5)))
    assert repr(grid) == "MellinLogGrid(len=5, log_start=-0.5000, log_step=0.2500)"
    lo, hi = grid.support
    assert lo == pytest.approx(math.exp(LOG_START), rel=1e-6)
    assert hi == pytest.approx(math.exp(LOG_START + 4 * LOG_STEP), rel=1e-6)
    assert_close(grid.weighted_series(), np.array(SAMPLES) * trapezoid(5))


def test_one_sample_support():
    g = frac.MellinLogGrid(0.75, 0.5, [2.0])
    lo, hi = g.support
    assert lo == hi == pytest.approx(math.exp(0.75), rel=1e-6)


@pytest.mark.parametrize("window", ["Tukey", "BLACKMAN", "hann", "rect"])
def test_grid_windows(window):
    g = frac.MellinLogGrid(0.0, 0.5, [1.0] * 6, window, preserve_sum=False)
    w = g.weights
    if window.lower() == "rect":
        assert w == pytest.approx(list(trapezoid(6)))
    else:
        # A taper leaves the ends at or below the trapezoid weights.
        assert w[0] <= 0.5 and w[-1] <= 0.5 and w != pytest.approx(list(trapezoid(6)))


def test_grid_window_errors():
    message = "unknown window 'hanning', expected 'rectangular', 'hann', 'tukey', or 'blackman'"
    with pytest.raises(ValueError) as e:
        frac.MellinLogGrid(0.0, 0.5, [1.0], "Hanning")
    assert str(e.value) == message
    with pytest.raises(ValueError) as e:
        frac.MellinLogGrid.exp_decay(0.0, 0.5, 3, "Hanning")
    assert str(e.value) == message


def test_grid_core_errors():
    with pytest.raises(ValueError, match="^samples must not be empty$"):
        frac.MellinLogGrid(0.0, 0.5, [])
    with pytest.raises(ValueError, match="^log_step must be positive and finite$"):
        frac.MellinLogGrid(0.0, 0.0, [1.0])
    with pytest.raises(ValueError, match="^log_start must be finite$"):
        frac.MellinLogGrid(math.inf, 0.5, [1.0])


def test_exp_decay_constructors():
    g = frac.MellinLogGrid.exp_decay(0.0, 0.5, 4)
    want = [math.exp(-math.exp(k * 0.5)) for k in range(4)]
    assert [z.real for z in g.samples] == pytest.approx(want, rel=1e-6)
    assert all(z.imag == 0.0 for z in g.samples)
    h = frac.MellinLogGrid.exp_decay_scaled(0.0, 0.5, 4, 2.0, "hann")
    want = [math.exp(-math.exp(k * 0.5) * 2.0) for k in range(4)]
    assert [z.real for z in h.samples] == pytest.approx(want, rel=1e-6)
    with pytest.raises(OverflowError):
        frac.MellinLogGrid.exp_decay(0.0, 0.5, -1)
    with pytest.raises(ValueError, match="^samples must not be empty$"):
        frac.MellinLogGrid.exp_decay(0.0, 0.5, 0)
    # Sample generation comes first: its log_step error hides the bad window.
    with pytest.raises(ValueError, match="^log_step must be positive and finite$"):
        frac.MellinLogGrid.exp_decay(0.0, -1.0, 3, "bogus")
    with pytest.raises(ValueError, match="^rate must be positive and finite$"):
        frac.MellinLogGrid.exp_decay_scaled(0.0, 0.5, 3, 0.0, "bogus")


@pytest.mark.parametrize("s", [0.5 + 0j, 1.0 + 2.0j, -0.25 - 1.0j])
def test_grid_point_evaluations_match_reference(grid, s):
    value, derivative = mellin_reference(SAMPLES, LOG_START, LOG_STEP, s)
    assert_close(grid.evaluate(s), value)
    assert_close(grid.evaluate_stable(s), value)
    for got in (grid.evaluate_with_derivative(s), grid.evaluate_with_derivative_stable(s)):
        assert isinstance(got, tuple) and len(got) == 2
        assert_close(got[0], value)
        assert_close(got[1], derivative)


def test_grid_batch_evaluations(grid):
    s_values = [0.5, 1.0 + 2.0j, -0.25 - 1.0j]
    ref = [mellin_reference(SAMPLES, LOG_START, LOG_STEP, s) for s in s_values]
    values = [v for v, _ in ref]
    derivatives = [d for _, d in ref]
    for got in (grid.evaluate_many(s_values), grid.evaluate_many_stable(s_values)):
        assert isinstance(got, list)
        assert_close(got, values)
    for got in (grid.evaluate_many_with_derivative(s_values),
                grid.evaluate_many_with_derivative_stable(s_values)):
        assert isinstance(got, tuple) and len(got) == 2
        assert all(isinstance(part, list) and len(part) == 3 for part in got)
        assert_close(got[0], values)
        assert_close(got[1], derivatives)


def test_grid_mesh_shapes_and_order(grid):
    assert grid.evaluate_mesh([], [0.0, 1.0]) == []
    assert grid.evaluate_mesh([0.5, 1.0], []) == [[], []]
    real, imag = [0.5, 1.0], [0.0, 1.0, -2.0]
    mesh = grid.evaluate_mesh(real, imag)
    assert len(mesh) == 2 and all(len(row) == 3 for row in mesh)
    for r, re in enumerate(real):
        assert_close(mesh[r], [mellin_reference(SAMPLES, LOG_START, LOG_STEP, complex(re, im))[0] for im in imag])
    flat = np.array(mesh).ravel()
    assert_close(grid.evaluate_mesh_magnitude_flat(real, imag), np.abs(flat))
    # epsilon 0 (the default) means ln(1 + m); a positive epsilon ln(m + epsilon).
    assert_close(grid.evaluate_mesh_log_magnitude_flat(real, imag), np.log1p(np.abs(flat)))
    assert_close(grid.evaluate_mesh_log_magnitude_flat(real, imag, epsilon=0.5), np.log(np.abs(flat) + 0.5))
    line = grid.evaluate_vertical_line(1.0, imag)
    assert_close(line, mesh[1])


def test_grid_flat_mesh_goes_to_core_when_empty(grid):
    assert grid.evaluate_mesh_magnitude_flat([], []) == []
    assert grid.evaluate_mesh_magnitude_flat([1.0], []) == []


def test_grid_with_series(grid):
    series = [1.0, 0.5j, 0.25]
    s = 0.5 + 0.5j
    want_value, want_derivative = mellin_reference(series + [0, 0], LOG_START, LOG_STEP, s, weights=np.ones(5))
    short = [1.0, 0.5j, 0.25, 0.0, 0.0]
    assert_close(grid.evaluate_with_series(s, short), want_value)
    pair = grid.evaluate_with_series_with_derivative(s, short)
    assert_close(pair[0], want_value)
    assert_close(pair[1], want_derivative)
    many = grid.evaluate_many_with_series([s, 1.0], short)
    assert_close(many[0], want_value)
    lists = grid.evaluate_many_with_series_with_derivative([s], short)
    assert isinstance(lists, tuple) and len(lists[0]) == len(lists[1]) == 1
    with pytest.raises(ValueError):
        grid.evaluate_with_series(s, series)


def test_grid_hilbert_products(grid):
    inner = grid.hilbert_inner_product(grid)
    norm = grid.hilbert_norm()
    samples = np.array(SAMPLES)
    want = LOG_STEP * np.sum(trapezoid(5) * np.abs(samples) ** 2)
    assert inner.real == pytest.approx(want, rel=1e-5)
    assert norm == pytest.approx(math.sqrt(want), rel=1e-5)
    with pytest.raises(ValueError, match="^mellin lattices do not match$"):
        grid.hilbert_inner_product(frac.MellinLogGrid(LOG_START + 1.0, LOG_STEP, SAMPLES))
    with pytest.raises(TypeError, match="^argument 'other': "):
        grid.hilbert_inner_product(SAMPLES)


def test_grid_evaluation_errors(grid):
    with pytest.raises(TypeError, match="^argument 's': "):
        grid.evaluate("1")
    with pytest.raises(TypeError, match="^argument 'real_values': "):
        grid.evaluate_mesh("12", [1.0])


# --- MellinEvalPlan ------------------------------------------------------------------


def test_plan_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined for MellinEvalPlan$"):
        frac.MellinEvalPlan()
    assert frac.MellinEvalPlan.__text_signature__ is None


def test_plan_mesh_shape_and_evaluations(grid):
    real, imag = [0.5, 1.0], [0.0, 1.0, -2.0]
    for plan in (grid.plan_mesh(real, imag), frac.MellinEvalPlan.mesh(LOG_START, LOG_STEP, real, imag)):
        assert callable(plan.shape) and plan.shape() == (2, 3)
        assert len(plan) == plan.len() == 6
        assert (plan.log_start, plan.log_step) == (LOG_START, LOG_STEP)
        assert repr(plan) == "MellinEvalPlan(shape=(2, 3), log_start=-0.5000, log_step=0.2500)"
        points = [complex(re, im) for re in real for im in imag]
        ref = [mellin_reference(SAMPLES, LOG_START, LOG_STEP, s) for s in points]
        values = [v for v, _ in ref]
        assert_close(plan.evaluate(grid), values)
        assert_close(plan.evaluate_stable(grid), values)
        for pair in (plan.evaluate_with_derivative(grid), plan.evaluate_with_derivative_stable(grid)):
            assert isinstance(pair, tuple) and len(pair[0]) == len(pair[1]) == 6
            assert_close(pair[0], values)
            assert_close(pair[1], [d for _, d in ref])
        assert_close(plan.evaluate_magnitude(grid), np.abs(values))
        assert_close(plan.evaluate_log_magnitude(grid), np.log1p(np.abs(values)))
        assert_close(plan.evaluate_log_magnitude(grid, 0.25), np.log(np.abs(values) + 0.25))


def test_plan_vertical_line(grid):
    imag = [0.0, 0.5, 3.0]
    for plan in (grid.plan_vertical_line(0.75, imag), frac.MellinEvalPlan.vertical_line(LOG_START, LOG_STEP, 0.75,
                                                                                         imag)):
        assert len(plan) == 3
        assert_close(plan.evaluate(grid), grid.evaluate_vertical_line(0.75, imag))


def test_plan_errors(grid):
    plan = grid.plan_mesh([1.0], [0.0])
    other = frac.MellinLogGrid(LOG_START, LOG_STEP * 2, SAMPLES)
    with pytest.raises(ValueError, match="^mellin lattices do not match$"):
        plan.evaluate(other)
    with pytest.raises(TypeError, match="^argument 'grid': "):
        plan.evaluate(frac.LogZSeries(LOG_START, LOG_STEP, [1.0]))
    with pytest.raises(TypeError, match="^argument 'epsilon': "):
        plan.evaluate_log_magnitude(grid, None)
    with pytest.raises(ValueError, match="^log_step must be positive and finite$"):
        frac.MellinEvalPlan.mesh(0.0, -1.0, [1.0], [0.0])
    with pytest.raises(TypeError, match="^argument 'imag_values': "):
        frac.MellinEvalPlan.vertical_line(0.0, 1.0, 0.5, "abc")


# --- FractalFieldGenerator ---------------------------------------------------------------


@pytest.mark.parametrize("args, message", [
    ((0,), "octaves must be at least 1"),
    ((2, 1.0), "lacunarity must be > 1.0"),
    ((2, math.nan), "lacunarity must be > 1.0"),
    ((2, 2.0, 0.0), "gain must be positive"),
    ((2, 2.0, math.inf), "gain must be positive"),
    ((2, 2.0, 0.5, 0), "iteration count must be at least 1"),
    ((0, 1.0, 0.0, 0), "octaves must be at least 1"),
])
def test_fractal_constructor_errors(args, message):
    with pytest.raises(ValueError) as e:
        frac.FractalFieldGenerator(*args)
    assert str(e.value) == message


def test_fractal_state_and_repr():
    g = frac.FractalFieldGenerator(3)
    assert repr(g) == "FractalFieldGenerator(octaves=3, lacunarity=2.0000, gain=0.5000, iterations=16)"
    assert (g.octaves, g.lacunarity, g.gain, g.iterations) == (3, 2.0, 0.5, 16)
    g = frac.FractalFieldGenerator(octaves=1, lacunarity=3.25, gain=0.1, iterations=4)
    assert g.gain == pytest.approx(0.1) and g.gain != 0.1  # the f32 value widened
    with pytest.raises(OverflowError):
        frac.FractalFieldGenerator(-1)
    with pytest.raises(TypeError, match="^argument 'octaves': "):
        frac.FractalFieldGenerator(1.5)


@pytest.mark.parametrize("iterations", [3, 16])
def test_fractal_origin_point_escapes_at_three(iterations):
    # t = 0: c = 1, iterates 1, 2, 5, so the escape value is 3 for every octave.
    value = frac.FractalFieldGenerator(4, 2.5, 0.7, iterations).branching_field(0.0, 1.0, 1)
    assert len(value) == 1 and isinstance(value[0], complex)
    assert value[0].real == pytest.approx(3.0 / iterations, rel=1e-6)
    assert value[0].imag == pytest.approx(0.0, abs=1e-7)


def test_fractal_field_errors():
    g = frac.FractalFieldGenerator(2)
    with pytest.raises(ValueError, match="^at least one lattice sample is required$"):
        g.branching_field(0.0, 1.0, 0)
    with pytest.raises(ValueError, match="^log_start must be finite$"):
        g.branching_field(math.nan, -1.0, 3)
    with pytest.raises(ValueError, match="^log_step must be positive and finite$"):
        g.spawn_grid(0.0, 0.0, 3)
    with pytest.raises(TypeError, match="^argument 'base': "):
        g.weave_with_grid([1.0, 2.0])


def test_fractal_grids(grid):
    g = frac.FractalFieldGenerator(2, iterations=8)
    spawned = g.spawn_grid(LOG_START, LOG_STEP, 4)
    assert isinstance(spawned, frac.MellinLogGrid) and len(spawned) == 4
    assert_close(spawned.samples, g.branching_field(LOG_START, LOG_STEP, 4))
    woven = g.weave_with_grid(grid)
    assert isinstance(woven, frac.MellinLogGrid)
    assert (len(woven), woven.log_start, woven.log_step) == (len(grid), grid.log_start, grid.log_step)
    field = g.branching_field(grid.log_start, grid.log_step, len(grid))
    assert_close(woven.samples, np.array(grid.samples) + np.array(field))
    assert grid.samples == pytest.approx(SAMPLES)


# --- functions --------------------------------------------------------------------


def gl_reference(alpha, tol, max_len):
    w = [np.float32(1.0)]
    while len(w) < max_len and abs(w[-1]) >= np.float32(tol):
        i = len(w)
        w.append(np.float32(w[-1] * np.float32(-(np.float32(alpha) - np.float32(i - 1)) / np.float32(i))))
    return [float(x) for x in w]


@pytest.mark.parametrize("alpha, kwargs", [(0.5, {}), (0.3, {"tol": 1e-3}), (0.5, {"max_len": 5}),
                                           (1.0, {"tol": 1e-9, "max_len": 20})])
def test_gl_coeffs_adaptive(alpha, kwargs):
    got = frac.gl_coeffs_adaptive(alpha, **kwargs)
    want = gl_reference(alpha, kwargs.get("tol", 1e-6), kwargs.get("max_len", 8192))
    assert len(got) == len(want) <= kwargs.get("max_len", 8192)
    assert got == pytest.approx(want, rel=1e-5, abs=1e-9)


def test_gl_coeffs_adaptive_errors():
    with pytest.raises(TypeError, match="^argument 'tol': "):
        frac.gl_coeffs_adaptive(0.5, tol=None)
    with pytest.raises(TypeError, match="^argument 'max_len': "):
        frac.gl_coeffs_adaptive(0.5, max_len=None)
    with pytest.raises(ValueError, match="^kernel_len must be > 0$"):
        frac.gl_coeffs_adaptive(0.5, max_len=0)
    with pytest.raises(ValueError, match="^tol must be > 0$"):
        frac.gl_coeffs_adaptive(0.5, tol=0.0)


def fracdiff_reference(xs, alpha, kernel_len, pad_value=None):
    w = [1.0]
    for i in range(1, kernel_len):
        w.append(w[-1] * (-(alpha - (i - 1)) / i))
    out = []
    for i in range(len(xs)):
        acc = 0.0
        for k in range(kernel_len):
            j = i - k
            x = xs[j] if j >= 0 else (xs[0] if pad_value is None else pad_value)
            acc += w[k] * x
        out.append(acc)
    return out


def test_fracdiff_pads():
    xs = [1.0, 2.0, 4.0, 3.0]
    constant = frac.fracdiff_gl_1d(xs, 0.5, 3, "Constant")
    assert constant == pytest.approx(fracdiff_reference(xs, 0.5, 3, 0.0), rel=1e-5)
    assert len(constant) == len(xs)
    assert frac.fracdiff_gl_1d(xs, 0.5, 3, pad_constant=2.0) == pytest.approx(
        fracdiff_reference(xs, 0.5, 3, 2.0), rel=1e-5)
    edge = frac.fracdiff_gl_1d(xs, 0.5, 3, "edge")
    assert edge == pytest.approx(fracdiff_reference(xs, 0.5, 3), rel=1e-5)
    assert frac.fracdiff_gl_1d(xs, 0.5, 3, "EDGE", 5.0) == edge


def test_fracdiff_errors():
    with pytest.raises(ValueError, match="^xs must not be empty for this computation$"):
        frac.fracdiff_gl_1d([], 0.5, 3)
    # The pad mode is parsed before the signal is examined.
    with pytest.raises(ValueError, match="^unknown pad mode 'mirror', expected 'constant' or 'edge'$"):
        frac.fracdiff_gl_1d([], 0.5, 3, "Mirror")
    with pytest.raises(ValueError, match=r"^invalid tensor dimensions \(0 x 0\)$"):
        frac.fracdiff_gl_1d([1.0], 0.5, 0)
    with pytest.raises(TypeError, match="^argument 'xs': "):
        frac.fracdiff_gl_1d("123", 0.5, 3)
    with pytest.raises(TypeError, match="^argument 'pad': "):
        frac.fracdiff_gl_1d([1.0], 0.5, 3, None)


def test_mellin_exp_decay_samples():
    got = frac.mellin_exp_decay_samples(0.0, 1.0, 1)
    assert got == [pytest.approx(complex(math.exp(-1.0), 0.0), rel=1e-6)]
    got = frac.mellin_exp_decay_samples(-1.0, 0.5, 5)
    assert got == pytest.approx([math.exp(-math.exp(k * 0.5 - 1.0)) for k in range(5)], rel=1e-6)
    got = frac.mellin_exp_decay_samples_scaled(-1.0, 0.5, 3, 3.0)
    assert got == pytest.approx([math.exp(-math.exp(k * 0.5 - 1.0) * 3.0) for k in range(3)], rel=1e-6)


@pytest.mark.parametrize("call, message", [
    (lambda: frac.mellin_exp_decay_samples(0.0, -1.0, 0), "samples must not be empty"),
    (lambda: frac.mellin_exp_decay_samples(0.0, math.inf, 2), "log_step must be positive and finite"),
    (lambda: frac.mellin_exp_decay_samples(math.nan, 1.0, 2), "log_start must be finite"),
    (lambda: frac.mellin_exp_decay_samples_scaled(math.nan, -1.0, 0, 0.0), "rate must be positive and finite"),
    (lambda: frac.mellin_exp_decay_samples_scaled(0.0, 1.0, 0, 1.0), "samples must not be empty"),
    (lambda: frac.mellin_exp_decay_samples_scaled(0.0, 1.0, 3, 1e-45), None),
])
def test_mellin_exp_decay_errors(call, message):
    if message is None:
        # A positive subnormal rate is valid.
        assert len(call()) == 3
        return
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message


def test_log_lattice_z_points():
    assert frac.log_lattice_z_points(-1.0, []) == []
    s_values = [0.0, 1.0, 0.5 + 2.0j]
    got = frac.log_lattice_z_points(0.25, s_values)
    assert_close(got, np.exp(np.array(s_values) * 0.25))
    with pytest.raises(ValueError):
        frac.log_lattice_z_points(-1.0, [1.0])


def test_assemble_pzeta():
    h = frac.LogZSeries(0.0, 0.5, [1.0, 2.0, 3.0])
    eps = frac.LogZSeries(0.0, 0.5, [0.5, 0.5, 0.5])
    assert frac.assemble_pzeta([], h, eps, -1.0) == []
    z_points = [0.5, 0.25 + 0.25j]
    got = frac.assemble_pzeta(z_points, h, eps, 2.0)
    for z, p in zip(z_points, got):
        hz = h.evaluate_z(z)
        ez = eps.evaluate_z(z)
        want = abs(hz) ** 2 / (8 * math.pi ** 2 * max(ez.real, 1e-20) * 2.0 ** 2)
        assert p == pytest.approx(want, rel=1e-4)
    with pytest.raises(ValueError, match="^Planck mass must be finite and positive$"):
        frac.assemble_pzeta(z_points, h, eps, 0.0)
    with pytest.raises(TypeError, match="^argument 'epsilon_series': "):
        frac.assemble_pzeta(z_points, h, frac.MellinLogGrid(0.0, 0.5, [1.0]), 2.0)
