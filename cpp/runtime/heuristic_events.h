// Metadata events of the backend layer and the rank-kernel planner. Each
// emitter is called right after its operation's op event and hands the
// operation's facts to the installed metadata observer; none fails.
//
// Thread safety: called on the operation's thread; see tensor/observe.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/backend.h"
#include "runtime/rank_plan.h"

namespace qn::runtime {

struct KdslEnvOutcome;
struct TemporalFusion;

// "backend_resolution": the effective and requested kinds and the resolution.
void emit_backend_resolution_metadata(std::string_view op_name, BackendKind effective, BackendKind requested,
                                      const BackendResolution& resolution);

// "backend_device_report": the report built for describe_device.
void emit_backend_device_report_metadata(std::string_view op_name, const DeviceReport& report);

// "unison_rank_choice": context, candidates, scores, the chosen and the
// baseline plan, and the (absent) realgrad reading.
void emit_unison_rank_choice_metadata(std::string_view op_name, const RankChoiceReport& report);

// "wasm_tuner_choice": the proposal, the index of the matched row, the sizes,
// the subgroup flag and the number of table rows.
void emit_wasm_tuner_choice_metadata(std::string_view op_name, const std::optional<RankOverrides>& choice,
                                     std::optional<std::size_t> matched_row, std::uint64_t rows,
                                     std::uint64_t cols, std::uint64_t k, bool subgroup, std::size_t table_rows);

// "kdsl_env_bridge": the sizes, the kind label, the sweet-band class (kc), the
// program text, and the outcome with its proposal, soft hints and raw hints.
void emit_kdsl_env_bridge_metadata(std::string_view op_name, std::uint32_t rows, std::uint32_t cols,
                                   std::uint32_t k, bool subgroup, std::string_view kind_label, std::uint32_t kc,
                                   std::string_view program, const KdslEnvOutcome& outcome);

// "kdsl_kv_bridge": the (always absent) choice, the sizes, whether REDIS_URL
// is set, the status text and the two key logarithms.
void emit_kdsl_kv_bridge_metadata(std::string_view op_name, const std::optional<RankOverrides>& choice,
                                  std::uint32_t rows, std::uint32_t cols, std::uint32_t k, bool subgroup,
                                  bool redis_url_present, std::string_view status, std::uint32_t key_lg2c,
                                  std::uint32_t key_lg2k);

// "temporal_spectral_fusion": the sizes, the lane, the window and the result.
void emit_temporal_spectral_fusion_metadata(std::string_view op_name, std::uint32_t rows, std::uint32_t cols,
                                            std::uint32_t k, std::uint32_t lane, const LatencyWindow& window,
                                            const TemporalFusion& fusion);

}  // namespace qn::runtime
