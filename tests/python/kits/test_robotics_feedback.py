"""Vision feedback, temporal feedback, trainer samples and episodes of
quenlith.robotics."""

import math

import numpy as np
import pytest

import quenlith

r = quenlith.robotics

RESULTS = ["VisionFeedbackSnapshot", "TemporalFeedbackSummary", "ZSpacePartialObservation", "ZSpaceTrainerSample",
           "TrainerEpisode", "TrainerMetrics"]
FEEDBACK_ERROR = "temporal feedback trainer error: "


def f32(x):
    return float(np.float32(x))


def make_runtime(channels=None, desires=None, dynamics=None, telemetry=None, optional=()):
    hub = r.SensorFusionHub()
    for name, dim in ({"arm": 1} if channels is None else channels).items():
        hub.register_channel(name, dim, optional=name in optional)
    field = r.DesireLagrangianField({k: r.Desire(v) for k, v in (desires or {}).items()}, dynamics)
    return r.RoboticsRuntime(hub, field, telemetry)


def totals_runtime():
    """A runtime whose step({"arm": [t]}) has total energy |t| (desire 0)."""
    return make_runtime(desires={"arm": 0.0})


# ---------------------------------------------------------------- result classes


def test_result_classes_cannot_be_constructed():
    for name in RESULTS:
        with pytest.raises(TypeError) as info:
            getattr(r, name)()
        assert str(info.value) == f"No constructor defined for {name}"


# ---------------------------------------------------------------- vision feedback


def test_sync_snapshot_numbers():
    rt = make_runtime(channels={"arm": 2, "zero": 2})
    step = rt.step({"arm": [3, 4], "zero": [0, 0]})
    sync = r.VisionFeedbackSynchronizer("arm")
    assert sync.channel == "arm"
    snap = sync.sync(step, [(1, 0, 0, 0), [3, 1, 1, 1]])
    assert snap.channel == "arm" and snap.sensor == [3.0, 4.0]
    assert snap.alignment == f32(0.4)
    assert snap.timestamp == step.frame.timestamp
    assert snap.metrics == {"vision.energy.mean": 2.0, "vision.energy.rms": f32(math.sqrt(5)),
                            "vision.alignment": f32(0.4), "vision.sensor.norm": 5.0, "vision.chroma.r": 0.5,
                            "vision.chroma.g": 0.5, "vision.chroma.b": 0.5}
    m = snap.metrics
    m["x"] = 1.0
    assert "x" not in snap.metrics and snap.sensor is not snap.sensor

    empty = sync.sync(step, [])
    assert empty.metrics == {"vision.energy.mean": 0.0, "vision.energy.rms": 0.0, "vision.alignment": 0.0,
                             "vision.sensor.norm": 5.0, "vision.chroma.r": 0.0, "vision.chroma.g": 0.0,
                             "vision.chroma.b": 0.0}
    dark = r.VisionFeedbackSynchronizer("zero").sync(step, np.ones((3, 4)).tolist())
    assert dark.alignment == 0.0 and dark.metrics["vision.energy.mean"] == 1.0


def test_sync_errors():
    rt = make_runtime(channels={"arm": 1, "cam": 1}, optional=("cam",))
    step = rt.step({"arm": [1.0]})
    with pytest.raises(ValueError) as info:
        r.VisionFeedbackSynchronizer("cam").sync(step, [])
    assert str(info.value) == "failed to synchronise vision feedback: channel 'cam' missing from fused frame"
    sync = r.VisionFeedbackSynchronizer("arm")
    with pytest.raises(ValueError) as info:
        sync.sync(step, [[1, 2, 3, 4], [1, 2, 3]])
    assert str(info.value) == "canvas vector #1 must contain four components"
    with pytest.raises(ValueError, match="canvas vector #0 must"):
        sync.sync(step, [[1, 2, 3, 4, 5]])
    for call, text in [(lambda: sync.sync(None, []), "argument 'step'"),
                       (lambda: sync.sync(step, "abcd"), "argument 'vectors'"),
                       (lambda: sync.sync(step, [[1, 2, "x", 4]]), "argument 'vectors'"),
                       (lambda: r.VisionFeedbackSynchronizer(1), "argument 'channel'"),
                       (lambda: r.VisionFeedbackSynchronizer("a", depth=1.5), "argument 'depth'"),
                       (lambda: r.VisionFeedbackSynchronizer("a", 1.0), None),
                       (lambda: sync.set_patch(1.0, 1.0), None)]:
        with pytest.raises(TypeError) as info:
            call()
        assert text is None or text in str(info.value)
    for depth in (-1, 2 ** 32):
        with pytest.raises(OverflowError):
            r.VisionFeedbackSynchronizer("a", depth=depth)
    r.VisionFeedbackSynchronizer("a", coherence=0.0, tension=-1.0, depth=0)
    assert sync.set_patch(0.0, math.nan, 0) is None


