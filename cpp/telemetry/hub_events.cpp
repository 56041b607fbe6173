// Metadata events of the telemetry hub's summaries: atlas route summaries,
// monitoring steps, dashboard ingests, attribution reports, graph-flow drains,
// non-collapse snapshots, Z-space region reports and region-loss stores.
#include <algorithm>
#include <cmath>

#include "telemetry/atlas_route.h"
#include "telemetry/attribution.h"
#include "telemetry/monitoring.h"
#include "telemetry/noncollapse.h"
#include "telemetry/zspace/zspace_visualizer.h"
#include "telemetry/core_events.h"
#include "tensor/op_attrs.h"

namespace qn::telemetry {

namespace attrs = tensor::attrs;
using tensor::MetaValue;

namespace {

// The figures an attribution report and a region-loss store both report (the
// zero count only the former).
void put_report_figures(MetaValue& d, const AttributionReport& report, const AttributionStats& stats) {
  const AttributionMetadata& m = report.metadata;
  // The conversion to double keeps the two means below in floating point.
  const double finite = static_cast<double>(stats.finite);
  d.put_str("algorithm", m.algorithm);
  attrs::put_count(d, "rows", report.rows);
  attrs::put_count(d, "cols", report.cols);
  attrs::put_count(d, "values", report.values.size());
  attrs::put_count(d, "finite_values", stats.finite);
  attrs::put_count(d, "non_finite_values", stats.non_finite);
  attrs::put_count(d, "positive_values", stats.positive);
  attrs::put_count(d, "negative_values", stats.negative);
  // The divisor is the count of finite values, not the number of values in the report, and the
  // test keeps a report without finite values from dividing by zero. For example, a sum of 6 with
  // 4 finite values out of 5 gives a mean of 1.5, and with none finite both means are written as
  // 0.
  attrs::put_number(d, "mean_value", stats.finite == 0 ? 0.0 : stats.sum / finite);
  attrs::put_number(d, "mean_abs_value", stats.finite == 0 ? 0.0 : stats.abs_sum / finite);
  attrs::put_number(d, "max_abs_value", stats.max_abs);
  d.put_bool("has_layer", m.layer.has_value());
  d.put_bool("has_target", m.target.has_value());
  d.put_bool("has_steps", m.steps.has_value());
  // A missing step count is written as 0, so has_steps is what tells it apart from a real count of
  // 0.
  attrs::put_count(d, "steps", m.steps.value_or(0));
  attrs::put_count(d, "extras", m.extras.size());
}

// The coherence label of a flux (no flux: "expressive").
std::string_view coherence_label(const std::optional<AtlasRouteFlux>& flux) {
  // Having no flux shares its label with the middle band of scores, so the label alone does not
  // show whether a flux was present.
  if (!flux) return "expressive";
  // Steadiness is 1 for a flat loop and falls towards 0 as range and deviation grow: a range of 2
  // and a deviation of 0.5 give 1 / (1 + 0.5 + 0.5) = 0.5. A negative deviation counts as 0.
  // Because fmin and fmax return their other operand when one is NaN, a NaN range or deviation
  // does not spread into the score.
  const float s = std::fmin(1.0f, 1.0f / (1.0f + 0.25f * std::fabs(flux->loop_range) + std::fmax(flux->loop_std, 0.0f)));
  const float drift_sum = std::fabs(flux->collapse_drift) + std::fabs(flux->z_signal_drift);
  // The summed drift is capped at 4 so that its penalty term stays between 0 and 1. A NaN drift
  // takes the cap, that is, the full penalty.
  const float d = std::isnan(drift_sum) ? 4.0f : std::fmin(drift_sum, 4.0f);
  const float activity_sum = flux->note_density + flux->concept_density;
  // Activity is capped at 2 and halved, so it adds at most its full weight however dense the notes
  // and concepts are. A NaN sum is treated as the cap.
  const float a = 0.5f * (std::isnan(activity_sum) ? 2.0f : std::fmin(activity_sum, 2.0f));
  // The weights add up to 1. With a steadiness of 0.5, drifts of 1 and 1 (d = 2) and densities of
  // 0.5 and 0.5 (a = 0.5), the score is 0.3 + 0.1 + 0.1 = 0.5, which is labelled expressive.
  float score = 0.6f * s + 0.2f * (1.0f - 0.25f * d) + 0.2f * a;
  if (std::isnan(score)) return "turbulent";
  score = std::clamp(score, 0.0f, 1.0f);
  // The upper bound is inclusive and the lower one exclusive: a score equal to 0.75f is harmonic,
  // and one equal to 0.45f is still expressive.
  if (score >= 0.75f) return "harmonic";
  if (score < 0.45f) return "turbulent";
  return "expressive";
}

// Writes an absent value as 0. With a null has_key no presence flag is written, so a reader of
// that field cannot tell absent from a real 0; the collapse and z-signal trends of the route
// summary are written this way.
void put_optional(MetaValue& d, const char* key, const char* has_key, const std::optional<float>& v) {
  attrs::put_number(d, key, v.value_or(0.0f));
  if (has_key) d.put_bool(has_key, v.has_value());
}

}  // namespace

// The whole summary is worked out inside the builder passed to emit_op_metadata, so the loops and
// the calls for mentions, flux and beacons cost nothing unless the builder runs. It captures its
// arguments by reference, as the other emitters here do, and must therefore not be kept and run
// after this call has returned.
void emit_atlas_route_summary_metadata(std::string_view op, const AtlasRouteSummary& s) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = attrs::core_object("atlas_route_summary");
    attrs::put_count(d, "frames", s.frames);
    attrs::put_number(d, "latest_timestamp", s.latest_timestamp);
    attrs::put_number(d, "mean_loop_support", s.mean_loop_support);
    attrs::put_number(d, "loop_std", s.loop_std);
    // A summary of no frames has no smallest support (+inf, written null).
    attrs::put_number(d, "loop_min", s.frames == 0 ? INFINITY : s.loop_min);
    attrs::put_number(d, "loop_max", s.loop_max);
    attrs::put_number(d, "loop_total", s.loop_total);
    put_optional(d, "loop_trend", "has_loop_trend", s.loop_trend);
    put_optional(d, "latest_collapse_total", "has_collapse_total", s.latest_collapse_total);
    put_optional(d, "collapse_trend", nullptr, s.collapse_trend);
    put_optional(d, "latest_z_signal", "has_z_signal", s.latest_z_signal);
    put_optional(d, "z_signal_trend", nullptr, s.z_signal_trend);
    d.put_bool("has_maintainer_status", s.maintainer_status.has_value());
    d.put_str("maintainer_status", s.maintainer_status ? maintainer_status_name(*s.maintainer_status) : "none");
    // Only the presence of the diagnostic, and of the script hint further down, is recorded; their
    // content is not written.
    d.put_bool("has_maintainer_diagnostic", s.maintainer_diagnostic.has_value());
    put_optional(d, "suggested_max_scale", "has_suggested_max_scale", s.suggested_max_scale);
    put_optional(d, "suggested_pressure", "has_suggested_pressure", s.suggested_pressure);
    d.put_bool("has_script_hint", s.script_hint.has_value());
    attrs::put_count(d, "total_notes", s.total_notes);
    // From the latest notes, the concept pulses and the districts only the sizes are taken here.
    // The districts are examined more closely below.
    attrs::put_count(d, "latest_notes", s.latest_notes.size());
    attrs::put_count(d, "concept_pulses", s.concept_pulses.size());
    attrs::put_count(d, "districts", s.districts.size());

