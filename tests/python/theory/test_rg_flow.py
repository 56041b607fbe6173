import math
import subprocess
import sys
import threading

import numpy as np
import pytest

import quenlith

MellinLogGrid = quenlith.frac.MellinLogGrid
f32 = np.float32

REGISTERED = ["lorentzian_metric_scaled", "assemble_zrelativity_model", "gaussian_resonance", "breathing_resonance",
              "ZRelativityModel", "ResonanceProfile", "RGOperator", "RGFlowTrajectory", "RGFlowSolution",
              "RGFlowModel", "RgFlowNode", "ScaleFixedPoint", "RgFlowLattice"]
CLASSES = REGISTERED[4:]
NO_CONSTRUCTOR = ["RGFlowTrajectory", "RGFlowSolution", "RgFlowNode", "ScaleFixedPoint", "RgFlowLattice"]
EMPTY_LATTICE = "log lattice must contain at least one point"
BAD_STEP = "log step must be finite and positive"


def grid(n=6, log_start=-1.0, log_step=0.5):
    samples = [complex(1.0 / (k + 1), 0.125 * k) for k in range(n)]
    return MellinLogGrid(log_start, log_step, samples)


def zero_beta(t, g):
    return [0.0] * len(g)


# ------------------------------------------------------------------ registration and class surface

def test_registration_order_and_module():
    names = list(vars(quenlith))
    positions = [names.index(n) for n in REGISTERED]
    assert positions == sorted(positions)
    for name in CLASSES:
        assert getattr(quenlith, name).__module__ == "quenlith.theory"
    for name in REGISTERED:
        if name != "ZRelativityModel":
            assert name in quenlith.__all__


@pytest.mark.parametrize("name, signature", [
    ("RGOperator", "(name, scaling_dimension, initial_coupling, nonlinear_feedback=0.0, resonance=None)"),
    ("RGFlowModel", "(log_start, log_step, depth)"),
    ("ResonanceProfile", "(grid, pole, residue)"),
])
def test_constructor_signatures(name, signature):
    assert getattr(quenlith, name).__text_signature__ == signature


@pytest.mark.parametrize("member, signature", [
    (quenlith.gaussian_resonance, "(log_start, log_step, len, center, bandwidth, amplitude)"),
    (quenlith.breathing_resonance, "(grid, pole, phase, strength)"),
    (quenlith.RGFlowModel.sample_beta, "($self, coupling, operator_index, log_scale)"),
    (quenlith.RGFlowModel.from_lattice, "(lattice)"),
    (quenlith.RGFlowModel.narrative_depth, "(depth, start)"),
    (quenlith.RGOperator.with_resonance, "($self, resonance)"),
    (quenlith.RGFlowTrajectory.at, "($self, index)"),
    (quenlith.RGFlowSolution.trajectory, "($self, name)"),
    (quenlith.RgFlowLattice.new_with_beta, "(log_start, log_step, steps, root_couplings, beta)"),
    (quenlith.RgFlowLattice.from_mellin_grid, "(grid, root_couplings, beta)"),
    (quenlith.RgFlowLattice.fixed_points, "($self, tolerance)"),
    (quenlith.RgFlowLattice.evaluate_mellin_many, "($self, s_values)"),
    (quenlith.RgFlowNode.beta_norm, "($self)"),
    (quenlith.ResonanceProfile.evaluate, "($self, log_scale)"),
])
def test_member_signatures(member, signature):
    assert member.__text_signature__ == signature


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor(name):
    with pytest.raises(TypeError, match=f"No constructor defined for {name}"):
        getattr(quenlith, name)()


