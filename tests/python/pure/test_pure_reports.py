"""The gradient report classes: GradientSummary statistics, HypergradTelemetry,
NonCollapseSnapshot, DesireGradientInterpretation and DesireGradientControl."""

import math

import pytest

import quenlith
from quenlith import GradientSummary, Hypergrad, OpenCartesianTopos, Tensor

NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize(
    "values, expected",
    [
        ([1.0, -2.0, 0.0, NAN, INF],
         dict(count=3, positive_count=1, negative_count=1, near_zero_count=1, zero_count=1, l1=3.0, sum=-1.0,
              min=-2.0, max=1.0, linf=2.0)),
        ([1.0, -1.0, 0.0, NAN],
         dict(count=3, l2=math.sqrt(2), mean=0.0, variance=2 / 3, sign_lean=0.0, sign_entropy=1.0,
              activation=2 / 3, support_width=2.0)),
        ([2.0, 2.0], dict(variance=0.0, skewness=0.0, kurtosis=0.0, sign_entropy=0.0, mean=2.0)),
        ([1.0, 1.0], dict(variance=0.0, skewness=0.0, kurtosis=0.0, sign_entropy=0.0)),
        ([1.0, -1.0], dict(sign_entropy=1.0, positive_fraction=0.5, negative_fraction=0.5, zero_fraction=0.0)),
        ([0.0, 0.0, 0.0, 4.0],
         dict(mean=1.0, variance=3.0, std=math.sqrt(3), skewness=6 / 3 ** 1.5, kurtosis=21 / 9, rms=2.0,
              mean_abs=1.0, sum_squares=16.0, sum_cubes=64.0, sum_quartic=256.0)),
        ([1e-5, -1e-5, 2e-5], dict(near_zero_count=2, near_zero_fraction=2 / 3)),
        ([], dict(count=0, l1=0.0, min=0.0, max=0.0, activation=0.0, sign_entropy=0.0, mean=0.0, rms=0.0)),
        ([NAN, INF, -INF], dict(count=0, min=0.0, max=0.0, activation=0.0, zero_count=0, kurtosis=0.0)),
    ],
)
def test_summary_statistics(values, expected):
    s = GradientSummary.from_values(values)
    for name, value in expected.items():
        got = getattr(s, name)()
        assert got == pytest.approx(value, rel=1e-6, abs=1e-6), name
        assert isinstance(got, int) == isinstance(value, int), name


def test_summary_construction_rules():
    with pytest.raises(TypeError, match="No constructor defined for GradientSummary"):
        GradientSummary()
    with pytest.raises(TypeError, match="argument 'values': Can't extract `str`"):
        GradientSummary.from_values("12")
    with pytest.raises(TypeError, match="argument 'values'"):
        GradientSummary.from_values([1.0, "x"])
    assert GradientSummary.from_values((1, 2.5)).sum() == 3.5


def test_telemetry_members():
    topos = OpenCartesianTopos(-1.0, 1e-3, 4.0, 9, 8)
    h = Hypergrad(-0.5, 0.2, 2, 3, topos)
    h.accumulate_pair(Tensor([[1.0, -2.0, 0.0], [0.0, 0.0, 3.0]]), Tensor(2, 3))
    t = h.telemetry()
    assert t.shape() == (2, 3)
    assert t.volume() == 6
    assert (t.max_depth(), t.max_volume()) == (9, 8)
    assert (t.finite_count(), t.non_finite_count(), t.non_finite_ratio()) == (6, 0, 0.0)
    assert t.curvature() == -0.5
    assert t.learning_rate() == pytest.approx(0.2)
    assert (t.saturation(), t.tolerance()) == (4.0, pytest.approx(1e-3))
    assert t.porosity() == pytest.approx(0.2)
    assert t.summary().l1() == 6.0
    snap = t.noncollapse_snapshot()
    assert snap.hypergrad_l2 == pytest.approx(math.sqrt(14), rel=1e-6)
    assert snap.hypergrad_linf == 3.0
    with pytest.raises(TypeError, match="No constructor defined for HypergradTelemetry"):
        quenlith.HypergradTelemetry()