    std::uint64_t focus = 0;
    // Both maxima start at 0, so a summary with no districts, or with no finite delta, reports 0.
    // Signs are dropped: deltas of -0.4, 0.3 and infinity give 0.4, because the infinite one is
    // skipped.
    float district_delta = 0.0f, focus_delta = 0.0f;
    for (const AtlasDistrictSummary& district : s.districts) {
      focus = attrs::sat_add(focus, district.focus.size());
      if (std::isfinite(district.delta)) district_delta = std::max(district_delta, std::fabs(district.delta));
      // The finiteness test above guards only the district's own delta, so the focus metrics of a
      // district whose delta is not finite still take part.
      for (const AtlasFocusMetric& m : district.focus)
        if (std::isfinite(m.delta)) focus_delta = std::max(focus_delta, std::fabs(m.delta));
    }
    attrs::put_count(d, "focus_metrics", focus);
    // The dominant district is simply the first in the list. Coverage is not compared here, so the
    // name and coverage are right only if the summary keeps its districts ordered with the
    // dominant one in front. Without districts they become an empty name and 0.
    d.put_str("dominant_district", s.districts.empty() ? std::string_view() : s.districts.front().name);
    attrs::put_count(d, "dominant_district_coverage", s.districts.empty() ? 0 : s.districts.front().coverage);
    attrs::put_number(d, "max_district_delta_abs", district_delta);
    attrs::put_number(d, "max_focus_delta_abs", focus_delta);

