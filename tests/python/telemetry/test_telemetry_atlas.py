"""The atlas classes of quenlith.telemetry: fragments, frames, routes and the
route reports as dictionaries with fixed keys."""

import math
import time

import pytest

import quenlith
import quenlith_native

t = quenlith.telemetry

SUMMARY_KEYS = [
    "frames", "latest_timestamp", "mean_loop_support", "loop_std", "loop_min", "loop_max", "loop_total",
    "loop_trend", "latest_collapse_total", "collapse_trend", "latest_z_signal", "z_signal_trend",
    "maintainer_status", "maintainer_diagnostic", "suggested_max_scale", "suggested_pressure", "script_hint",
    "total_notes", "latest_notes", "districts", "concept_pulses",
]
FOCUS_KEYS = ["name", "coverage", "mean", "latest", "delta", "momentum", "std_dev"]


def frame(ts, **metrics):
    return t.AtlasFrame.from_metrics(metrics, timestamp=ts)


def test_module_shape_and_shared_classes():
    assert t.__all__ == ["DashboardMetric", "DashboardEvent", "DashboardFrame", "DashboardRing", "AtlasMetric",
                         "AtlasFragment", "AtlasFrame", "AtlasRoute", "metric_root_token", "infer_district",
                         "current"]
    assert t.__doc__ == "Telemetry dashboards and runtime metrics"
    assert quenlith_native.telemetry.AtlasRoute is t.AtlasRoute
    for name in ["DashboardMetric", "DashboardEvent", "DashboardFrame", "DashboardRing"]:
        assert getattr(quenlith, name) is getattr(t, name)
    assert not hasattr(quenlith, "AtlasRoute") and not hasattr(quenlith, "DashboardRingIter")
    assert t.SoftlogicZFeedback is quenlith.zspace.SoftlogicZFeedback
    assert t.ZSpaceRegionDescriptor is quenlith.zspace.ZSpaceRegionDescriptor
    assert t.AtlasRoute.__module__ == "quenlith.telemetry"
    assert t.AtlasFragment.__text_signature__ == "(timestamp=None)"
    assert t.AtlasRoute.beacons.__text_signature__ == "($self, limit=8)"


def test_fragment_timestamp_metrics_and_notes():
    f = t.AtlasFragment()
    assert f.is_empty() and f.timestamp is None and f.to_frame() is None
    f.set_timestamp(10.0)
    assert not f.is_empty()
    fr = f.to_frame()
    assert fr.timestamp == 10.0 and fr.metrics() == []
    for bad in [math.nan, 1e39]:
        f.push_metric("bad", bad)
    assert f.metrics() == []
    f.push_metric("  spaced ", 2.0, district="Core")
    assert [(m.name, m.value, m.district) for m in f.metrics()] == [("  spaced ", 2.0, "Core")]
    assert [m.name for m in f.to_frame().metrics()] == ["spaced"]
    f.push_note("   ")
    f.push_note("  hello  ")
    f.push_note("hello")
    assert f.notes() == ["hello", "hello"]
    assert f.to_frame().notes() == ["hello"]
    with pytest.raises(ValueError, match="timestamp must be finite"):
        f.set_timestamp(math.inf)
    with pytest.raises(ValueError, match="timestamp must be finite"):
        t.AtlasFragment(timestamp=1e39)
    assert f.timestamp == 10.0
    with pytest.raises(TypeError, match="argument 'timestamp'"):
        f.set_timestamp(None)
    assert t.AtlasFragment(timestamp=12345678.0).timestamp == 12345678.0  # narrowed to 32 bits


def newest_distinct_notes(notes, keep=256):
    # A frame's notes: each mention moves the note to the end; the newest `keep` stay.
    held = []
    for note in notes:
        note = note.strip()
        if not note:
            continue
        if note in held:
            held.remove(note)
        held.append(note)
    return held[-keep:]


@pytest.mark.parametrize("notes", [
    [f"n{i}" for i in range(3000)],
    # Notes mentioned again after many others, long after they left the newest 256.
    [f"c{i % 700}" for i in range(4000)],
    [f"r{(i * i) % 613}" for i in range(5000)],
    [f"s{i % 300}" for i in range(1500)] + ["s0", " s1 ", "   "] + [f"t{i}" for i in range(200)],
], ids=["distinct", "cycle", "scattered", "recent-repeats"])
def test_frame_keeps_the_newest_distinct_notes_of_a_long_fragment(notes):
    f = t.AtlasFragment()
    f.set_timestamp(1.0)
    for note in notes:
        f.push_note(note)
    assert f.to_frame().notes() == newest_distinct_notes(notes)


