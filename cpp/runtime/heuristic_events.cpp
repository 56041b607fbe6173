/*
 * Builds the metadata events that report backend resolution, device reports, rank choices, tuner
 * and KDSL lookups, and temporal fusion. Each emitter passes tensor::emit_op_metadata a lambda
 * that assembles one JSON object from the emitter's arguments. These lambdas capture by reference,
 * so they must run before the emitter returns. Apart from the MPS probe keys, which are left out
 * without a probe, absent optional values are written as zeros or default structs, often beside a
 * presence flag or status that tells the two cases apart.
 */
#include "runtime/heuristic_events.h"

#include <cmath>

#include "runtime/kdsl_bridge.h"
#include "runtime/temporal_fusion.h"
#include "tensor/op_attrs.h"
#include "util/text_trim.h"

namespace qn::runtime {

namespace attrs = tensor::attrs;
using tensor::MetaValue;

namespace {

// The platform this build targets, as the resolution event names it.
constexpr std::string_view host_os() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

// Settled at compile time like host_os, so an x86-64 build reports x86_64 even when it runs under
// emulation on another processor.
constexpr std::string_view host_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#else
  return "unknown";
#endif
}

// The twelve readiness keys, for the requested and then the effective kind.
void put_status_pair(MetaValue& d, BackendKind requested, BackendKind effective) {
  backend_report_attributes(d, "requested", requested);
  backend_report_attributes(d, "effective", effective);
}

// The five probe keys both backend events share.
void put_probe_core(MetaValue& d, const MpsProbe& probe) {
  d.put_str("mps_status", probe.status());
  d.put_str("mps_host_class", mps_host_class_label(probe.host_class));
  d.put_str("mps_planner_route", probe.planner_route());
  attrs::put_flags(d, {{"mps_placeholder", probe.placeholder()}, {"mps_available", probe.available()}});
}

}  // namespace

// The effective label goes first into the common keys and the requested one second. The
// reported_backend key carries the requested backend, not the one that runs.
void emit_backend_resolution_metadata(std::string_view op_name, BackendKind effective, BackendKind requested,
                                      const BackendResolution& resolution) {
  tensor::emit_op_metadata(op_name, [&] {
    MetaValue d = MetaValue::object();
    attrs::put_core_common(d, "backend_resolution", backend_label(effective), backend_label(requested));
    d.put_str("effective_backend", backend_label(effective));
    d.put_str("reported_backend", backend_label(requested));
    put_status_pair(d, requested, effective);
    d.put_bool("has_mps_probe", resolution.mps_probe.has_value());
    // The host system and architecture are written only along with a probe, so a listener has to
    // check has_mps_probe before reading any key of this block.
    if (const auto& probe = resolution.mps_probe) {
      put_probe_core(d, *probe);
      attrs::put_flags(d, {{"mps_backend_wired", probe->backend_wired}, {"mps_initialized", probe->initialized}});
      d.put_str("mps_recommended_backend", backend_label(probe->recommended_backend));
      d.put_str("host_os", host_os());
      d.put_str("host_arch", host_arch());
    }
    return d;
  });
}

// The effective backend is taken from report.caps, so the event names whichever backend those caps
// describe, next to the one that was requested.
void emit_backend_device_report_metadata(std::string_view op_name, const DeviceReport& report) {
  tensor::emit_op_metadata(op_name, [&] {
    const DeviceCaps& caps = report.caps;
    MetaValue d = MetaValue::object();
    attrs::put_core_common(d, "backend_device_report", backend_label(caps.backend), backend_label(report.requested));
    d.put_str("reported_backend", backend_label(report.requested));
    d.put_str("effective_backend", backend_label(caps.backend));
    put_status_pair(d, report.requested, caps.backend);
    d.put_bool("subgroup", caps.subgroup);
    attrs::put_counts(d, {{"lane_width", caps.lane_width}, {"max_workgroup", caps.max_workgroup}});
    d.put_bool("has_shared_mem", caps.shared_mem_per_workgroup.has_value());
    // A missing memory limit becomes 0, and has_shared_mem tells it from a real 0. The workgroup,
    // occupancy and tile values have no such flag, so a 0 there can also mean that nothing was
    // given.
    attrs::put_counts(d, {{"shared_mem_per_workgroup", caps.shared_mem_per_workgroup.value_or(0)},
        {"requested_workgroup", report.requested_workgroup.value_or(0)},
        {"aligned_workgroup", report.aligned_workgroup.value_or(0)}});
    attrs::put_number_or_zero(d, "occupancy_score", report.occupancy_score.value_or(0.0f));
    attrs::put_counts(d, {{"preferred_tile", report.preferred_tile.value_or(0)},
        {"preferred_compaction_tile", report.preferred_compaction_tile.value_or(0)}});
    d.put_bool("has_mps_probe", report.mps_probe.has_value());
    // Only the shared probe keys go out here; the wiring, initialisation, recommendation and host
    // keys belong to the resolution event alone.
    if (report.mps_probe) put_probe_core(d, *report.mps_probe);
    return d;
  });
}

