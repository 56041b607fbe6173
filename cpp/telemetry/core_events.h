// Metadata events of the telemetry computations (region-loss stores,
// attribution reports, graph-flow drains, non-collapse snapshots). Each hands
// its event to the installed metadata observer and never fails towards the
// caller; the op events that precede them are sent by the callers.
#pragma once

#include <cstdint>
#include <string_view>

namespace qn::telemetry {

struct AttributionReport;
struct AttributionStats;
struct NonCollapseSnapshot;

struct RegionLossStats {
  std::uint64_t non_finite = 0;
  std::uint64_t finite = 0;
  std::uint64_t positive = 0;
  std::uint64_t negative = 0;
  double abs_sum = 0.0;
  double sum = 0.0;
  float max_abs = 0.0f;
};

void emit_region_loss_report_metadata(std::string_view op, std::string_view kind, std::string_view label,
                                      const AttributionReport& report, const RegionLossStats& stats);
void emit_attribution_report_metadata(std::string_view op, const AttributionReport& report,
                                      const AttributionStats& stats);
void emit_graph_flow_drain_metadata(std::string_view op, std::uint64_t reports, std::uint64_t nodes,
                                    float total_energy, std::uint64_t updated, std::uint64_t elliptic,
                                    std::uint64_t roundtable);
void emit_noncollapse_hypergrad_snapshot_metadata(std::string_view op, std::string_view kind,
                                                  std::uint64_t present_fields, const NonCollapseSnapshot& snapshot,
                                                  float band_energy_total);

}  // namespace qn::telemetry
