// Metadata events of the telemetry computations (region-loss stores,
// attribution reports, graph-flow drains, non-collapse snapshots, region
// reports, the psychoid meter). Each hands its event to the installed metadata
// observer and never fails towards the caller; the op events that precede them
// are sent by the callers.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qn::telemetry {

// Forward declarations suffice because the functions below take these types by reference, alone or
// as the element type of a container passed by reference. A source file that reads their members
// must include the defining header itself, and this header stays cheap to include.
struct AttributionReport;
struct AttributionStats;
struct NonCollapseSnapshot;
// Needed complete in the source file, where the width of the oldest frame's hidden vector is read.
struct PsychoidFrame;
struct AtlasRouteSummary;
struct DriftMonitor;
struct PerformanceMonitor;
struct MonitoringHub;
struct MonitoringAlert;
struct StepStats;
struct ZSpaceRegionSnapshot;
struct ZSpaceRegionEntry;
struct ZSpaceRegionDescriptor;
class ZSpaceRegionVisualizer;

// The statistics travel beside the report, and nothing in the signature ties the two together, so
// a caller has to pass figures computed from this same report's values.
void emit_region_loss_report_metadata(std::string_view op, std::string_view kind, std::string_view label,
                                      const AttributionReport& report, const AttributionStats& stats);
// Sent by AttributionReport::make after its op event, with the statistics it has just computed
// from the stored values. The report is complete at that point, its shape having been checked.
void emit_attribution_report_metadata(std::string_view op, const AttributionReport& report,
                                      const AttributionStats& stats);
// Receives the totals of one drain: two reports with 3 and 2 flows arrive as reports 2 and nodes
// 5. roundtable is the number of reports that carry a roundtable, not a flag. A drain of an empty
// buffer is reported as well, with zeros throughout.
void emit_graph_flow_drain_metadata(std::string_view op, std::uint64_t reports, std::uint64_t nodes,
                                    float total_energy, std::uint64_t updated, std::uint64_t elliptic,
                                    std::uint64_t roundtable);
// present_fields and band_energy_total are separate arguments next to the snapshot, so a caller
// that changes the snapshot has to keep them in step.
void emit_noncollapse_hypergrad_snapshot_metadata(std::string_view op, std::string_view kind,
                                                  std::uint64_t present_fields, const NonCollapseSnapshot& snapshot,
                                                  float band_energy_total);

// Route summaries; the builder may derive the top beacon, the flux and the
// concept totals from the summary.
void emit_atlas_route_summary_metadata(std::string_view op, const AtlasRouteSummary& summary);

// Monitoring and dashboard ingest.
void emit_monitoring_drift_observe_metadata(std::string_view op, const std::map<std::string, double>& metrics,
                                            const DriftMonitor& monitor, std::uint64_t ready_features,
                                            const std::vector<MonitoringAlert>& alerts, double max_z);
// observed_targets and reward stand side by side and convert into each other implicitly, so
// exchanging them would still compile.
void emit_monitoring_performance_observe_metadata(std::string_view op, const PerformanceMonitor& monitor,
                                                  const StepStats& metrics, std::uint64_t observed_targets,
                                                  double reward, const std::vector<MonitoringAlert>& alerts);
// Here reward is the last argument, whereas in the performance event it comes before the alerts.
void emit_monitoring_hub_observe_metadata(std::string_view op, const StepStats& metrics,
                                          const std::vector<MonitoringAlert>& alerts, const MonitoringHub& hub,
                                          double reward);
// DashboardRing::push calls this once the frame is stored, so frames already includes it and lies
// between 1 and capacity. metrics and events describe the new frame alone. finite_metrics is at
// most metrics, info, warning and critical add up to events, and max_abs_value covers the finite
// values, being 0 when there are none. Most parameters share one type, so a changed order would go
// unnoticed by the compiler.
void emit_dashboard_frame_ingest_metadata(std::string_view op, std::uint64_t capacity, std::uint64_t frames,
                                          std::uint64_t metrics, std::uint64_t events, std::uint64_t finite_metrics,
                                          double max_abs_value, std::uint64_t info, std::uint64_t warning,
                                          std::uint64_t critical);

// Region reports. `frame` is the reported snapshot; the delta and volatility
// events get the newest (`end`) and the oldest (`start`) history entry.
void emit_zspace_region_heatmap_report_metadata(std::string_view op, const std::vector<float>& combined_weights,
                                                const ZSpaceRegionSnapshot& frame, bool has_highlight,
                                                std::string_view highlight_key, std::uint64_t total_samples,
                                                float combined_sum, float combined_max);
