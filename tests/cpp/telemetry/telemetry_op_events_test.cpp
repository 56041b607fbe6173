/*
 * Runs telemetry operations while an op capture is installed and checks the names, order and
 * payload fields of the events they emit. The usual path is to build a small input, construct the
 * capture, call the operation, then read a single event through only_meta or the list through
 * metas. Payload sizes are pinned, so a key added to or dropped from an emitter shows up as a
 * changed count. Many optional values appear as a has_ flag beside a zero or empty value.
 * Observers and the region loss slot are global, so the tests that change them restore or clear
 * them.
 */
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pure/hypergrad.h"
#include "telemetry/atlas_route.h"
#include "telemetry/attribution.h"
#include "telemetry/core_events.h"
#include "telemetry/dashboard.h"
#include "telemetry/monitoring.h"
#include "telemetry/noncollapse.h"
#include "telemetry/telemetry_hub.h"
#include "telemetry/zspace/zspace_visualizer.h"
#include "tensor/op_capture.h"

namespace qn::telemetry {
namespace {

using tensor::MetaValue;
using namespace tensor::optest;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Emits one summary into a capture of its own, so events from an earlier call cannot mix in. The
// payload is returned by value because the capture ends with this function.
MetaValue atlas_event(const AtlasRouteSummary& s) {
  OpCapture capture;
  emit_atlas_route_summary_metadata("atlas_route_summary", s);
  return only_meta(capture, "atlas_route_summary");
}

AtlasFocusMetric metric(std::string name, std::uint64_t coverage, float delta, float momentum) {
  AtlasFocusMetric m;
  m.name = std::move(name);
  m.coverage = coverage;
  m.delta = delta;
  m.momentum = momentum;
  return m;
}

// ---------------------------------------------------------------------------

TEST(TelemetryOpEventsAtlas, ARouteWithoutFrames) {
  // The capture has to exist before the call, since the event is sent during summary(). The
  // returned summary is dropped; the event is what is tested.
  OpCapture capture;
  AtlasRoute().summary();
  const MetaValue d = only_meta(capture, "atlas_route_summary");
  // The same 48 keys are expected with and without frames, so a reader can rely on every key being
  // there.
  EXPECT_EQ(d.size(), 48u);
  EXPECT_EQ(str_of(d, "kind"), "qn_core_atlas_route_summary");
  EXPECT_EQ(cnt(d, "frames"), 0u);
  // With no frames the loop minimum is null, while the timestamp and the flux figures read 0.
  EXPECT_TRUE(d.find("loop_min")->is_null());
  EXPECT_EQ(num(d, "latest_timestamp"), 0.0);
  EXPECT_EQ(str_of(d, "coherence"), "expressive");
  for (const char* key : {"flux_loop_range", "flux_loop_variability", "flux_collapse_drift", "flux_z_signal_drift",
                          "flux_note_density", "flux_concept_density", "top_beacon_intensity"})
    EXPECT_EQ(num(d, key), 0.0) << key;
  EXPECT_EQ(cnt(d, "districts"), 0u);
  EXPECT_EQ(str_of(d, "dominant_district"), "");
  EXPECT_EQ(str_of(d, "maintainer_status"), "none");
  EXPECT_FALSE(flag(d, "has_beacon"));
  EXPECT_EQ(str_of(d, "top_beacon_metric"), "");
  // This must stay an ASSERT: calling back() on an empty vector is undefined.
  ASSERT_FALSE(capture.ops().empty());
  EXPECT_EQ(capture.ops().back().input, (std::vector<std::size_t>{0, 0, 0}));
}

TEST(TelemetryOpEventsAtlas, CoherenceAtItsScoreBoundaries) {
  struct Case {
    float loop_range, loop_std, collapse_trend;
    std::uint64_t notes;
    const char* label;
  };
  // A score of 0.8 is already harmonic, 0.2 is turbulent and 0.6 lies in the band between. The
  // rows sit on such values so that a changed weight or comparison flips a label.
  const Case cases[] = {
      {0.0f, 0.0f, 0.0f, 0, "harmonic"},   // score 0.8
      {4.0f, 1.0f, 4.0f, 0, "turbulent"},  // score 0.2
      {4.0f, 1.0f, 0.0f, 2, "expressive"},  // 0.2 + 0.2 + 0.2 = 0.6
      {kNaN, kNaN, kNaN, 0, "expressive"},  // range and spread 0, the NaN drift counts 4: 0.6
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AtlasRouteSummary s;
    s.frames = 2;
    s.loop_min = 1.0f;
    // Starting from 1 makes the range come out exactly, as in 5 - 1 = 4. In the NaN row loop_min
    // stays finite and loop_max alone becomes NaN.
    s.loop_max = 1.0f + c.loop_range;
    s.loop_std = c.loop_std;
    s.collapse_trend = c.collapse_trend;
    s.total_notes = c.notes;
    const MetaValue d = atlas_event(s);
    EXPECT_EQ(d.size(), 48u);
    EXPECT_EQ(str_of(d, "coherence"), c.label);
    // No collapse total was set, and the flag is what tells this 0 from a measured total of 0.
    EXPECT_FALSE(flag(d, "has_collapse_total"));
    EXPECT_EQ(num(d, "latest_collapse_total"), 0.0);
  }
}

TEST(TelemetryOpEventsAtlas, DistrictsBeaconsAndPulses) {
  AtlasRouteSummary s;
  s.frames = 4;
  AtlasDistrictSummary a;
  a.name = "alpha";
  a.coverage = 4;
  a.delta = kNaN;
  // "zero" has the largest figures but no coverage, which keeps it from becoming the beacon. It
  // still counts as a focus metric and in the largest focus delta.
  a.focus = {metric("loss", 3, 0.5f, 0.0f), metric("still", 3, 1e-7f, -1e-7f), metric("zero", 0, 9.0f, 9.0f)};
  AtlasDistrictSummary b;
  b.name = "beta";
  b.coverage = 2;
  b.delta = -0.25f;
  // A NaN delta does not rule a metric out: "grad" is judged by the size of its momentum, |-0.5| =
  // 0.5.
  b.focus = {metric("grad", 1, kNaN, -0.5f), metric("dz", 1, kNaN, 0.1f)};
  s.districts = {a, b};
  // The first count, 2^33, does not fit in 32 bits. The second pulse repeats the term, so "echo"
  // must be counted once as a term while its mentions are added up.
  AtlasConceptPulse p1{"echo", std::nullopt, std::uint64_t{1} << 33, ConceptSense::GeneralDiscourse};
  AtlasConceptPulse p2{"echo", std::nullopt, 3, ConceptSense::GeneralDiscourse};
  AtlasConceptPulse p3{"quiet", std::nullopt, 0, ConceptSense::GeneralDiscourse};
  s.concept_pulses = {p1, p2, p3};
  const MetaValue d = atlas_event(s);
  EXPECT_EQ(d.size(), 48u);
  EXPECT_EQ(cnt(d, "focus_metrics"), 5u);
  // "alpha" covers 4 against 2 for "beta", and its NaN delta does not stop it from being dominant.
  EXPECT_EQ(str_of(d, "dominant_district"), "alpha");
  EXPECT_EQ(cnt(d, "dominant_district_coverage"), 4u);
  EXPECT_EQ(num(d, "max_district_delta_abs"), 0.25);  // the NaN delta is skipped
  // The 9 comes from "zero", the metric without coverage, so this figure is not filtered the way
  // the beacon is.
  EXPECT_EQ(num(d, "max_focus_delta_abs"), 9.0);
  // "grad" (NaN delta, momentum -0.5) ties "loss" at 0.5 and wins by name.
  EXPECT_TRUE(flag(d, "has_beacon"));
  EXPECT_EQ(str_of(d, "top_beacon_metric"), "grad");
  EXPECT_EQ(str_of(d, "top_beacon_district"), "beta");
  EXPECT_EQ(num(d, "top_beacon_intensity"), 0.5);
  // Mentions saturate at 2^32 - 1; the unmentioned pulse has no term.
  EXPECT_EQ(cnt(d, "concept_mentions"), 4294967295u);
  EXPECT_EQ(cnt(d, "concept_terms"), 1u);
  EXPECT_EQ(cnt(d, "concept_pulses"), 3u);
  // The expected value is computed in float on purpose. As a float 4294967295 rounds to
  // 4294967296, and a quarter of that is 1073741824; in double it would be 1073741823.75 and the
  // comparison would fail.
  EXPECT_EQ(num(d, "flux_concept_density"), static_cast<double>(4294967295.0f / 4.0f));
}

// ---------------------------------------------------------------------------

TEST(TelemetryOpEventsMonitoring, DriftThenPerformanceThenHub) {
  MonitoringHub hub;
  hub.drift.warmup = 1;
  PerformanceTarget reward;
  reward.name = "reward";
  // The map key and the target's own name agree, and the reward passed to observe is matched to
  // this target.
  hub.performance.targets.emplace("reward", reward);
  OpCapture capture;
  StepStats step;
  step.step_time_ms = 12.5;
  step.extra["loss"] = 2.0;
  // One call has to emit three events, with the hub's own event after those of its two parts.
  hub.observe(step, 0.5);
  const auto metas = capture.metas();
  ASSERT_EQ(metas.size(), 3u);
  EXPECT_EQ(metas[0].op, "monitoring_drift_observe");
  EXPECT_EQ(metas[1].op, "monitoring_performance_observe");
  EXPECT_EQ(metas[2].op, "monitoring_hub_observe");
  // The references point into the local copy in metas, which has to live until the last check.
  const MetaValue& drift = metas[0].data;
  EXPECT_EQ(drift.size(), 10u);
  EXPECT_EQ(cnt(drift, "features"), 1u);
  EXPECT_EQ(cnt(drift, "tracked_features"), 1u);
  EXPECT_EQ(cnt(drift, "ready_features"), 1u);  // warm-up 1: ready on its first value, z = 0
  EXPECT_EQ(num(drift, "max_z_score"), 0.0);
  EXPECT_EQ(cnt(drift, "warmup"), 1u);
  const MetaValue& perf = metas[1].data;
  EXPECT_EQ(perf.size(), 10u);
  EXPECT_EQ(cnt(perf, "metric_inputs"), 1u);
  EXPECT_EQ(cnt(perf, "registered_targets"), 1u);
  EXPECT_EQ(cnt(perf, "observed_targets"), 1u);
  EXPECT_EQ(cnt(perf, "latest_values"), 1u);
  // The payload carries the value under the metric's own name; 0.5 is the second argument of
  // observe.
  EXPECT_EQ(num(perf, "reward"), 0.5);
  EXPECT_EQ(num(perf, "max_latest_abs"), 0.5);
  const MetaValue& h = metas[2].data;
  EXPECT_EQ(h.size(), 11u);
  // Comparing with the hub's own log avoids fixing how many alerts a first step raises.
  EXPECT_EQ(cnt(h, "alert_log"), hub.alert_log.size());
  EXPECT_EQ(cnt(h, "exporters"), 0u);
  EXPECT_EQ(num(h, "step_time_ms"), 12.5);
}

TEST(TelemetryOpEventsDashboard, IngestCountsAndBounds) {
  // Two places for three pushes, so the last push has to drop the oldest frame.
  DashboardRing ring(2);
  OpCapture capture;
  for (int i = 0; i < 3; ++i) {
    DashboardFrame frame;
    // Of the three values 1.5 alone is finite. The infinity would win the largest absolute value
    // if it were not left out.
    frame.metrics = {{"a", 1.5}, {"b", std::nan("")}, {"c", -std::numeric_limits<double>::infinity()}};
    frame.events = {{"x", DashboardSeverity::Info}, {"y", DashboardSeverity::Critical}};
    ring.push(frame);
  }
  const auto metas = capture.metas();
  // A push that drops an old frame still sends exactly one event.
  ASSERT_EQ(metas.size(), 3u);
  const MetaValue& d = metas.back().data;
  EXPECT_EQ(d.size(), 13u);
  EXPECT_EQ(cnt(d, "capacity"), 2u);
  // The retained count stops at the capacity, 2, after three pushes.
  EXPECT_EQ(cnt(d, "retained_frames"), 2u);
  // The metric and event counts describe the pushed frame, not the ring: two retained frames would
  // hold 6 metrics.
  EXPECT_EQ(cnt(d, "metrics"), 3u);
  EXPECT_EQ(cnt(d, "finite_metrics"), 1u);
  EXPECT_EQ(cnt(d, "nonfinite_metrics"), 2u);
  EXPECT_EQ(num(d, "max_metric_abs"), 1.5);
  EXPECT_EQ(cnt(d, "info_events"), 1u);
  EXPECT_EQ(cnt(d, "warning_events"), 0u);
  EXPECT_EQ(cnt(d, "critical_events"), 1u);
}

// ---------------------------------------------------------------------------

TEST(TelemetryOpEventsAttribution, ReportFigures) {
  AttributionMetadata meta;
  meta.algorithm = "saliency";
  meta.layer = "l1";
  meta.insert_extra("note", MetaValue::string("x"));
  OpCapture capture;
  // make() itself sends the event, so the report it returns is not needed. The four values fill a
  // grid of 2 by 2 and bring one positive, one negative, one zero and one NaN.
  AttributionReport::make(meta, 2, 2, {1.0f, -2.0f, 0.0f, kNaN});
  const MetaValue d = only_meta(capture, "attribution_report_new");
  EXPECT_EQ(d.size(), 20u);
  EXPECT_EQ(str_of(d, "algorithm"), "saliency");
  EXPECT_EQ(cnt(d, "values"), 4u);
  EXPECT_EQ(cnt(d, "finite_values"), 3u);
  EXPECT_EQ(cnt(d, "non_finite_values"), 1u);
  EXPECT_EQ(cnt(d, "positive_values"), 1u);
  EXPECT_EQ(cnt(d, "negative_values"), 1u);
  EXPECT_EQ(cnt(d, "zero_values"), 1u);
  // The mean runs over the three finite values, with the zero in the divisor: (1 - 2 + 0) / 3. The
  // absolute mean is likewise (1 + 2 + 0) / 3 = 1.
  EXPECT_DOUBLE_EQ(num(d, "mean_value"), -1.0 / 3.0);
  EXPECT_EQ(num(d, "mean_abs_value"), 1.0);
  EXPECT_EQ(num(d, "max_abs_value"), 2.0);
  EXPECT_TRUE(flag(d, "has_layer"));
  EXPECT_FALSE(flag(d, "has_target"));
  EXPECT_FALSE(flag(d, "has_steps"));
  // A missing step count reads 0, so has_steps is needed to tell it from a real 0.
  EXPECT_EQ(cnt(d, "steps"), 0u);
  EXPECT_EQ(cnt(d, "extras"), 1u);
}

TEST(TelemetryOpEventsGraphFlow, DrainsReportAfterTheLockIsReleased) {
  std::mutex lock;
  std::vector<GraphFlowReport> buffer;
  // Each layer count fits in 32 bits, but two of them add up to 8000000000, which does not.
  GraphFlowReport r1{"a", {{1, 2.0f, -1.5f}, {2, 1.0f, 1.0f}}, GraphFlowRoundtable{{1.0f}}, 4000000000u, 1};
  GraphFlowReport r2{"b", {{3, 0.5f, 2.0f}}, std::nullopt, 4000000000u, 2};
  buffer = {r1, r2};
  // The observer takes the buffer's lock: under the old form it would wait
  // for itself; now the drain has released it before reporting.
  bool locked_in_observer = false;
  OpCapture capture;
  auto previous = tensor::install_op_metadata_observer(
      tensor::make_op_metadata_observer([&](const tensor::OpMetadataEvent& e) {
        // The observer sees every metadata event sent while it is installed, so others are passed
        // over here.
        if (e.op_name != "graph_flow_drain") return;
        std::unique_lock guard(lock, std::try_to_lock);
        locked_in_observer = guard.owns_lock();
        // The buffer is already empty when the event arrives, so the reported figures describe the
        // reports that were taken out.
        EXPECT_TRUE(buffer.empty());
        EXPECT_EQ(e.data.size(), 9u);
        EXPECT_EQ(e.data.find("reports")->as_uint(), 2u);
        // Two nodes from the first report and one from the second; the elliptic layers add up the
        // same way, 1 + 2.
        EXPECT_EQ(e.data.find("nodes")->as_uint(), 3u);
        EXPECT_EQ(e.data.find("total_flow_energy")->as_float(), 5.0);
        EXPECT_EQ(e.data.find("updated_layers")->as_uint(), 8000000000u);  // summed in 64 bits
        EXPECT_EQ(e.data.find("elliptic_layers")->as_uint(), 3u);
        EXPECT_EQ(e.data.find("roundtable_layers")->as_uint(), 1u);
      }));
  const auto drained = graph_flow_drain(lock, buffer);
  // The observer refers to locals of this test, so it must be removed before they go out of scope.
  tensor::install_op_metadata_observer(previous);
  EXPECT_EQ(drained.size(), 2u);
  // The flag starts as false, so this also fails when no drain event was sent and the checks
  // inside the observer never ran.
  EXPECT_TRUE(locked_in_observer);

  OpCapture empty_capture;
  std::vector<GraphFlowReport> none;
  // The form without a lock drains an empty buffer and still sends an event, with its counts at 0.
  EXPECT_TRUE(graph_flow_drain(none).empty());
  const MetaValue d = only_meta(empty_capture, "graph_flow_drain");
  for (const char* key : {"reports", "nodes", "updated_layers", "elliptic_layers", "roundtable_layers"})
    EXPECT_EQ(cnt(d, key), 0u) << key;
}

TEST(TelemetryOpEventsNonCollapse, SnapshotsFromHypergradTelemetry) {
  pure::HypergradTelemetry finite;
  finite.summary.l2 = 3.0f;
  finite.summary.linf = 2.0f;
  pure::HypergradTelemetry broken = finite;
  broken.summary.l2 = kNaN;
  broken.summary.linf = std::numeric_limits<float>::infinity();
  // Both inputs must give the same set of fields. The copy with NaN and infinite norms is checked
  // for shape and defaults, while the norm figures are checked for the finite one.
  for (const pure::HypergradTelemetry* t : {&finite, &broken}) {
    OpCapture capture;
    noncollapse_snapshot(*t);
    const MetaValue d = only_meta(capture, "noncollapse_hypergrad_snapshot");
    EXPECT_EQ(d.size(), 22u);
    EXPECT_EQ(str_of(d, "kind"), "qn_core_noncollapse_hypergrad_snapshot");
    EXPECT_EQ(str_of(d, "phase"), "none");
    // This is the largest 64-bit unsigned value, reported here because no dominant channel is set.
    // A 0 would look like a real channel index.
    EXPECT_EQ(cnt(d, "dominant_channel"), 18446744073709551615ull);
    EXPECT_FALSE(flag(d, "has_band_energy"));
    EXPECT_EQ(num(d, "z_bias"), 0.0);
    if (t == &finite) {
      EXPECT_TRUE(flag(d, "has_hypergrad"));
      EXPECT_FALSE(flag(d, "empty"));
      EXPECT_EQ(num(d, "hypergrad_l2"), 3.0);
      EXPECT_EQ(num(d, "hypergrad_linf"), 2.0);
      // A lower bound is enough: the two norms set above must count, and other fields of the
      // telemetry may count as well.
      EXPECT_GE(cnt(d, "observed_fields"), 2u);
    }
  }
  NonCollapseSnapshot none;
  OpCapture capture;
  // Calling the emitter directly with a default snapshot reaches the empty case, which the loop
  // above does not cover.
  emit_noncollapse_hypergrad_snapshot_metadata("noncollapse_hypergrad_snapshot",
                                               "qn_core_noncollapse_hypergrad_snapshot", 0, none, 0.0f);
  const MetaValue d = only_meta(capture, "noncollapse_hypergrad_snapshot");
  EXPECT_TRUE(flag(d, "empty"));
  EXPECT_FALSE(flag(d, "has_hypergrad"));
  EXPECT_EQ(cnt(d, "observed_fields"), 0u);
}

// ---------------------------------------------------------------------------

ZSpaceRegionSnapshot grid_of(const std::vector<float>& weights) {
  // Fills the nine regions in reading order, spin outside and radius inside, so weights[5] goes to
  // neutral and edge. The caller must pass at least nine weights, because the index is not
  // checked.
  ZSpaceRegionSnapshot s = ZSpaceRegionSnapshot::make(1.0f);
  std::size_t i = 0;
  for (auto spin : {ZSpaceSpinBand::Leading, ZSpaceSpinBand::Neutral, ZSpaceSpinBand::Trailing})
    for (auto radius : {ZSpaceRadiusBand::Core, ZSpaceRadiusBand::Mantle, ZSpaceRadiusBand::Edge}) {
      ZSpaceRegionWeight w;
      w.key = {spin, radius};
      w.combined_weight = weights[i];
      // Two samples in each of nine cells give the total of 18 checked in the heatmap test.
      w.samples = 2;
      s.observe(w);
      ++i;
    }
  return s;
}

TEST(TelemetryOpEventsRegion, HeatmapHighlightBands) {
  struct Case {
    std::optional<std::pair<float, float>> highlight;
    const char* key;
  };
  // The second pair of rows sits on the band limits: spin 0.33 and -0.33 are both still neutral,
  // while radius 0.66 is already edge and 0.33 already mantle.
  const Case cases[] = {
      {std::nullopt, ""},
      {std::pair{0.5f, 0.1f}, "spin.leading.radius.core"},
      {std::pair{0.33f, 0.66f}, "spin.neutral.radius.edge"},
      {std::pair{-0.33f, 0.33f}, "spin.neutral.radius.mantle"},
      {std::pair{-0.5f, 0.9f}, "spin.trailing.radius.edge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ZSpaceRegionSnapshot s = grid_of({1, 2, 3, 4, 5, 6, 7, 8, kNaN});
    s.condition_min_spin = 0.25f;
    // Without a descriptor the snapshot has no region to highlight, so the key stays empty and the
    // flag is false.
    if (c.highlight) {
      ZSpaceRegionDescriptor d;
      d.spin_alignment = c.highlight->first;
      d.normalized_radius = c.highlight->second;
      s.descriptor = d;
    }
    OpCapture capture;
    s.weights_report();
    const auto metas = capture.metas();
    ASSERT_EQ(metas.size(), 2u);
    EXPECT_EQ(metas[0].op, "zspace_region_heatmap_report");  // the region event, then its report's
    EXPECT_EQ(metas[1].op, "attribution_report_new");
    const MetaValue& d = metas[0].data;
    EXPECT_EQ(d.size(), 18u);
    EXPECT_EQ(flag(d, "has_highlight"), c.highlight.has_value());
    EXPECT_EQ(str_of(d, "highlight_key"), c.key);
    EXPECT_FALSE(flag(d, "has_global_loss_ema"));
    EXPECT_EQ(num(d, "global_loss_ema"), 0.0);
    EXPECT_TRUE(flag(d, "has_condition_min_spin"));
    EXPECT_EQ(num(d, "condition_min_spin"), 0.25);
    // The radius condition was never set and reads 0, unlike the spin condition set above.
    EXPECT_EQ(num(d, "condition_min_radius"), 0.0);
    EXPECT_EQ(cnt(d, "cells"), 9u);
    EXPECT_EQ(cnt(d, "total_samples"), 18u);
    EXPECT_TRUE(d.find("mean_combined_weight")->is_null());  // the NaN weight reaches the sum
    // The maximum passes over the NaN cell, although the mean does not.
    EXPECT_EQ(num(d, "max_combined_weight"), 8.0);
  }
}

TEST(TelemetryOpEventsRegion, MissingKeysStopTheReportBeforeAnyEvent) {
  ZSpaceRegionSnapshot s = ZSpaceRegionSnapshot::make(1.0f);
  OpCapture capture;
  // A fresh snapshot lacks the region keys the report needs. The check has to come before the
  // first event, or observers would hear of a report that was never made.
  EXPECT_ANY_THROW(s.weights_report());
  EXPECT_TRUE(capture.metas().empty());
  EXPECT_TRUE(capture.ops().empty());
}

TEST(TelemetryOpEventsRegion, HistoriesDeltasAndVolatility) {
  ZSpaceRegionVisualizer v(4);
  OpCapture capture;
  // The first weight is tiny but not 0, to test the relative delta where a plain division would
  // give about 1e8.
  v.push_frame(7, grid_of({1e-8f, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_FALSE(v.delta_report().has_value());
  EXPECT_FALSE(v.volatility_report().has_value());
  EXPECT_TRUE(capture.metas().empty());  // one frame: no report, no event
  // Against the first frame the weights change by about +1, +2 and -1 in the first three cells and
  // by 0 in the rest.
  ZSpaceRegionSnapshot end = grid_of({1.0f, 3, 0, 1, 1, 1, 1, 1, 1});
  end.global_loss_ema = 0.5f;
  // Start and end follow the order of the pushes, not the step numbers. The span of 7 to 5 must be
  // 0, since an unsigned 5 - 7 would wrap to a huge number.
  v.push_frame(5, end);  // a smaller step than the oldest
  ASSERT_TRUE(v.delta_report().has_value());
  ASSERT_TRUE(v.volatility_report().has_value());
  const auto metas = capture.metas();
  ASSERT_EQ(metas.size(), 4u);
  EXPECT_EQ(metas[0].op, "zspace_region_delta_report");
  EXPECT_EQ(metas[1].op, "attribution_report_new");
  EXPECT_EQ(metas[2].op, "zspace_region_volatility_report");
  EXPECT_EQ(metas[3].op, "attribution_report_new");
  const MetaValue& delta = metas[0].data;
  EXPECT_EQ(delta.size(), 16u);
  EXPECT_EQ(cnt(delta, "history_window"), 2u);
  EXPECT_EQ(cnt(delta, "history_capacity"), 4u);
  EXPECT_EQ(cnt(delta, "step_span"), 0u);
  EXPECT_EQ(num(delta, "max_delta_abs"), 2.0);
  // The 1e-8 start weight gives a relative delta of 0; the others 2 and -1.
  EXPECT_EQ(num(delta, "max_relative_delta_abs"), 2.0);
  // Cells 0 and 1 grew and cell 2 shrank; the six unchanged cells count on neither side.
  EXPECT_EQ(cnt(delta, "positive_cells"), 2u);
  EXPECT_EQ(cnt(delta, "negative_cells"), 1u);
  EXPECT_FALSE(flag(delta, "has_global_start"));
  EXPECT_EQ(num(delta, "global_start"), 0.0);
  EXPECT_TRUE(flag(delta, "has_global_end"));
  EXPECT_EQ(num(delta, "global_end"), 0.5);
  const MetaValue& vol = metas[2].data;
  EXPECT_EQ(vol.size(), 11u);
  // The active cells are the three whose weight differs between the frames.
  EXPECT_EQ(cnt(vol, "active_cells"), 3u);
  EXPECT_EQ(cnt(vol, "step_span"), 0u);
  // Cell 1 holds 1 and 3: the mean is 2, the squared deviations add up to 2, and dividing by 2 - 1
  // gives a deviation of sqrt(2). Its range is 3 - 1 = 2.
  EXPECT_NEAR(num(vol, "max_std_dev"), std::sqrt(2.0), 1e-6);
  EXPECT_NEAR(num(vol, "max_weight_range"), 2.0, 1e-6);
}

TEST(TelemetryOpEventsRegion, StoresDeliverBeforeTheSlotChanges) {
  // The slot is shared by the process, so a report left by another test is cleared before this one
  // begins.
  clear_region_loss_report();
  AttributionMetadata first_meta;
  first_meta.algorithm = "first";
  // This store comes before the observer is installed, so the observer records just the second
  // one.
  store_region_loss_report(AttributionReport::make(first_meta, 1, 1, {1.0f}));
  std::string seen_in_observer;
  std::vector<MetaValue> events;
  auto previous = tensor::install_op_metadata_observer(
      tensor::make_op_metadata_observer([&](const tensor::OpMetadataEvent& e) {
        if (e.op_name != "region_loss_report_store") return;
        // Reading the slot from inside the event shows which report it holds at that moment: still
        // "first", so the event goes out before the replacement.
        const auto current = latest_region_loss_report();
        seen_in_observer = current ? current->metadata.algorithm : "<none>";
        events.push_back(e.data);
      }));
  AttributionMetadata meta;
  meta.algorithm = "zspace-region-weights";
  // With no finite value there is nothing to average, and the three figures must be 0 and not the
  // NaN of 0 / 0.
  store_region_loss_report(AttributionReport::make(meta, 1, 3, {kNaN, kNaN, kNaN}));
  tensor::install_op_metadata_observer(previous);
  EXPECT_EQ(seen_in_observer, "first");
  ASSERT_EQ(events.size(), 1u);
  const MetaValue& d = events[0];
  EXPECT_EQ(d.size(), 20u);
  EXPECT_EQ(str_of(d, "kind"), "qn_core_region_loss_report_store");
  EXPECT_EQ(str_of(d, "slot"), "loss");
  EXPECT_EQ(str_of(d, "algorithm"), "zspace-region-weights");
  EXPECT_EQ(cnt(d, "finite_values"), 0u);
  EXPECT_EQ(cnt(d, "non_finite_values"), 3u);
  for (const char* key : {"mean_value", "mean_abs_value", "max_abs_value"}) EXPECT_EQ(num(d, key), 0.0) << key;
  // The store event has 20 fields like the event for a new report, but not the same ones: the
  // count of zeros is left out.
  EXPECT_FALSE(d.contains("zero_values"));
  // Leaves the slot empty for tests that run later in the same process.
  clear_region_loss_report();
}

}  // namespace
}  // namespace qn::telemetry
