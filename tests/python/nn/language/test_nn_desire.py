"""DesirePipeline, DesireTelemetryBundle, DesireTrainerBridge and DesireRoundtableBridge."""
import math
import time

import pytest

import quenlith as q
from layer_threads import raised_on_another_thread

nn = q.nn

LOGITS8 = [0.1 * i for i in range(8)]


def f32(x):
    import struct
    return struct.unpack("f", struct.pack("f", x))[0]


# ---- construction -------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, text", [
    ((0,), {}, RuntimeError, "invalid value: vocab_size must be >= 1"),
    ((0,), {"concepts": 0}, RuntimeError, "invalid value: vocab_size must be >= 1"),
    ((4,), {"concepts": 0}, RuntimeError, "invalid value: concepts must be >= 1"),
    ((-1,), {}, OverflowError, ""),
    ((4,), {"concepts": "x"}, TypeError, "argument 'concepts'"),
    ((4,), {"temp_max": "x", "concepts": "y"}, TypeError, "argument 'concepts'"),
    ((4,), {"bundle": object()}, TypeError, "argument 'bundle'"),
    ((4,), {"bundle": nn.DesireTrainerBridge()}, TypeError, "argument 'bundle'"),
    ((4, 3), {}, TypeError, ""),
])
def test_construction_errors(args, kwargs, error, text):
    with pytest.raises(error) as info:
        nn.DesirePipeline(*args, **kwargs)
    assert text in str(info.value)


def test_text_signature_and_keyword_vocab():
    assert nn.DesirePipeline.__text_signature__ == (
        "(vocab_size, *, concepts=3, alpha_end=0.2, beta_end=0.1, gamma=0.04, lambda_=0.02, "
        "observation_horizon=1, integration_horizon=2, target_entropy=0.8, eta=0.4, temp_min=0.4, "
        "temp_max=1.6, score_thresh=0.0, min_samples=2, cooldown_sec=0, bundle=None)")
    assert repr(nn.DesirePipeline(vocab_size=3)) == "DesirePipeline(vocab_size=3, sinks=0)"


@pytest.mark.parametrize("vocab, concepts", [(1, 3), (1, 1), (2, 5), (9, 4)])
def test_small_setups_step(vocab, concepts):
    p = nn.DesirePipeline(vocab, concepts=concepts)
    r = p.step([0.5] * vocab, 0)
    assert r["phase"] == "observation"
    assert all(0 <= i < vocab for i in r["indices"])
    assert len(r["probabilities"]) == len(r["indices"]) == len(r["logit_offsets"])


@pytest.mark.parametrize("kwargs, temperature", [
    ({}, 1.0),
    ({"temp_min": 2.0, "temp_max": 1.5}, 2.0),
    ({"temp_min": 0.0, "temp_max": 0.0}, f32(0.001)),
    ({"temp_min": math.nan}, 1.0),
    # A NaN maximum becomes the minimum: the temperature is held there.
    ({"temp_max": math.nan}, f32(0.4)),
])
def test_temperature_rules(kwargs, temperature):
    # eta 0 keeps the temperature where construction put it.
    p = nn.DesirePipeline(3, eta=0.0, **kwargs)
    for _ in range(2):
        assert p.step([0.1, 0.2, 0.3], 0)["temperature"] == temperature


@pytest.mark.parametrize("kwargs, sinks", [
    ({}, 2), ({"trainer": False}, 1), ({"roundtable": False}, 1), ({"trainer": False, "roundtable": False}, 0),
])
def test_sinks_follow_the_bundle(kwargs, sinks):
    p = nn.DesirePipeline(8, bundle=nn.DesireTelemetryBundle(**kwargs))
    assert p.sink_count() == sinks
    assert repr(p) == f"DesirePipeline(vocab_size=8, sinks={sinks})"
    assert p.flush() is None


# ---- step -----------------------------------------------------------------------