# ---------------------------------------------------------------- temporal feedback


@pytest.mark.parametrize("cls", [r.TemporalFeedbackLearner, r.ZSpaceTrainerBridge])
def test_learner_constructor_checks(cls):
    with pytest.raises(ValueError) as info:
        cls(0, discount=0.0)
    assert str(info.value) == FEEDBACK_ERROR + "temporal horizon must be positive"
    for discount in (0.0, 1.5, -0.5, math.nan):
        with pytest.raises(ValueError) as info:
            cls(3, discount=discount)
        assert str(info.value) == FEEDBACK_ERROR + "discount factor must be in the range (0, 1]"
    learner = cls(3, discount=1.0)
    assert (learner.horizon, learner.discount) == (3, 1.0)
    assert cls(2).discount == f32(0.9)
    with pytest.raises(OverflowError):
        cls(-1)
    with pytest.raises(TypeError):
        cls(3, 0.5)  # discount is keyword-only


def test_builder_constructor_checks():
    with pytest.raises(ValueError) as info:
        r.ZSpaceTrainerEpisodeBuilder(0, discount=0.0, capacity=0)
    assert str(info.value) == FEEDBACK_ERROR + "episode capacity must be positive"
    with pytest.raises(ValueError) as info:
        r.ZSpaceTrainerEpisodeBuilder(0, discount=0.0)
    assert str(info.value) == FEEDBACK_ERROR + "temporal horizon must be positive"
    with pytest.raises(ValueError, match=r"discount factor must be in the range \(0, 1\]"):
        r.ZSpaceTrainerEpisodeBuilder(1, discount=2.0)
    b = r.ZSpaceTrainerEpisodeBuilder(4)
    assert (b.horizon, b.discount, b.capacity) == (4, f32(0.9), 64)
    with pytest.raises(OverflowError):
        r.ZSpaceTrainerEpisodeBuilder(4, capacity=-1)


def test_horizon_one_keeps_the_current_step():
    rt = totals_runtime()
    rt.attach_policy_gradient(r.PolicyGradientController())
    learner = r.TemporalFeedbackLearner(1, discount=0.5)
    for value in (2.0, 4.0, 1.0):
        step = rt.step({"arm": [value]})
        s = learner.push(step)
        assert s.discounted_energy == value and s.discounted_gravity == 0.0
        assert s.discounted_stability == step.telemetry.stability
        assert s.commands == step.commands
        assert s.partial.weight == 1.0 and s.latest_sensor_norm == value
        assert s.discounted_alignment is None