    // The mentions are computed once and kept, so that the total and the number of terms come from
    // the same result.
    const ConceptMentionStats concepts = s.concept_mentions();
    attrs::put_count(d, "concept_mentions", concepts.total);
    attrs::put_count(d, "concept_terms", concepts.by_term.size());

    const std::optional<AtlasRouteFlux> flux = s.flux();
    // The numeric fields use a default flux when there is none, but the label below is given the
    // optional itself. An all-zero flux would score 0.6 + 0.2 = 0.8 and be called harmonic,
    // whereas a missing flux must come out as expressive.
    const AtlasRouteFlux f = flux.value_or(AtlasRouteFlux{});
    attrs::put_number(d, "flux_loop_range", f.loop_range);
    attrs::put_number(d, "flux_loop_variability", f.loop_std);
    attrs::put_number(d, "flux_collapse_drift", f.collapse_drift);
    attrs::put_number(d, "flux_z_signal_drift", f.z_signal_drift);
    attrs::put_number(d, "flux_note_density", f.note_density);
    attrs::put_number(d, "flux_concept_density", f.concept_density);
    d.put_str("coherence", coherence_label(flux));

    // One beacon is requested because only the front one is written. The list may be empty, in
    // which case the three fields below get empty strings and an intensity of 0, and has_beacon is
    // false.
    const std::vector<AtlasBeacon> top = s.beacons(1);
    d.put_bool("has_beacon", !top.empty());
    d.put_str("top_beacon_district", top.empty() ? std::string_view() : top.front().district);
    d.put_str("top_beacon_metric", top.empty() ? std::string_view() : top.front().metric);
    attrs::put_number(d, "top_beacon_intensity", top.empty() ? 0.0f : top.front().intensity);
    return d;
  });
}

// ---------------------------------------------------------------------------
// Monitoring and dashboards.

void emit_monitoring_drift_observe_metadata(std::string_view op, const std::map<std::string, double>& metrics,
                                            const DriftMonitor& monitor, std::uint64_t ready_features,
                                            const std::vector<MonitoringAlert>& alerts, double max_z) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = attrs::core_object("monitoring_drift_observe");
    // The first count is the size of the metrics passed to this observation, the second the number
    // of features the monitor holds; the two can differ. The ready count and the largest z score
    // are the caller's results and are written as given.
    attrs::put_count(d, "features", metrics.size());
    attrs::put_count(d, "tracked_features", monitor.features.size());
    attrs::put_count(d, "ready_features", ready_features);
    attrs::put_count(d, "alerts", alerts.size());
    attrs::put_number(d, "z_threshold", monitor.z_threshold);
    attrs::put_count(d, "warmup", monitor.warmup);
    attrs::put_number(d, "max_z_score", max_z);
    return d;
  });
}

// Combines figures from the caller with two that are worked out here by a pass over the monitor's
// targets: how many hold a latest value, and the largest finite magnitude among those values.
void emit_monitoring_performance_observe_metadata(std::string_view op, const PerformanceMonitor& monitor,
                                                  const StepStats& metrics, std::uint64_t observed_targets,
                                                  double reward, const std::vector<MonitoringAlert>& alerts) {
  tensor::emit_op_metadata(op, [&] {
    std::uint64_t latest = 0;
    double max_latest = 0.0;
    for (const auto& [name, target] : monitor.targets) {
      // A target without a latest value is still part of registered_targets, but adds to neither
      // figure here.
      if (!target.latest) continue;
      ++latest;
      // A non-finite value has already been counted above but is kept out of the maximum. Targets
      // whose latest values are -3, NaN and absent give latest_values 2 and max_latest_abs 3.
      if (std::isfinite(*target.latest)) max_latest = std::max(max_latest, std::fabs(*target.latest));
    }
    MetaValue d = attrs::core_object("monitoring_performance_observe");
    attrs::put_count(d, "metric_inputs", metrics.extra.size());
    attrs::put_count(d, "registered_targets", monitor.targets.size());
    // This count comes from the caller, while latest_values is counted from the monitor's targets,
    // so the two need not agree.
    attrs::put_count(d, "observed_targets", observed_targets);
    attrs::put_count(d, "latest_values", latest);
    attrs::put_number(d, "reward", reward);
    attrs::put_count(d, "alerts", alerts.size());
    attrs::put_number(d, "max_latest_abs", max_latest);
    return d;
  });
}

