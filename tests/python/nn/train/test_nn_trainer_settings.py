"""The settings classes of quenlith.nn: SoftLogicConfig, CurvatureScheduler with
CurvatureDecision, and SpectralLearningRatePolicy (its stored values are
checked on the record by the binding tests in C++)."""
import math

import pytest

import quenlith
from layer_threads import raised_on_another_thread

nn = quenlith.nn
inf, nan = math.inf, math.nan

SOFTLOGIC_FIELDS = ["inertia", "inertia_min", "inertia_drift_k", "inertia_z_k", "drift_gain", "psi_gain",
                    "loss_gain", "floor", "scale_gain", "region_gain", "region_factor_gain",
                    "energy_equalize_gain", "mean_normalize_gain", "energy_equalize_auto", "mean_normalize_auto"]
SOFTLOGIC_DEFAULTS = [0.6499999761581421, 0.15000000596046448, 0.6000000238418579, 0.20000000298023224, 0.25, 0.5,
                      0.3499999940395355, 0.25, 0.20000000298023224, 0.15000000596046448, 0.3499999940395355,
                      0.0, 0.0, 0.0, 0.0]


def softlogic_values(config):
    return [getattr(config, name) for name in SOFTLOGIC_FIELDS]


# ---- SoftLogicConfig ------------------------------------------------------------------

def test_softlogic_defaults_signature_and_repr():
    assert nn.SoftLogicConfig.__text_signature__ == (
        "(*, inertia=0.65, inertia_min=0.15, inertia_drift_k=0.6, inertia_z_k=0.2, drift_gain=0.25, psi_gain=0.5, "
        "loss_gain=0.35, floor=0.25, scale_gain=0.2, region_gain=0.15, region_factor_gain=0.35, "
        "energy_equalize_gain=0.0, mean_normalize_gain=0.0, energy_equalize_auto=0.0, mean_normalize_auto=0.0)")
    assert nn.SoftLogicConfig.from_env.__text_signature__ == "()"
    config = nn.SoftLogicConfig()
    assert softlogic_values(config) == SOFTLOGIC_DEFAULTS
    assert repr(config) == (
        "SoftLogicConfig(inertia=0.65, inertia_min=0.15, inertia_drift_k=0.6, inertia_z_k=0.2, drift_gain=0.25, "
        "psi_gain=0.5, loss_gain=0.35, floor=0.25, scale_gain=0.2, region_gain=0.15, region_factor_gain=0.35, "
        "energy_equalize_gain=0, mean_normalize_gain=0, energy_equalize_auto=0, mean_normalize_auto=0)")
    for name in SOFTLOGIC_FIELDS:
        with pytest.raises(AttributeError):
            setattr(config, name, 0.5)
    with pytest.raises(TypeError):
        type("Sub", (nn.SoftLogicConfig,), {})


@pytest.mark.parametrize("kwargs, field, expected", [
    ({"inertia": 2.0}, "inertia", 0.949999988079071),
    ({"inertia": -1}, "inertia", 0.0),
    ({"inertia": 0.1, "inertia_min": 0.5}, "inertia_min", 0.10000000149011612),
    ({"inertia": nan}, "inertia", 0.6499999761581421),
    ({"drift_gain": 1e39}, "drift_gain", 0.25),
    ({"psi_gain": -inf}, "psi_gain", 0.5),
    ({"floor": 0}, "floor", 0.05000000074505806),
    ({"energy_equalize_auto": 5}, "energy_equalize_auto", 1.0),
    ({"mean_normalize_auto": 1}, "mean_normalize_auto", 1.0),
    ({"inertia_drift_k": 9.0}, "inertia_drift_k", 4.0),
    ({"inertia_z_k": 3.0}, "inertia_z_k", 2.0),
    ({"loss_gain": 7.0}, "loss_gain", 1.5),
    ({"scale_gain": 2.0}, "scale_gain", 1.5),
    ({"region_gain": -0.5}, "region_gain", 0.0),
    ({"region_factor_gain": 2.5}, "region_factor_gain", 2.0),
    ({"energy_equalize_gain": nan}, "energy_equalize_gain", 0.0),
    ({"mean_normalize_gain": 0.5}, "mean_normalize_gain", 0.5),
    ({"inertia_min": 0.99}, "inertia_min", 0.6499999761581421),
])
def test_softlogic_values_are_sanitised(kwargs, field, expected):
    config = nn.SoftLogicConfig(**kwargs)
    assert getattr(config, field) == expected
    # Fields not named keep their defaults (inertia_min follows a lowered inertia).
    for name, default in zip(SOFTLOGIC_FIELDS, SOFTLOGIC_DEFAULTS):
        if name not in kwargs and name != field and not (name == "inertia_min" and "inertia" in kwargs):
            assert getattr(config, name) == default, name