def test_discounted_energy_and_halt_command():
    rt = totals_runtime()
    learner = r.TemporalFeedbackLearner(4, discount=0.5)
    learner.push(rt.step({"arm": [2.0]}))
    s = learner.push(rt.step({"arm": [4.0]}))
    assert s.discounted_energy == f32(f32(5.0) / f32(1.5))
    assert s.discounted_energy == pytest.approx(10 / 3)
    assert s.partial.weight == 1.5
    m = s.partial.metrics
    assert m["feedback.energy.discounted"] == s.discounted_energy
    assert m["psi.energy"] == 4.0 and m["desire.energy.total"] == 4.0 and m["desire.energy.arm"] == 4.0
    assert "vision.alignment.discounted" not in m and s.discounted_alignment is None
    assert s.commands == {} and not any(k.startswith("feedback.command.") for k in m)

    # A halt in the older of two steps.
    rt = totals_runtime()
    learner = r.TemporalFeedbackLearner(2, discount=0.5)
    halted = rt.step({"arm": [6.0]})
    assert halted.commands == {"halt": 1.0}
    learner.push(halted)
    s = learner.push(rt.step({"arm": [1.0]}))
    third = f32(f32(0.5) / f32(1.5))
    assert s.commands == {"halt": third}
    assert s.partial.metrics["feedback.command.halt"] == third
    assert s.partial.commands == {}  # the newest step's own commands
    assert s.anomaly_score == 1.0  # "instability" of the newest step


def test_partial_observation_metrics():
    g = r.GravityField(1.0)
    g.add_well("a", r.GravityWell.newtonian(2.0))
    rt = make_runtime(channels={"a": 1, "b": 1, "total": 1}, desires={"b": 0.0, "a": 0.0, "total": 0.5},
                      dynamics=r.ZSpaceDynamics(gravity=g))
    step = rt.step({"a": [1.0], "b": [3.0], "total": [2.5]})
    s = r.TemporalFeedbackLearner(2).push(step)
    p = s.partial
    assert p.gradient == [3.0, 3.0, 2.0]  # a: 1 - (-2), b: 3 - 0, total: 2 - 0
    m = p.metrics
    assert m["psi.energy"] == 6.0 and m["psi.failsafe"] == 1.0 and m["psi.anomalies"] == 1.0
    assert m["desire.energy.total"] == 2.0  # the channel "total" replaced the sum
    assert m["gravity.energy.total"] == -2.0 and m["gravity.energy.a"] == -2.0
    assert m["sensor.norm.a"] == 1.0 and m["sensor.norm.mean"] == f32(6.5 / 3)
    assert s.latest_sensor_norm == f32(6.5 / 3)
    assert p.commands == {"halt": 1.0}
    assert s.anomaly_score == 3.0  # one anomaly, failsafe, halted
    assert p is not s.partial and s.partial.metrics == m


def test_vision_alignment_is_discounted_over_snapshots():
    rt = make_runtime(channels={"arm": 2}, desires={"arm": 0.0})
    sync = r.VisionFeedbackSynchronizer("arm")
    learner = r.TemporalFeedbackLearner(3, discount=0.5)
    first = rt.step({"arm": [3, 4]})
    learner.push(first, sync.sync(first, [[2, 0, 0, 0]]))  # alignment 0.4
    plain = learner.push(rt.step({"arm": [3, 4]}))
    # Only the older step has an alignment: its weight 0.5 cancels.
    assert plain.discounted_alignment == f32(0.4)
    assert plain.partial.metrics["vision.alignment.discounted"] == f32(0.4)
    assert "vision.alignment" not in plain.partial.metrics
    third = rt.step({"arm": [6, 8]})
    snap = sync.sync(third, [[1, 0, 0, 0], [3, 1, 1, 1]])  # mean 2, rms sqrt 5, alignment 0.2
    s = learner.push(third, snap)
    assert s.discounted_alignment == f32(f32(f32(0.2) + f32(0.4) * f32(0.25)) / f32(1.25))
    assert s.partial.gradient == [10.0, f32(0.2), f32(math.sqrt(5))]
    assert s.partial.metrics["vision.energy.mean"] == 2.0
    with pytest.raises(TypeError, match="argument 'vision'"):
        learner.push(third, {"alignment": 1.0})
    with pytest.raises(TypeError, match="argument 'step'"):
        learner.push(snap)


