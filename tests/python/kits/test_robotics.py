"""Sensor fusion, Z-space geometry, gravity and the relativity functions of
quenlith.robotics."""

import math
import time

import numpy as np
import pytest

import quenlith

r = quenlith.robotics

MINKOWSKI = [[-1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
ORDER = ["SensorFusionHub", "FusedFrame", "ChannelHealth", "Desire", "DesireLagrangianField", "EnergyReport",
         "PsiTelemetry", "TelemetryReport", "PolicyGradientController", "DriftSafetyPlugin", "SafetyReview",
         "VisionFeedbackSnapshot", "VisionFeedbackSynchronizer", "RoboticsRuntime", "RuntimeStep",
         "ZSpacePartialObservation", "TrainerMetrics", "TemporalFeedbackSummary", "TemporalFeedbackLearner",
         "ZSpaceTrainerSample", "TrainerEpisode", "ZSpaceTrainerBridge", "ZSpaceTrainerEpisodeBuilder",
         "GravityField", "GravityWell", "ZSpaceDynamics", "ZSpaceGeometry", "relativity_geometry_from_metric",
         "relativity_dynamics_from_metric", "relativity_dynamics_from_ansatz", "__doc__"]


def f32(x):
    return float(np.float32(x))


def metric(**entries):
    g = [row[:] for row in MINKOWSKI]
    for key, value in entries.items():
        i, j = int(key[1]), int(key[2])
        g[i][j] = value
    return g


# ---------------------------------------------------------------- submodule


def test_submodule_contents():
    assert r.__doc__ == "Robotics runtime bindings for Quenlith"
    assert quenlith.robotics is r and "robotics" in quenlith.__all__
    assert r.__all__ == ORDER
    classes = [n for n in ORDER if isinstance(getattr(r, n), type)]
    assert classes == ORDER[:27]
    assert all(getattr(r, n).__module__ == "quenlith.robotics" for n in classes)
    assert all(callable(getattr(r, n)) and not isinstance(getattr(r, n), type) for n in ORDER[27:30])
    for cls in (r.FusedFrame, r.ChannelHealth, r.ZSpaceGeometry, r.GravityWell):
        with pytest.raises(TypeError) as info:
            cls()
        assert str(info.value) == f"No constructor defined for {cls.__name__}"


# ---------------------------------------------------------------- sensor fusion


@pytest.mark.parametrize("kwargs, text", [
    ({"name": "imu", "dimension": 0}, "sensor channel 'imu' must have a non-zero dimension"),
    ({"name": "imu", "dimension": 2}, "sensor channel 'imu' already registered"),
    ({"name": "cam", "dimension": 2, "smoothing": 0.0},
     "smoothing coefficient for channel 'cam' must be in the range (0, 1]; got 0"),
    ({"name": "cam", "dimension": 2, "smoothing": 1.5},
     "smoothing coefficient for channel 'cam' must be in the range (0, 1]; got 1.5"),
    ({"name": "cam", "dimension": 2, "smoothing": -0.5},
     "smoothing coefficient for channel 'cam' must be in the range (0, 1]; got -0.5"),
    ({"name": "cam", "dimension": 2, "max_staleness": 0},
     "staleness threshold for channel 'cam' must be positive; got 0"),
    ({"name": "cam", "dimension": 2, "max_staleness": -1.0},
     "staleness threshold for channel 'cam' must be positive; got -1"),
])
def test_register_channel_errors(kwargs, text):
    hub = r.SensorFusionHub()
    hub.register_channel("imu", 3)
    with pytest.raises(ValueError) as info:
        hub.register_channel(**kwargs)
    assert str(info.value) == text
    # The first record is unchanged: still three values.
    assert hub.fuse({"imu": [1, 2, 3]}).coordinates == {"imu": [1.0, 2.0, 3.0]}


@pytest.mark.parametrize("call, exc, text", [
    (lambda h: h.register_channel("c", 1, optional=1), TypeError, "optional"),
    (lambda h: h.register_channel("c", -1), OverflowError, None),
    (lambda h: h.register_channel(5, 1), TypeError, "name"),
    (lambda h: h.register_channel("c", 1, smoothing="x"), TypeError, "smoothing"),
    (lambda h: h.calibrate("imu", bias="ab", scale="x"), TypeError, "argument 'scale'"),
    (lambda h: h.calibrate("imu", bias="ab"), TypeError, "Can't extract `str` to `Vec`"),
    (lambda h: h.fuse([("imu", [1, 2, 3])]), TypeError, "argument 'payloads'"),
    (lambda h: h.fuse({"imu": "abc"}), TypeError, "Can't extract `str` to `Vec`"),
    (lambda h: h.fuse({1: [1, 2, 3]}), TypeError, "PyString"),
    (lambda h: h.fuse({"imu": [1, "x", 3]}), TypeError, None),
    (lambda h: h.configure_smoothing("imu"), TypeError, None),
])
def test_argument_conversion(call, exc, text):
    hub = r.SensorFusionHub()
    hub.register_channel("imu", 3)
    with pytest.raises(exc) as info:
        call(hub)
    if text:
        assert text in str(info.value)
    if exc is TypeError and "Can't extract" in (text or ""):
        assert "argument" not in str(info.value)


def test_staleness_milliseconds_with_real_waits():
    hub = r.SensorFusionHub()
    hub.register_channel("tiny", 1, max_staleness=0.0004)  # becomes 1 ms
    hub.register_channel("slow", 1, max_staleness=2.5)
    hub.register_channel("mid", 1, max_staleness=0.08)
    payload = {"tiny": [0], "slow": [0], "mid": [0]}
    first = hub.fuse(payload)
    assert not any(h.stale for h in first.health.values())
    time.sleep(0.15)
    late = hub.fuse(payload).health
    assert (late["tiny"].stale, late["mid"].stale, late["slow"].stale) == (True, True, False)
    quick = hub.fuse(payload).health
    assert not quick["mid"].stale and not quick["slow"].stale


def test_optional_channels_and_health():
    hub = r.SensorFusionHub()
    hub.register_channel("req", 1)
    hub.register_channel("seen_never", 2, optional=True, max_staleness=1.0)
    hub.register_channel("free", 2, optional=True)
    frame = hub.fuse({"req": [1.0]})
    assert set(frame.coordinates) == {"req"}
    health = frame.health
    assert set(health) == {"req", "seen_never", "free"}
    assert (health["seen_never"].stale, health["seen_never"].optional) == (True, True)
    assert (health["free"].stale, health["free"].optional) == (False, True)
    assert (health["req"].stale, health["req"].optional) == (False, False)
    frame = hub.fuse({"req": [1.0], "seen_never": [1, 2]})
    assert frame.health["seen_never"].stale is False


def test_calibration_bias_then_scale():
    hub = r.SensorFusionHub()
    hub.register_channel("arm", 2)
    hub.calibrate("arm", bias=[1, 1], scale=2)
    assert hub.fuse({"arm": [3, 5]}).coordinates["arm"] == [4.0, 8.0]
    hub.register_channel("leg", 3)
    with pytest.raises(ValueError) as info:
        hub.calibrate("leg", bias=[1, 2], scale=5.0)
    assert str(info.value) == "bias for channel 'leg' must contain 3 values (got 2)"
    assert hub.fuse({"arm": [1, 1], "leg": [1, 2, 3]}).coordinates["leg"] == [1.0, 2.0, 3.0]
    with pytest.raises(ValueError, match="^sensor channel 'x' is not registered$"):
        hub.calibrate("x", scale=1.0)
    with pytest.raises(ValueError, match="^sensor channel 'x' is not registered$"):
        hub.configure_smoothing("x", 0.5)


def test_smoothing_primes_and_restarts():
    hub = r.SensorFusionHub()
    hub.register_channel("s", 1, smoothing=0.5)
    hub.register_channel("one", 1, smoothing=1.0)
    values = []
    for reading in ([0], [10]):
        values.append(hub.fuse({"s": reading, "one": reading}).coordinates)
    assert [v["s"] for v in values] == [[0.0], [5.0]]
    assert [v["one"] for v in values] == [[0.0], [10.0]]
    hub.configure_smoothing("s", 0.5)
    assert hub.fuse({"s": [20], "one": [0]}).coordinates["s"] == [20.0]
    hub.configure_smoothing("s", None)
    hub.fuse({"s": [4], "one": [0]})
    assert hub.fuse({"s": [8], "one": [0]}).coordinates["s"] == [8.0]


@pytest.mark.parametrize("payload, text", [
    ({"a": [1, 2], "b": [1]}, "payload for channel 'a' must contain 3 values (got 2)"),
    ({"a": [1, 2, 3]}, "payload for required channel 'b' is missing"),
    ({"a": [1, 2, 3], "b": [1], "extra": [0]}, "sensor channel 'extra' is not registered"),
])
def test_failing_fuse_changes_nothing(payload, text):
    hub = r.SensorFusionHub()
    hub.register_channel("a", 3, smoothing=0.5)
    hub.register_channel("b", 1, smoothing=0.5, max_staleness=0.05)
    with pytest.raises(ValueError) as info:
        hub.fuse(payload)
    assert str(info.value) == text
    # Nothing advanced: the next good reading is taken unsmoothed and, although
    # the channel has a staleness limit, it has never been seen before.
    time.sleep(0.07)
    frame = hub.fuse({"a": [2, 4, 6], "b": [8]})
    assert frame.coordinates == {"a": [2.0, 4.0, 6.0], "b": [8.0]}
    assert frame.health["b"].stale is False


def test_frame_reads_are_new_objects():
    hub = r.SensorFusionHub()
    hub.register_channel("v", 2)
    before = time.time()
    frame = hub.fuse({"v": (3, 4)})
    after = time.time()
    assert before - 0.01 <= frame.timestamp <= after + 0.01
    first, second = frame.coordinates, frame.coordinates
    assert first == second and first is not second
    first["v"].append(99.0)
    assert frame.coordinates == {"v": [3.0, 4.0]}
    assert frame.health is not frame.health
    assert frame.health["v"] is not frame.health["v"]
    assert frame.norm("v") == 5.0
    assert frame.norm("w") is None


# ---------------------------------------------------------------- geometry and gravity


@pytest.mark.parametrize("geometry, expected", [
    (r.ZSpaceGeometry.euclidean(), 5.0),
    (r.ZSpaceGeometry.non_euclidean(1e-7), 5.0),
    (r.ZSpaceGeometry.non_euclidean(0.5), 15.416666),
    (r.ZSpaceGeometry.non_euclidean(-0.5), 1.6216216),
    (r.ZSpaceGeometry.general_relativity([[2]], 1.0), math.sqrt(34)),
    (r.ZSpaceGeometry.general_relativity([[2]], 0.0), 1e-6 * math.sqrt(34)),
    (r.ZSpaceGeometry.general_relativity([[1, 0], [0, 1], [5, 5]], float("nan")), 1e-6 * 5),
])
def test_metric_norm(geometry, expected):
    assert geometry.metric_norm([3, 4]) == pytest.approx(expected, rel=1e-6)
    assert geometry.metric_norm([]) == 0.0


def test_geometry_kinds_and_arguments():
    assert r.ZSpaceGeometry.euclidean().kind == "euclidean"
    assert r.ZSpaceGeometry.non_euclidean(-1.0).kind == "non_euclidean"
    assert r.ZSpaceGeometry.general_relativity([[1, 2], [3, 4], [5, 6]], -2.0).kind == "general_relativity"
    with pytest.raises(TypeError) as info:
        r.ZSpaceGeometry.general_relativity("abc", 1.0)
    assert str(info.value) == "Can't extract `str` to `Vec`"
    with pytest.raises(TypeError, match="time_dilation"):
        r.ZSpaceGeometry.general_relativity("abc", "x")
    with pytest.raises(TypeError, match="values"):
        r.ZSpaceGeometry.euclidean().metric_norm("34")


def test_gravity_potentials():
    assert r.GravityField().potential("a", r.ZSpaceGeometry.euclidean(), [1]) is None
    field = r.GravityField(1.0)
    field.add_well("n", r.GravityWell.newtonian(2.0))
    field.add_well("rel", r.GravityWell.relativistic(2.0, 2.0))
    flat = r.ZSpaceGeometry.euclidean()
    assert field.potential("n", flat, [2.0]) == -1.0
    assert field.potential("rel", flat, [2.0]) == -0.5
    assert field.potential("n", flat, [1e-7]) == 0.0
    assert field.potential("none", flat, [2.0]) is None
    default = r.GravityField()
    default.add_well("n", r.GravityWell.newtonian(1.0))
    assert default.potential("n", flat, [1.0]) == f32(-6.6743e-11)
    # Two wells under one channel: the second is kept.
    field.add_well("n", r.GravityWell.newtonian(4.0))
    assert field.potential("n", flat, [2.0]) == -2.0
    with pytest.raises(TypeError, match="geometry"):
        field.potential("n", field, [1.0])
    with pytest.raises(TypeError, match="well"):
        field.add_well("n", 3.0)


def test_dynamics_copies():
    d = r.ZSpaceDynamics()
    assert d.geometry.kind == "euclidean"
    assert d.geometry is not d.geometry
    d = r.ZSpaceDynamics(r.ZSpaceGeometry.non_euclidean(0.5), r.GravityField(1.0))
    assert d.geometry.metric_norm([3, 4]) == pytest.approx(15.416666)
    with pytest.raises(TypeError, match="geometry"):
        r.ZSpaceDynamics(r.GravityField())
    with pytest.raises(TypeError, match="gravity"):
        r.ZSpaceDynamics(None, r.ZSpaceGeometry.euclidean())


# ---------------------------------------------------------------- relativity functions


def test_minkowski_and_dilation():
    g = r.relativity_geometry_from_metric(MINKOWSKI)
    assert g.kind == "general_relativity"
    assert g.metric_norm([1, 2, 2]) == 3.0  # identity block, time dilation 1
    g = r.relativity_geometry_from_metric(metric(m00=-4, m01=1, m10=1))
    assert g.metric_norm([1, 0, 0]) == 1.0  # sqrt(4) / (1 + 1)
    d = r.relativity_dynamics_from_metric(metric(m00=-9))
    assert d.geometry.metric_norm([1, 0, 0]) == 3.0


@pytest.mark.parametrize("components, text", [
    (metric(m01=0.5, m10=0), "metric tensor must be symmetric at (0,1); |\u0394|=5.000e-1"),
    (metric(m00=0), "time-time component must be negative for Lorentzian signature"),
    (metric(m22=0), "spatial diagonal entry (2,2) must be positive"),
    (metric(m13=float("nan"), m31=float("nan")), "metric tensor entries must be finite"),
    (metric(m00=float("-inf")), "metric tensor entries must be finite"),
])
def test_metric_refusals(components, text):
    for fn in (r.relativity_geometry_from_metric, r.relativity_dynamics_from_metric):
        with pytest.raises(ValueError) as info:
            fn(components)
        assert str(info.value) == "failed to bridge general relativity metric: " + text


@pytest.mark.parametrize("components, exc, text", [
    (MINKOWSKI[:3], ValueError, "metric tensor must have four rows"),
    (MINKOWSKI[:3] + [[0, 0, 1]], ValueError, "metric tensor rows must have four entries"),
    ([row + [0] for row in MINKOWSKI], ValueError, "metric tensor rows must have four entries"),
    ("abcd", TypeError, "components"),
    (["abcd"] * 4, TypeError, "components"),
    ([[1, 2, 3, "x"]] * 4, TypeError, "components"),
])
def test_component_shapes_and_types(components, exc, text):
    with pytest.raises(exc) as info:
        r.relativity_geometry_from_metric(components)
    assert text in str(info.value)


@pytest.mark.parametrize("ansatz", ["static_spherical", "HOMOGENEOUS_ISOTROPIC", "my own"])
def test_ansatz(ansatz):
    d = r.relativity_dynamics_from_ansatz(ansatz)
    assert d.geometry.metric_norm([1, 2, 2]) == 3.0  # diag(-1, 1, 1, 1)
    d = r.relativity_dynamics_from_ansatz(ansatz, 4.0)
    assert d.geometry.metric_norm([1, 0, 0]) == 4.0  # dilation 2, spatial 4: 2 * sqrt(4)
    d = r.relativity_dynamics_from_ansatz(ansatz, scale=2.0, gravity=r.GravityField())
    assert d.geometry.metric_norm([1, 0, 0]) == pytest.approx(2.0)


@pytest.mark.parametrize("scale, text", [
    (0.0, "time-time component must be negative for Lorentzian signature"),
    (1e-5, "time-time component must be negative for Lorentzian signature"),
    (-3.0, "time-time component must be negative for Lorentzian signature"),
    (float("inf"), "metric tensor entries must be finite"),
    (1e300, "metric tensor entries must be finite"),
])
def test_ansatz_refusals(scale, text):
    with pytest.raises(ValueError) as info:
        r.relativity_dynamics_from_ansatz("static_spherical", scale)
    assert str(info.value) == "failed to bridge general relativity metric: " + text


@pytest.mark.parametrize("call, name", [
    (lambda: r.relativity_dynamics_from_ansatz(3), "ansatz"),
    (lambda: r.relativity_dynamics_from_ansatz("x", "big"), "scale"),
    (lambda: r.relativity_dynamics_from_ansatz("x", 1.0, 3), "gravity"),
    (lambda: r.relativity_dynamics_from_metric(MINKOWSKI, gravity=r.ZSpaceGeometry.euclidean()), "gravity"),
])
def test_function_argument_types(call, name):
    with pytest.raises(TypeError) as info:
        call()
    assert f"argument '{name}'" in str(info.value)