// The newer entry comes before the older one. Both have the same type, so swapped arguments
// compile and would describe the change backwards.
void emit_zspace_region_delta_report_metadata(std::string_view op, const ZSpaceRegionVisualizer& visualizer,
                                              const ZSpaceRegionEntry& end, const ZSpaceRegionEntry& start,
                                              std::uint64_t cells, float max_delta, float max_relative_delta,
                                              float delta_sum, std::uint64_t positive_cells,
                                              std::uint64_t negative_cells);
// Takes end before start like the delta event. cells and active_cells are neighbours of one type,
// as are the three floats after them, so the call must follow this order exactly.
void emit_zspace_region_volatility_report_metadata(std::string_view op, const ZSpaceRegionVisualizer& visualizer,
                                                   const ZSpaceRegionEntry& end, const ZSpaceRegionEntry& start,
                                                   std::uint64_t cells, std::uint64_t active_cells,
                                                   float deviation_sum, float max_deviation, float max_range);

// "qn_core_zspace_region_descriptor": the descriptor built from one sample.
void emit_zspace_region_descriptor_metadata(std::string_view op, const ZSpaceRegionDescriptor& descriptor);

// Psychoid meter. Word figures are the float word counts the reducers used.
// "empty" is true for no logits (likewise no similarities, no phrases below).
void emit_psychoid_softmax_metadata(std::string_view op, std::span<const float> logits, std::uint64_t finite_logits,
                                    float exp_sum, float distribution_sum, float dominant_probability,
                                    float entropy);
// All six figures are floats and are told apart by position alone; the final value is the last of
// them.
void emit_psychoid_semantic_reducer_metadata(std::string_view op, float words, float assent_hits, float contra_hits,
                                             float assent_rate, float contra_score, float value);
// `history` supplies the frames' hidden vectors, oldest first.
void emit_psychoid_hidden_cosine_reducer_metadata(std::string_view op, const std::deque<PsychoidFrame>& history,
                                                  const std::vector<float>& similarities, float mean_similarity,
                                                  float value);
// The current rate precedes the previous one. The difference is passed in and not worked out by
// the event.
void emit_psychoid_ritual_reducer_metadata(std::string_view op, float words, float ritual_hits, float rate,
                                           float previous_rate, float delta);
// words is a float as in the other reducers, but the two term figures are integer counts and are
// published as such.
void emit_psychoid_numinous_reducer_metadata(std::string_view op, float words, std::uint64_t text_terms,
                                             std::uint64_t prompt_terms, float numinous_hits, float numinous_rate,
                                             float prompt_overlap, float value);
// Here words is an integer, unlike in the neighbouring reducer events, and symbol_hits also serves
// as the event's value.
void emit_psychoid_symbol_reducer_metadata(std::string_view op, std::uint64_t words, float symbol_hits);
// Of z_scores and z_vector only the sizes are used, so finite, positive, l2 and max_abs must be
// worked out by the caller beforehand.
void emit_psychoid_z_vector_projection_metadata(std::string_view op, const std::map<std::string, float>& z_scores,
                                                const std::array<float, 11>& z_vector, std::uint64_t finite,
                                                std::uint64_t positive, float l2, float max_abs);
// The motif weights are not examined: mass, non-zero count and dominant motif come from the
// caller.
void emit_psychoid_motif_projection_metadata(std::string_view op, float words, const std::array<float, 12>& motifs,
                                             float motif_mass, std::uint64_t nonzero_motifs, float dominant_motif);
// The counts of positive motifs and metrics are derived from the arrays, while norms, cosine,
// components and score are taken as given. The nine consecutive floats rely on their order.
void emit_psychoid_cti_projection_metadata(std::string_view op, const std::array<float, 12>& motifs,
                                           const std::array<float, 11>& z_vector, float motif_norm,
                                           float feature_norm, float motif_cosine, float rri_component,
                                           float shadow_component, float numinous_component, float axis_component,
                                           float base, float score);
// unique_symbols is supplied by the caller and not checked against symbols. The string views need
// to stay valid just for the duration of the call.
void emit_psychoid_dream_replay_mapping_metadata(std::string_view op, const std::vector<std::string>& phrases,
                                                 const std::vector<std::string>& symbols,
                                                 std::uint64_t unique_symbols, std::string_view bridge_symbol,
                                                 std::string_view lantern_symbol, std::string_view diary);

}  // namespace qn::telemetry
