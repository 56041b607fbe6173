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

}  // namespace qn::telemetry