@pytest.mark.parametrize("call, exc", [
    (lambda: quenlith.RGFlowModel(0.0, 0.1, -1), OverflowError),
    (lambda: quenlith.RGFlowModel(0.0, 0.1, 1.5), TypeError),
    (lambda: quenlith.RGFlowModel("0", 0.1, 2), TypeError),
    (lambda: quenlith.RGFlowModel.from_lattice("012"), TypeError),
    (lambda: quenlith.RGFlowModel.from_lattice([0.0, "1"]), TypeError),
    (lambda: quenlith.RGOperator(3, 1.0, 1.0), TypeError),
    (lambda: quenlith.RGOperator("g", 1.0, 1.0, 0.0, object()), TypeError),
    (lambda: quenlith.RGOperator("g", 1.0, 1.0).with_resonance(None), TypeError),
    (lambda: quenlith.ResonanceProfile([1.0], 1.0, 1.0), TypeError),
    (lambda: quenlith.ResonanceProfile(grid(), "1", 1.0), TypeError),
    (lambda: quenlith.RgFlowLattice.new_with_beta(0.0, 0.5, -2, [1.0], zero_beta), OverflowError),
    (lambda: quenlith.RgFlowLattice.new_with_beta(0.0, 0.5, 2, "1", zero_beta), TypeError),
    (lambda: quenlith.RgFlowLattice.from_mellin_grid([1.0], [1.0], zero_beta), TypeError),
])
def test_argument_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_numbers_are_narrowed_and_complex_arguments_accept_numbers():
    class Complexish:
        def __complex__(self):
            return 2 + 0.5j

    g = grid()
    for pole in (2, 2.0, 2 + 0.5j, Complexish(), np.complex64(2 + 0.5j)):
        p = quenlith.ResonanceProfile(g, pole, 1)
        assert isinstance(p.evaluate(0.25), complex)
    assert quenlith.ResonanceProfile(g, Complexish(), 1).evaluate(0.0) == \
        quenlith.ResonanceProfile(g, 2 + 0.5j, 1.0).evaluate(0.0)
    op = quenlith.RGOperator("g", 0.1, 2, True)
    assert op.scaling_dimension == float(f32(0.1))
    assert (op.initial_coupling, op.nonlinear_feedback) == (2.0, 1.0)


# ------------------------------------------------------------------ operators and models

def test_operator_defaults_and_with_resonance():
    op = quenlith.RGOperator("phi", 2.0, 0.5)
    assert (op.name, op.scaling_dimension, op.initial_coupling, op.nonlinear_feedback) == ("phi", 2.0, 0.5, 0.0)
    explicit = quenlith.RGOperator("phi", 2.0, 0.5, resonance=None)
    profile = quenlith.breathing_resonance(grid(), 0.5 + 0j, 0.3, 4.0)
    other = op.with_resonance(profile)
    assert other is not op and other.name == "phi"
    model = quenlith.RGFlowModel(0.0, 0.25, 4)
    for o in (op, explicit, other):
        model.register_operator(o)
    plain, same, resonant = (t.values for t in model.propagate().trajectories)
    assert plain == same
    assert resonant != plain  # only the new operator carries the resonance