STEP_KEYS = ["phase", "temperature", "entropy", "hypergrad_penalty", "noncollapse_snapshot", "weights", "indices",
             "probabilities", "logit_offsets", "triggered"]


@pytest.mark.parametrize("args, kwargs, error, text", [
    (([0.0] * 3, 0), {}, ValueError, "logits length mismatch (expected 4, got 3)"),
    (([0.0] * 5, 0), {}, ValueError, "logits length mismatch (expected 4, got 5)"),
    (([0.0] * 4, 4), {}, ValueError, "previous_token out of range (expected < 4, got 4)"),
    (([0.0] * 4, 0), {"concept": [], "window": []}, ValueError,
     "concept and window are mutually exclusive; supply only one"),
    (([0.0] * 4, 0), {"window": [(1, 1.0), (4, 1.0)]}, ValueError,
     "window token out of range (expected < 4, got 4)"),
    (([0.0] * 4, 0), {"window": [(1, math.nan)]}, ValueError, "window weights must be finite and non-negative"),
    (([0.0] * 4, 0), {"window": [(1, math.inf)]}, ValueError, "window weights must be finite and non-negative"),
    (([0.0] * 4, 0), {"window": [(1, -0.5), (9, 1.0)]}, ValueError,
     "window weights must be finite and non-negative"),
    # Conversion comes first, in signature order.
    (([0.0] * 3, -1), {}, OverflowError, ""),
    (("abcd", 0), {}, TypeError, "argument 'logits': Can't extract `str` to `Vec`"),
    (([0.0] * 4, 0), {"concept": "ab"}, TypeError, "argument 'concept': Can't extract `str` to `Vec`"),
    (([0.0] * 4, 0), {"window": "ab"}, TypeError, "argument 'window': Can't extract `str` to `Vec`"),
    (([0.0] * 4, 0), {"window": [[1, 1.0]]}, TypeError, "argument 'window'"),
    (([0.0] * 4, 0), {"window": [(1, 1.0, 2)]}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
    (([0.0] * 3, 0), {"window": [(-1, 1.0)]}, OverflowError, ""),
])
def test_step_checks_in_order(args, kwargs, error, text):
    p = nn.DesirePipeline(4, bundle=nn.DesireTelemetryBundle())
    with pytest.raises(error) as info:
        p.step(*args, **kwargs)
    assert text in str(info.value)
    if text.startswith("expected tuple"):
        assert "argument" not in str(info.value)


def test_rejected_steps_change_nothing():
    bundle = nn.DesireTelemetryBundle()
    p = nn.DesirePipeline(4, bundle=bundle)
    with pytest.raises(ValueError):
        p.step([0.0] * 4, 0, window=[(1, -1.0)])
    assert bundle.trainer_bridge().len() == 0
    # The first step of a pipeline is still the observation step.
    assert p.step([0.0] * 4, 0, window=[(1, -0.0)])["phase"] == "observation"


def test_step_dict_keys_and_phases():
    p = nn.DesirePipeline(8, min_samples=0)
    phases = []
    for i in range(4):
        r = p.step(LOGITS8, i, concept=[0.2, 0.3, 0.5] if i == 1 else None)
        phases.append(r["phase"])
        keys = STEP_KEYS + (["trigger"] if r["triggered"] else [])
        assert list(r) == keys
        assert list(r["weights"]) == ["alpha", "beta", "gamma", "lambda"]
        assert list(r["noncollapse_snapshot"]) == ["hypergrad_penalty", "phase"]
        assert r["noncollapse_snapshot"] == {"hypergrad_penalty": r["hypergrad_penalty"], "phase": r["phase"]}
        if r["triggered"]:
            assert list(r["trigger"]) == ["mean_penalty", "mean_entropy", "temperature", "samples"]
            assert isinstance(r["trigger"]["samples"], int)
        assert math.isclose(sum(r["probabilities"]), 1.0, rel_tol=1e-5)
    assert phases == ["observation", "injection", "integration", "integration"]


def test_step_without_trigger_or_geometry_bias():
    r = nn.DesirePipeline(8).step(LOGITS8, 0)
    assert r["triggered"] is False
    for key in ("trigger", "geometry_bias_metrics", "geometry_bias_coherence"):
        assert key not in r


# ---- geometry bias -------------------------------------------------------------

def test_geometry_bias_after_one_ingest_and_step():
    p = nn.DesirePipeline(8)
    assert p.geometry_bias_metrics() is None and p.geometry_bias_coherence() is None
    before = int(time.time() * 1000)
    p.ingest_geometry_bias([2.0, 2.0])
    r = p.step(LOGITS8, 0)
    after = int(time.time() * 1000) + 1
    c = r["geometry_bias_coherence"]
    assert list(c) == ["z_energy", "roundtable_energy", "composite_energy", "balance", "coherence", "timestamp_ms"]
    assert (c["z_energy"], c["roundtable_energy"], c["composite_energy"], c["balance"]) == (0.5, 0.0, 0.5, 1.0)
    assert c["coherence"] == c["composite_energy"]
    assert before <= c["timestamp_ms"] <= after
    m = r["geometry_bias_metrics"]
    assert list(m) == ["accuracy_mean", "fairness_mean", "window", "latest"]
    assert m["accuracy_mean"] == pytest.approx(2 / 3, rel=1e-6)
    assert m["fairness_mean"] == 0.0 and m["window"] == 16
    assert list(m["latest"]) == ["accuracy", "fairness", "timestamp_ms"]
    assert m["latest"]["timestamp_ms"] == c["timestamp_ms"]
    assert p.geometry_bias_metrics() == m and p.geometry_bias_coherence() == c

    # Training context: no new samples, the metrics stay.
    p.set_bias_context("TRAINING")
    assert p.bias_context == "training"
    p.ingest_geometry_bias([4.0], source="roundtable")
    r = p.step(LOGITS8, 0)
    assert r["geometry_bias_metrics"] == m and r["geometry_bias_coherence"] == c

    p.clear_geometry_bias()
    assert p.geometry_bias_metrics() is None and p.geometry_bias_coherence() is None
    r = p.step(LOGITS8, 0)
    assert "geometry_bias_metrics" not in r


def test_geometry_bias_both_sources():
    p = nn.DesirePipeline(4)
    p.ingest_geometry_bias([2.0, 2.0], source="Z-Space")
    p.ingest_geometry_bias([5.0], source="roundtable")
    p.step([0.0] * 4, 0)
    c = p.geometry_bias_coherence()
    assert c["z_energy"] == 0.5 and c["roundtable_energy"] == 0.5
    assert c["balance"] == 0.0 and c["composite_energy"] == 1.0
    assert p.geometry_bias_metrics()["fairness_mean"] == 1.0
    assert p.geometry_bias_metrics()["accuracy_mean"] == 0.5


@pytest.mark.parametrize("source", ["zspace", "z_space", "z-space", "ZSPACE"])
def test_zspace_source_names(source):
    p = nn.DesirePipeline(4)
    p.ingest_geometry_bias([2.0, 2.0], source=source)
    p.step([0.0] * 4, 0)
    assert p.geometry_bias_coherence()["z_energy"] == 0.5


def test_context_and_source_errors():
    p = nn.DesirePipeline(4)
    assert p.bias_context == "inference"
    with pytest.raises(ValueError) as info:
        p.set_bias_context("TRAİNING")
    assert str(info.value) == "unsupported geometry bias context 'traİning', expected 'inference' or 'training'"
    assert p.bias_context == "inference"
    with pytest.raises(AttributeError):
        p.bias_context = "training"
    with pytest.raises(ValueError) as info:
        p.ingest_geometry_bias([1.0], source="Round Table")
    assert str(info.value) == "unsupported geometry bias source 'round table', expected 'zspace' or 'roundtable'"
    assert p.geometry_bias_metrics() is None
    with pytest.raises(RuntimeError) as info:
        p.ingest_geometry_bias([1.0, math.inf])
    assert str(info.value) == "invalid value: geometry bias signal must be finite"
    # The state exists now but holds no sample.
    assert p.geometry_bias_metrics() is None
    with pytest.raises(TypeError, match="argument 'signal'"):
        p.ingest_geometry_bias("12")


# ---- bundles and bridges ----------------------------------------------------------

SUMMARY_KEYS = ["total", "observation", "injection", "integration", "triggers", "mean_entropy", "mean_temperature",
                "mean_penalty", "mean_alpha", "mean_beta", "mean_gamma", "mean_lambda", "trigger_mean_penalty",
                "trigger_mean_entropy", "trigger_mean_temperature", "trigger_mean_samples"]
ROUNDTABLE_KEYS = ["steps", "triggers", "mean_entropy", "mean_temperature", "mean_alpha", "mean_beta",
                   "mean_gamma", "mean_lambda", "mean_above", "mean_here", "mean_beneath", "mean_drift",
                   "last_timestamp_ms"]


def test_bundle_reprs_and_presence():
    b = nn.DesireTelemetryBundle()
    assert repr(b) == "DesireTelemetryBundle(trainer=true, roundtable=true)"
    assert b.has_trainer() and b.has_roundtable()
    none = nn.DesireTelemetryBundle(trainer=False, roundtable=False)
    assert repr(none) == "DesireTelemetryBundle(trainer=false, roundtable=false)"
    assert not none.has_trainer() and not none.has_roundtable()
    assert none.trainer_bridge() is None and none.roundtable_bridge() is None
    assert none.drain_trainer_summary() is None and none.drain_roundtable_summary() is None
    assert nn.DesireTelemetryBundle.__text_signature__ == (
        "(*, trainer=True, roundtable=True, blend=0.35, drift_gain=0.35)")


@pytest.mark.parametrize("kwargs, name", [
    ({"trainer": 1}, "trainer"), ({"roundtable": None}, "roundtable"),
    # All four are converted even without a roundtable bridge.
    ({"roundtable": False, "blend": "x"}, "blend"), ({"drift_gain": []}, "drift_gain"),
])
def test_bundle_argument_errors(kwargs, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        nn.DesireTelemetryBundle(**kwargs)
    with pytest.raises(TypeError):
        nn.DesireTelemetryBundle(True)


@pytest.mark.parametrize("blend, drift, stored", [
    (1.5, -0.5, (1.0, 0.0)), (0.25, 0.75, (0.25, 0.75)), (math.nan, 2.0, (math.nan, 1.0)),
])
def test_blend_and_drift_are_clamped(blend, drift, stored):
    made = [nn.DesireRoundtableBridge(blend=blend, drift_gain=drift),
            nn.DesireTelemetryBundle(blend=blend, drift_gain=drift).roundtable_bridge()]
    for bridge in made:
        got = (bridge.blend, bridge.drift_gain)
        for g, s in zip(got, stored):
            assert (math.isnan(g) and math.isnan(s)) or g == s
    setter = nn.DesireRoundtableBridge()
    setter.blend, setter.drift_gain = blend, drift
    assert repr(setter).startswith("DesireRoundtableBridge(blend=")
    for g, s in zip((setter.blend, setter.drift_gain), stored):
        assert (math.isnan(g) and math.isnan(s)) or g == s


def test_fresh_bridges():
    t = nn.DesireTrainerBridge()
    assert (t.len(), t.is_empty(), t.drain_summary(), repr(t)) == (0, True, None, "DesireTrainerBridge(len=0)")
    r = nn.DesireRoundtableBridge()
    assert repr(r) == "DesireRoundtableBridge(blend=0.35, drift_gain=0.35, len=0)"
    assert (r.len(), r.is_empty(), r.impulse(), r.drain_summary()) == (0, True, None, None)
    for bridge in (t, r, nn.DesireTelemetryBundle(), nn.MaxwellDesireBridge()):
        with pytest.raises(TypeError):
            len(bridge)
    assert nn.DesireTrainerBridge.__text_signature__ == "()"
    assert nn.DesireRoundtableBridge.__text_signature__ == "(*, blend=0.35, drift_gain=0.35)"


def test_property_errors():
    r = nn.DesireRoundtableBridge()
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del r.blend
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del r.drift_gain
    with pytest.raises(TypeError, match="argument 'blend'"):
        r.blend = "x"
    with pytest.raises(TypeError, match="argument 'drift_gain'"):
        r.drift_gain = None
    assert r.blend == f32(0.35)


def test_three_steps_fill_and_drain_both_queues():
    bundle = nn.DesireTelemetryBundle()
    trainer, roundtable = bundle.trainer_bridge(), bundle.roundtable_bridge()
    p = nn.DesirePipeline(8, bundle=bundle)
    before = int(time.time() * 1000)
    steps = [p.step(LOGITS8, i) for i in range(3)]
    after = int(time.time() * 1000) + 1
    assert trainer.len() == 3 and roundtable.len() == 3
    assert repr(trainer) == "DesireTrainerBridge(len=3)"
    assert repr(roundtable) == "DesireRoundtableBridge(blend=0.35, drift_gain=0.35, len=3)"

    s = bundle.drain_trainer_summary()
    assert list(s) == SUMMARY_KEYS
    assert s["total"] == 3 and s["observation"] + s["injection"] + s["integration"] == 3
    assert (s["observation"], s["injection"], s["integration"]) == (1, 1, 1)
    assert s["triggers"] == 0 and s["trigger_mean_samples"] == 0.0
    assert s["mean_entropy"] == pytest.approx(sum(x["entropy"] for x in steps) / 3, rel=1e-5)
    assert bundle.drain_trainer_summary() is None
    assert trainer.drain_summary() is None and trainer.len() == 0

    rs = roundtable.drain_summary()
    assert list(rs) == ROUNDTABLE_KEYS
    assert rs["steps"] == 3 and before <= rs["last_timestamp_ms"] <= after
    assert rs["mean_alpha"] == pytest.approx(sum(x["weights"]["alpha"] for x in steps) / 3, rel=1e-5)
    assert bundle.drain_roundtable_summary() is None

    # The latest impulse survives the drains: it is the third step's.
    impulse = roundtable.impulse()
    assert list(impulse) == ["multipliers", "drift", "timestamp_ms"]
    w = steps[2]["weights"]
    pos = [max(w[k], 0.0) for k in ("alpha", "gamma", "beta")]
    u = max(sum(pos), 1e-6)
    expected = tuple(min(max(1 + 0.35 * (x / u - 1 / 3), 0.35), 1.65) for x in pos)
    assert impulse["multipliers"] == pytest.approx(expected, rel=1e-5)
    assert impulse["drift"] == pytest.approx(0.35 * math.tanh(w["lambda"]), rel=1e-5)
    assert before <= impulse["timestamp_ms"] <= after
    assert bundle.roundtable_bridge().impulse() == impulse


def test_trainer_bridges_share_one_queue():
    bundle = nn.DesireTelemetryBundle()
    one, two = bundle.trainer_bridge(), bundle.trainer_bridge()
    assert one is not two
    p = nn.DesirePipeline(8, bundle=bundle)
    p.step(LOGITS8, 0)
    p.step(LOGITS8, 1)
    assert one.len() == two.len() == 2
    assert one.drain_summary()["total"] == 2
    assert two.len() == 0 and two.drain_summary() is None
    # A bridge made by its constructor shares nothing.
    alone = nn.DesireTrainerBridge()
    p.step(LOGITS8, 2)
    assert alone.len() == 0 and one.len() == 1


def test_blend_copies_are_independent():
    bundle = nn.DesireTelemetryBundle(blend=0.0)
    p = nn.DesirePipeline(8, bundle=bundle)  # the sink copies blend 0
    view = bundle.roundtable_bridge()
    view.blend = 1.0
    view.drift_gain = 0.0
    assert bundle.roundtable_bridge().blend == 0.0 and bundle.roundtable_bridge().drift_gain == f32(0.35)
    for i in range(3):
        p.step(LOGITS8, i)
    # Blend 0 gives multipliers 1, 1, 1 whatever the weights.
    assert view.impulse()["multipliers"] == (1.0, 1.0, 1.0)
    assert view.drain_summary()["mean_above"] == 1.0
    # A later pipeline copies the bundle's handle again, not the view's.
    q2 = nn.DesirePipeline(8, bundle=bundle)
    q2.step(LOGITS8, 0)
    assert view.impulse()["multipliers"] == (1.0, 1.0, 1.0)


def test_bridges_outlive_the_pipeline_and_bundle():
    bundle = nn.DesireTelemetryBundle()
    trainer = bundle.trainer_bridge()
    p = nn.DesirePipeline(8, bundle=bundle)
    p.step(LOGITS8, 0)
    del p, bundle
    assert trainer.len() == 1 and trainer.drain_summary()["total"] == 1


# ---- threads ------------------------------------------------------------------------

def test_thread_bound_desire_objects():
    bundle = nn.DesireTelemetryBundle()
    objects = [
        (nn.DesirePipeline(4, bundle=bundle), "PyDesirePipeline", lambda o: o.step([0.0] * 4, 0)),
        (nn.DesirePipeline(4), "PyDesirePipeline", lambda o: o.sink_count()),
        (bundle, "PyDesireTelemetryBundle", lambda o: o.drain_trainer_summary()),
        (bundle.trainer_bridge(), "PyDesireTrainerBridge", lambda o: o.len()),
        (bundle.roundtable_bridge(), "PyDesireRoundtableBridge", lambda o: o.blend),
        (nn.DesireRoundtableBridge(), "PyDesireRoundtableBridge", lambda o: o.impulse()),
    ]
    errors = raised_on_another_thread([lambda o=o, f=f: f(o) for o, _, f in objects])
    assert len(errors) == len(objects)
    for (name, text), (_, type_name, _) in zip(errors, objects):
        assert name == "PanicException"
        assert f"quenlith::nn::{type_name} is unsendable, but sent to another thread" in text
    # A bundle from this thread cannot be handed to a pipeline built elsewhere.
    errors = raised_on_another_thread([lambda: nn.DesirePipeline(4, bundle=bundle)])
    assert len(errors) == 1 and "PyDesireTelemetryBundle is unsendable" in errors[0][1]
    assert objects[0][0].step([0.0] * 4, 0)["phase"] == "observation"


@pytest.mark.parametrize("kwargs, alpha_end, beta_end", [
    ({}, 0.2, 0.1),
    ({"integration_horizon": 4}, 0.2, 0.1),
    ({"integration_horizon": 7, "observation_horizon": 3}, 0.2, 0.1),
    ({"alpha_end": 0.5, "beta_end": 0.3, "integration_horizon": 5}, 0.5, 0.3),
])
def test_alpha_and_beta_reach_their_end_after_one_step(kwargs, alpha_end, beta_end):
    # The ramps warm up over a single step whatever the horizons: 0 at step 0,
    # the end value from step 1 on; gamma and lambda stay constant.
    p = nn.DesirePipeline(4, **kwargs)
    weights = [p.step([0.1, 0.2, 0.3, 0.4], i)["weights"] for i in range(4)]
    assert [w["alpha"] for w in weights] == [0.0] + [f32(alpha_end)] * 3
    assert [w["beta"] for w in weights] == [0.0] + [f32(beta_end)] * 3
    assert {w["gamma"] for w in weights} == {f32(0.04)}
    assert {w["lambda"] for w in weights} == {f32(0.02)}