void emit_unison_rank_choice_metadata(std::string_view op_name, const RankChoiceReport& report) {
  tensor::emit_op_metadata(op_name, [&] {
    static const RankContext kNoContext;
    static const RankPlan kNoPlan;
    const RankContext& ctx = report.context ? *report.context : kNoContext;
    const RankPlan& chosen = report.chosen ? *report.chosen : kNoPlan;
    const RankPlan& baseline = report.baseline ? *report.baseline : kNoPlan;
    const DeviceCaps& caps = ctx.caps;
    const std::string_view label = backend_label(caps.backend);

    MetaValue d = MetaValue::object();
    // The context's caps name a single backend, so its label fills both the effective and the
    // requested place.
    attrs::put_core_common(d, "unison_rank_choice", label, label);
    d.put_str("rank_kind", rank_kind_label(ctx.kind));
    attrs::put_counts(d, {{"rows", ctx.rows}, {"cols", ctx.cols}, {"k", ctx.k},
        {"candidate_count", report.candidate_count}});
    d.put_str("choice_source", report.source);
    attrs::put_numbers(d, {{"best_score", report.best_score}, {"baseline_score", report.baseline_score}});
    // Writes a flag and a score for one source: "kdsl_env" gives has_kdsl_env_candidate and
    // kdsl_env_score. A source without a candidate scores 0, so the flag must be read before the
    // score.
    auto candidate = [&d](const std::string& name, const RankSourceScore& s) {
      d.put_bool("has_" + name + "_candidate", s.present);
      attrs::put_number(d, name + "_score", s.present ? s.score : 0.0f);
    };
    candidate("kdsl_env", report.kdsl_env);
    candidate("kdsl_kv", report.kdsl_kv);
    candidate("wgpu_generated", report.wgpu_generated);
    // Positive when the generated plan beats the baseline: 0.75 against 0.5 gives 0.25. Without a
    // generated plan the delta is 0, which would look like a tie.
    const float delta = report.wgpu_generated.present ? report.wgpu_generated.score - report.baseline_score : 0.0f;
    attrs::put_number(d, "wgpu_generated_score_delta", delta);
    // The tie flag therefore also asks for a present candidate. A delta of 0.00005 counts as a
    // tie, 0.001 does not.
    attrs::put_flags(d, {{"wgpu_generated_ties_baseline", report.wgpu_generated.present && std::fabs(delta) <= 1e-4f},
        {"low_latency", ctx.low_latency}, {"expected_two_stage", ctx.two_stage},
        {"requires_compaction", ctx.kind == RankKind::MidK || ctx.kind == RankKind::BottomK},
        {"subgroup", caps.subgroup}});
    // lane_width comes from caps.lanes() here, whereas the device report event writes the
    // lane_width field itself under the same key.
    attrs::put_counts(d, {{"lane_width", caps.lanes()}, {"max_workgroup", caps.max_workgroup}});
    d.put_bool("has_shared_mem_limit", caps.shared_mem_per_workgroup.has_value());
    attrs::put_count(d, "shared_mem_per_workgroup", caps.shared_mem_per_workgroup.value_or(0));
    d.put_bool("has_realgrad", report.realgrad.has_value());
    // The pair is read by position: first is published as the norm, second as the sparsity.
    attrs::put_numbers(d, {{"realgrad_norm", report.realgrad ? report.realgrad->first : 0.0f},
        {"realgrad_sparsity", report.realgrad ? report.realgrad->second : 0.0f}});

    d.put_bool("use_2ce", chosen.use_two_stage);
    // merge_kind is the bare number of the enumerator, so reordering the merge strategies would
    // change what listeners read.
    attrs::put_counts(d, {{"workgroup", chosen.workgroup}, {"lanes", chosen.lanes},
        {"channel_stride", chosen.channel_stride}, {"merge_kind", static_cast<std::uint32_t>(chosen.merge_strategy)},
        {"merge_detail", chosen.merge_detail}, {"tile", chosen.tile}, {"compaction_tile", chosen.compaction_tile},
        {"fft_tile", chosen.fft_tile}, {"fft_radix", chosen.fft_radix}, {"fft_segments", chosen.fft_segments}});

    // Without a baseline these keys show the defaults of RankPlan, and no flag of their own says
    // so.
    d.put_bool("baseline_use_2ce", baseline.use_two_stage);
    attrs::put_counts(d, {{"baseline_workgroup", baseline.workgroup}, {"baseline_lanes", baseline.lanes},
        {"baseline_tile", baseline.tile}, {"baseline_compaction_tile", baseline.compaction_tile},
        {"baseline_fft_tile", baseline.fft_tile}});

    // An absent window gives five zeros, told apart by has_latency_window. The window's step is
    // published as latency_stride.
    const std::optional<LatencyWindow>& w = chosen.latency_window;
    d.put_bool("has_latency_window", w.has_value());
    attrs::put_counts(d, {{"latency_target", w ? w->target : 0}, {"latency_lower", w ? w->lower : 0},
        {"latency_upper", w ? w->upper : 0}, {"latency_slack", w ? w->slack : 0}, {"latency_stride", w ? w->step : 0}});
    d.put_bool("baseline_has_latency_window", baseline.latency_window.has_value());
    attrs::put_count(d, "baseline_latency_target", baseline.latency_window ? baseline.latency_window->target : 0);
    return d;
  });
}

