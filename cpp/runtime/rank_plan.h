// The rank-kernel planner: parameters of the top-k, mid-k and bottom-k
// selection kernels over the columns of a rows x cols matrix, for one device.
// A baseline plan from the device capabilities competes with proposals from
// the VellixK environment bridge, the key-value bridge and (wgpu and mps only)
// the generated tuner table; a proposal wins only with a strictly higher score.
//
// Planning never fails: every size, 0 included, yields a plan, and every
// product saturates. Thread safety: a pure computation on the caller's thread
// (the sources read the environment and ~/.quenlith/sweet.json); events go to
// the observer slots synchronously.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/backend.h"

namespace qn::runtime {

enum class RankKind : std::uint8_t { TopK = 0, MidK = 1, BottomK = 2 };
std::string_view rank_kind_label(RankKind kind);

enum class MergeStrategy : std::uint32_t { Bitonic = 0, Shared = 1, Warp = 2 };
std::string_view merge_strategy_label(MergeStrategy s);

// 0 unset, 1 heap, 2 kway, 3 bitonic, 4 warp_heap, 5 warp_bitonic.
enum class MergeDetail : std::uint32_t { Unset = 0, Heap = 1, Kway = 2, Bitonic = 3, WarpHeap = 4, WarpBitonic = 5 };
// Any value outside 1..5 prints as "auto".
std::string_view merge_detail_label(std::uint32_t detail);

struct LatencyWindow {
  std::uint32_t target = 0;
  std::uint32_t lower = 0;
  std::uint32_t upper = 0;
  std::uint32_t floor = 0;
  std::uint32_t ceiling = 0;
  std::uint32_t slack = 0;
  std::uint32_t step = 0;
  friend bool operator==(const LatencyWindow&, const LatencyWindow&) = default;
};

struct RankPlan {
  std::optional<LatencyWindow> latency_window;
  std::uint32_t workgroup = 0;
  std::uint32_t lanes = 0;
  std::uint32_t channel_stride = 0;
  MergeStrategy merge_strategy = MergeStrategy::Bitonic;
  std::uint32_t merge_detail = 0;
  std::uint32_t tile = 0;
  std::uint32_t compaction_tile = 0;
  std::uint32_t fft_tile = 0;
  std::uint32_t fft_radix = 0;
  std::uint32_t fft_segments = 0;
  bool use_two_stage = false;
  bool subgroup = false;
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
  std::uint32_t k = 0;
  RankKind kind = RankKind::TopK;

  // The "unison" script: one line per set field, each ending in a newline.
  std::string to_unison_script() const;
  friend bool operator==(const RankPlan&, const RankPlan&) = default;
};

// A hint source's proposal; 0 means "not set" for the sizes.
struct RankOverrides {
  std::uint32_t workgroup = 0;
  std::uint32_t lanes = 0;
  std::uint32_t channel_stride = 0;
  std::uint32_t compaction_tile = 0;
  std::uint32_t tile_cols = 0;
  std::uint32_t radix = 0;
  std::uint32_t segments = 0;
  std::uint8_t algo = 0;
  std::uint8_t midk_mode = 0;
  std::uint8_t bottomk_mode = 0;
  bool use_2ce = false;
  friend bool operator==(const RankOverrides&, const RankOverrides&) = default;
};

struct RankContext {
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
  std::uint32_t k = 0;
  RankKind kind = RankKind::TopK;
  DeviceCaps caps;
  std::uint32_t step = 1;  // lane'
  bool low_latency = false;
  std::optional<std::uint32_t> latency_tile_min;
  std::optional<std::uint32_t> latency_tile_cap;
  bool two_stage = false;
  bool compaction = false;
  std::optional<std::uint32_t> compaction_floor;
  std::optional<std::uint32_t> compaction_ceiling;
  std::optional<std::uint32_t> slack;

  static RankContext make(std::uint32_t rows, std::uint32_t cols, std::uint32_t k, const DeviceCaps& caps,
                          RankKind kind);
};

// The FFT classes of a problem: radix 4 for a power-of-two k (k >= 1), else 2;
// 1 segment up to 32768 columns, 2 up to 131072, else 4.
std::uint32_t fft_radix_for_k(std::uint32_t k);
std::uint32_t fft_segments_for_cols(std::uint64_t cols);

// The choice with its result stored back: rows, cols, k and kind set.
RankPlan plan_rank(RankKind kind, std::uint32_t rows, std::uint32_t cols, std::uint32_t k, const DeviceCaps& caps);
RankPlan unison_rank_choice(std::uint32_t rows, std::uint32_t cols, std::uint32_t k, const DeviceCaps& caps,
                            RankKind kind);

RankPlan baseline_plan(const RankContext& ctx);
// Also runs the temporal spectral fusion of the window (its own events).
LatencyWindow latency_window(const RankContext& ctx, std::uint32_t floor, std::uint32_t ceiling);
std::uint32_t snap_to_lane_grid(std::uint32_t v, std::uint32_t step, std::uint32_t floor, std::uint32_t ceiling);
RankPlan candidate_from_overrides(const RankOverrides& o, const DeviceCaps& caps);
RankPlan normalise_candidate(const RankPlan& c, const RankPlan& base, const RankContext& ctx);
float score_candidate(const RankPlan& c, const RankPlan& base, const RankContext& ctx);

// What the choice hands to its metadata event.
struct RankSourceScore {
  bool present = false;
  float score = 0.0f;
};
struct RankChoiceReport {
  const RankContext* context = nullptr;
  std::uint32_t candidate_count = 1;
  std::string_view source = "fallback";
  float best_score = 0.0f;
  float baseline_score = 0.0f;
  RankSourceScore kdsl_env;
  RankSourceScore kdsl_kv;
  RankSourceScore wgpu_generated;
  const RankPlan* chosen = nullptr;
  const RankPlan* baseline = nullptr;
  // The realgrad reading; nothing in the system fills it.
  std::optional<std::pair<float, float>> realgrad;  // (norm, sparsity)
};

}  // namespace qn::runtime
