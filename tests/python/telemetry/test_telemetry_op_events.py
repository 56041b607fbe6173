"""Telemetry operations report their metadata events through the plugin bridge."""
import math

import pytest

from meta_events import metas, named  # noqa: F401 (metas is a fixture)
import quenlith
from quenlith import telemetry as t


def test_atlas_summary_of_an_empty_route(metas):
    t.AtlasRoute().summary()
    (d,) = named(metas, "atlas_route_summary")
    assert len(d) == 48 and list(d) == sorted(d)
    assert d["kind"] == "qn_core_atlas_route_summary" and d["frames"] == 0
    assert d["loop_min"] is None and d["coherence"] == "expressive" and d["maintainer_status"] == "none"
    assert d["has_beacon"] is False and d["top_beacon_metric"] == "" and d["flux_loop_range"] == 0.0


def test_dashboard_push_reports_the_ingest(metas):
    ring = t.DashboardRing(2)
    for _ in range(3):
        frame = t.DashboardFrame()
        frame.push_metric(t.DashboardMetric("a", 1.5))
        frame.push_metric(t.DashboardMetric("b", math.nan))
        ring.push(frame)
    d = named(metas, "dashboard_frame_ingest")[-1]
    assert len(d) == 13
    assert (d["capacity"], d["retained_frames"], d["metrics"], d["finite_metrics"], d["nonfinite_metrics"]) == (
        2, 2, 2, 1, 1)
    assert d["max_metric_abs"] == 1.5 and type(d["max_metric_abs"]) is float


def test_hypergrad_noncollapse_snapshot_reports(metas):
    h = quenlith.Hypergrad(-1.0, 0.1, 2, 2)
    h.noncollapse_snapshot()
    d = named(metas, "noncollapse_hypergrad_snapshot")[-1]
    assert len(d) == 22
    assert d["kind"] == "qn_core_noncollapse_hypergrad_snapshot" and d["phase"] == "none"
    assert d["dominant_channel"] == 2**64 - 1 and d["has_band_energy"] is False
    assert d["has_hypergrad"] is True and d["hypergrad_l2"] == 0.0