// Here alerts is the list passed for this observation and alert_log is the size of the hub's own
// log when the builder runs, so whether the new alerts are already in the log depends on when the
// caller emits.
void emit_monitoring_hub_observe_metadata(std::string_view op, const StepStats& metrics,
                                          const std::vector<MonitoringAlert>& alerts, const MonitoringHub& hub,
                                          double reward) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = attrs::core_object("monitoring_hub_observe");
    attrs::put_count(d, "metric_inputs", metrics.extra.size());
    attrs::put_count(d, "alerts", alerts.size());
    attrs::put_count(d, "alert_log", hub.alert_log.size());
    attrs::put_count(d, "exporters", hub.exporters.size());
    attrs::put_number(d, "reward", reward);
    attrs::put_number(d, "step_time_ms", metrics.step_time_ms);
    attrs::put_number(d, "mem_peak_mb", metrics.mem_peak_mb);
    attrs::put_number(d, "retry_rate", metrics.retry_rate);
    return d;
  });
}

// Every figure but one is passed in ready-made. Eight of the parameters share one integer type, so
// the compiler will not notice two that are swapped at a call site; check the order when changing
// the signature.
void emit_dashboard_frame_ingest_metadata(std::string_view op, std::uint64_t capacity, std::uint64_t frames,
                                          std::uint64_t metrics, std::uint64_t events, std::uint64_t finite_metrics,
                                          double max_abs_value, std::uint64_t info, std::uint64_t warning,
                                          std::uint64_t critical) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = attrs::core_object("dashboard_frame_ingest");
    attrs::put_count(d, "capacity", capacity);
    attrs::put_count(d, "retained_frames", frames);
    attrs::put_count(d, "metrics", metrics);
    attrs::put_count(d, "events", events);
    attrs::put_count(d, "finite_metrics", finite_metrics);
    // The non-finite count is derived rather than passed: 10 metrics with 7 finite give 3. Both
    // inputs must therefore describe the same set of metrics.
    attrs::put_count(d, "nonfinite_metrics", attrs::sat_sub(metrics, finite_metrics));
    attrs::put_number(d, "max_metric_abs", max_abs_value);
    attrs::put_count(d, "info_events", info);
    attrs::put_count(d, "warning_events", warning);
    attrs::put_count(d, "critical_events", critical);
    return d;
  });
}

// ---------------------------------------------------------------------------
// Attribution, graph flow and non-collapse snapshots.

void emit_attribution_report_metadata(std::string_view op, const AttributionReport& report,
                                      const AttributionStats& stats) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = attrs::core_object("attribution_report_new");
    put_report_figures(d, report, stats);
    attrs::put_count(d, "zero_values", stats.zero);
    return d;
  });
}

// The caller has already reduced the drained reports to totals, and nothing is summed or checked
// here. The five counts share one type, so their order at the call site matters.
void emit_graph_flow_drain_metadata(std::string_view op, std::uint64_t reports, std::uint64_t nodes,
                                    float total_energy, std::uint64_t updated, std::uint64_t elliptic,
                                    std::uint64_t roundtable) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = attrs::core_object("graph_flow_drain");
    attrs::put_count(d, "reports", reports);
    attrs::put_count(d, "nodes", nodes);
    attrs::put_number(d, "total_flow_energy", total_energy);
    attrs::put_count(d, "updated_layers", updated);
    attrs::put_count(d, "elliptic_layers", elliptic);
    attrs::put_count(d, "roundtable_layers", roundtable);
    return d;
  });
}

