/*
 * Checks how raw rank-plan numbers are clamped into plan fields, and how those fields then come
 * out as soft-rule text, a workgroup size and a WGSL kernel. The rules and selected kernel lines
 * are compared as exact text at fixed positions, so a change of wording, spacing or line order in
 * the emitters fails here.
 */
#include "runtime/fft_plan.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using qn::runtime::VellixKFftPlan;

// std::getline gives no extra empty string after a final newline, while blank lines inside the
// text are kept and hold their index.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(VellixKFftPlan, FromRankPlanClampsFields) {
  struct Case {
    std::uint32_t radix, tile, segments;
    bool subgroup;
    VellixKFftPlan expected;
  };
  // Radix is held to 2 through 4, so 0 and 1 become 2 and 9 becomes 4; a zero tile or segment
  // count rises to 1. A tile of 5 stays 5, with no rounding to a power of the radix.
  const Case cases[] = {
      {0, 0, 0, false, {2, 1, 1, false}},
      {1, 5, 6, true, {2, 5, 6, true}},
      {3, 64, 2, false, {3, 64, 2, false}},
      {4, 64, 2, false, {4, 64, 2, false}},
      {9, 64, 2, false, {4, 64, 2, false}},
  };
  for (const auto& c : cases) {
    const auto p = VellixKFftPlan::from_rank_plan(c.radix, c.tile, c.segments, c.subgroup);
    EXPECT_EQ(p.radix, c.expected.radix) << c.radix;
    EXPECT_EQ(p.tile_cols, c.expected.tile_cols);
    EXPECT_EQ(p.segments, c.expected.segments);
    EXPECT_EQ(p.subgroup, c.expected.subgroup);
  }
}

TEST(VellixKFftPlan, SoftRules) {
  const VellixKFftPlan p{2, 64, 4, false};
  EXPECT_EQ(p.emit_vellixk_hint(),
            "soft (tile_cols, 64, 0.85, c >= 64);\nsoft (radix, 2, 0.90, true);\nsoft (segments, 4, 0.75, true);");
  EXPECT_EQ(p.workgroup_size(), 64u);
  EXPECT_EQ((VellixKFftPlan{2, 64, 4, true}).workgroup_size(), 32u);
}

TEST(VellixKFftPlan, WgslKernelText) {
  const VellixKFftPlan p{4, 2048, 2, true};
  const std::string text = p.emit_wgsl();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 35u);
  EXPECT_EQ(lines[0], "// Auto-generated WGSL kernel (radix 4, tile 2048, segments 2)");
  EXPECT_EQ(lines[16], "@compute @workgroup_size(32)");
  EXPECT_EQ(lines[18], "if (gid.x >= 2048u || gid.y >= 2u) {");
  EXPECT_EQ(lines[21], "let base = gid.y * 2048u + gid.x;");
  // With these texts the stride runs 4, 16, 64, 256, 1024, and the loop breaks at 4096, past the
  // tile of 2048.
  EXPECT_EQ(lines[22], "var stride = 4u;");
  EXPECT_EQ(lines[24], "if (stride > 2048u) { break; }");
  EXPECT_EQ(lines[27], "let b = data[base + stride / 4u];");
  EXPECT_EQ(lines[31], "data[base + stride / 4u] = bottom;");
  EXPECT_EQ(lines[32], "stride = stride * 4u;");
  EXPECT_EQ(lines[34], "}");
  for (const auto& line : lines) EXPECT_TRUE(line.empty() || line[0] != ' ') << line;
  EXPECT_EQ(lines_of((VellixKFftPlan{2, 8, 1, false}).emit_wgsl())[16], "@compute @workgroup_size(64)");
}

}  // namespace
