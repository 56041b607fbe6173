/*
 * Runs the hint bridges the rank planner consults and checks both what they return and the op
 * event each call records. PlannerEnv isolates a test from the user's files and hints, ScopedEnv
 * then installs one VELLIX_HEUR_K program, and OpCapture collects the events the call emits. The
 * environment bridge turns a program into an optional hard proposal plus a list of soft hints,
 * while the kv bridge yields no proposal. The guards must be in place before the bridge call,
 * because the program and sweet.json are picked up during it.
 */
#include "runtime/kdsl_bridge.h"

#include <gtest/gtest.h>

#include "runtime_support.h"

namespace {

using namespace qn::runtime;
using qn::runtime::test::events_named;
using qn::runtime::test::OpCapture;
using qn::runtime::test::PlannerEnv;
using qn::runtime::test::ScopedEnv;

// One program text and what the bridge must report for it. A nullopt program leaves the variable
// unset, which must give the same outcome as a blank text.
struct OutcomeCase {
  const char* what;
  std::optional<std::string> program;
  std::string_view outcome;
  bool proposal;
  std::size_t soft;
};

TEST(KdslEnvBridge, OutcomesAndTheirEvents) {
  PlannerEnv env;
  // Soft hints alone count as evaluated but make no proposal; one hard hint such as wg: 64 is
  // enough for one. A syntax error yields neither.
  const OutcomeCase cases[] = {
      {"unset", std::nullopt, "empty", false, 0},
      {"blank", " \t\n ", "empty", false, 0},
      {"soft hints only", "soft(wg, 64, 0.5, true); soft(u2, false, 0.25, true);", "evaluated", false, 2},
      {"hard hints", "wg: 64; soft(kl, 4, 1.0, true);", "evaluated", true, 1},
      {"syntax error", "wg: ;", "eval_error", false, 0},
  };
  for (const auto& c : cases) {
    ScopedEnv program("VELLIX_HEUR_K", c.program);
    OpCapture capture;
    const KdslEnvOutcome out = kdsl_env_bridge(1, 1000, 10, true, "topk");
    SCOPED_TRACE(c.what);
    EXPECT_EQ(out.outcome, c.outcome);
    EXPECT_EQ(out.proposal.has_value(), c.proposal);
    EXPECT_EQ(out.soft.size(), c.soft);
    const auto events = events_named(capture, "kdsl_env_bridge");
    // Stops the test here if the count is wrong, since events[0] is read next.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].input, (std::vector<std::size_t>{1, 1000, 10}));
    // The event output is a 0/1 proposal flag followed by the number of soft hints, so the hard
    // hints row gives {1, 1}.
    EXPECT_EQ(events[0].output, (std::vector<std::size_t>{c.proposal ? 1u : 0u, c.soft}));
  }
}

// Repeated names are kept as separate entries rather than merged: u2 appears first and last.
TEST(KdslEnvBridge, SoftHintsAreListedInProgramOrder) {
  PlannerEnv env;
  ScopedEnv program("VELLIX_HEUR_K", "soft(u2, false, 0.25, true); soft(algo, 3, 1.5, true); soft(u2, true, 2, true);");
  const KdslEnvOutcome out = kdsl_env_bridge(1, 1000, 10, true, "topk");
  ASSERT_EQ(out.soft.size(), 3u);
  EXPECT_EQ(out.soft[0].name, "use_2ce");
  // Booleans become signed values: false is -1 and true is +1, so a soft hint can argue against an
  // option.
  EXPECT_EQ(out.soft[0].value, -1.0f);
  EXPECT_EQ(out.soft[0].weight, 0.25f);
  EXPECT_EQ(out.soft[1].name, "algo_topk");
  EXPECT_EQ(out.soft[1].value, 3.0f);
  EXPECT_EQ(out.soft[2].value, 1.0f);
}

// Field order in RankOverrides follows the third program: wg, kl, ch, ctile, tile_cols, radix,
// segments, algo, midk, bottomk, u2.
TEST(KdslEnvBridge, ProposalFillsUnsetHintsFromDefaults) {
  PlannerEnv env;
  {
    ScopedEnv program("VELLIX_HEUR_K", "wg: 64;");
    const auto p = kdsl_env_bridge(7, 20000, 40, true, "topk").proposal;
    ASSERT_TRUE(p.has_value());
    // Only 64 comes from the program. The tile_cols value 20480 is 20000 columns rounded up to 20
    // * 1024, and radix is 2 because 40 is not a power of two.
    EXPECT_EQ(*p, (RankOverrides{64, 16, 8192, 0, 20480, 2, 1, 0, 0, 0, false}));
  }
  {
    ScopedEnv program("VELLIX_HEUR_K", "u2: true;");
    const auto p = kdsl_env_bridge(0, 0, 8, false, "midk").proposal;
    ASSERT_TRUE(p.has_value());
    // Without subgroups the workgroup defaults to 128 instead of 256, zero columns still give one
    // 1024 tile, and k = 8 selects radix 4.
    EXPECT_EQ(*p, (RankOverrides{128, 8, 0, 0, 1024, 4, 1, 0, 0, 0, true}));
  }
  {
    ScopedEnv program("VELLIX_HEUR_K", "kl: 1; ch: 7; ctile: 3; tile_cols: 5; radix: 3; segments: 2; "
                                       "algo: 1; midk: 2; bottomk: 3;");
    const KdslEnvOutcome out = kdsl_env_bridge(1, 200000, 100, true, "bottomk");
    ASSERT_TRUE(out.proposal.has_value());
    EXPECT_EQ(*out.proposal, (RankOverrides{256, 1, 7, 3, 5, 3, 2, 1, 2, 3, false}));
    EXPECT_EQ(out.raw.compaction_tile, 3u);
    EXPECT_EQ(out.raw.tile_cols, 5u);
    EXPECT_EQ(out.raw.bottomk_mode, 3u);
  }
}

TEST(KdslEnvBridge, ProgramSeesTheProblemContext) {
  PlannerEnv env;
  // tile_cols is ceil(cols / 256), radix 4 for a power-of-two k, 8 subgroup
  // lanes with subgroups, segments by columns.
  ScopedEnv program("VELLIX_HEUR_K", "wg: tile_cols; kl: radix; ch: segments; ctile: sgc; tile_cols: kc;");
  const auto p = kdsl_env_bridge(3, 1000, 16, true, "topk").proposal;
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->workgroup, 4u);
  EXPECT_EQ(p->lanes, 4u);
  EXPECT_EQ(p->channel_stride, 1u);
  EXPECT_EQ(p->compaction_tile, 8u);
  EXPECT_EQ(p->tile_cols, 1u);
  const auto q = kdsl_env_bridge(3, 40000, 17, false, "topk").proposal;
  ASSERT_TRUE(q.has_value());
  // ceil(40000 / 256) = 157; k = 17 then drops the radix to 2, and a device without subgroups
  // reports a single lane.
  EXPECT_EQ(q->workgroup, 157u);
  EXPECT_EQ(q->lanes, 2u);
  EXPECT_EQ(q->channel_stride, 2u);
  EXPECT_EQ(q->compaction_tile, 1u);
}

