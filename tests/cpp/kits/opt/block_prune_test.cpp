/*
 * Checks the in-place pruning of a weight list in fixed-size blocks. A call first validates its
 * configuration, then scores blocks by their sum of squares, zeroes the lowest-scoring share
 * together with blocks under an energy floor, and returns counts, sparsity and error. The tests
 * compare both the changed weights and the report, or, on failure, the error and the unchanged
 * weights. The last test calls the scoring helper directly, because its rounding behaviour is part
 * of what must hold.
 */
#include "kits/opt/block_prune.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using qn::opt::block_structured_prune;
using qn::opt::PruningError;
using qn::opt::StructuredPruningConfig;

TEST(BlockStructuredPrune, RejectsConfigurationBeforeTouchingWeights) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    StructuredPruningConfig config;
    PruningError::Kind kind;
    const char* message;
  };
  // The config braces hold block size, sparsity target and minimum L2 norm to keep. The second
  // case breaks two rules at once and so fixes the order of the checks: block size is reported
  // before the target. NaN has its own row because it fails ordered comparisons, so a check
  // written as "below 0 or above 1" would let it through.
  const Case cases[] = {
      {"zero_block", {0, 0.5f, 0.0f}, PruningError::Kind::ZeroBlockSize,
       "block size must be greater than zero"},
      {"zero_block_wins_over_bad_target", {0, 1.5f, 0.0f}, PruningError::Kind::ZeroBlockSize,
       "block size must be greater than zero"},
      {"target_above_one", {2, 1.5f, 0.0f}, PruningError::Kind::InvalidSparsityTarget,
       "invalid sparsity target 1.5 (expected 0.0..=1.0)"},
      {"target_negative", {2, -0.25f, 0.0f}, PruningError::Kind::InvalidSparsityTarget,
       "invalid sparsity target -0.25 (expected 0.0..=1.0)"},
      {"target_two", {2, 2.0f, 0.0f}, PruningError::Kind::InvalidSparsityTarget,
       "invalid sparsity target 2 (expected 0.0..=1.0)"},
      {"target_nan", {2, nan, 0.0f}, PruningError::Kind::InvalidSparsityTarget,
       "invalid sparsity target NaN (expected 0.0..=1.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> w = {1, 2, 3, 4};
    const auto r = block_structured_prune(w, c.config);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(w, (std::vector<float>{1, 2, 3, 4}));
  }
}

TEST(BlockStructuredPrune, EmptyListReportsZeros) {
  std::vector<float> w;
  const auto r = block_structured_prune(w, {16, 0.25f, 1.0f});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->target_sparsity, 0.25f);
  EXPECT_EQ(r->block_size, 16u);
  EXPECT_EQ(r->pruned_blocks, 0u);
  EXPECT_EQ(r->kept_blocks, 0u);
  // With no blocks, pruned / total would be 0/0 and give NaN, so the empty list has to report a
  // plain 0.
  EXPECT_EQ(r->achieved_sparsity, 0.0f);
  EXPECT_EQ(r->l2_error, 0.0f);
}