def test_softlogic_repr_is_the_shortest_f32_text():
    config = nn.SoftLogicConfig(inertia=0.1, inertia_min=0.05, psi_gain=1, floor=0.3333333, drift_gain=1e-7)
    text = repr(config)
    assert "inertia=0.1, inertia_min=0.05," in text
    assert "psi_gain=1," in text
    assert "floor=0.3333333," in text
    assert "drift_gain=0.0000001," in text


@pytest.mark.parametrize("call, text", [
    (lambda: nn.SoftLogicConfig(0.5), None),
    (lambda: nn.SoftLogicConfig(inertia=None), "argument 'inertia'"),
    (lambda: nn.SoftLogicConfig(inertia="0.5"), "argument 'inertia'"),
    (lambda: nn.SoftLogicConfig(floor=0.5, psi_gain="x", inertia=None), "argument 'inertia'"),
    (lambda: nn.SoftLogicConfig(gain=0.5), None),
])
def test_softlogic_argument_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    if text:
        assert str(info.value).startswith(text)


def test_softlogic_objects_belong_to_their_thread():
    config = nn.SoftLogicConfig()
    assert raised_on_another_thread([lambda: config.inertia, lambda: repr(config)]) == [
        ("PanicException", "quenlith::nn::PySoftLogicConfig is unsendable, but sent to another thread")] * 2


# ---- CurvatureScheduler and CurvatureDecision ---------------------------------------------

SCHEDULER_DEFAULTS = {
    "current": -0.8500000238418579, "min_curvature": -1.5, "max_curvature": -0.20000000298023224,
    "target_pressure": 0.05000000074505806, "step": 0.05000000074505806, "tolerance": 0.05000000074505806,
    "proportional_gain": 1.0, "smoothing": 0.20000000298023224, "stability_threshold": 0.0010000000474974513,
    "stability_boost": 0.5, "dither_strength": 0.15000000596046448, "dither_period": 8,
    "last_pressure": None, "last_pressure_variance": None, "last_pressure_rel_variance": None,
}


def scheduler_state(s):
    return {name: getattr(s, name) for name in SCHEDULER_DEFAULTS}


def test_scheduler_defaults_signature_and_repr():
    assert nn.CurvatureScheduler.__text_signature__ == (
        "(*, initial=None, min_curvature=None, max_curvature=None, min=None, max=None, target_pressure=0.05, "
        "step=None, tolerance=None, smoothing=None)")
    s = nn.CurvatureScheduler()
    assert scheduler_state(s) == SCHEDULER_DEFAULTS
    assert type(s.dither_period) is int
    assert repr(s) == "CurvatureScheduler(current=-0.8500, min=-1.5000, max=-0.2000, target_pressure=0.0500)"
    for name in SCHEDULER_DEFAULTS:
        with pytest.raises(AttributeError):
            setattr(s, name, 1.0)
    for name, sig in [("set_bounds", "($self, min_curvature, max_curvature)"),
                      ("set_target_pressure", "($self, target)"), ("set_step", "($self, step)"),
                      ("set_proportional_gain", "($self, gain)"), ("set_tolerance", "($self, tolerance)"),
                      ("set_stability_threshold", "($self, threshold)"), ("set_stability_boost", "($self, boost)"),
                      ("set_dither", "($self, strength, period)"), ("set_smoothing", "($self, smoothing)"),
                      ("apply_env_overrides", "($self)"), ("sync", "($self, curvature)"),
                      ("observe", "($self, summary)"), ("observe_pressure", "($self, raw_pressure)")]:
        assert getattr(nn.CurvatureScheduler, name).__text_signature__ == sig


