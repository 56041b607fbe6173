"""The dashboard classes of quenlith.telemetry: records, frames, the bounded
ring and its iterators, and the ring's thread binding."""

import math
import threading
import time

import pytest

import quenlith

t = quenlith.telemetry


def frame_with(name, ts=1.0):
    f = t.DashboardFrame(ts)
    f.push_metric(t.DashboardMetric(name, 1.0))
    return f


def names(frames):
    return [f.metrics[0].name for f in frames]


def test_metric_and_event_records():
    m = t.DashboardMetric("loss", math.nan)
    assert m.name == "loss" and math.isnan(m.value) and m.unit is None and m.trend is None
    m2 = t.DashboardMetric("lat", 2.5, unit="ms", trend=-0.5)
    assert (m2.unit, m2.trend) == ("ms", -0.5)
    for given, read in [("info", "info"), ("WARNING", "warning"), ("CrItIcAl", "critical")]:
        assert t.DashboardEvent("msg", given).severity == read
    with pytest.raises(ValueError, match="unknown severity 'loud'"):
        t.DashboardEvent("msg", "LOUD")
    with pytest.raises(ValueError, match="unknown severity ' info'"):
        t.DashboardEvent("msg", " info")
    with pytest.raises(TypeError, match="argument 'value'"):
        t.DashboardMetric("x", "1")
    with pytest.raises(TypeError, match="argument 'name'"):
        t.DashboardMetric(1, 1.0)
    assert t.DashboardMetric.__text_signature__ == "(name, value, unit=None, trend=None)"


def test_frame_time_and_copies():
    for ts in [1.5, -2.25, 0.0]:
        assert t.DashboardFrame(ts).timestamp == ts
    assert abs(t.DashboardFrame().timestamp - time.time()) < 5
    assert t.DashboardFrame(1e12).timestamp == 1e12  # beyond a single nanosecond count
    for bad in [math.nan, math.inf, -math.inf, 1e300]:
        with pytest.raises(ValueError, match="timestamp must be finite"):
            t.DashboardFrame(bad)
    f = t.DashboardFrame(3.0)
    m = t.DashboardMetric("a", 1.0)
    f.push_metric(m)
    f.push_event(t.DashboardEvent("hi", "warning"))
    assert [x.name for x in f.metrics] == ["a"] and [e.severity for e in f.events] == ["warning"]
    assert f.metrics[0] is not f.metrics[0]  # new objects per read
    with pytest.raises(TypeError, match="argument 'metric'"):
        f.push_metric("a")
    with pytest.raises(TypeError, match="argument 'event'"):
        f.push_event(m)


def test_ring_capacity_latest_and_iteration():
    zero = t.DashboardRing(0)
    zero.push(frame_with("first"))
    zero.push(frame_with("second"))
    assert zero.latest().metrics[0].name == "second" and names(zero) == ["second"]

    ring = t.DashboardRing(3)
    assert ring.latest() is None and list(ring) == []
    for n in "ABCD":
        ring.push(frame_with(n))
    assert names(ring) == ["B", "C", "D"] and names(ring.iter()) == ["B", "C", "D"]
    assert ring.latest().metrics[0].name == "D"

    before = ring.iter()
    other = iter(ring)
    ring.push(frame_with("E"))
    assert names(before) == ["B", "C", "D"]
    assert next(other).metrics[0].name == "B" and next(other).metrics[0].name == "C"
    it = ring.iter()
    assert iter(it) is it
    assert len(list(it)) == 3
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises((TypeError, OverflowError)):
        t.DashboardRing(-1)
    with pytest.raises(TypeError, match="argument 'frame'"):
        ring.push("frame")
    with pytest.raises(TypeError):
        len(ring)
    with pytest.raises(TypeError, match="No constructor defined for DashboardRingIter"):
        type(it)()


def test_pushed_frame_is_copied():
    ring = t.DashboardRing(2)
    f = frame_with("a")
    ring.push(f)
    f.push_metric(t.DashboardMetric("late", 2.0))
    assert [m.name for m in ring.latest().metrics] == ["a"]


@pytest.mark.parametrize("make, type_name", [
    (lambda: t.DashboardRing(2), "quenlith::telemetry::PyDashboardRing"),
    (lambda: t.DashboardRing(2).iter(), "quenlith::telemetry::PyDashboardRingIter"),
])
def test_ring_objects_are_bound_to_their_thread(make, type_name):
    obj = make()
    errors = []

    def use():
        try:
            if isinstance(obj, t.DashboardRing):
                obj.latest()
            else:
                next(obj)
        except BaseException as e:  # the panic exception is a BaseException
            errors.append(str(e))

    th = threading.Thread(target=use)
    th.start()
    th.join()
    assert errors == [type_name + " is unsendable, but sent to another thread"]
