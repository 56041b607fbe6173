#include "telemetry/core_events.h"

namespace qn::telemetry {

// The bodies join when the metadata index of these events is built.
void emit_region_loss_report_metadata(std::string_view, std::string_view, std::string_view,
                                      const AttributionReport&, const RegionLossStats&) {}
void emit_attribution_report_metadata(std::string_view, const AttributionReport&, const AttributionStats&) {}
void emit_graph_flow_drain_metadata(std::string_view, std::uint64_t, std::uint64_t, float, std::uint64_t,
                                    std::uint64_t, std::uint64_t) {}
void emit_noncollapse_hypergrad_snapshot_metadata(std::string_view, std::string_view, std::uint64_t,
                                                  const NonCollapseSnapshot&, float) {}


void emit_atlas_route_summary_metadata(std::string_view, const AtlasRouteSummary&) {}
void emit_monitoring_drift_observe_metadata(std::string_view, const std::map<std::string, double>&,
                                            const DriftMonitor&, std::uint64_t, const std::vector<MonitoringAlert>&,
                                            double) {}
void emit_monitoring_performance_observe_metadata(std::string_view, const PerformanceMonitor&, const StepStats&,
                                                  std::uint64_t, double, const std::vector<MonitoringAlert>&) {}
void emit_monitoring_hub_observe_metadata(std::string_view, const StepStats&, const std::vector<MonitoringAlert>&,
                                          const MonitoringHub&, double) {}
void emit_dashboard_frame_ingest_metadata(std::string_view, std::uint64_t, std::uint64_t, std::uint64_t,
                                          std::uint64_t, std::uint64_t, double, std::uint64_t, std::uint64_t,
                                          std::uint64_t) {}

void emit_zspace_region_heatmap_report_metadata(std::string_view, const std::vector<float>&,
                                                const ZSpaceRegionSnapshot&, bool, std::string_view, std::uint64_t,
                                                float, float) {}
void emit_zspace_region_delta_report_metadata(std::string_view, const ZSpaceRegionVisualizer&,
                                              const ZSpaceRegionEntry&, const ZSpaceRegionEntry&, std::uint64_t,
                                              float, float, float, std::uint64_t, std::uint64_t) {}
void emit_zspace_region_volatility_report_metadata(std::string_view, const ZSpaceRegionVisualizer&,
                                                   const ZSpaceRegionEntry&, const ZSpaceRegionEntry&,
                                                   std::uint64_t, std::uint64_t, float, float, float) {}

void emit_psychoid_softmax_metadata(std::string_view, std::span<const float>, std::uint64_t, float, float, float,
                                    float) {}
void emit_psychoid_softmax_empty_metadata(std::string_view) {}
void emit_psychoid_semantic_reducer_metadata(std::string_view, float, float, float, float, float, float) {}
void emit_psychoid_hidden_cosine_reducer_metadata(std::string_view, const std::deque<PsychoidFrame>&,
                                                  const std::vector<float>&, float, float) {}
void emit_psychoid_hidden_cosine_reducer_empty_metadata(std::string_view, const std::deque<PsychoidFrame>&) {}
void emit_psychoid_ritual_reducer_metadata(std::string_view, float, float, float, float, float) {}
void emit_psychoid_numinous_reducer_metadata(std::string_view, float, std::uint64_t, std::uint64_t, float, float,
                                             float, float) {}
void emit_psychoid_symbol_reducer_metadata(std::string_view, std::uint64_t, float) {}
void emit_psychoid_z_vector_projection_metadata(std::string_view, const std::map<std::string, float>&,
                                                const std::array<float, 11>&, std::uint64_t, std::uint64_t, float,
                                                float) {}
void emit_psychoid_motif_projection_metadata(std::string_view, float, const std::array<float, 12>&, float,
                                             std::uint64_t, float) {}
void emit_psychoid_cti_projection_metadata(std::string_view, const std::array<float, 12>&,
                                           const std::array<float, 11>&, float, float, float, float, float, float,
                                           float, float, float) {}
void emit_psychoid_dream_replay_mapping_metadata(std::string_view, const std::vector<std::string>&,
                                                 const std::vector<std::string>&, std::uint64_t, std::string_view,
                                                 std::string_view, std::string_view) {}
void emit_psychoid_dream_replay_mapping_empty_metadata(std::string_view) {}

}  // namespace qn::telemetry