// The kind is chosen by the caller, so the object starts empty and gets its kind separately
// instead of through core_object with a fixed name. Most fields of the snapshot are optional and
// absent ones are still written, with a filler value, so that the set of keys is the same for
// every snapshot.
void emit_noncollapse_hypergrad_snapshot_metadata(std::string_view op, std::string_view kind,
                                                  std::uint64_t present_fields, const NonCollapseSnapshot& s,
                                                  float band_energy_total) {
  tensor::emit_op_metadata(op, [&] {
    auto opt = [](const std::optional<float>& v) { return v.value_or(0.0f); };
    MetaValue d = MetaValue::object();
    attrs::put_core_common_kind(d, kind);
    attrs::put_count(d, "observed_fields", present_fields);
    d.put_bool("empty", s.is_empty());
    const char* phase = noncollapse_phase_name(s.phase);  // null for no phase
    // The null pointer must be replaced before it is turned into a string, since a string cannot
    // be built from null.
    d.put_str("phase", phase ? phase : "none");
    // One flag covers two fields and is true if either is present, so a 0 in one of them may still
    // stand for a missing value.
    d.put_bool("has_coherence", s.coherence_entropy.has_value() || s.mean_coherence.has_value());
    attrs::put_number(d, "coherence_entropy", opt(s.coherence_entropy));
    attrs::put_number(d, "mean_coherence", opt(s.mean_coherence));
    // Neither channel count has a presence flag; a missing count reads as 0.
    attrs::put_count(d, "preserved_channels", s.preserved_channels.value_or(0));
    attrs::put_count(d, "discarded_channels", s.discarded_channels.value_or(0));
    d.put_bool("has_z_bias", s.z_bias.has_value());
    attrs::put_number(d, "z_bias", opt(s.z_bias));
    d.put_bool("has_band_energy", s.band_energy.has_value());
    // The total is the caller's figure and is written whether or not the snapshot has band energy.
    // Read it together with the flag above.
    attrs::put_number(d, "band_energy_total", band_energy_total);
    // A missing channel is written as the largest 64-bit value rather than 0, because 0 could be a
    // real channel.
    attrs::put_count(d, "dominant_channel", s.dominant_channel.value_or(~std::uint64_t{0}));
    // This tests whether the optionals are present, not their values, so a stored norm of 0 still
    // sets the flag.
    d.put_bool("has_hypergrad", s.hypergrad_l2 || s.hypergrad_linf || s.hypergrad_non_finite_ratio);
    attrs::put_number(d, "hypergrad_l2", opt(s.hypergrad_l2));
    attrs::put_number(d, "hypergrad_linf", opt(s.hypergrad_linf));
    attrs::put_number(d, "hypergrad_non_finite_ratio", opt(s.hypergrad_non_finite_ratio));
    attrs::put_number(d, "pre_discard_preserved_ratio", opt(s.pre_discard_preserved_ratio));
    attrs::put_number(d, "pre_discard_survivor_energy_ratio", opt(s.pre_discard_survivor_energy_ratio));
    return d;
  });
}

// ---------------------------------------------------------------------------
// Z-space region reports and region-loss stores.

namespace {

// Unlike put_optional above, this needs a non-null has_key, since the presence flag is written
// every time.
void put_optional_figure(MetaValue& d, const char* key, const char* has_key, const std::optional<float>& v) {
  d.put_bool(has_key, v.has_value());
  attrs::put_number(d, key, v.value_or(0.0f));
}

// The later entry comes first in the parameter list. The span is end minus start, so entries at
// steps 120 and 100 give 20; both have the same type, and swapping them would still compile.
void put_history_facts(MetaValue& d, const ZSpaceRegionVisualizer& visualizer, const ZSpaceRegionEntry& end,
                       const ZSpaceRegionEntry& start, std::uint64_t cells) {
  attrs::put_count(d, "history_window", visualizer.history().size());
  attrs::put_count(d, "history_capacity", visualizer.capacity());
  attrs::put_count(d, "step_span", attrs::sat_sub(end.step, start.step));
  attrs::put_count(d, "cells", cells);
}

// An empty grid gives 0 instead of dividing by zero. For example, a sum of 4.5 over 9 cells gives
// 0.5.
float mean_over(float sum, std::uint64_t cells) { return cells == 0 ? 0.0f : sum / static_cast<float>(cells); }

}  // namespace