@pytest.mark.parametrize("kwargs, expected", [
    ({"min": -2.0, "max": -3.0}, {"min_curvature": -3.0, "max_curvature": -2.0, "current": -2.5}),
    ({"max": 0.5}, {"max_curvature": -9.999999974752427e-07}),
    ({"min": -2.0, "min_curvature": -4.0}, {"min_curvature": -2.0}),
    ({"max": -0.5, "max_curvature": -0.3}, {"max_curvature": -0.5}),
    ({"min_curvature": -4.0, "max_curvature": -2.0}, {"current": -3.0}),
    ({"initial": -9.0}, {"current": -1.5}),
    ({"initial": nan}, {"current": -9.999999974752427e-07}),
    ({"min": nan}, {"min_curvature": -0.20000000298023224, "max_curvature": -9.999999974752427e-07}),
    ({"step": 0.0}, {"step": 0.05000000074505806}),
    ({"step": -1.0}, {"step": 0.05000000074505806}),
    ({"step": nan}, {"step": 0.05000000074505806}),
    ({"step": 0.25}, {"step": 0.25}),
    ({"tolerance": 0.0}, {"tolerance": 0.0}),
    ({"tolerance": -0.1}, {"tolerance": 0.05000000074505806}),
    ({"smoothing": 5.0}, {"smoothing": 1.0}),
    ({"smoothing": 0.001}, {"smoothing": 0.009999999776482582}),
    ({"smoothing": 0.0}, {"smoothing": 0.20000000298023224}),
    ({"target_pressure": -1.0}, {"target_pressure": 0.0}),
    ({"target_pressure": nan}, {"target_pressure": 0.0}),
    ({"target_pressure": 2}, {"target_pressure": 2.0}),
])
def test_scheduler_construction(kwargs, expected):
    state = scheduler_state(nn.CurvatureScheduler(**kwargs))
    for name, value in expected.items():
        assert state[name] == value, name
    # The midpoint comes from the bounds as given, before they are capped.
    assert nn.CurvatureScheduler(min=-1.0, max=1.0).current == pytest.approx(-1e-6)


@pytest.mark.parametrize("call, text", [
    (lambda: nn.CurvatureScheduler(-1.0), None),
    (lambda: nn.CurvatureScheduler(target_pressure=None), "argument 'target_pressure'"),
    (lambda: nn.CurvatureScheduler(initial="a"), "argument 'initial'"),
    (lambda: nn.CurvatureScheduler(smoothing=[0.1]), "argument 'smoothing'"),
    (lambda: nn.CurvatureScheduler().set_step(None), "argument 'step'"),
    (lambda: nn.CurvatureScheduler().set_dither(0.1, 1.5), "argument 'period'"),
    (lambda: nn.CurvatureScheduler().set_dither("a", 2), "argument 'strength'"),
    (lambda: nn.CurvatureScheduler().observe(0.5), "argument 'summary'"),
    (lambda: nn.CurvatureScheduler().observe_pressure(None), "argument 'raw_pressure'"),
    (lambda: nn.CurvatureScheduler().set_bounds(-1.0), None),
])
def test_scheduler_argument_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    if text:
        assert str(info.value).startswith(text)
    with pytest.raises(OverflowError):
        nn.CurvatureScheduler().set_dither(0.1, -1)
    with pytest.raises(OverflowError):
        nn.CurvatureScheduler().set_dither(0.1, 2 ** 32)


@pytest.mark.parametrize("setter, args, prop, expected", [
    ("set_target_pressure", (0.3,), "target_pressure", 0.30000001192092896),
    ("set_target_pressure", (-2.0,), "target_pressure", 0.0),
    ("set_target_pressure", (nan,), "target_pressure", 0.0),
    ("set_step", (0.1,), "step", 0.10000000149011612),
    ("set_step", (0.0,), "step", 0.05000000074505806),
    ("set_step", (inf,), "step", 0.05000000074505806),
    ("set_proportional_gain", (-0.0,), "proportional_gain", 0.0),
    ("set_proportional_gain", (-1.0,), "proportional_gain", 1.0),
    ("set_proportional_gain", (2.5,), "proportional_gain", 2.5),
    ("set_tolerance", (-0.0,), "tolerance", 0.0),
    ("set_tolerance", (nan,), "tolerance", 0.05000000074505806),
    ("set_stability_threshold", (0.0,), "stability_threshold", 0.0010000000474974513),
    ("set_stability_threshold", (0.5,), "stability_threshold", 0.5),
    ("set_stability_boost", (0.0,), "stability_boost", 0.0),
    ("set_stability_boost", (-inf,), "stability_boost", 0.5),
    ("set_dither", (2.0, 0), "dither_strength", 1.0),
    ("set_dither", (2.0, 0), "dither_period", 8),
    ("set_dither", (-1.0, 3), "dither_strength", 0.15000000596046448),
    ("set_dither", (-1.0, 3), "dither_period", 3),
    ("set_dither", (-0.0, 5), "dither_strength", 0.0),
    ("set_smoothing", (5.0,), "smoothing", 1.0),
    ("set_smoothing", (0.001,), "smoothing", 0.009999999776482582),
    ("set_smoothing", (-0.5,), "smoothing", 0.20000000298023224),
])
def test_scheduler_setters_ignore_what_they_do_not_accept(setter, args, prop, expected):
    s = nn.CurvatureScheduler()
    assert getattr(s, setter)(*args) is None
    assert getattr(s, prop) == expected


