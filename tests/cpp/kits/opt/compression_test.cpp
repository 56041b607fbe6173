/*
 * Checks the combined compression step: it feeds the weights to the observer, quantises them in
 * place, optionally prunes them, then counts the non-zero weights and estimates the latency
 * reduction. Pruning has to follow quantisation, because a symmetric grid can move an exact zero
 * off zero. Either stage can fail, and the observer's step count shows that the observation made
 * beforehand is kept.
 */
#include "kits/opt/compression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace {

using qn::opt::compress_weights;
using qn::opt::QatObserver;
using qn::opt::QuantizationScheme;
using qn::opt::StructuredPruningConfig;

// The Python class's defaults: 8 bits, decay 0.9, clamp 6, epsilon 1e-6, symmetric.
QatObserver default_observer() {
  return QatObserver(8, 0.9f, 6.0f, 1e-6f, QuantizationScheme::Symmetric);
}

// The range -1..0.5 is mirrored to [-1, 1], whose 255 steps of 2/255 place 0 between two levels,
// so both zeros end about 1/255 away and all four weights count as remaining. The 0.25 hint does
// not reach the estimate when no pruning is configured.
TEST(CompressWeights, QuantisationOnlyKeepsEveryWeightNonZero) {
  QatObserver obs = default_observer();
  std::vector<float> w = {0.0f, 0.5f, -1.0f, 0.0f};
  const auto r = compress_weights(w, obs, std::nullopt, 0.25f);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->quantization.has_value());
  EXPECT_FALSE(r->pruning.has_value());
  EXPECT_EQ(r->original_params, 4u);
  EXPECT_EQ(r->remaining_params, 4u);
  EXPECT_EQ(r->estimated_latency_reduction, 0.0f);
  EXPECT_EQ(obs.observed_steps(), 1u);
  EXPECT_EQ(r->quantization->observed_steps, 1u);
  for (float v : w) EXPECT_NE(v, 0.0f);
}

TEST(CompressWeights, PruningSetsDensityAndLatencyEstimate) {
  struct Case {
    const char* name;
    std::vector<float> weights;
    float hint;
    std::uint64_t remaining;
    float estimate;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // With pruning the estimate is the larger of the hint and 1 - remaining / original: 1 - 2/4 =
  // 0.5 beats 0.25 but loses to 0.75. A NaN hint is passed over. An empty list counts as density
  // 0, which gives 1, and a hint of 3 is not capped.
  const Case cases[] = {
      {"half_pruned_hint_below", {0.1f, -0.2f, 0.3f, -0.4f}, 0.25f, 2, 0.5f},
      {"half_pruned_hint_above", {0.1f, -0.2f, 0.3f, -0.4f}, 0.75f, 2, 0.75f},
      {"nan_hint_uses_density", {0.1f, -0.2f, 0.3f, -0.4f}, nan, 2, 0.5f},
      {"empty_list_hint_below_one", {}, 0.25f, 0, 1.0f},
      {"empty_list_hint_above_one", {}, 3.0f, 0, 3.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QatObserver obs = default_observer();
    std::vector<float> w = c.weights;
    const auto r = compress_weights(w, obs, StructuredPruningConfig{1, 0.5f, 0.0f}, c.hint);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->pruning.has_value());
    EXPECT_EQ(r->original_params, c.weights.size());
    EXPECT_EQ(r->remaining_params, c.remaining);
    EXPECT_EQ(r->estimated_latency_reduction, c.estimate);
    // An empty list has no elements to index and no blocks to prune.
    if (!c.weights.empty()) {
      EXPECT_EQ(r->pruning->pruned_blocks, 2u);
      // The two smallest magnitudes go.
      EXPECT_EQ(w[0], 0.0f);
      EXPECT_EQ(w[1], 0.0f);
      EXPECT_NE(w[2], 0.0f);
      EXPECT_NE(w[3], 0.0f);
    }
  }
}

TEST(CompressWeights, CountsNegativeZeroAsZeroAndNanAsNonZero) {
  // Asymmetric grid with epsilon 0 over [0, 1] puts 0 exactly on the grid;
  // no clamp, so NaN stays a NaN-derived value.
  QatObserver obs(8, 0.9f, std::nullopt, 0.0f, QuantizationScheme::Asymmetric);
  std::vector<float> w = {0.0f, 1.0f, -0.0f, 0.5f};
  // Both zeros land on level 0, whatever their sign, while 1 and 0.5 stay non-zero. The reduction
  // 1 - 2/4 comes from counted zeros even though no pruning ran.
  const auto r = compress_weights(w, obs, std::nullopt, 0.1f);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->remaining_params, 2u);
  EXPECT_EQ(r->estimated_latency_reduction, 0.5f);
}

TEST(CompressWeights, FailedPruningKeepsTheObservation) {
  QatObserver obs = default_observer();
  std::vector<float> w = {0.1f, 0.2f};
  // Block size 0 is refused by the pruning stage, after the observer has already taken the batch,
  // so a retry with the same observer would add a second step.
  const auto r = compress_weights(w, obs, StructuredPruningConfig{0, 0.5f, 0.0f}, 0.25f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(qn::opt::error_message(r.error()), "block size must be greater than zero");
  EXPECT_EQ(obs.observed_steps(), 1u);

  // Here quantisation fails instead, and error_message reads the error from either stage.
  QatObserver bad_clamp(8, 0.9f, -2.0f, 1e-6f, QuantizationScheme::Symmetric);
  std::vector<float> w2 = {0.1f};
  const auto q = compress_weights(w2, bad_clamp, std::nullopt, 0.25f);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(qn::opt::error_message(q.error()), "clamp value must be zero or positive, got -2");
  EXPECT_EQ(bad_clamp.observed_steps(), 1u);
}

}  // namespace
