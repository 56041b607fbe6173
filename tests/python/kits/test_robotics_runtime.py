"""Desire field, psi telemetry, the drift safety plugin and review, the
policy-gradient controller and the robotics runtime of quenlith.robotics."""

import math
import sys
import time

import numpy as np
import pytest

import quenlith

r = quenlith.robotics


def f32(x):
    return float(np.float32(x))


def hub(**channels):
    h = r.SensorFusionHub()
    for name, dim in channels.items():
        h.register_channel(name, dim)
    return h


def field(dynamics=None, **targets):
    return r.DesireLagrangianField({k: r.Desire(v) for k, v in targets.items()}, dynamics)


def runtime(telemetry=None, dynamics=None, channels=None, **targets):
    return r.RoboticsRuntime(hub(**(channels or {"arm": 1})), field(dynamics, **targets), telemetry)


# ---------------------------------------------------------------- desire, reports, controller, plugin


def test_desire_field_energy_and_copies():
    d = r.Desire(1.0)
    assert (d.target_norm, d.tolerance, d.weight) == (1.0, 0.0, 1.0)
    d = r.Desire(1.0, -2.0, -3.0)
    assert (d.target_norm, d.tolerance, d.weight) == (1.0, -2.0, -3.0)

    g = r.GravityField(1.0)
    g.add_well("far", r.GravityWell.newtonian(10.0))
    dyn = r.ZSpaceDynamics(gravity=g)
    f = r.DesireLagrangianField({"far": r.Desire(1.0, 0.5, 2.0), "near": r.Desire(1.0, 0.5, 2.0)}, dyn)
    g.add_well("near", r.GravityWell.newtonian(10.0))  # too late to reach the field
    frame = hub(far=2, near=1, plain=1).fuse({"far": [3, 4], "near": [1.2], "plain": [1]})
    e = f.energy(frame)
    assert e.per_channel == {"far": 7.0, "near": 0.0}
    assert e.total == 7.0
    assert e.gravitational_per_channel == {"far": -2.0} and e.gravitational == -2.0
    a = e.per_channel
    a["x"] = 1.0
    assert e.per_channel == {"far": 7.0, "near": 0.0} and e.per_channel is not e.per_channel

    empty = r.DesireLagrangianField({}).energy(frame)
    assert (empty.total, empty.per_channel, empty.gravitational_per_channel) == (0.0, {}, {})


def test_plugin_cut_and_thresholds():
    p = r.DriftSafetyPlugin()
    assert p.hazard_cut == 0.800000011920929
    for cut, read in [(-1.0, 0.0), (math.nan, 0.0), (2.5, 2.5), (-0.0, 0.0)]:
        assert r.DriftSafetyPlugin("w", cut).hazard_cut == read
        p.hazard_cut = cut
        assert p.hazard_cut == read and math.copysign(1.0, p.hazard_cut) == 1.0
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del p.hazard_cut
    with pytest.raises(TypeError, match="argument 'value'"):
        p.hazard_cut = "x"
    assert p.set_threshold("arm", -1.0) is None
    c = r.PolicyGradientController(-1.0, -2.0)
    assert isinstance(c, r.PolicyGradientController)