def test_set_bounds_orders_caps_and_clamps_the_curvature():
    s = nn.CurvatureScheduler(initial=-0.05, min=-1.0, max=-0.01)
    assert s.current == pytest.approx(-0.05)
    s.set_bounds(-0.1, -4.0)
    assert (s.min_curvature, s.max_curvature, s.current) == (-4.0, -0.10000000149011612, -0.10000000149011612)
    s.set_bounds(-3.0, 1.0)
    assert (s.min_curvature, s.max_curvature) == (-3.0, -9.999999974752427e-07)


def test_first_observation_and_decision_objects():
    s = nn.CurvatureScheduler()
    d = s.observe_pressure(1.0)
    assert (d.raw_pressure, d.smoothed_pressure, d.curvature, d.changed) == (1.0, 1.0, -0.800000011920929, True)
    assert repr(d) == ("CurvatureDecision(raw_pressure=1.0000, smoothed_pressure=1.0000, curvature=-0.8000, "
                       "changed=true)")
    assert s.current == -0.800000011920929 and s.last_pressure == 1.0
    assert s.last_pressure_variance == 0.0 and s.last_pressure_rel_variance == 0.0
    with pytest.raises(TypeError, match="^No constructor defined for CurvatureDecision$"):
        nn.CurvatureDecision()
    for name in ["raw_pressure", "smoothed_pressure", "curvature", "changed"]:
        with pytest.raises(AttributeError):
            setattr(d, name, 0.0)
    # A decision is a snapshot, not bound to the thread that made it.
    assert raised_on_another_thread([lambda: d.curvature, lambda: repr(d)]) == []
    assert raised_on_another_thread([lambda: s.current]) == [
        ("PanicException", "quenlith::nn::PyCurvatureScheduler is unsendable, but sent to another thread")]


@pytest.mark.parametrize("raw, reported", [(nan, 0.0), (inf, 0.0), (-inf, 0.0), (-5.0, 0.0),
                                           (1e30, 9.999999980506448e+18), (0.25, 0.25)])
def test_raw_pressures_are_limited(raw, reported):
    d = nn.CurvatureScheduler().observe_pressure(raw)
    assert d.raw_pressure == reported and d.smoothed_pressure == reported


def test_smoothing_averages_from_the_second_observation():
    s = nn.CurvatureScheduler(smoothing=0.5)
    assert s.observe_pressure(1.0).smoothed_pressure == 1.0
    assert s.observe_pressure(0.0).smoothed_pressure == 0.5
    assert s.observe_pressure(0.5).smoothed_pressure == 0.5
    # variance from the averaged square: E[x^2] = 0.5*(0.5*1 + 0.5*0) + 0.5*0.25 = 0.375
    assert s.last_pressure_variance == pytest.approx(0.375 - 0.25)
    assert s.last_pressure_rel_variance == pytest.approx(0.125 / (0.25 + 1e-6), rel=1e-6)
    s.sync(-1.0)
    assert (s.current, s.last_pressure, s.last_pressure_variance) == (-1.0, None, None)
    assert s.observe_pressure(0.2).smoothed_pressure == pytest.approx(0.2)
    s.sync(nan)
    assert s.current == -9.999999974752427e-07  # NaN gives -1e-6