def test_frame_from_metrics():
    fr = t.AtlasFrame.from_metrics({"a": 1.0, "b": math.nan})
    assert [m.name for m in fr.metrics()] == ["a"]
    assert fr.metric_value("b") is None and fr.metric_value("a") == 1.0
    assert abs(t.AtlasFrame.from_metrics({}).timestamp - time.time()) <= 256
    for ts in [0.0, -5.0]:
        assert t.AtlasFrame.from_metrics({}, timestamp=ts).timestamp == pytest.approx(1.1920929e-7, rel=1e-6)
    for ts in [math.nan, 1e39]:
        with pytest.raises(ValueError, match="timestamp must be finite"):
            t.AtlasFrame.from_metrics({}, timestamp=ts)
    with pytest.raises(TypeError, match="argument 'metrics'"):
        t.AtlasFrame.from_metrics([("a", 1.0)])
    with pytest.raises(TypeError, match="argument 'metrics'"):
        t.AtlasFrame.from_metrics({"a": "x"})
    with pytest.raises(TypeError):
        t.AtlasFrame.from_metrics({}, 1.0)  # timestamp is keyword-only
    with pytest.raises(TypeError, match="No constructor defined for AtlasFrame"):
        t.AtlasFrame()
    districts = frame(1.0, **{"psi.total": 1.0, "z.bias": 2.0}).districts()
    assert [d["name"] for d in districts] == ["Concourse", "Substrate"]
    assert list(districts[0]) == ["name", "mean", "span", "metrics"] and districts[0]["span"] == 0.0
    pref = frame(1.0, **{"b.x": 1.0, "a.y": 2.0, "c": 3.0}).metrics_with_prefix("")
    assert [m.name for m in pref] == ["a.y", "b.x", "c"]


def test_module_functions():
    assert t.metric_root_token("") == "" and t.infer_district("") == "Unknown"
    assert t.infer_district("psi.total") == "Concourse"
    assert t.metric_root_token("  psi.total ") == "psi"
    assert t.current() is None or isinstance(t.current(), t.SoftlogicZFeedback)


def test_route_push_and_bounds():
    r = t.AtlasRoute()
    assert r.is_empty() and r.len() == 0 and r.latest_timestamp() is None
    for ts in [1.0, 2.0, 3.0]:
        r.push_bounded(frame(ts, a=ts), 2)
    assert r.len() == 2 and r.latest_timestamp() == 3.0
    unbounded = t.AtlasRoute()
    for ts in [1.0, 2.0, 3.0]:
        unbounded.push_bounded(frame(ts), 0)
    assert unbounded.len() == 3
    with pytest.raises(TypeError, match="argument 'frame'"):
        r.push_bounded("frame", 1)
    with pytest.raises((TypeError, OverflowError)):
        r.push_bounded(frame(4.0), -1)
    assert r.len() == 2


def test_empty_route_reports():
    r = t.AtlasRoute()
    s = r.summary()
    assert list(s) == SUMMARY_KEYS
    for key in ["frames", "total_notes", "latest_timestamp", "mean_loop_support", "loop_std", "loop_min",
                "loop_max", "loop_total"]:
        assert s[key] == 0
    assert all(s[k] is None for k in SUMMARY_KEYS[7:17])
    assert s["latest_notes"] == [] and s["districts"] == [] and s["concept_pulses"] == []
    assert r.beacons() == [] and r.perspective_for("Concourse") is None


def test_route_reports_from_real_frames():
    r = t.AtlasRoute()
    r.push_bounded(frame(1.0, **{"psi.total": 1.0, "psi.loss": 4.0}), 0)
    r.push_bounded(frame(2.0, **{"psi.total": 2.0, "psi.loss": 1.0}), 0)
    s = r.summary()
    assert list(s) == SUMMARY_KEYS and s["frames"] == 2 and s["latest_timestamp"] == 2.0
    (d,) = s["districts"]
    assert list(d) == ["name", "coverage", "mean", "latest", "min", "max", "delta", "std_dev", "focus"]
    assert d["name"] == "Concourse" and d["coverage"] == 2 and d["mean"] == 2.0
    assert [list(f) for f in d["focus"]] == [FOCUS_KEYS, FOCUS_KEYS]
    beacons = r.beacons()
    assert [b["metric"] for b in beacons] == ["psi.loss", "psi.total"]
    assert list(beacons[0]) == ["district", "metric", "coverage", "mean", "latest", "delta", "momentum",
                                "volatility", "intensity", "trend", "narrative"]
    assert beacons[0]["trend"] == "falling" and beacons[1]["trend"] == "rising"
    assert beacons[0]["narrative"].startswith("Concourse::psi.loss is easing (\u0394 -3.000")
    assert len(r.beacons(1)) == 1 and len(r.beacons(0)) == 2
    p = r.perspective_for("Concourse")
    assert list(p) == ["district", "coverage", "mean", "latest", "delta", "momentum", "volatility", "stability",
                       "guidance", "focus"]
    assert [f["name"] for f in r.perspective_for("Concourse", ["psi.t"])["focus"]] == ["psi.total"]
    assert len(r.perspective_for("Concourse", ["nope"])["focus"]) == 2
    assert r.perspective_for("Concourse", []) == p
    assert r.perspective_for("concourse") is None
    with pytest.raises(TypeError):
        r.perspective_for("Concourse", "psi")
    with pytest.raises(TypeError, match="argument 'district'"):
        r.perspective_for(3)
    with pytest.raises((TypeError, OverflowError)):
        r.beacons(-1)