@pytest.mark.parametrize("call, text", [
    (lambda: r.Desire("x"), "argument 'target_norm'"),
    (lambda: r.Desire(1.0, weight=None), "argument 'weight'"),
    (lambda: r.DesireLagrangianField([("a", r.Desire(1.0))]), "argument 'mapping'"),
    (lambda: r.DesireLagrangianField({}, r.GravityField()), "argument 'dynamics'"),
    (lambda: r.DesireLagrangianField({1: r.Desire(1.0)}), "'int' object cannot be converted to 'PyString'"),
    (lambda: r.DesireLagrangianField({"a": 1.5}), "'float' object cannot be converted to 'Desire'"),
    (lambda: r.DesireLagrangianField({}).energy({"a": [1]}), "argument 'frame'"),
    (lambda: r.DriftSafetyPlugin(3), "argument 'word_name'"),
    (lambda: r.DriftSafetyPlugin(hazard_cut="x"), "argument 'hazard_cut'"),
    (lambda: r.DriftSafetyPlugin().set_threshold(1, 1.0), "argument 'channel'"),
    (lambda: r.DriftSafetyPlugin().set_threshold("a", None), "argument 'hazard'"),
    (lambda: r.PolicyGradientController(smoothing="x"), "argument 'smoothing'"),
    (lambda: r.PsiTelemetry(stability_threshold=None), "argument 'stability_threshold'"),
    (lambda: r.PsiTelemetry(geometry=r.GravityField()), "argument 'geometry'"),
    (lambda: r.PsiTelemetry().set_geometry(None), "argument 'geometry'"),
    (lambda: r.PsiTelemetry().observe(None, None), "argument 'frame'"),
    (lambda: r.PsiTelemetry().observe(hub(a=1).fuse({"a": [1]}), 1.0), "argument 'energy'"),
    (lambda: r.RoboticsRuntime(None, field()), "argument 'sensors'"),
    (lambda: r.RoboticsRuntime(hub(), {}), "argument 'desires'"),
    (lambda: r.RoboticsRuntime(hub(), field(), r.PolicyGradientController()), "argument 'telemetry'"),
    (lambda: runtime().step([("arm", [1])]), "argument 'payloads'"),
    (lambda: runtime().enable_recording(1.5), "argument 'capacity'"),
    (lambda: runtime().configure_dynamics(r.ZSpaceGeometry.euclidean()), "argument 'dynamics'"),
    (lambda: runtime().attach_safety_plugin(r.PolicyGradientController()), "argument 'plugin'"),
    (lambda: runtime().attach_policy_gradient(r.DriftSafetyPlugin()), "argument 'controller'"),
])
def test_wrong_argument_types(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert text in str(info.value)
    if "PyString" in text or "'Desire'" in text:
        assert "argument" not in str(info.value)


@pytest.mark.parametrize("call", [
    lambda: r.PsiTelemetry(window=-1),
    lambda: runtime().enable_recording(-1),
])
def test_negative_counts_overflow(call):
    with pytest.raises(OverflowError):
        call()


def test_result_classes_cannot_be_constructed():
    for cls in (r.EnergyReport, r.TelemetryReport, r.RuntimeStep, r.SafetyReview):
        with pytest.raises(TypeError) as info:
            cls()
        assert str(info.value) == f"No constructor defined for {cls.__name__}"
        assert cls.__module__ == "quenlith.robotics"


# ---------------------------------------------------------------- telemetry


def test_telemetry_defaults_and_window_clamp():
    t = r.PsiTelemetry()
    assert (t.window_size, t.stability_threshold, t.failure_energy, t.norm_limit) == (8, 0.5, 5.0, 10.0)
    assert r.PsiTelemetry(window=0).window_size == 1
    assert r.PsiTelemetry(3, 0.25, 1.5, 2.0).norm_limit == 2.0


def observe_totals(telemetry, totals, frame=None):
    frame = frame or hub(a=1).fuse({"a": [0.0]})
    reports = []
    for total in totals:
        # A desire of target -total at zero length gives exactly that energy
        # (a NaN weight gives a NaN energy).
        desire = r.Desire(0.0, 0.0, total) if math.isnan(total) else r.Desire(-total)
        e = r.DesireLagrangianField({"a": desire}).energy(frame)
        reports.append(telemetry.observe(frame, e))
    return reports


def test_telemetry_stability_and_limits():
    first, = observe_totals(r.PsiTelemetry(stability_threshold=1.5), [1.0])
    assert first.stability == 1.0 and first.anomalies == ["instability"] and not first.failsafe
    a, b = observe_totals(r.PsiTelemetry(window=2), [1.0, 3.0])
    assert b.stability == 0.5 and b.anomalies == [] and b.energy == 3.0
    for rep in observe_totals(r.PsiTelemetry(window=0), [1.0, 50.0, 2.0]):
        assert rep.stability == 1.0
    hot, = observe_totals(r.PsiTelemetry(), [6.0])
    assert hot.anomalies == ["energy_overflow"] and hot.failsafe
    nan, = observe_totals(r.PsiTelemetry(), [math.nan])
    assert nan.anomalies == ["energy_overflow"] and nan.failsafe and math.isnan(nan.energy)

    # Two long channels give one "norm_overflow"; the monitor measures with its geometry.
    frame = hub(a=1, b=1).fuse({"a": [11.0], "b": [12.0]})
    rep = r.PsiTelemetry().observe(frame, r.DesireLagrangianField({}).energy(frame))
    assert rep.anomalies == ["norm_overflow"] and rep.failsafe
    short = hub(a=1).fuse({"a": [3.0]})
    curved = r.PsiTelemetry(norm_limit=7.0, geometry=r.ZSpaceGeometry.non_euclidean(1.0))
    assert curved.observe(short, r.DesireLagrangianField({}).energy(short)).anomalies == ["norm_overflow"]
    curved.set_geometry(r.ZSpaceGeometry.euclidean())
    assert curved.observe(short, r.DesireLagrangianField({}).energy(short)).anomalies == []

    # Gravity beyond the limit.
    g = r.GravityField(1.0)
    g.add_well("a", r.GravityWell.newtonian(18.0))
    heavy = r.DesireLagrangianField({}, r.ZSpaceDynamics(gravity=g)).energy(short)
    assert heavy.gravitational == -6.0
    assert r.PsiTelemetry().observe(short, heavy).anomalies == ["gravity_overflow"]


def test_telemetry_stale_channels_sorted():
    h = r.SensorFusionHub()
    for name in ("b", "a", "long"):
        h.register_channel(name, 1, max_staleness=0.001)
    payload = {"a": [0.0], "b": [0.0], "long": [50.0]}
    h.fuse(payload)
    time.sleep(0.05)
    frame = h.fuse(payload)
    t = r.PsiTelemetry(window=2, stability_threshold=0.9)
    observe_totals(t, [0.0], frame=hub(a=1).fuse({"a": [0.0]}))
    e = r.DesireLagrangianField({"a": r.Desire(-6.0)}).energy(frame)
    rep = t.observe(frame, e)
    assert rep.anomalies == ["energy_overflow", "instability", "norm_overflow", "stale:a", "stale:b", "stale:long"]
    # Window {0, 6}: stability 1 / (3 + 1), halved once per stale channel.
    assert rep.stability == 0.25 / 8
    assert rep.failsafe
    words = rep.anomalies
    words.append("x")
    assert "x" not in rep.anomalies


# ---------------------------------------------------------------- runtime


def test_runtime_calm_and_failsafe_steps():
    rt = runtime(arm=1.0)
    step = rt.step({"arm": [1.0]})
    assert step.commands == {} and step.halted is False and step.safety == []
    assert step.frame.coordinates == {"arm": [1.0]}
    assert step.energy.total == 0.0 and step.telemetry.anomalies == []
    hot = rt.step({"arm": [7.0]})  # energy 6 > 5
    assert hot.telemetry.failsafe and hot.halted and hot.commands == {"halt": 1.0}
    assert hot.telemetry.anomalies == ["energy_overflow", "instability"]
    # Non-finite sensor data halts too, with no plugins attached.
    nan = rt.step({"arm": [math.nan]})
    assert nan.halted and nan.commands == {"halt": 1.0}
    assert "norm_overflow" in nan.telemetry.anomalies


def test_runtime_policy_gradient():
    rt = runtime(arm=0.0)
    c = r.PolicyGradientController()
    rt.attach_policy_gradient(c)
    first = rt.step({"arm": [1.0]}).commands
    assert first == {"learning_rate": f32(0.025), "gauge": f32(f32(1 - f32(0.7)) * 1.0)}
    assert first["gauge"] == pytest.approx(0.3)
    second = rt.step({"arm": [1.0]}).commands
    assert second["gauge"] == pytest.approx(0.51, abs=1e-6)
    # A fresh controller replaces the running one; its gauge starts at 0 again.
    rt.attach_policy_gradient(r.PolicyGradientController(0.1, 0.0))
    assert rt.step({"arm": [1.0]}).commands == {"learning_rate": f32(f32(0.1) / 2), "gauge": 1.0}
    # A negative total energy (a negative weight) counts as 0.
    neg = r.RoboticsRuntime(hub(arm=1), r.DesireLagrangianField({"arm": r.Desire(1.0, 0.0, -1.0)}))
    neg.attach_policy_gradient(c)
    step = neg.step({"arm": [0.0]})
    assert step.energy.total == -1.0 and step.commands["learning_rate"] == f32(0.05)


def test_refusing_plugin_halts_calm_step_and_review():
    rt = runtime(arm=1.0)
    p = r.DriftSafetyPlugin()
    rt.attach_safety_plugin(p)
    p.set_threshold("arm", 100.0)  # after attaching: the runtime keeps its copy
    rt.attach_safety_plugin(r.DriftSafetyPlugin("second", 1e9))
    step = rt.step({"arm": [1.0]})
    assert not step.telemetry.failsafe and step.halted and step.commands == {"halt": 1.0}
    first, second = step.safety
    assert first.hazard_total == 2.0 and first.refused and first.flagged_frames == ["arm"]
    m = first.metrics
    assert list(m) == ["existence_load", "chi", "strict_mode", "frame_hazards", "safe_radii", "word",
                       "frame_signatures", "direction_signatures"]
    assert m["existence_load"] == 2.0 and m["chi"] == 1 and m["strict_mode"] is True
    assert m["frame_hazards"] == {"arm": 2.0}
    assert m["safe_radii"] == {"arm": f32(0.05)}
    assert m["word"] == {"name": "Robotics", "definition_entropy": 1.0, "timing_signal": 1.0,
                         "base_lambda": 1.0, "beta": 1.0, "frame_count": 1}
    assert (m["frame_signatures"], m["direction_signatures"]) == (1, 0)
    assert second.flagged_frames == [] and second.refused  # strict mode still holds
    assert second.metrics["word"]["name"] == "second" and second.metrics["chi"] == 0
    # New review objects and new dicts on every read.
    assert step.safety[0] is not step.safety[0]
    m["word"]["name"] = "changed"
    assert first.metrics["word"]["name"] == "Robotics"
    rt.clear_safety_plugins()
    calm = rt.step({"arm": [1.0]})
    assert not calm.halted and calm.safety == []


def test_review_orders_frames_and_plugin_copies():
    rt = runtime(channels={"b": 1, "a": 1, "c": 1})
    rt.attach_safety_plugin(r.DriftSafetyPlugin(hazard_cut=1e9))
    review, = rt.step({"b": [1.0], "a": [0.0], "c": [2.0]}).safety
    m = review.metrics
    assert list(m["frame_hazards"]) == ["a", "b", "c"] and list(m["safe_radii"]) == ["a", "b", "c"]
    assert m["word"]["frame_count"] == 3
    assert review.hazard_total == sum(m["frame_hazards"].values())
    assert review.flagged_frames == [] and review.refused

    # A review without channels: empty hazards in their place, no refusal.
    empty = r.RoboticsRuntime(r.SensorFusionHub(), field())
    empty.attach_safety_plugin(r.DriftSafetyPlugin())
    review, = empty.step({}).safety
    assert list(review.metrics) [3] == "frame_hazards" and review.metrics["frame_hazards"] == {}
    assert not review.refused and review.flagged_frames == []


def test_recording_ring():
    rt = runtime(arm=0.0)
    assert rt.recording_len() == 0 and rt.drain_trajectory() == []
    rt.enable_recording(2)
    for v in (1.0, 2.0, 3.0):
        rt.step({"arm": [v]})
    with pytest.raises(ValueError, match="payload for required channel 'arm' is missing"):
        rt.step({})
    with pytest.raises(ValueError, match=r"payload for channel 'arm' must contain 1 values \(got 2\)"):
        rt.step({"arm": [1.0, 2.0]})
    assert rt.recording_len() == 2
    steps = rt.drain_trajectory()
    assert [s.energy.total for s in steps] == [2.0, 3.0]
    assert all(isinstance(s, r.RuntimeStep) for s in steps)
    assert rt.recording_len() == 0
    rt.enable_recording(0)
    rt.step({"arm": [5.0]})
    assert rt.recording_len() == 1
    rt.step({"arm": [6.0]})
    assert rt.recording_len() == 1
    assert [s.frame.coordinates for s in rt.drain_trajectory()] == [{"arm": [6.0]}]
    rt.step({"arm": [7.0]})
    rt.enable_recording(5)
    assert rt.recording_len() == 0


def test_configure_dynamics_reaches_energy_and_norms():
    rt = runtime(telemetry=r.PsiTelemetry(failure_energy=1000.0), arm=0.0)
    assert rt.step({"arm": [4.0]}).energy.total == 4.0
    rt.configure_dynamics(r.ZSpaceDynamics(r.ZSpaceGeometry.non_euclidean(1.0)))
    step = rt.step({"arm": [4.0]})
    assert step.energy.total == f32(4.0 * f32(f32(16.0 / 6.0) + 1.0))
    assert step.telemetry.anomalies == ["instability", "norm_overflow"] and step.halted
    g = r.GravityField(1.0)
    g.add_well("arm", r.GravityWell.newtonian(2.0))
    rt.configure_dynamics(r.ZSpaceDynamics(gravity=g))
    step = rt.step({"arm": [4.0]})
    assert step.energy.total == 4.0 and step.energy.gravitational == -0.5
    assert "norm_overflow" not in step.telemetry.anomalies

    # The runtime's monitor measures with the desire field's geometry, not its own.
    curved = r.DesireLagrangianField({}, r.ZSpaceDynamics(r.ZSpaceGeometry.non_euclidean(1.0)))
    own = r.PsiTelemetry(geometry=r.ZSpaceGeometry.euclidean())
    rt2 = r.RoboticsRuntime(hub(arm=1), curved, own)
    assert rt2.step({"arm": [4.0]}).telemetry.anomalies == ["norm_overflow"]
    assert own.observe(hub(arm=1).fuse({"arm": [4.0]}),
                       r.DesireLagrangianField({}).energy(hub(arm=1).fuse({"arm": [4.0]}))).anomalies == []


def test_runtime_copies_its_inputs():
    h = hub(arm=1)
    t = r.PsiTelemetry(window=2)
    observe_totals(t, [4.0])  # the history comes along: window {4}
    rt = r.RoboticsRuntime(h, field(arm=0.0), t)
    h.register_channel("leg", 1)  # too late for the runtime
    assert rt.step({"arm": [0.0]}).telemetry.stability == f32(1.0 / 3.0)
    with pytest.raises(ValueError, match="sensor channel 'leg' is not registered"):
        rt.step({"arm": [0.0], "leg": [0.0]})
    assert t.window_size == 2
    # Without telemetry the runtime behaves as with a default monitor.
    a, b = runtime(arm=0.0), runtime(telemetry=r.PsiTelemetry(), arm=0.0)
    for v in (1.0, 3.0, 9.0):
        sa, sb = a.step({"arm": [v]}), b.step({"arm": [v]})
        assert (sa.telemetry.stability, sa.telemetry.anomalies) == (sb.telemetry.stability, sb.telemetry.anomalies)


def test_step_getters_return_new_objects():
    rt = runtime(arm=0.0)
    rt.attach_policy_gradient(r.PolicyGradientController())
    step = rt.step({"arm": [2.0]})
    assert step.frame is not step.frame and step.energy is not step.energy
    assert step.telemetry is not step.telemetry
    cmds = step.commands
    cmds["halt"] = 1.0
    assert "halt" not in step.commands
    coords = step.frame.coordinates
    coords["arm"].append(9.0)
    assert step.frame.coordinates == {"arm": [2.0]}


def test_runtime_is_bound_to_its_thread(thread_errors):
    rt = runtime(arm=0.0)
    calls = [lambda: rt.step({"arm": [1.0]}), rt.recording_len, rt.drain_trajectory, rt.clear_safety_plugins,
             lambda: rt.enable_recording(1)]
    for call in calls:
        errors = thread_errors(call)
        assert len(errors) == 1 and type(errors[0]).__name__ == "PanicException"
        assert str(errors[0]) == "quenlith::robotics::PyRoboticsRuntime is unsendable, but sent to another thread"
    assert rt.step({"arm": [1.0]}).halted is False
    # Telemetry, plugin and step objects are not tied to a thread.
    step = rt.step({"arm": [1.0]})
    t = r.PsiTelemetry()
    assert thread_errors(lambda: (step.commands, t.window_size, r.DriftSafetyPlugin().hazard_cut)) == []


def test_runtime_dropped_on_another_thread_is_reported(thread_errors):
    seen = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda info: seen.append(str(info.exc_value))
    try:
        holder = [runtime(arm=0.0)]
        assert thread_errors(holder.clear) == []
    finally:
        sys.unraisablehook = previous
    assert seen == ["quenlith::robotics::PyRoboticsRuntime is unsendable, but is being dropped on another thread"]


def test_reentrant_payload_conversion_is_refused():
    rt = runtime(arm=0.0)

    class Sneaky:
        def __float__(self):
            rt.step({"arm": [0.0]})
            return 0.0

    with pytest.raises(RuntimeError, match="Already borrowed"):
        rt.step({"arm": [Sneaky()]})
    assert rt.step({"arm": [1.0]}).energy.total == 1.0
