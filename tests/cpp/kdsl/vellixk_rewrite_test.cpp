/*
 * Checks how a base program is extended with soft hints and when that extension is used. Hints are
 * text fragments that get appended to the base as soft statements; measured latencies and win
 * counts decide, through a gain threshold and a Wilson lower bound, whether the extended or the
 * base program is evaluated. The tests take the steps one by one, then run the combined gate, and
 * finally check the hints generated by default from a context and its metrics.
 */
#include "kdsl/vellixk_rewrite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using qn::kdsl::AiRewriteConfig;
using qn::kdsl::AiRewritePrompt;
using qn::kdsl::VellixKHeuristicHint;
using qn::kdsl::VellixKWilsonMetrics;

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Only the three values that the default hints build on can be varied; the rest is fixed so that
// results depend on nothing else.
qn::kdsl::VellixKContext context(std::uint32_t tile_cols = 16, std::uint32_t radix = 2, std::uint32_t segments = 0) {
  qn::kdsl::VellixKContext c;
  c.rows = 128;
  c.cols = 64;
  c.k = 8;
  c.subgroup = true;
  c.subgroup_capacity = 32;
  c.kernel_capacity = 1024;
  c.tile_cols = tile_cols;
  c.radix = radix;
  c.segments = segments;
  return c;
}

// Long spellings map to the short names used as statement targets in programs. Matching is exact:
// a capital letter or a trailing blank is enough to be refused.
TEST(CanonicalHintField, AcceptedSpellings) {
  const std::pair<const char*, const char*> accepted[] = {
      {"u2", "u2"},           {"use_2ce", "u2"},       {"workgroup", "wg"},   {"wg", "wg"},
      {"lanes", "kl"},        {"channel_stride", "ch"}, {"merge", "algo"},    {"midk_mode", "midk"},
      {"bottomk_mode", "bottomk"}, {"compaction_tile", "ctile"}, {"tile_cols", "tile_cols"}, {"radix", "radix"},
      {"segments", "segments"},
  };
  for (const auto& [in, out] : accepted) EXPECT_EQ(qn::kdsl::canonical_hint_field(in), out) << in;
  for (const char* bad : {"Workgroup", "wg ", "", "tile", "maxwell.bias"}) {
    EXPECT_FALSE(qn::kdsl::canonical_hint_field(bad).has_value()) << bad;
  }
}

// The base is trimmed and gets a semicolon only if it lacks one and is not blank. Each hint then
// adds a newline and one statement, so a blank base with a hint starts with an empty line. Hint
// fragments are pasted as they are, without being parsed at this stage.
TEST(SynthesizeProgram, BaseTrimmingAndSoftLines) {
  const VellixKHeuristicHint radix{"radix", "4", "0.8", "true"};
  const VellixKHeuristicHint tile{"tile_cols", "max(16, 32)", "0.72", "sg == true"};
  struct Case {
    const char* base;
    std::vector<VellixKHeuristicHint> hints;
    const char* text;
  };
  const Case cases[] = {
      {"  wg: 64  ", {radix}, "wg: 64;\nsoft (radix, 4, 0.8, true);"},
      {"wg: 1", {}, "wg: 1;"},
      {"wg: 1;   ", {}, "wg: 1;"},
      {"   ", {radix}, "\nsoft (radix, 4, 0.8, true);"},
      {"", {}, ""},
      {"wg: 2;", {radix, tile}, "wg: 2;\nsoft (radix, 4, 0.8, true);\nsoft (tile_cols, max(16, 32), 0.72, sg == true);"},
  };
  for (const auto& c : cases) EXPECT_EQ(qn::kdsl::synthesize_program(c.base, c.hints), c.text) << c.base;
}

// With no trials the bound is 0, and with z = 0 it is the plain ratio, 5/10 = 0.5; their tolerance
// of 0 demands an exact result. When every trial is won the formula shrinks to n / (n + z^2), here
// 10 / 13.8416 = 0.7225, so a perfect record still stays below 1.
TEST(WilsonLowerBound, Values) {
  struct Case {
    std::uint32_t wins, trials;
    float z, bound, tolerance;
  };
  const Case cases[] = {
      {0, 0, 1.96f, 0.0f, 0.0f},   {5, 10, 0.0f, 0.5f, 0.0f},      {8, 10, 1.96f, 0.4902f, 1e-4f},
      {10, 10, 1.96f, 0.7225f, 1e-4f}, {9, 10, 1.96f, 0.596f, 1e-3f}, {5, 10, 1.96f, 0.237f, 1e-3f},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(qn::kdsl::wilson_lower_bound(c.wins, c.trials, c.z), c.bound, c.tolerance) << c.wins << "/" << c.trials;
  }
  // With more wins than trials the term under the square root turns negative: 1.1 * -0.1 / 10 +
  // 1.96^2 / 400 is about -0.0014.
  EXPECT_TRUE(std::isnan(qn::kdsl::wilson_lower_bound(11, 10, 1.96f)));
}

