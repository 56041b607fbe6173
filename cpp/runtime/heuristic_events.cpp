// The members of these events are built by the metadata builders of the
// core-op events; until those land the emitters send nothing.
#include "runtime/heuristic_events.h"

namespace qn::runtime {

void emit_backend_resolution_metadata(std::string_view, BackendKind, BackendKind, const BackendResolution&) {}

void emit_backend_device_report_metadata(std::string_view, const DeviceReport&) {}

void emit_unison_rank_choice_metadata(std::string_view, const RankChoiceReport&) {}

void emit_wasm_tuner_choice_metadata(std::string_view, const std::optional<RankOverrides>&,
                                     std::optional<std::size_t>, std::uint64_t, std::uint64_t, std::uint64_t, bool,
                                     std::size_t) {}

void emit_kdsl_env_bridge_metadata(std::string_view, std::uint32_t, std::uint32_t, std::uint32_t, bool,
                                   std::string_view, std::uint32_t, std::string_view, const KdslEnvOutcome&) {}

void emit_kdsl_kv_bridge_metadata(std::string_view, const std::optional<RankOverrides>&, std::uint32_t,
                                  std::uint32_t, std::uint32_t, bool, bool, std::string_view, std::uint32_t,
                                  std::uint32_t) {}

void emit_temporal_spectral_fusion_metadata(std::string_view, std::uint32_t, std::uint32_t, std::uint32_t,
                                            std::uint32_t, const LatencyWindow&, const TemporalFusion&) {}

}  // namespace qn::runtime