void emit_zspace_region_heatmap_report_metadata(std::string_view op, const std::vector<float>& combined_weights,
                                                const ZSpaceRegionSnapshot& frame, bool has_highlight,
                                                std::string_view highlight_key, std::uint64_t total_samples,
                                                float combined_sum, float combined_max) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = attrs::core_object("zspace_region_heatmap_report");
    attrs::put_count(d, "cells", combined_weights.size());
    // The 3 by 3 shape is fixed here while the cell count is the real length of the weights, so
    // the fields agree when the caller passes nine weights.
    attrs::put_count(d, "rows", 3);
    attrs::put_count(d, "cols", 3);
    attrs::put_number(d, "default_weight", frame.default_weight);
    put_optional_figure(d, "global_loss_ema", "has_global_loss_ema", frame.global_loss_ema);
    d.put_bool("has_highlight", has_highlight);
    // The key is written only when there is a highlight; whatever the caller passed otherwise is
    // replaced by an empty string.
    d.put_str("highlight_key", has_highlight ? highlight_key : std::string_view());
    put_optional_figure(d, "condition_min_spin", "has_condition_min_spin", frame.condition_min_spin);
    put_optional_figure(d, "condition_min_radius", "has_condition_min_radius", frame.condition_min_radius);
    attrs::put_count(d, "total_samples", total_samples);
    // The sum is not recomputed from the weights, so the caller must have added up the same vector
    // that is passed here.
    attrs::put_number(d, "mean_combined_weight", mean_over(combined_sum, combined_weights.size()));
    attrs::put_number(d, "max_combined_weight", combined_max);
    return d;
  });
}

void emit_zspace_region_delta_report_metadata(std::string_view op, const ZSpaceRegionVisualizer& visualizer,
                                              const ZSpaceRegionEntry& end, const ZSpaceRegionEntry& start,
                                              std::uint64_t cells, float max_delta, float max_relative_delta,
                                              float delta_sum, std::uint64_t positive_cells,
                                              std::uint64_t negative_cells) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = attrs::core_object("zspace_region_delta_report");
    put_history_facts(d, visualizer, end, start, cells);
    attrs::put_number(d, "max_delta_abs", max_delta);
    attrs::put_number(d, "max_relative_delta_abs", max_relative_delta);
    // The mean divides by all cells, not just by those that changed. Cells counted as neither
    // positive nor negative show up only as the difference from the cell count.
    attrs::put_number(d, "mean_delta", mean_over(delta_sum, cells));
    attrs::put_count(d, "positive_cells", positive_cells);
    attrs::put_count(d, "negative_cells", negative_cells);
    // Start and end each have their own flag, so a missing average at one end of the window is not
    // mistaken for a loss of 0.
    put_optional_figure(d, "global_start", "has_global_start", start.snapshot.global_loss_ema);
    put_optional_figure(d, "global_end", "has_global_end", end.snapshot.global_loss_ema);
    return d;
  });
}

void emit_zspace_region_volatility_report_metadata(std::string_view op, const ZSpaceRegionVisualizer& visualizer,
                                                   const ZSpaceRegionEntry& end, const ZSpaceRegionEntry& start,
                                                   std::uint64_t cells, std::uint64_t active_cells,
                                                   float deviation_sum, float max_deviation, float max_range) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = attrs::core_object("zspace_region_volatility_report");
    put_history_facts(d, visualizer, end, start, cells);
    attrs::put_count(d, "active_cells", active_cells);
    // The divisor is the number of all cells, not of active ones: a deviation sum of 1.8 over 9
    // cells, 3 of them active, gives 0.2 and not 0.6.
    attrs::put_number(d, "mean_std_dev", mean_over(deviation_sum, cells));
    attrs::put_number(d, "max_std_dev", max_deviation);
    attrs::put_number(d, "max_weight_range", max_range);
    return d;
  });
}

// Writes the same report figures as the attribution event, under a kind chosen by the caller and
// with the label stored as the slot. A figure added to the shared helper therefore appears in both
// events.
void emit_region_loss_report_metadata(std::string_view op, std::string_view kind, std::string_view label,
                                      const AttributionReport& report, const AttributionStats& stats) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = MetaValue::object();
    attrs::put_core_common_kind(d, kind);
    d.put_str("slot", label);
    put_report_figures(d, report, stats);
    return d;
  });
}

}  // namespace qn::telemetry