// The gain is the latency saved as a share of the baseline, and 0 for a baseline of zero or less,
// which avoids a division by zero. Adoption needs both the gain and the bound to reach their
// minimum. Comparisons with NaN are false, so how each one is written decides what NaN does;
// turning one around changes these results.
TEST(WilsonMetrics, GainAndAdoptionTest) {
  EXPECT_EQ((VellixKWilsonMetrics{10.0f, 8.0f, 0, 0}).gain(), (10.0f - 8.0f) / 10.0f);
  EXPECT_EQ((VellixKWilsonMetrics{0.0f, 8.0f, 0, 0}).gain(), 0.0f);
  EXPECT_EQ((VellixKWilsonMetrics{-2.0f, 8.0f, 0, 0}).gain(), 0.0f);
  EXPECT_TRUE(std::isnan((VellixKWilsonMetrics{kNaNf, 8.0f, 0, 0}).gain()));

  struct Case {
    VellixKWilsonMetrics m;
    float min_gain, min_confidence;
    bool adopt;
  };
  const Case cases[] = {
      {{10, 8, 8, 10}, 0.02f, 0.5f, false},  // bound 0.4902
      {{10, 8, 8, 10}, 0.02f, 0.4f, true},
      {{10, 8, 10, 10}, 0.02f, 0.5f, true},
      {{10, 1, 0, 0}, 0.02f, 0.5f, false},       // no trials
      {{10, 9.9f, 10, 10}, 0.02f, 0.5f, false},  // gain about 0.01
      {{0, 8, 10, 10}, 0.02f, 0.5f, false},      // gain 0 below a positive min_gain
      {{0, 8, 10, 10}, 0.0f, 0.5f, true},        // min_gain 0: confidence decides
      {{kNaNf, 8, 10, 10}, 0.5f, 0.5f, true},    // a NaN gain passes the gain test
      {{10, 8, 11, 10}, 0.02f, 0.0f, false},     // NaN bound
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qn::kdsl::should_rewrite(c.m, c.min_gain, c.min_confidence), c.adopt)
        << c.m.baseline_latency << " " << c.m.candidate_latency << " " << c.m.wins << "/" << c.m.trials;
  }
}

// Both calls have a gain of 0.2, so the win count alone decides: 5 of 10 gives a bound of about
// 0.237, below 0.5, and 9 of 10 about 0.596.
TEST(RewriteWithWilson, GateDecidesWhichProgramRuns) {
  const std::vector<VellixKHeuristicHint> hints{{"radix", "4", "0.8", "true"}};
  const std::string base = "  wg: 64;  ";
  auto kept = qn::kdsl::rewrite_with_wilson_core(base, context(), {10, 8, 5, 10}, hints, 0.02f, 0.5f);
  ASSERT_TRUE(kept.has_value());
  // A closed gate returns the base untouched, outer blanks included; trimming belongs to the
  // synthesis step only.
  EXPECT_EQ(kept->program, base);
  EXPECT_EQ(kept->hints.workgroup, 64u);
  EXPECT_TRUE(kept->hints.soft.empty());

  auto taken = qn::kdsl::rewrite_with_wilson_core(base, context(), {10, 8, 9, 10}, hints, 0.02f, 0.5f);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->program, "wg: 64;\nsoft (radix, 4, 0.8, true);");
  // The soft rule lands in its own list and leaves the hard workgroup setting as the base wrote
  // it.
  EXPECT_EQ(taken->hints.workgroup, 64u);
  ASSERT_EQ(taken->hints.soft.size(), 1u);
  EXPECT_EQ(taken->hints.soft[0].target, qn::kdsl::HintTarget::Radix);
  EXPECT_EQ(taken->hints.soft[0].value, 4u);
  EXPECT_EQ(taken->hints.soft[0].weight, 0.8f);
}

TEST(RewriteWithWilson, ParseErrors) {
  const std::vector<VellixKHeuristicHint> broken{{"radix", ")", "0.8", "true"}};
  // A bad hint surfaces only when the gate opens.
  EXPECT_TRUE(qn::kdsl::rewrite_with_wilson_core("wg: 64;", context(), {10, 8, 0, 10}, broken, 0.02f, 0.5f));
  // Once the gate is open, a program that fails to parse is returned as an error; there is no
  // falling back to the base.
  auto opened = qn::kdsl::rewrite_with_wilson_core("wg: 64;", context(), {10, 8, 10, 10}, broken, 0.02f, 0.5f);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(std::holds_alternative<qn::kdsl::KdslError>(opened.error()));
  // A bad base fails even when the gate stays closed.
  auto bad_base = qn::kdsl::rewrite_with_wilson_core("wg: ;", context(), {10, 8, 0, 0}, {}, 0.02f, 0.5f);
  ASSERT_FALSE(bad_base.has_value());
  EXPECT_TRUE(std::holds_alternative<qn::kdsl::KdslError>(bad_base.error()));
}