def test_steps_are_bounded_and_the_curvature_stays_within_its_bounds():
    s = nn.CurvatureScheduler()
    curvatures = [s.observe_pressure(1.0).curvature for _ in range(16)]
    # Thirteen steps of at most 0.05 from -0.85 reach the upper bound.
    assert curvatures[:13] == pytest.approx([-0.85 + 0.05 * (i + 1) for i in range(13)], abs=1e-6)
    last = s.observe_pressure(1.0)
    assert last.curvature == -0.20000000298023224 and not last.changed
    # Below the target the curvature moves down.
    down = nn.CurvatureScheduler(target_pressure=0.5)
    assert down.observe_pressure(0.0).curvature == pytest.approx(-0.9)


def test_a_small_error_moves_by_the_boosted_proportional_amount():
    s = nn.CurvatureScheduler()
    s.set_proportional_gain(0.01)
    # Error 0.95, calm pressure (relative variance 0): 0.95 * (1 + 0.5) * 0.01.
    assert s.observe_pressure(1.0).curvature == pytest.approx(-0.85 + 0.01425, abs=1e-6)
    calm_off = nn.CurvatureScheduler()
    calm_off.set_proportional_gain(0.01)
    calm_off.set_stability_boost(0.0)
    assert calm_off.observe_pressure(1.0).curvature == pytest.approx(-0.85 + 0.0095, abs=1e-6)


def test_a_distance_equal_to_the_tolerance_is_within():
    s = nn.CurvatureScheduler(target_pressure=0.25, tolerance=0.25)
    d = s.observe_pressure(0.0)
    assert not d.changed and d.curvature == -0.8500000238418579


def test_eight_calm_observations_dither_up_then_down():
    s = nn.CurvatureScheduler()
    first = [s.observe_pressure(0.05) for _ in range(8)]
    assert [d.changed for d in first] == [False] * 7 + [True]
    assert [d.curvature for d in first[:7]] == [-0.8500000238418579] * 7
    assert first[7].curvature == -0.8425000309944153
    second = [s.observe_pressure(0.05) for _ in range(8)]
    assert [d.changed for d in second] == [False] * 7 + [True]
    assert second[7].curvature == -0.8500000238418579
    # No dither with a strength of 0.
    quiet = nn.CurvatureScheduler()
    quiet.set_dither(0.0, 2)
    assert not any(quiet.observe_pressure(0.05).changed for _ in range(10))


def test_the_stability_count_restarts_on_an_unsettled_observation():
    """The dither follows the count of consecutive stable in-band observations,
    read off the scheduler's own relative variance after each one."""
    step, period, threshold = 0.05, 3, 0.01
    s = nn.CurvatureScheduler(tolerance=1.0, smoothing=0.5)
    s.set_dither(1.0, period)
    s.set_stability_threshold(threshold)
    # The first disturbance comes when the count stands at 2.
    pressures = [0.05] * 5 + [0.1] + [0.05] * 14 + [0.08] + [0.05] * 12
    count, direction, curvature, dithers = 0, 1.0, s.current, 0
    for p in pressures:
        d = s.observe_pressure(p)
        rel = s.last_pressure_rel_variance
        if rel is not None and rel <= threshold:
            count += 1
        else:
            count = 0
        if count == period:
            curvature += direction * step
            direction, count, dithers = -direction, 0, dithers + 1
            assert d.changed
        else:
            assert not d.changed
        assert d.curvature == pytest.approx(curvature, abs=1e-6)
    assert dithers >= 5  # the calm runs after both disturbances dithered


def test_observe_takes_the_mean_absolute_gradient():
    summary = quenlith.GradientSummary.from_values([1.0, -3.0])
    a, b = nn.CurvatureScheduler(), nn.CurvatureScheduler()
    da, db = a.observe(summary), b.observe_pressure(2.0)
    assert (da.raw_pressure, da.smoothed_pressure, da.curvature) == (
        db.raw_pressure, db.smoothed_pressure, db.curvature)
    assert nn.CurvatureScheduler().observe(quenlith.GradientSummary.from_values([])).raw_pressure == 0.0


# ---- SpectralLearningRatePolicy -------------------------------------------------------------

POLICY_SETTERS = [("set_smoothing", "($self, smoothing)"), ("set_event_smoothing", "($self, smoothing)"),
                  ("set_turnover_smoothing", "($self, smoothing)"), ("set_phase_gain", "($self, gain)"),
                  ("set_stuck_phase_gain", "($self, gain)"),
                  ("set_stuck_turnover_threshold", "($self, threshold)"), ("set_coherence_gain", "($self, gain)"),
                  ("set_sheet_gain", "($self, gain)"), ("set_spin_gain", "($self, gain)"),
                  ("set_radius_gain", "($self, gain)"), ("set_energy_gain", "($self, gain)"),
                  ("set_lr_bounds", "($self, min, max)"), ("set_band_bounds", "($self, min, max)"),
                  ("set_max_lr_step", "($self, max_step)"), ("apply_env_overrides", "($self)")]