def test_snapshot_of_a_fresh_tape():
    snap = Hypergrad(-1.0, 0.1, 2, 2).noncollapse_snapshot()
    assert not snap.is_empty()
    assert list(snap.to_dict().items()) == [("hypergrad_l2", 0.0), ("hypergrad_linf", 0.0),
                                            ("hypergrad_non_finite_ratio", 0.0)]
    assert snap.phase is None
    for name in ["coherence_entropy", "preserved_channels", "discarded_channels", "z_bias", "hypergrad_penalty",
                 "band_energy", "dominant_channel", "energy_ratio", "mean_coherence", "pre_discard_preserved_ratio",
                 "pre_discard_survivor_energy_ratio"]:
        assert getattr(snap, name) is None, name
    assert repr(snap) == "NonCollapseSnapshot(empty=false, phase=None)"
    with pytest.raises(TypeError, match="No constructor defined for NonCollapseSnapshot"):
        quenlith.NonCollapseSnapshot()


def test_control_members_and_events():
    h = Hypergrad(-1.0, 0.1, 1, 4)
    h.accumulate_pair(Tensor([[0.5, -0.5, 0.5, -0.5]]), Tensor(1, 4))
    c = h.desire_control(GradientSummary.from_values([]))
    names = ["penalty_gain", "bias_mix", "observation_gain", "damping", "hyper_rate_scale", "real_rate_scale",
             "operator_mix", "operator_gain", "tuning_gain", "target_entropy", "learning_rate_eta",
             "learning_rate_min", "learning_rate_max", "learning_rate_slew", "clip_norm", "clip_floor",
             "clip_ceiling", "clip_ema", "temperature_kappa", "temperature_slew", "quality_gain", "quality_bias"]
    assert all(isinstance(getattr(c, n)(), float) for n in names)
    assert c.learning_rate_min() == pytest.approx(1e-4)
    assert c.quality_bias() == pytest.approx(0.1)
    assert c.hyper_rate_scale() < c.real_rate_scale()  # balance 16: the hyperbolic side slows down
    assert c.events()[0] == "lr_increase"
    assert set(c.events()) <= {"lr_increase", "lr_decrease", "lr_clipped", "temperature_suppress", "quality_weight",
                               "quality_suppress", "z_suppress", "lr_slew_limit"}
    with pytest.raises(TypeError, match="No constructor defined for DesireGradientControl"):
        quenlith.DesireGradientControl()


def test_interpretation_of_empty_summaries():
    i = Hypergrad(-1.0, 0.1, 1, 1).desire_interpretation(GradientSummary.from_values([]))
    # The fresh tape has one zero entry (activation 0), the real side is empty.
    assert (i.balance(), i.stability(), i.sign_alignment(), i.activation()) == (1.0, 1.0, 1.0, 0.0)
    assert i.penalty_gain() == pytest.approx(1.1)
    with pytest.raises(TypeError, match="No constructor defined for DesireGradientInterpretation"):
        quenlith.DesireGradientInterpretation()


def test_registration_order_and_module_names():
    import quenlith_native

    names = ["ComplexTensor", "OpenCartesianTopos", "ZBox", "ZBoxSite", "LanguageWaveEncoder", "GradientSummary",
             "NonCollapseSnapshot", "HypergradTelemetry", "DesireGradientInterpretation", "DesireGradientControl",
             "Hypergrad", "Realgrad", "TensorBiome", "BarycenterIntermediate", "ZSpaceBarycenter"]
    for name in names:
        cls = getattr(quenlith, name)
        assert getattr(quenlith_native, name) is cls
        assert cls.__module__ == "quenlith"
    assert callable(quenlith.z_space_barycenter) and callable(quenlith_native.z_space_barycenter)