TEST(BlockStructuredPrune, SelectsLowestBlocksAndThoseBelowTheFloor) {
  // Three blocks of two: energies 2, 0.02 and 18.
  const std::vector<float> base = {1, 1, 0.1f, 0.1f, 3, 3};
  struct Case {
    const char* name;
    float target, min_l2_keep;
    std::vector<float> expected_weights;
    uint64_t pruned;
    float l2_error;
  };
  // The target selects k = target * blocks, rounded down: 0.5 of 3 is 1.5, so one block goes. The
  // floor is squared before it is compared with a block's energy: 0.5 becomes 0.25 and catches
  // just 0.02, while 1.5 and -1.5 both become 2.25 and catch 2 and 0.02. The two selections are
  // merged, so a block chosen by both counts once. The error is the root of the removed energy.
  const Case cases[] = {
      {"half_prunes_one_lowest", 0.5f, 0.0f, {1, 1, 0, 0, 3, 3}, 1, std::sqrt(0.02f)},
      {"zero_target_prunes_below_floor_only", 0.0f, 0.5f, {1, 1, 0, 0, 3, 3}, 1,
       std::sqrt(0.02f)},
      {"zero_target_and_floor_prunes_nothing", 0.0f, 0.0f, base, 0, 0.0f},
      {"floor_adds_to_the_k_lowest", 0.5f, 1.5f, {0, 0, 0, 0, 3, 3}, 2, std::sqrt(2.02f)},
      {"full_target_prunes_all", 1.0f, 0.0f, {0, 0, 0, 0, 0, 0}, 3, std::sqrt(20.02f)},
      {"floor_is_squared_norm", 0.0f, -1.5f, {0, 0, 0, 0, 3, 3}, 2, std::sqrt(2.02f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> w = base;
    const auto r = block_structured_prune(w, {2, c.target, c.min_l2_keep});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(w, c.expected_weights);
    EXPECT_EQ(r->pruned_blocks, c.pruned);
    EXPECT_EQ(r->kept_blocks, 3 - c.pruned);
    EXPECT_EQ(r->achieved_sparsity, static_cast<float>(c.pruned) / 3.0f);
    EXPECT_EQ(r->target_sparsity, c.target);
    EXPECT_EQ(r->block_size, 2u);
    EXPECT_FLOAT_EQ(r->l2_error, c.l2_error);
  }
}

TEST(BlockStructuredPrune, FullTargetPrunesEveryBlockOfALongList) {
  // 2^24 + 1 blocks: a count that single precision rounds to 2^24.
  std::vector<float> w((std::size_t{1} << 24) + 1, 1.0f);
  // If k were computed in single precision, 16777217 would become 16777216 and one block would
  // survive a target of 1.
  const auto r = block_structured_prune(w, {1, 1.0f, 0.0f});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pruned_blocks, w.size());
  EXPECT_EQ(r->kept_blocks, 0u);
  for (float v : w) ASSERT_EQ(v, 0.0f);
}

TEST(BlockStructuredPrune, LastBlockHoldsTheRemainder) {
  // Ten weights in blocks of 4, 4 and 2; the short last block is the weakest.
  std::vector<float> w = {5, 5, 5, 5, 4, 4, 4, 4, 1, 1};
  // 0.34 * 3 = 1.02 gives k = 1. The block energies are 100, 64 and 2. Sparsity counts blocks
  // (1/3), not weights (2/10).
  const auto r = block_structured_prune(w, {4, 0.34f, 0.0f});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(w, (std::vector<float>{5, 5, 5, 5, 4, 4, 4, 4, 0, 0}));
  EXPECT_EQ(r->pruned_blocks, 1u);
  EXPECT_EQ(r->kept_blocks, 2u);
  EXPECT_EQ(r->achieved_sparsity, 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(r->l2_error, std::sqrt(2.0f));
}

TEST(BlockStructuredPrune, NanScoresSortAfterEveryNumber) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> w = {nan, 7, 1};
  // The scores are NaN, 49 and 1, so the two numbers are pruned and the NaN block stays. The error
  // covers removed blocks alone, sqrt(49 + 1), and therefore remains finite.
  const auto r = block_structured_prune(w, {1, 0.67f, 0.0f});  // k = 2 of 3
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::isnan(w[0]));
  EXPECT_EQ(w[1], 0.0f);
  EXPECT_EQ(w[2], 0.0f);
  EXPECT_FLOAT_EQ(r->l2_error, std::sqrt(50.0f));
}

TEST(BlockScore, FusedSplitAccumulation) {
  struct Case {
    const char* name;
    std::vector<float> block;
    float expected;
  };
  const Case cases[] = {
      {"small_integers", {1, 2, 3, 4, 5}, 55.0f},
      // Odd positions sum to 2 on their own; added one by one after 2^24 each
      // 1 would round away.
      {"even_and_odd_sums", {4096, 1, 0, 1}, 16777218.0f},
      // (1 + 2^-12)^2 + 2^-24 is exact only when the square is not rounded first.
      {"fused_square_and_add", {0x1p-12f, 0, 1.0f + 0x1p-12f, 0}, 1.0f + 0x1p-11f + 0x1p-23f},
      {"short_block_sequential", {3, 4}, 25.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared exactly, since the sums that a different order or an extra rounding would give
    // differ by as little as one unit in the last place.
    EXPECT_EQ(qn::opt::detail::block_score(c.block), c.expected);
  }
}

}  // namespace