// The tile value starts from the larger of tile_cols and 32 and grows by the gain: 64 * 1.5 = 96,
// and 32 * 1.2 = 38.4 becomes 38. A missing, negative or NaN gain adds nothing, and growth stops
// at the 32-bit maximum. The radix becomes 4 from a modest gain on and is otherwise at least 2;
// segments double only at a larger gain, so 0.1 changes the radix but leaves 5 segments alone.
TEST(DefaultRewriteHints, ValuesGrowWithTheGain) {
  struct Case {
    std::optional<VellixKWilsonMetrics> metrics;
    qn::kdsl::VellixKContext ctx;
    const char* tile, *radix, *segments;
  };
  const Case cases[] = {
      {std::nullopt, context(16, 0, 0), "max(16, 32)", "2", "1"},
      {VellixKWilsonMetrics{10, 5, 0, 0}, context(64, 8, 3), "max(64, 96)", "4", "6"},
      {VellixKWilsonMetrics{10, 8, 0, 0}, context(16, 2, 0), "max(16, 38)", "4", "2"},
      {VellixKWilsonMetrics{10, 9, 0, 0}, context(40, 3, 5), "max(40, 44)", "4", "5"},  // 0.08 < gain <= 0.12
      {VellixKWilsonMetrics{10, 20, 0, 0}, context(16, 7, 2), "max(16, 32)", "7", "2"},  // negative gain
      {VellixKWilsonMetrics{kNaNf, 1, 0, 0}, context(48, 1, 2), "max(48, 48)", "2", "2"},
      {VellixKWilsonMetrics{10, 5, 0, 0}, context(4294967295u, 2, 2147483648u), "max(4294967295, 4294967295)", "4",
       "0"},
  };
  const AiRewriteConfig config{"m"};
  for (const auto& c : cases) {
    AiRewritePrompt prompt;
    prompt.ctx = c.ctx;
    prompt.metrics = c.metrics;
    const auto hints = qn::kdsl::default_rewrite_hints(config, prompt);
    ASSERT_EQ(hints.size(), 3u);
    EXPECT_EQ(hints[0].field, "tile_cols");
    EXPECT_EQ(hints[1].field, "radix");
    EXPECT_EQ(hints[2].field, "segments");
    EXPECT_EQ(hints[0].value_expr, c.tile);
    EXPECT_EQ(hints[1].value_expr, c.radix);
    EXPECT_EQ(hints[2].value_expr, c.segments);
    for (const auto& h : hints) {
      EXPECT_EQ(h.weight_expr, "0.72");
      EXPECT_EQ(h.condition_expr, "true");
    }
  }
}

// The device guard becomes the condition of the tile and segment hints, while the radix hint stays
// unconditional. Weights are printed in their shortest form, so 1.0f becomes "1".
TEST(DefaultRewriteHints, GuardAndWeightText) {
  AiRewriteConfig config{"m"};
  config.default_weight = 0.25f;
  AiRewritePrompt prompt;
  prompt.ctx = context();
  prompt.device_guard = "sg == true";
  const auto hints = qn::kdsl::default_rewrite_hints(config, prompt);
  ASSERT_EQ(hints.size(), 3u);
  EXPECT_EQ(hints[0].condition_expr, "sg == true");
  EXPECT_EQ(hints[1].condition_expr, "true");
  EXPECT_EQ(hints[2].condition_expr, "sg == true");
  for (const auto& h : hints) EXPECT_EQ(h.weight_expr, "0.25");
  config.default_weight = 1.0f;
  EXPECT_EQ(qn::kdsl::default_rewrite_hints(config, prompt)[0].weight_expr, "1");
}

// The setter works on a const config because it returns a changed copy and keeps the other fields.
// A request for 0 hints is raised to 1.
TEST(AiRewriteConfig, WithMaxHints) {
  const AiRewriteConfig c{"m"};
  EXPECT_EQ(c.max_hints, 4u);
  EXPECT_EQ(c.with_max_hints(0).max_hints, 1u);
  EXPECT_EQ(c.with_max_hints(9).max_hints, 9u);
  EXPECT_EQ(c.with_max_hints(9).model, "m");
}

}  // namespace