TEST(KdslEnvBridge, SweetBandsReachTheProgramAsKernelCapacity) {
  PlannerEnv env;
  ScopedEnv program("VELLIX_HEUR_K", "soft(wg, 64, 1.0, kc == 3);");
  OpCapture capture;
  // Without a sweet.json kc is not 3, so the condition drops the hint entirely.
  EXPECT_TRUE(kdsl_env_bridge(1, 1000, 10, true, "topk").soft.empty());
  env.write_sweet(R"({"topk": {"small": 1, "mid": 2, "large": 3}})");
  EXPECT_EQ(kdsl_env_bridge(1, 1000, 10, true, "topk").soft.size(), 1u);
  // The file has a topk section only, so a midk call does not see kc == 3.
  EXPECT_TRUE(kdsl_env_bridge(1, 1000, 10, true, "midk").soft.empty());
  // The planner hands its kind label to the bridge; the events show the hint.
  capture.clear();
  plan_rank(RankKind::TopK, 1, 1000, 10, DeviceCaps::for_backend(BackendKind::Wgpu));
  EXPECT_EQ(events_named(capture, "kdsl_env_bridge")[0].output, (std::vector<std::size_t>{0, 1}));
}

TEST(KdslKvBridge, NeverProposesWhateverRedisUrlSays) {
  PlannerEnv env;
  for (const std::optional<std::string>& url : {std::optional<std::string>(), std::optional<std::string>("redis://x")}) {
    ScopedEnv redis("REDIS_URL", url);
    OpCapture capture;
    EXPECT_FALSE(kdsl_kv_bridge(5, 1000, 10, true).has_value());
    const auto events = events_named(capture, "kdsl_kv_bridge");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].input, (std::vector<std::size_t>{5, 1000, 10}));
    // No proposal, then k = 10, then 4, which equals ceil_log2(10).
    EXPECT_EQ(events[0].output, (std::vector<std::size_t>{0, 10, 4}));
  }
}

// Zero is accepted and maps to 0 like one does; the largest 32-bit value must reach 32 without
// overflowing.
TEST(KdslKvBridge, CeilLog2) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {1024, 10}, {1025, 11}, {0xFFFFFFFFu, 32}};
  for (const auto& [v, expected] : cases) EXPECT_EQ(ceil_log2(v), expected) << v;
}

}  // namespace