def test_anomaly_score_and_empty_gradient():
    rt = make_runtime(channels={"arm": 1}, telemetry=r.PsiTelemetry(stability_threshold=2.0))
    step = rt.step({"arm": [50.0]})
    assert step.telemetry.anomalies == ["instability", "norm_overflow"] and step.halted
    bridge = r.ZSpaceTrainerBridge(2, discount=0.5)
    sample = bridge.push(step)
    t = sample.metrics
    assert t.drs == 4.0
    assert sample.partial.gradient == [] and t.gradient == [0.0]  # energy minus gravity
    assert (t.speed, t.memory, t.stability) == (50.0, 0.0, 1.0)

    empty = make_runtime(channels={})
    s = r.ZSpaceTrainerBridge(1).push(empty.step({}))
    assert s.partial.metrics["sensor.norm.mean"] == 0.0 and s.metrics.speed == 0.0
    assert s.partial.gradient == [] and s.metrics.gradient == [0.0]


def test_bridge_sample_from_the_summary():
    g = r.GravityField(1.0)
    g.add_well("arm", r.GravityWell.newtonian(2.0))
    rt = make_runtime(desires={"arm": 0.0}, dynamics=r.ZSpaceDynamics(gravity=g))
    learner = r.TemporalFeedbackLearner(3, discount=0.5)
    bridge = r.ZSpaceTrainerBridge(3, discount=0.5)
    for value in (1.0, 2.0):
        step = rt.step({"arm": [value]})
        summary, sample = learner.push(step), bridge.push(step)
    t = sample.metrics
    assert t.memory == f32(summary.discounted_gravity + summary.discounted_energy)
    assert t.stability == summary.discounted_stability and t.drs == summary.anomaly_score
    assert t.speed == summary.latest_sensor_norm == 2.0
    assert t.gradient == summary.partial.gradient == [3.0]  # 2 - (-1)
    assert sample.partial.metrics == summary.partial.metrics
    assert sample.metrics is not sample.metrics


def test_episode_builder_capacity_and_flush():
    rt = totals_runtime()
    b = r.ZSpaceTrainerEpisodeBuilder(8, discount=1.0, capacity=2)
    assert b.flush() is None
    assert b.push(rt.step({"arm": [1.0]}), end_episode=False) is None
    assert b.push(rt.step({"arm": [3.0]}), None, end_episode=False) is None
    with pytest.raises(ValueError) as info:
        b.push(rt.step({"arm": [100.0]}), end_episode=False)
    assert str(info.value) == FEEDBACK_ERROR + "episode capacity exceeded before flush"
    ep = b.flush()
    assert ep.length == 2 and len(ep.samples) == 2
    memories = [s.metrics.memory for s in ep.samples]
    assert memories == [1.0, 2.0]  # discount 1: plain means 1, (1 + 3) / 2
    assert ep.average_memory == f32(3.0 / 2)
    assert ep.average_drs == f32(sum(s.metrics.drs for s in ep.samples) / 2)
    assert ep.average_stability == f32(sum(f32(s.metrics.stability) for s in ep.samples) / 2)
    assert ep.samples[0] is not ep.samples[0]
    assert b.flush() is None
    # The refused step never reached the learner; flushing kept its history.
    last = b.push(rt.step({"arm": [5.0]}), end_episode=True)
    assert last.length == 1 and last.samples[0].metrics.memory == f32(9.0 / 3)
    assert b.flush() is None
    with pytest.raises(TypeError):
        b.push(rt.step({"arm": [5.0]}))  # end_episode is required
    with pytest.raises(TypeError, match="argument 'end_episode'"):
        b.push(rt.step({"arm": [5.0]}), end_episode=1)


def test_end_episode_hands_over_every_held_sample():
    rt = totals_runtime()
    b = r.ZSpaceTrainerEpisodeBuilder(2, discount=0.5, capacity=3)
    b.push(rt.step({"arm": [2.0]}), end_episode=False)
    b.push(rt.step({"arm": [4.0]}), end_episode=False)
    ep = b.push(rt.step({"arm": [4.0]}), end_episode=True)
    assert ep.length == 3
    # Horizon 2: the third sample weighs 4 and 4, not the first step's 2.
    assert [s.metrics.memory for s in ep.samples] == [2.0, f32(f32(5.0) / f32(1.5)), 4.0]
    assert [s.partial.weight for s in ep.samples] == [1.0, 1.5, 1.5]
    assert b.push(rt.step({"arm": [1.0]}), end_episode=False) is None