// Status, matched and record_index follow matched_row, while the override keys follow choice.
// Callers must pass both from the same lookup, or the event contradicts itself.
void emit_wasm_tuner_choice_metadata(std::string_view op_name, const std::optional<RankOverrides>& choice,
                                     std::optional<std::size_t> matched_row, std::uint64_t rows,
                                     std::uint64_t cols, std::uint64_t k, bool subgroup, std::size_t table_rows) {
  tensor::emit_op_metadata(op_name, [&] {
    const RankOverrides c = choice.value_or(RankOverrides{});
    MetaValue d = MetaValue::object();
    attrs::put_core_common(d, "wasm_tuner_choice", "wgpu", "auto");
    d.put_str("status", matched_row ? "hit" : "miss");
    attrs::put_counts(d, {{"rows", rows}, {"cols", cols}, {"k", k}});
    d.put_bool("subgroup", subgroup);
    attrs::put_count(d, "records", table_rows);
    d.put_bool("matched", matched_row.has_value());
    // A miss writes 0, the same index as a hit on the first row; only matched and status separate
    // them.
    attrs::put_count(d, "record_index", matched_row.value_or(0));
    d.put_bool("use_2ce", c.use_2ce);
    attrs::put_counts(d, {{"workgroup", c.workgroup}, {"lanes", c.lanes}, {"channel_stride", c.channel_stride},
        {"algo_topk", c.algo}, {"mode_midk", c.midk_mode}, {"mode_bottomk", c.bottomk_mode},
        {"compaction_tile", c.compaction_tile}, {"tile_cols", c.tile_cols}, {"fft_radix", c.radix},
        {"fft_segments", c.segments}});
    return d;
  });
}

void emit_kdsl_env_bridge_metadata(std::string_view op_name, std::uint32_t rows, std::uint32_t cols,
                                   std::uint32_t k, bool subgroup, std::string_view kind_label, std::uint32_t kc,
                                   std::string_view program, const KdslEnvOutcome& outcome) {
  tensor::emit_op_metadata(op_name, [&] {
    // Source presence and length are measured after trimming, so a program of blanks alone counts
    // as absent with length 0. The length is in bytes, not characters.
    const std::string_view trimmed = util::trim_unicode_whitespace(program);
    // Gates the results: under any other outcome the raw hints fall back to their defaults, the
    // soft count to 0 and hard_present to false, even if the outcome object still holds values.
    const bool evaluated = outcome.outcome == "evaluated";
    const RawHints raw = evaluated ? outcome.raw : RawHints{};
    MetaValue d = attrs::core_object("kdsl_env_bridge");
    attrs::put_counts(d, {{"rows", rows}, {"cols", cols}, {"k", k}});
    d.put_bool("subgroup", subgroup);
    d.put_str("heuristic_kind", kind_label);
    attrs::put_count(d, "kc", kc);
    d.put_bool("source_present", !trimmed.empty());
    attrs::put_count(d, "source_len", trimmed.size());
    d.put_bool("kdsl_feature_enabled", true);
    d.put_str("status", outcome.outcome);
    d.put_bool("hard_present", evaluated && outcome.proposal.has_value());
    attrs::put_counts(d, {{"soft_count", evaluated ? outcome.soft.size() : 0}, {"override_algo_topk", raw.algo},
        {"override_mode_midk", raw.midk_mode}, {"override_mode_bottomk", raw.bottomk_mode},
        {"override_ctile", raw.compaction_tile}, {"override_tile_cols", raw.tile_cols}, {"override_radix", raw.radix},
        {"override_segments", raw.segments}});
    return d;
  });
}