def test_policy_signature_repr_and_read_only_state():
    assert nn.SpectralLearningRatePolicy.__text_signature__ == (
        "(*, smoothing=None, event_smoothing=None, turnover_smoothing=None, phase_gain=None, stuck_phase_gain=None, "
        "stuck_turnover_threshold=None, coherence_gain=None, sheet_gain=None, spin_gain=None, radius_gain=None, "
        "energy_gain=None, lr_bounds=None, band_bounds=None, max_lr_step=None, env_overrides=False)")
    for name, sig in POLICY_SETTERS:
        assert getattr(nn.SpectralLearningRatePolicy, name).__text_signature__ == sig
    p = nn.SpectralLearningRatePolicy(smoothing=0.3, lr_bounds=(0.2, 8.0), env_overrides=True)
    assert (p.dominant_turnover, p.last_coherence_label) == (0.0, None)
    assert repr(p) == "SpectralLearningRatePolicy(turnover=0.0000, label=None)"
    for name, _ in POLICY_SETTERS[:11]:
        assert getattr(p, name)(nan) is None
    assert p.set_lr_bounds(0.2, 0.1) is None and p.set_band_bounds(1.0, 2.0) is None
    assert p.set_max_lr_step(0.5) is None and p.apply_env_overrides() is None
    assert repr(p) == "SpectralLearningRatePolicy(turnover=0.0000, label=None)"
    for name in ["dominant_turnover", "last_coherence_label"]:
        with pytest.raises(AttributeError):
            setattr(p, name, 1.0)
    assert raised_on_another_thread([lambda: p.set_smoothing(0.5)]) == [
        ("PanicException", "quenlith::nn::PySpectralLearningRatePolicy is unsendable, but sent to another thread")]


@pytest.mark.parametrize("call, text", [
    (lambda: nn.SpectralLearningRatePolicy(0.2), None),
    (lambda: nn.SpectralLearningRatePolicy(lr_bounds=[0.2, 8.0]), "argument 'lr_bounds'"),
    (lambda: nn.SpectralLearningRatePolicy(band_bounds=(0.5,)), "argument 'band_bounds'"),
    (lambda: nn.SpectralLearningRatePolicy(lr_bounds=(0.2, "x")), "argument 'lr_bounds'"),
    (lambda: nn.SpectralLearningRatePolicy(env_overrides=1), "argument 'env_overrides'"),
    (lambda: nn.SpectralLearningRatePolicy(env_overrides=None), "argument 'env_overrides'"),
    (lambda: nn.SpectralLearningRatePolicy(smoothing="fast"), "argument 'smoothing'"),
    # Conversions run in signature order: max_lr_step before env_overrides.
    (lambda: nn.SpectralLearningRatePolicy(env_overrides=1, max_lr_step="x"), "argument 'max_lr_step'"),
    (lambda: nn.SpectralLearningRatePolicy().set_smoothing(None), "argument 'smoothing'"),
    (lambda: nn.SpectralLearningRatePolicy().set_lr_bounds(0.1, None), "argument 'max'"),
    (lambda: nn.SpectralLearningRatePolicy().set_max_lr_step("2"), "argument 'max_step'"),
])
def test_policy_argument_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    if text:
        assert str(info.value).startswith(text)


def test_where_the_classes_are_reachable():
    for name in ["CurvatureScheduler", "SpectralLearningRatePolicy", "CurvatureDecision"]:
        assert name in nn.__all__
        assert getattr(quenlith, name) is getattr(nn, name)
        assert getattr(nn, name).__module__ == "quenlith.nn"
    # SoftLogicConfig is an attribute of the submodule only.
    assert "SoftLogicConfig" not in nn.__all__ and nn.SoftLogicConfig.__module__ == "quenlith.nn"
    assert not hasattr(quenlith, "SoftLogicConfig")
    import quenlith_native
    assert quenlith_native.nn.CurvatureScheduler is nn.CurvatureScheduler
