/*
 * Pins down the rank planner, which turns a kind, a rows by cols by k problem and the device
 * capabilities into a RankPlan of workgroup, lanes, merge and tile choices. The planner builds a
 * baseline, gathers proposals from the environment bridge, the kv bridge and, on some backends, a
 * tuner table, then normalises and scores them against that baseline. Tests look at the finished
 * plan, at the events recorded on the way, and at the helper steps called directly. PlannerEnv
 * comes first in tests that plan, so that outside hints cannot change the expected numbers.
 */
#include "runtime/rank_plan.h"

#include <gtest/gtest.h>

#include <sstream>

#include "runtime_support.h"

namespace {

using namespace qn::runtime;
using qn::runtime::test::events_named;
using qn::runtime::test::OpCapture;
using qn::runtime::test::PlannerEnv;
using qn::runtime::test::ScopedEnv;

DeviceCaps caps_of(BackendKind kind) { return DeviceCaps::for_backend(kind); }
// Starts from the backend's usual capabilities and replaces only the shared memory, so a test can
// cross a memory threshold without changing anything else.
DeviceCaps with_shared(BackendKind kind, std::uint32_t shared) {
  DeviceCaps c = DeviceCaps::for_backend(kind);
  c.shared_mem_per_workgroup = shared;
  return c;
}

// Expected plan values in the order the table rows spell them. An empty window means that the plan
// must carry none, not that the window is ignored.
struct Expected {
  std::uint32_t workgroup, lanes, channel_stride;
  MergeStrategy strategy;
  MergeDetail detail;
  std::uint32_t tile, compaction_tile, fft_tile, fft_radix, fft_segments;
  bool two_stage;
  std::optional<LatencyWindow> window;
};

// One planning request. The sizes are given as rows, cols, k, the same order plan_rank takes them
// after the kind.
struct PlanCase {
  const char* what;
  DeviceCaps caps;
  RankKind kind;
  std::uint32_t rows, cols, k;
  Expected e;
};

constexpr auto W = MergeStrategy::Warp;
constexpr auto S = MergeStrategy::Shared;
constexpr auto B = MergeStrategy::Bitonic;
constexpr auto kWarpHeap = MergeDetail::WarpHeap;
constexpr auto kWarpBitonic = MergeDetail::WarpBitonic;
constexpr auto kHeap = MergeDetail::Heap;
constexpr auto kKway = MergeDetail::Kway;
constexpr auto kBitonic = MergeDetail::Bitonic;
// The fields are target, lower, upper, floor, ceiling, slack and step: 128 - 32 = 96 and 128 + 32
// = 160, sampled every 32 and kept within 64..256.
const LatencyWindow kSmallWindow{128, 96, 160, 64, 256, 32, 32};

// Plans with no hint program and no sweet.json, over the five backends, the
// three kinds and sizes on both sides of each threshold.
TEST(RankPlanner, PlansAcrossBackendsKindsAndThresholds) {
  PlannerEnv env;
  // Several columns follow simple rules. The fft_tile is cols rounded up to a multiple of 1024, at
  // least one: 16385 gives 17 * 1024 = 17408. The radix is 4 when k is a power of two and 2
  // otherwise, also for k = 0. Segments go from 1 to 2 just above 32768 columns. Neighbouring rows
  // such as 255 and 300 rows, or 128 and 129, keep a threshold from moving unnoticed. Windows
  // appear only on low-latency midk and bottomk plans.
  const PlanCase cases[] = {
      {"wgpu low-latency topk", caps_of(BackendKind::Wgpu), RankKind::TopK, 1, 1000, 10,
       {64, 8, 0, W, kWarpHeap, 512, 256, 1024, 2, 1, false, std::nullopt}},
      {"wgpu low-latency midk", caps_of(BackendKind::Wgpu), RankKind::MidK, 1, 1000, 10,
       {64, 8, 0, W, kWarpHeap, 512, 128, 1024, 2, 1, false, kSmallWindow}},
      {"wgpu low-latency bottomk", caps_of(BackendKind::Wgpu), RankKind::BottomK, 1, 1000, 10,
       {64, 8, 0, W, kWarpHeap, 512, 128, 1024, 2, 1, false, kSmallWindow}},
      {"zero sizes topk", caps_of(BackendKind::Wgpu), RankKind::TopK, 0, 0, 0,
       {256, 8, 0, W, kWarpHeap, 256, 256, 1024, 2, 1, false, std::nullopt}},
      {"zero sizes midk", caps_of(BackendKind::Wgpu), RankKind::MidK, 0, 0, 0,
       {256, 8, 0, W, kWarpHeap, 256, 256, 1024, 2, 1, false, std::nullopt}},
      {"zero sizes bottomk", caps_of(BackendKind::Wgpu), RankKind::BottomK, 0, 0, 0,
       {256, 8, 0, W, kWarpHeap, 256, 128, 1024, 2, 1, false, std::nullopt}},
      {"zero sizes on cpu", caps_of(BackendKind::Cpu), RankKind::TopK, 0, 0, 0,
       {64, 8, 0, B, kBitonic, 128, 128, 1024, 2, 1, false, std::nullopt}},
      {"wgpu two-stage from rows and k", caps_of(BackendKind::Wgpu), RankKind::TopK, 300, 2000, 200,
       {256, 32, 0, W, kWarpBitonic, 1024, 256, 2048, 2, 1, true, std::nullopt}},
      {"wgpu one stage below 256 rows", caps_of(BackendKind::Wgpu), RankKind::TopK, 255, 2000, 200,
       {256, 32, 0, W, kWarpBitonic, 1024, 256, 2048, 2, 1, false, std::nullopt}},
      {"wgpu low latency at the row and k limits", caps_of(BackendKind::Wgpu), RankKind::TopK, 128, 1000, 256,
       {128, 32, 0, W, kWarpBitonic, 512, 256, 1024, 4, 1, false, std::nullopt}},
      {"wgpu above the low-latency row limit", caps_of(BackendKind::Wgpu), RankKind::TopK, 129, 1000, 256,
       {160, 32, 0, W, kWarpBitonic, 512, 256, 1024, 4, 1, false, std::nullopt}},
      {"wgpu contiguous at 16384 cols", caps_of(BackendKind::Wgpu), RankKind::TopK, 1000, 16384, 10,
       {256, 8, 0, W, kWarpHeap, 8192, 512, 16384, 2, 1, false, std::nullopt}},
      {"wgpu channel stride above 16384 cols", caps_of(BackendKind::Wgpu), RankKind::TopK, 1000, 16385, 10,
       {256, 8, 8192, W, kWarpHeap, 8192, 512, 17408, 2, 1, false, std::nullopt}},
      {"wgpu one stage at 32768 cols", caps_of(BackendKind::Wgpu), RankKind::TopK, 1000, 32768, 10,
       {256, 8, 8192, W, kWarpHeap, 8192, 512, 32768, 2, 1, false, std::nullopt}},
      {"wgpu two-stage above 32768 cols", caps_of(BackendKind::Wgpu), RankKind::TopK, 1000, 32769, 10,
       {256, 8, 8192, W, kWarpHeap, 8192, 512, 33792, 2, 2, true, std::nullopt}},
      {"wgpu shared merge, kway", caps_of(BackendKind::Wgpu), RankKind::TopK, 1000, 1000, 2000,
       {256, 32, 0, S, kKway, 512, 256, 1024, 2, 1, true, std::nullopt}},
      {"wgpu bitonic merge above 2048", caps_of(BackendKind::Wgpu), RankKind::TopK, 1000, 1000, 3000,
       {256, 32, 0, B, kBitonic, 512, 256, 1024, 2, 1, true, std::nullopt}},
      {"mps caps consult the table and keep the baseline", caps_of(BackendKind::Mps), RankKind::TopK, 2000, 100000,
       4096, {128, 32, 8192, B, kBitonic, 8192, 1024, 100352, 4, 2, true, std::nullopt}},
      {"cpu two-stage", caps_of(BackendKind::Cpu), RankKind::TopK, 600, 40000, 100,
       {64, 32, 4096, B, kBitonic, 128, 128, 40960, 2, 2, true, std::nullopt}},
      {"cpu one stage at 512 rows", caps_of(BackendKind::Cpu), RankKind::TopK, 512, 40000, 100,
       {64, 32, 4096, B, kBitonic, 128, 128, 40960, 2, 2, false, std::nullopt}},
      {"cpu low-latency topk", caps_of(BackendKind::Cpu), RankKind::TopK, 10, 100, 5,
       {64, 32, 0, B, kBitonic, 128, 128, 1024, 2, 1, false, std::nullopt}},
      {"cpu low-latency midk on a unit lane", caps_of(BackendKind::Cpu), RankKind::MidK, 10, 100, 5,
       {64, 32, 0, B, kBitonic, 128, 64, 1024, 2, 1, false, LatencyWindow{64, 64, 64, 64, 64, 2, 1}}},
      {"cpu midk beyond the low-latency k", caps_of(BackendKind::Cpu), RankKind::MidK, 8, 4096, 64,
       {64, 32, 0, B, kBitonic, 128, 128, 4096, 4, 1, false, std::nullopt}},
      {"cuda shared-memory tile cap", caps_of(BackendKind::Cuda), RankKind::TopK, 1000, 100000, 10,
       {256, 8, 8192, W, kWarpHeap, 384, 384, 100352, 2, 2, true, std::nullopt}},
      {"cuda warp below lane x 4", caps_of(BackendKind::Cuda), RankKind::TopK, 1000, 1000, 100,
       {256, 16, 0, W, kWarpHeap, 384, 256, 1024, 2, 1, false, std::nullopt}},
      {"cuda bottomk halves the tile", caps_of(BackendKind::Cuda), RankKind::BottomK, 1000, 1000, 100,
       {256, 16, 0, W, kWarpHeap, 384, 192, 1024, 2, 1, false, std::nullopt}},
      {"cuda small shared memory: stride 4096 and small tiles", with_shared(BackendKind::Cuda, 16384),
       RankKind::TopK, 1000, 20000, 10, {256, 8, 4096, W, kWarpHeap, 128, 128, 20480, 2, 1, false, std::nullopt}},
      {"hip shared merge above lane x 2", caps_of(BackendKind::Hip), RankKind::TopK, 1000, 1000, 100,
       {256, 16, 0, S, kHeap, 256, 256, 1024, 2, 1, false, std::nullopt}},
      {"hip bitonic above 4096", caps_of(BackendKind::Hip), RankKind::TopK, 1000, 1000, 5000,
       {256, 32, 0, B, kBitonic, 256, 256, 1024, 2, 1, true, std::nullopt}},
  };
  for (const auto& c : cases) {
    const RankPlan p = plan_rank(c.kind, c.rows, c.cols, c.k, c.caps);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(p.workgroup, c.e.workgroup);
    EXPECT_EQ(p.lanes, c.e.lanes);
    EXPECT_EQ(p.channel_stride, c.e.channel_stride);
    EXPECT_EQ(p.merge_strategy, c.e.strategy);
    // The plan stores the detail as a plain integer, hence the cast; a number with no matching
    // detail is still representable.
    EXPECT_EQ(p.merge_detail, static_cast<std::uint32_t>(c.e.detail));
    EXPECT_EQ(p.tile, c.e.tile);
    EXPECT_EQ(p.compaction_tile, c.e.compaction_tile);
    EXPECT_EQ(p.fft_tile, c.e.fft_tile);
    EXPECT_EQ(p.fft_radix, c.e.fft_radix);
    EXPECT_EQ(p.fft_segments, c.e.fft_segments);
    EXPECT_EQ(p.use_two_stage, c.e.two_stage);
    // Copied from the capabilities, not decided by the planner.
    EXPECT_EQ(p.subgroup, c.caps.subgroup);
    EXPECT_EQ(p.latency_window, c.e.window);
    // The request is echoed unchanged, including zeros, even where the planner works with larger
    // effective sizes.
    EXPECT_EQ(p.rows, c.rows);
    EXPECT_EQ(p.cols, c.cols);
    EXPECT_EQ(p.k, c.k);
    EXPECT_EQ(p.kind, c.kind);
  }
}

TEST(RankPlanner, SaturatesWithHugeSizesAndLanes) {
  PlannerEnv env;
  constexpr std::uint32_t kMax = 0xFFFFFFFFu;
  // Both numeric limits are at the 32-bit maximum, so products and round-ups on lanes or sizes
  // would wrap if they were done carelessly in 32 bits.
  DeviceCaps wide{BackendKind::Cuda, true, kMax, kMax, std::nullopt};
  for (RankKind kind : {RankKind::TopK, RankKind::MidK, RankKind::BottomK}) {
    const RankPlan p = plan_rank(kind, 1, kMax, kMax, wide);
    EXPECT_GE(p.workgroup, 1u);
    // Rounding 0xFFFFFFFF up to a multiple of 1024 gives 2^32, which does not fit. The result must
    // still be a multiple of 1024 rather than the raw maximum.
    EXPECT_EQ(p.fft_tile % 1024, 0u);
    const RankPlan q = plan_rank(kind, kMax, kMax, kMax, caps_of(BackendKind::Wgpu));
    EXPECT_TRUE(q.use_two_stage);
    // Four is also the value that an oversized segments hint is cut down to in the normalisation
    // test.
    EXPECT_EQ(q.fft_segments, 4u);
  }
}

// The script text is compared exactly, so spacing, line order and the final newline are part of
// the contract. The channel_stride line is left out when the stride is 0, and a latency window
// appears as an inline comment.
TEST(RankPlanner, ScriptOfTheSmallTopkPlan) {
  PlannerEnv env;
  const RankPlan p = plan_rank(RankKind::TopK, 1, 1000, 10, caps_of(BackendKind::Wgpu));
  EXPECT_EQ(p.to_unison_script(),
            "unison topk {\n  workgroup 64\n  lanes 8\n  merge warp warp_heap\n  tile 512\n  compaction_tile 256\n"
            "  two_stage false\n  fft_tile 1024\n  fft_radix 2\n  fft_segments 1\n}\n");
  const RankPlan m = plan_rank(RankKind::MidK, 1, 1000, 10, caps_of(BackendKind::Wgpu));
  EXPECT_NE(m.to_unison_script().find("  compaction_tile 128\n  #= latency window 96:32:160 (target 128) =#\n"),
            std::string::npos);
  const RankPlan c = plan_rank(RankKind::TopK, 1000, 16385, 10, caps_of(BackendKind::Wgpu));
  // 16385 columns is the first size with a stride, and its line belongs between lanes and merge.
  EXPECT_NE(c.to_unison_script().find("  lanes 8\n  channel_stride 8192\n  merge"), std::string::npos);
  RankPlan bare;
  // No merge detail has the number 9, so it prints as auto. A default plan still prints workgroup
  // and lanes at 0 but drops the tile and fft lines.
  bare.merge_detail = 9;
  EXPECT_EQ(bare.to_unison_script(), "unison topk {\n  workgroup 0\n  lanes 0\n  merge bitonic auto\n"
                                     "  two_stage false\n}\n");
}

// Rounds to the nearest multiple of step and then keeps the result inside the aligned bounds. A
// tie goes down: 112 is 3.5 steps of 32 and becomes 96, while 113 becomes 128.
TEST(RankPlanner, SnapsToTheLaneGrid) {
  struct Case {
    std::uint32_t v, step, floor, ceiling, expected;
  };
  // Bounds are aligned too: with a floor of 70 the value 70 cannot become 64, so it moves up to
  // 96. A step of 0 acts as 1, the result is at least one step, and a floor of 10 wins over a
  // ceiling of 4.
  const Case cases[] = {
      {100, 32, 64, 256, 96}, {112, 32, 64, 256, 96},  {113, 32, 64, 256, 128}, {10, 32, 64, 256, 64},
      {1000, 32, 64, 256, 256}, {70, 32, 70, 100, 96}, {0, 1, 0, 0, 1},         {50, 0, 10, 20, 20},
      {5, 1, 10, 4, 10},      {7, 32, 0, 0, 32},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(snap_to_lane_grid(c.v, c.step, c.floor, c.ceiling), c.expected)
        << c.v << " " << c.step << " " << c.floor << " " << c.ceiling;
  }
}

// The last two arguments are the floor and ceiling of the window, and both are brought onto the
// step grid. That is why a floor of 300 pins everything to 320, which is 10 * 32.
TEST(RankPlanner, LatencyWindows) {
  PlannerEnv env;
  const RankContext small = RankContext::make(1, 1000, 10, caps_of(BackendKind::Wgpu), RankKind::MidK);
  EXPECT_EQ(latency_window(small, 64, 256), kSmallWindow);
  // Larger rows and k widen the slack and move the target.
  const RankContext mid = RankContext::make(100, 70000, 200, caps_of(BackendKind::Wgpu), RankKind::MidK);
  // The slack grows from 32 to 96 while the step stays at 32, so the window is 256 - 96 = 160 to
  // 256 + 96 = 352.
  EXPECT_EQ(latency_window(mid, 64, 512), (LatencyWindow{256, 160, 352, 64, 512, 96, 32}));
  // A floor above the ceiling pins the window to the floor.
  EXPECT_EQ(latency_window(small, 300, 100), (LatencyWindow{320, 320, 320, 320, 320, 32, 32}));
}

TEST(RankPlanner, CudaAndHipNeverAskTheTunerTable) {
  PlannerEnv env;
  for (BackendKind kind : kAllBackends) {
    // A fresh capture for each backend keeps the counts below from adding up over the loop.
    OpCapture capture;
    plan_rank(RankKind::TopK, 1, 1000, 10, caps_of(kind));
    // Only Wgpu and Mps consult the table; Cpu is expected to skip it just like Cuda and Hip.
    const bool asks = kind == BackendKind::Wgpu || kind == BackendKind::Mps;
    EXPECT_EQ(events_named(capture, "wasm_tuner_choice").size(), asks ? 1u : 0u) << backend_label(kind);
    // Both bridges are asked exactly once on every backend, even when they have nothing to
    // propose.
    EXPECT_EQ(events_named(capture, "kdsl_env_bridge").size(), 1u);
    EXPECT_EQ(events_named(capture, "kdsl_kv_bridge").size(), 1u);
  }
}

// Events are an observable interface: their names, their order relative to the final choice and
// their dimensions are all checked. A midk request is used because it also computes a latency
// window.
TEST(RankPlanner, ChoiceEventsCarryTheirDimensions) {
  PlannerEnv env;
  OpCapture capture;
  plan_rank(RankKind::MidK, 1, 1000, 10, caps_of(BackendKind::Wgpu));
  const auto ops = capture.ops();
  ASSERT_FALSE(ops.empty());
  // The choice event closes the plan, after every source was asked.
  EXPECT_EQ(ops.back().op, "unison_rank_choice");
  EXPECT_EQ(ops.back().input, (std::vector<std::size_t>{1, 1000, 10}));
  // The choice reports the chosen workgroup and lanes.
  EXPECT_EQ(ops.back().output, (std::vector<std::size_t>{64, 8}));
  const auto env_events = events_named(capture, "kdsl_env_bridge");
  ASSERT_EQ(env_events.size(), 1u);
  EXPECT_EQ(env_events[0].input, (std::vector<std::size_t>{1, 1000, 10}));
  // The hint variable is unset, so there is no proposal and there are no soft hints, yet the event
  // is still recorded.
  EXPECT_EQ(env_events[0].output, (std::vector<std::size_t>{0, 0}));
  const auto kv = events_named(capture, "kdsl_kv_bridge");
  ASSERT_EQ(kv.size(), 1u);
  EXPECT_EQ(kv[0].output, (std::vector<std::size_t>{0, 10, 4}));
  const auto tuner = events_named(capture, "wasm_tuner_choice");
  ASSERT_EQ(tuner.size(), 1u);
  EXPECT_EQ(tuner[0].output, (std::vector<std::size_t>{1, 5}));
  // The window of 96..160 in steps of 32 samples three sizes, so two bins.
  const auto fusion = events_named(capture, "temporal_spectral_fusion");
  // The number of fusions is left open, since a window may be analysed more than once in a plan;
  // the loop requires each of them to have the same shape.
  ASSERT_FALSE(fusion.empty());
  for (const auto& f : fusion) {
    // Input is samples by bins and output is bins by samples, the shape of the fused matrix.
    EXPECT_EQ(f.input, (std::vector<std::size_t>{3, 2}));
    EXPECT_EQ(f.output, (std::vector<std::size_t>{2, 3}));
  }
  // A topk plan computes no window.
  capture.clear();
  plan_rank(RankKind::TopK, 1, 1000, 10, caps_of(BackendKind::Wgpu));
  EXPECT_TRUE(events_named(capture, "temporal_spectral_fusion").empty());
}

TEST(RankPlanner, AnEqualScoreKeepsTheBaseline) {
  PlannerEnv env;
  // This proposal scores exactly as the baseline; had it won, the topk plan
  // would carry its compaction tile of 0.
  ScopedEnv program("VELLIX_HEUR_K", "wg: 64;");
  OpCapture capture;
  const RankPlan p = plan_rank(RankKind::TopK, 1, 1000, 10, caps_of(BackendKind::Wgpu));
  // 256 is the baseline's compaction tile, so it tells which of the two equal plans was kept.
  EXPECT_EQ(p.compaction_tile, 256u);
  // Confirms that the bridge really made a proposal; without this the test would also pass if the
  // hint were never read.
  EXPECT_EQ(events_named(capture, "kdsl_env_bridge")[0].output, (std::vector<std::size_t>{1, 0}));
}

TEST(RankPlanner, AHigherScoringProposalWins) {
  PlannerEnv env;
  const DeviceCaps hip = with_shared(BackendKind::Hip, 40000);
  // Planned before the hint program is installed, so this is the untouched baseline to compare
  // with.
  const RankPlan baseline = plan_rank(RankKind::TopK, 1, 1000, 100, hip);
  EXPECT_EQ(baseline.merge_strategy, MergeStrategy::Warp);
  EXPECT_EQ(baseline.merge_detail, static_cast<std::uint32_t>(MergeDetail::WarpHeap));
  // Below 49152 bytes of shared memory a candidate's merge follows the
  // backend rule, which outscores the low-latency warp merge.
  ScopedEnv program("VELLIX_HEUR_K", "wg: 64; kl: 16;");
  const RankPlan p = plan_rank(RankKind::TopK, 1, 1000, 100, hip);
  EXPECT_EQ(p.merge_strategy, MergeStrategy::Shared);
  EXPECT_EQ(p.merge_detail, static_cast<std::uint32_t>(MergeDetail::Heap));
  EXPECT_EQ(p.workgroup, 64u);
  EXPECT_EQ(p.lanes, 16u);
  // The program gives no tile, and the winning candidate ends up with the baseline's.
  EXPECT_EQ(p.tile, baseline.tile);
  // The hint left ctile unset, and a topk candidate keeps that 0, which also shows that the
  // proposal won and not the baseline.
  EXPECT_EQ(p.compaction_tile, 0u);
}

// Takes the steps apart that plan_rank runs together: overrides become a candidate, the candidate
// is normalised against the baseline, and only then is it scored. Scoring is always relative to
// the baseline passed in.
TEST(RankPlanner, NormalisesAndScoresCandidates) {
  PlannerEnv env;
  const DeviceCaps wgpu = caps_of(BackendKind::Wgpu);
  const RankContext ctx = RankContext::make(1, 1000, 10, wgpu, RankKind::MidK);
  const RankPlan base = baseline_plan(ctx);
  // An empty proposal becomes the baseline (the window is recomputed).
  const RankPlan same = normalise_candidate(candidate_from_overrides({}, wgpu), base, ctx);
  EXPECT_EQ(same.workgroup, base.workgroup);
  EXPECT_EQ(same.compaction_tile, base.compaction_tile);
  EXPECT_EQ(same.latency_window, base.latency_window);
  // An empty proposal must tie with the baseline, and a tie keeps the baseline, so having no
  // opinion cannot change a plan.
  EXPECT_FLOAT_EQ(score_candidate(same, base, ctx), score_candidate(base, base, ctx));
  // Out-of-range values are aligned, clamped and capped.
  RankOverrides wild;
  wild.workgroup = 1000;
  wild.tile_cols = 100000;
  wild.radix = 9;
  wild.segments = 7;
  wild.compaction_tile = 5000;
  wild.use_2ce = true;
  const RankPlan n = normalise_candidate(candidate_from_overrides(wild, wgpu), base, ctx);
  EXPECT_EQ(n.workgroup, 256u);
  EXPECT_EQ(n.tile, 512u);        // the low-latency plan keeps the baseline tile at most
  EXPECT_EQ(n.fft_tile, 8192u);   // capped at 8192
  // The requested radix of 9 comes down to 4, as do the 7 segments below.
  EXPECT_EQ(n.fft_radix, 4u);
  EXPECT_EQ(n.fft_segments, 4u);
  EXPECT_FALSE(n.use_two_stage);  // low latency
  // 5000 is cut to 128, the compaction tile this midk request has in its baseline.
  EXPECT_EQ(n.compaction_tile, 128u);
  // Even after being corrected into range the candidate scores strictly lower, so plan_rank would
  // keep the baseline over it.
  EXPECT_LT(score_candidate(n, base, ctx), score_candidate(base, base, ctx));
}

}  // namespace