// The selected flag is derived from the status text "hit", not from choice, so the caller has to
// keep the two in agreement. An empty choice publishes the defaults of RankOverrides.
void emit_kdsl_kv_bridge_metadata(std::string_view op_name, const std::optional<RankOverrides>& choice,
                                  std::uint32_t rows, std::uint32_t cols, std::uint32_t k, bool subgroup,
                                  bool redis_url_present, std::string_view status, std::uint32_t key_lg2c,
                                  std::uint32_t key_lg2k) {
  tensor::emit_op_metadata(op_name, [&] {
    const RankOverrides c = choice.value_or(RankOverrides{});
    MetaValue d = attrs::core_object("kdsl_kv_bridge");
    attrs::put_counts(d, {{"rows", rows}, {"cols", cols}, {"k", k}});
    attrs::put_flags(d, {{"subgroup", subgroup}, {"kv_feature_enabled", false},
        {"redis_url_present", redis_url_present}});
    d.put_str("status", status);
    attrs::put_counts(d, {{"key_lg2c", key_lg2c}, {"key_lg2k", key_lg2k}});
    attrs::put_flags(d, {{"selected", status == "hit"}, {"choice_use_2ce", c.use_2ce}});
    attrs::put_counts(d, {{"choice_wg", c.workgroup}, {"choice_kl", c.lanes}, {"choice_ch", c.channel_stride},
        {"choice_algo_topk", c.algo}, {"choice_mode_midk", c.midk_mode}, {"choice_mode_bottomk", c.bottomk_mode},
        {"choice_ctile", c.compaction_tile}, {"choice_tile_cols", c.tile_cols}, {"choice_radix", c.radix},
        {"choice_segments", c.segments}});
    return d;
  });
}

void emit_temporal_spectral_fusion_metadata(std::string_view op_name, std::uint32_t rows, std::uint32_t cols,
                                            std::uint32_t k, std::uint32_t lane, const LatencyWindow& window,
                                            const TemporalFusion& fusion) {
  tensor::emit_op_metadata(op_name, [&] {
    MetaValue d = attrs::core_object("temporal_spectral_fusion");
    auto num = [&d](std::string_view key, float v) { attrs::put_number_or_zero(d, key, v); };
    // The fused values lie in one flat array, so the row count is derived: 12 values in 4 columns
    // make 3 rows. Zero columns are tested first, since the integer division would otherwise be
    // undefined.
    attrs::put_counts(d, {{"rows", rows}, {"cols", cols}, {"k", k}, {"lanes", lane}, {"window_target", window.target},
        {"window_lower", window.lower}, {"window_upper", window.upper}, {"window_stride", window.step},
        {"window_slack", window.slack}, {"temporal_len", fusion.profile.size()},
        {"spectral_len", fusion.spectrum.size()},
        {"fusion_rows", fusion.fused_cols == 0 ? 0 : fusion.fused.size() / fusion.fused_cols},
        {"fusion_cols", fusion.fused_cols}});
    num("dominant_frequency", fusion.dominant_frequency);
    // The tempo hint is the fusion's dominant_share under another name.
    num("tempo_hint", fusion.dominant_share);
    num("spectral_energy", fusion.energy);
    // Calling front() on an empty container is undefined, so an empty profile or spectrum reports
    // 0 as its first value.
    num("temporal_first", fusion.profile.empty() ? 0.0f : fusion.profile.front());
    num("spectral_first", fusion.spectrum.empty() ? 0.0f : fusion.spectrum.front());
    return d;
  });
}

}  // namespace qn::runtime