@pytest.mark.parametrize("args, message", [
    ((0.0, 0.1, 0), EMPTY_LATTICE),
    ((0.0, 0.0, 3), BAD_STEP),
    ((0.0, -0.5, 3), BAD_STEP),
    ((0.0, math.inf, 3), BAD_STEP),
    ((0.0, math.nan, 3), BAD_STEP),
])
def test_model_construction_errors(args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        quenlith.RGFlowModel(*args)


def test_model_builders():
    with pytest.raises(ValueError, match=EMPTY_LATTICE):
        quenlith.RGFlowModel.narrative_depth(0, 1.0)
    with pytest.raises(ValueError, match=EMPTY_LATTICE):
        quenlith.RGFlowModel.from_lattice([])
    assert quenlith.RGFlowModel.narrative_depth(10, 0.0).lattice[1] == float(f32(0.618034) / f32(10))
    assert quenlith.RGFlowModel.narrative_depth(1000, 0.0).lattice[1] == float(f32(0.001))
    uneven = quenlith.RGFlowModel.from_lattice((0.0, -1.0, 5.0))
    assert uneven.lattice == [0.0, -1.0, 5.0]
    nan_start = quenlith.RGFlowModel(math.nan, 0.5, 2)
    assert all(math.isnan(v) for v in nan_start.lattice)


def test_damping_property():
    model = quenlith.RGFlowModel(0.0, 0.5, 3)
    for value, stored in ((-3, 0.0), (0.5, 0.5), (math.nan, 0.0), (0, 0.0), (2, 2.0)):
        model.damping = value
        assert model.damping == stored
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del model.damping
    with pytest.raises(TypeError):
        model.damping = "1"
    assert model.damping == 2.0


def test_sample_beta():
    model = quenlith.RGFlowModel(0.0, 0.5, 3)
    model.register_operator(quenlith.RGOperator("a", 3.0, 1.0, 0.5))
    model.register_operator(quenlith.RGOperator("b", 4.0, 1.0))
    assert model.sample_beta(2.0, 0, 0.0) == 0.0
    model.damping = 0.5
    assert model.sample_beta(2.0, 0, 0.0) == -1.0
    with pytest.raises(ValueError, match="^initial couplings mismatch: expected 2, got 5$"):
        model.sample_beta(1.0, 5, 0.0)
    with pytest.raises(ValueError, match="^initial couplings mismatch: expected 2, got 2$"):
        model.sample_beta(1.0, 2, 0.0)
    with pytest.raises(OverflowError):
        model.sample_beta(1.0, -1, 0.0)


def test_operators_and_getters_are_copies():
    model = quenlith.RGFlowModel(0.0, 0.5, 3)
    model.register_operator(quenlith.RGOperator("a", 3.0, 1.0))
    ops = model.operators()
    assert [o.name for o in ops] == ["a"] and ops[0] is not model.operators()[0]
    lattice = model.lattice
    lattice.append(99.0)
    assert model.lattice == [0.0, 0.5, 1.0]


def numpy_euler(lattice, log_step, operator, damping=0.0, profile=None):
    """The propagation rule in numpy float32: previous coupling, the point reached, the model's step."""
    step, fb, dim, damp = f32(log_step), f32(operator[2]), f32(operator[0]), f32(damping)
    values = [f32(operator[1])]
    for t in lattice[1:]:
        g = values[-1]
        r = f32(profile.evaluate(t).real) if profile is not None else f32(0.0)
        d = damp * g if damp > 0 else f32(0.0)
        beta = (fb * g) * g + (dim - f32(4.0)) * g + r - d
        values.append(g + step * beta)
    return [float(v) for v in values]


@pytest.mark.parametrize("with_resonance", [False, True])
@pytest.mark.parametrize("damping", [0.0, 0.35])
def test_propagation_matches_numpy_euler_bit_for_bit(with_resonance, damping):
    # Uneven points: the rule uses the model's log_step, not the spacing.
    points = [-0.5, -0.25, 0.5, 0.6, 1.7, 2.0, 2.05]
    model = quenlith.RGFlowModel.from_lattice(points)
    model.damping = damping
    profile = quenlith.gaussian_resonance(-1.0, 0.2, 12, 1.1, 0.4, 0.75) if with_resonance else None
    specs = [(3.7, 0.4, 0.3, "alpha"), (4.6, -0.8, -0.15, "beta"), (2.1, 1.3, 0.05, "gamma")]
    for dim, g0, fb, name in specs:
        op = quenlith.RGOperator(name, dim, g0, fb)
        model.register_operator(op.with_resonance(profile) if profile is not None else op)
    solution = model.propagate()
    lattice = solution.lattice
    assert lattice == [float(f32(p)) for p in points]
    with np.errstate(over="ignore", invalid="ignore"):
        for (dim, g0, fb, name), traj in zip(specs, solution.trajectories):
            assert traj.name == name
            assert traj.values == numpy_euler(lattice, f32(-0.25) - f32(-0.5), (dim, g0, fb), damping, profile)


def test_solution_lookups_and_degenerate_models():
    model = quenlith.RGFlowModel(0.0, 0.1, 4)
    model.register_operator(quenlith.RGOperator("twin", 3.0, 1.0))
    model.register_operator(quenlith.RGOperator("twin", 4.0, 2.0))
    s = model.propagate()
    assert s.trajectory("twin").values[0] == 1.0
    assert s.trajectory("twins") is None
    t = s.trajectories[1]
    assert t.values == [2.0] * 4
    assert t.at(3) == 2.0 and t.at(4) is None
    empty = quenlith.RGFlowModel(1.0, 0.5, 3).propagate()
    assert empty.trajectories == [] and empty.lattice == [1.0, 1.5, 2.0]
    single = quenlith.RGFlowModel(0.0, 1.0, 1)
    single.register_operator(quenlith.RGOperator("a", 9.0, 0.3, 5.0))
    assert single.propagate().trajectories[0].values == [float(f32(0.3))]


def test_propagation_overflow_and_mellin_failure():
    model = quenlith.RGFlowModel(0.0, 1.0, 4)
    model.register_operator(quenlith.RGOperator("runaway", 4.0, 1e20, 1.0))
    values = model.propagate().trajectories[0].values
    assert math.isinf(values[1]) and not math.isfinite(values[3])
    bad = quenlith.ResonanceProfile(grid(), 500.0, 1.0)
    broken = quenlith.RGFlowModel(0.0, 0.5, 3)
    broken.register_operator(quenlith.RGOperator("bad", 3.0, 1.0, resonance=bad))
    with pytest.raises(ValueError, match="^z value is not finite"):
        broken.propagate()
    with pytest.raises(ValueError, match="^z value is not finite"):
        broken.sample_beta(1.0, 0, 0.0)
    with pytest.raises(ValueError, match="^z value is not finite"):
        bad.evaluate(0.0)


# ------------------------------------------------------------------ resonance builders and profiles

@pytest.mark.parametrize("args, message", [
    ((math.inf, 0.0, 0, 1.0, 0.5, 1.0), "samples must not be empty"),
    ((0.0, 0.0, 4, 1.0, 0.5, 1.0), "log_step must be positive and finite"),
    ((math.inf, 0.5, 4, 1.0, 0.5, 1.0), "log_start must be finite"),
    ((0.0, 0.5, 4, math.nan, 0.5, 1.0), "sample 0 produced a non-finite value"),
    ((0.0, 0.5, 4, 1.0, 0.5, math.nan), "sample 0 produced a non-finite value"),
])
def test_gaussian_resonance_errors(args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        quenlith.gaussian_resonance(*args)


def test_gaussian_resonance_profile():
    ref = quenlith.gaussian_resonance(-1.0, 0.1, 8, 0.5, 0.001, 1.0)
    for bw in (0.0, -1.0, math.nan):
        p = quenlith.gaussian_resonance(-1.0, 0.1, 8, 0.5, bw, 1.0)
        assert [p.evaluate(t) for t in (0.0, 0.7, -2.0)] == [ref.evaluate(t) for t in (0.0, 0.7, -2.0)]
    # The profile is the transform of the sampled grid at s = 2 + i t, times residue 1.
    p = quenlith.gaussian_resonance(0.0, 0.25, 6, 1.0, 0.5, 3.0)
    xs = [math.exp(float(f32(k) * f32(0.25))) for k in range(6)]
    samples = [complex(float(f32(3.0) * np.exp(f32(-0.5) * (((f32(x) - f32(1.0)) / f32(0.5)) ** 2))), 0.0)
               for x in xs]
    same = MellinLogGrid(0.0, 0.25, samples, "rectangular", False)
    assert p.evaluate(0.3) == pytest.approx(same.evaluate(2 + 0.3j), rel=1e-5)
    assert quenlith.gaussian_resonance(0.0, 0.5, 3, 1.0, 0.5, 0.0).evaluate(1.0) == 0j


def test_breathing_resonance_and_profiles():
    g = grid()
    pole = 0.5 - 1.0j
    m = g.evaluate(complex(0.5, -1.0 + 0.4))
    two = quenlith.breathing_resonance(g, pole, 0.0, 2.0)
    expected = complex(float(f32(2.0) * f32(m.real)), float(f32(2.0) * f32(m.imag)))
    assert two.evaluate(0.4) == expected
    quarter = quenlith.breathing_resonance(g, pole, math.pi / 2, 2.0).evaluate(0.4)
    assert quarter == pytest.approx(complex(-2.0 * m.imag, 2.0 * m.real), rel=1e-5, abs=1e-6)
    assert quenlith.breathing_resonance(g, pole, 1.0, 0.0).evaluate(0.4) == 0j
    direct = quenlith.ResonanceProfile(g, pole, 2.0)
    assert direct.evaluate(0.4) == two.evaluate(0.4)


# ------------------------------------------------------------------ lattices and the beta callable

def test_lattice_from_beta():
    calls = []

    def beta(t, g):
        calls.append((t, list(g)))
        g.append(123.0)  # the lattice keeps its own couplings
        return [-x for x in g[:-1]]

    lat = quenlith.RgFlowLattice.new_with_beta(0.25, 0.5, 4, (1.0, 2.0), beta)
    assert len(calls) == 4 and all(isinstance(t, float) for t, _ in calls)
    assert [c for _, c in calls] == [[1.0, 2.0], [0.5, 1.0], [0.25, 0.5], [0.125, 0.25]]
    assert len(lat) == lat.len() == len(lat.nodes()) == 4 and not lat.is_empty()
    assert (lat.log_start, lat.log_step) == (0.25, 0.5)
    nodes = lat.nodes()
    assert [n.log_scale for n in nodes] == [0.25, 0.75, 1.25, 1.75]
    assert nodes[1].beta == [-0.5, -1.0]
    assert nodes[2].scale == nodes[2].narrative_depth == pytest.approx(math.exp(1.25), rel=1e-6)
    assert nodes[0].beta_norm() == pytest.approx(math.sqrt(5.0), rel=1e-6)
    assert lat.mellin_series() is None
    with pytest.raises(ValueError, match="^Mellin projection unavailable for this flow$"):
        lat.evaluate_mellin(1.0)
    with pytest.raises(ValueError, match="^Mellin projection unavailable for this flow$"):
        lat.evaluate_mellin_many([1.0])
    assert lat.evaluate_mellin_many([]) == []


def test_fixed_points():
    lat = quenlith.RgFlowLattice.new_with_beta(-1.0, 0.25, 5, [0.5, -0.5], zero_beta)
    fps = lat.fixed_points(0.0)
    assert len(fps) == 5
    assert all(fp.couplings == [0.5, -0.5] for fp in fps)
    assert [fp.log_scale for fp in fps] == [n.log_scale for n in lat.nodes()]
    assert fps[3].narrative_depth == fps[3].scale == lat.nodes()[3].scale
    assert lat.fixed_points(-1.0) == [] and lat.fixed_points(math.nan) == []


def test_lattice_from_mellin_grid_projects_like_the_grid():
    g = grid(9, -1.0, 0.3)
    lat = quenlith.RgFlowLattice.from_mellin_grid(g, [1.0], zero_beta)
    assert len(lat) == 9 and (lat.log_start, lat.log_step) == (g.log_start, g.log_step)
    assert lat.mellin_series() == g.weighted_series()
    s_values = [0.5, 1.25 - 2.0j, -0.75 + 3.5j]
    assert [lat.evaluate_mellin(s) for s in s_values] == [g.evaluate(s) for s in s_values]
    assert lat.evaluate_mellin_many(s_values) == [g.evaluate(s) for s in s_values]
    with pytest.raises(ValueError, match="^z value is not finite"):
        lat.evaluate_mellin_many([0.5, 400.0])


class Refusal(BaseException):
    pass


def failing_at(n, failure):
    calls = []

    def beta(t, g):
        calls.append(t)
        if len(calls) == n:
            return failure()
        return [0.0] * len(g)

    return beta, calls


def raise_(exc):
    raise exc


@pytest.mark.parametrize("failure, exc, match", [
    (lambda: 1 / 0, ZeroDivisionError, None),
    (lambda: raise_(Refusal("stop")), Refusal, "stop"),
    (lambda: raise_(KeyboardInterrupt()), KeyboardInterrupt, None),
    (lambda: "ab", TypeError, "str"),
    (lambda: 5, TypeError, None),
    (lambda: [0.0, "x"], TypeError, None),
])
def test_beta_failure_is_raised_after_the_build(failure, exc, match):
    beta, calls = failing_at(3, failure)
    with pytest.raises(exc, match=match):
        quenlith.RgFlowLattice.new_with_beta(0.0, 0.5, 6, [1.0, 2.0], beta)
    assert len(calls) == 3
    beta, calls = failing_at(2, failure)
    with pytest.raises(exc, match=match):
        quenlith.RgFlowLattice.from_mellin_grid(grid(5), [1.0, 2.0], beta)
    assert len(calls) == 2


# A beta callable interrupted at its first call, in a build of many steps.
# The address space is capped so that the build's node table fits but the
# couplings of every step do not: a build that went on past the interrupt
# would end in MemoryError instead of the interrupt.
INTERRUPTED_BUILD = """
import resource, sys
import quenlith

steps = 4_000_000
calls = []

def beta(t, g):
    calls.append(t)
    raise KeyboardInterrupt

with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
limit = size + steps * 80 + (64 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    quenlith.RgFlowLattice.new_with_beta(0.0, 1e-6, steps, [0.5], beta)
except BaseException as e:
    print(type(e).__name__, len(calls))
"""


def test_an_interrupted_beta_ends_the_build_at_once():
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_BUILD], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["KeyboardInterrupt", "1"]


def test_beta_length_and_build_checks():
    beta, calls = failing_at(1, lambda: [0.0, 0.0, 0.0])
    with pytest.raises(ValueError, match="^beta function returned 3 entries, expected 2$"):
        quenlith.RgFlowLattice.new_with_beta(0.0, 0.5, 6, [1.0, 2.0], beta)
    assert len(calls) == 1
    for args, message in [((0.0, 0.5, 0, [1.0]), "RG flow requires at least one lattice step"),
                          ((0.0, 0.5, 2, []), "at least one coupling is required"),
                          ((math.nan, 0.0, 2, [1.0]), "log_start must be finite"),
                          ((0.0, -1.0, 2, [1.0]), "log_step must be positive and finite")]:
        beta, calls = failing_at(99, lambda: None)
        with pytest.raises(ValueError, match=f"^{message}$"):
            quenlith.RgFlowLattice.new_with_beta(*args, beta)
        assert calls == []
    with pytest.raises(TypeError):
        quenlith.RgFlowLattice.new_with_beta(0.0, 0.5, 2, [1.0], None)


@pytest.mark.parametrize("call", [
    lambda: quenlith.RGFlowModel(0.0, 0.1, 2**62),
    lambda: quenlith.RGFlowModel(0.0, 0.1, 2**64 - 1),
    lambda: quenlith.RGFlowModel.narrative_depth(2**62, 0.0),
    lambda: quenlith.gaussian_resonance(0.0, 0.1, 2**62, 1.0, 0.5, 1.0),
    lambda: quenlith.RgFlowLattice.new_with_beta(0.0, 0.5, 2**64 - 1, [1.0], zero_beta),
])
def test_huge_sizes_raise_memory_error(call):
    with pytest.raises(MemoryError):
        call()


def test_objects_are_usable_from_another_thread():
    model = quenlith.RGFlowModel(0.0, 0.1, 8)
    model.register_operator(quenlith.RGOperator("g", 3.0, 1.0))
    lat = quenlith.RgFlowLattice.new_with_beta(0.0, 0.5, 3, [1.0], zero_beta)
    out = {}

    def worker():
        out["values"] = model.propagate().trajectories[0].values
        out["nodes"] = len(lat.nodes())

    th = threading.Thread(target=worker)
    th.start()
    th.join()
    assert out["values"] == model.propagate().trajectories[0].values and out["nodes"] == 3
