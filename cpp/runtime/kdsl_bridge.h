// The planner's two VellixK hint sources. The environment bridge evaluates the
// program in VELLIX_HEUR_K against the problem size and turns its hard hints
// into a proposal; the key-value bridge stands for a remote hint store that
// this build does not have: it notes only whether REDIS_URL is set (never its
// value) and proposes nothing.
//
// Thread safety: both read the environment on every call and hold no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/rank_plan.h"

namespace qn::runtime {

struct SoftHintEntry {
  std::string name;  // "use_2ce", "wg", "kl", "ch", "algo_topk", ...
  float value = 0.0f;
  float weight = 0.0f;
};

// The raw hard hints the events report (0 where the program set none).
struct RawHints {
  std::uint32_t compaction_tile = 0;
  std::uint32_t tile_cols = 0;
  std::uint32_t radix = 0;
  std::uint32_t segments = 0;
  std::uint32_t algo = 0;
  std::uint32_t midk_mode = 0;
  std::uint32_t bottomk_mode = 0;
};

struct KdslEnvOutcome {
  std::optional<RankOverrides> proposal;
  std::vector<SoftHintEntry> soft;
  std::string_view outcome = "empty";  // "empty", "evaluated", "eval_error"
  RawHints raw;
};

KdslEnvOutcome kdsl_env_bridge(std::uint32_t rows, std::uint32_t cols, std::uint32_t k, bool subgroup,
                               std::string_view kind_label);

std::optional<RankOverrides> kdsl_kv_bridge(std::uint32_t rows, std::uint32_t cols, std::uint32_t k, bool subgroup);

// ceil(log2(v)); 0 for 0 and 1.
std::uint32_t ceil_log2(std::uint32_t v);

}  // namespace qn::runtime
