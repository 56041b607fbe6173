/*
 * Checks two policy agents that score actions with a linear weight table, one row per action and
 * one column per state entry. The PPO agent is tested for its scores and clipped update, the SAC
 * agent for sampling by softmax and for jitter. Several tests compare twins, that is, agents built
 * with the same arguments, and rely on the deterministic mode giving both the same random draws.
 * Exact comparisons also fix the order of the arithmetic, down to sums that start at -0.0.
 */
#include "kits/rl/policy_agents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using qn::rl::PpoAgent;
using qn::rl::RlError;
using qn::rl::SacAgent;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

PpoAgent ppo(uint64_t s, uint64_t a, float lr = 0.1f, float clip = 0.2f) {
  auto r = PpoAgent::create(s, a, lr, clip);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

SacAgent sac(uint64_t s, uint64_t a, float t = 1.0f) {
  auto r = SacAgent::create(s, a, t);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

TEST(RlHelpers, UnitFromMantissa) {
  EXPECT_EQ(qn::rl::unit_from_mantissa(0), 0.0f);
  EXPECT_EQ(qn::rl::unit_from_mantissa(0x1ffu), 0.0f);  // the low nine bits are dropped
  // The upper 23 bits are scaled by 2^-23, so the largest input gives 1 - 2^-23 and the result
  // stays below 1. For 0x80000000 that is 2^22 / 2^23 = 0.5.
  EXPECT_EQ(qn::rl::unit_from_mantissa(0xffffffffu), 1.0f - 0x1p-23f);
  EXPECT_EQ(qn::rl::unit_from_mantissa(0x80000000u), 0.5f);
}

TEST(PpoAgent, ConstructionAndClamp) {
  auto bad = PpoAgent::create(0, 2, 0.1f, 0.2f);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "state tensor must be shaped as (1, 0) but received (0, 2)");
  EXPECT_EQ(PpoAgent::create(3, 0, 0.1f, 0.2f).error().kind(), RlError::Kind::StateShape);
  struct Case {
    float in, stored;
  };
  // A clip range outside [0, 1] is clamped without an error. NaN can't be ordered against the
  // bounds, so it is refused with an error kind of its own.
  for (const Case& c : {Case{1.7f, 1.0f}, Case{-0.3f, 0.0f}, Case{0.25f, 0.25f}})
    EXPECT_EQ(ppo(2, 2, 0.1f, c.in).clip_range(), c.stored) << c.in;
  auto nan_clip = PpoAgent::create(2, 2, 0.1f, kNaN);
  ASSERT_FALSE(nan_clip.has_value());
  EXPECT_EQ(nan_clip.error().kind(), RlError::Kind::ClipRange);
  EXPECT_EQ(nan_clip.error().message(), "PPO clip_range must be a number, got NaN");
}

TEST(PpoAgent, InitialWeightsAndTwins) {
  PpoAgent a = ppo(4, 3), b = ppo(4, 3);
  ASSERT_EQ(a.policy().size(), 12u);
  EXPECT_EQ(a.policy(), b.policy());
  for (float w : a.policy()) {
    // The upper bound has a small allowance because float rounding can carry a weight slightly
    // past 0.05.
    EXPECT_GE(w, -0.05f);
    EXPECT_LE(w, 0.05f + 2e-8f);
  }
  EXPECT_EQ(a.value_weights(), std::vector<float>(4, 0.0f));
  // A fresh value head gives -0.0 + 0 * x for any state.
  EXPECT_EQ(a.value(std::vector<float>{1.0f, -2.0f, 3.0f, 4.0f}), 0.0f);
  // With no entries to add, the sum keeps its starting value of -0.0.
  EXPECT_TRUE(std::signbit(a.value(std::vector<float>{})));
}

TEST(PpoAgent, ScoresUseTheLeadingEntries) {
  PpoAgent a = ppo(2, 2);
  const auto& w = a.policy();
  const std::vector<float> x{2.0f, -1.0f, 100.0f};  // the third entry is ignored
  const auto logits = a.score_actions(x);
  ASSERT_EQ(logits.size(), 2u);
  // Row r starts at r * 2 in the flat table. The sum is written from -0.0 and from left to right
  // to match the agent bit for bit.
  EXPECT_EQ(logits[0], -0.0f + w[0] * 2.0f + w[1] * -1.0f);
  EXPECT_EQ(logits[1], -0.0f + w[2] * 2.0f + w[3] * -1.0f);
  // A state shorter than the row uses only the leading columns, so the second weight of each row
  // has no effect.
  const auto short_logits = a.score_actions(std::vector<float>{3.0f});
  EXPECT_EQ(short_logits[1], -0.0f + w[2] * 3.0f);
}

TEST(PpoAgent, UpdateStep) {
  // clip 0: the ratio is exactly 1, so the row moves by state * advantage * lr.
  PpoAgent a = ppo(2, 3, 0.5f, 0.0f);
  const std::vector<float> before = a.policy();
  const std::vector<float> x{1.0f, 2.0f};
  ASSERT_TRUE(a.update(x, 1, 2.0f, -5.0f).has_value());
  for (size_t i = 0; i < 6; ++i) {
    // Only the row of action 1, entries 2 and 3, may move. The step is 1 * 2 * 0.5 = 1 times the
    // state, which adds 1 and 2.
    const float expected = (i / 2 == 1) ? before[i] + x[i % 2] * (1.0f * 2.0f * 0.5f) : before[i];
    EXPECT_EQ(a.policy()[i], expected) << i;
  }
  // The value weights start at 0 and take the same step, so they end up equal to the state.
  EXPECT_EQ(a.value_weights(), (std::vector<float>{1.0f, 2.0f}));

  // The clipped ratio stays inside [1 - clip, 1 + clip]: with a huge ratio
  // (old_log_prob far below) the step is (1 + clip) * advantage * lr.
  PpoAgent b = ppo(1, 2, 1.0f, 0.2f);
  // Agent c below is a twin of b, so this starting weight serves for both checks.
  const float w0 = b.policy()[0];
  ASSERT_TRUE(b.update(std::vector<float>{1.0f}, 0, 1.0f, -100.0f).has_value());
  EXPECT_EQ(b.policy()[0], w0 + 1.0f * (1.2f * 1.0f * 1.0f));
  PpoAgent c = ppo(1, 2, 1.0f, 0.2f);
  // An old_log_prob far above the current one drives the ratio towards 0, and the clip raises it
  // to 1 - 0.2 = 0.8.
  ASSERT_TRUE(c.update(std::vector<float>{1.0f}, 0, 1.0f, 100.0f).has_value());
  EXPECT_EQ(c.policy()[0], w0 + 1.0f * (0.8f * 1.0f * 1.0f));

  // Advantage 0 changes nothing.
  PpoAgent d = ppo(2, 2);
  const auto p = d.policy();
  ASSERT_TRUE(d.update(std::vector<float>{1.0f, 1.0f}, 0, 0.0f, 0.0f).has_value());
  EXPECT_EQ(d.policy(), p);
  EXPECT_EQ(d.value_weights(), std::vector<float>(2, 0.0f));
}

TEST(PpoAgent, UpdateRefusesActionOutOfRange) {
  PpoAgent a = ppo(2, 2);
  const auto p = a.policy();
  // Action 2 is the first index past the end of two actions. Neither the policy nor the value
  // weights may have moved when the error returns.
  auto r = a.update(std::vector<float>{1.0f, 1.0f}, 2, 1.0f, 0.0f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "action index 2 exceeds configured action count 2");
  EXPECT_EQ(a.policy(), p);
  EXPECT_EQ(a.value_weights(), std::vector<float>(2, 0.0f));
}

TEST(SacAgent, TemperatureChecks) {
  // Weights are drawn between -t and t, a range 2t wide. That width overflows to infinity at the
  // largest float but still fits at half of it, which is accepted below.
  for (float t : {0.0f, -1.0f, -0.0f, kNaN, kInf, std::numeric_limits<float>::max()}) {
    auto r = SacAgent::create(2, 2, t);
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error().kind(), RlError::Kind::Temperature);
  }
  EXPECT_EQ(SacAgent::create(1, 1, -2.5f).error().message(), "SAC temperature must be positive and finite, got -2.5");
  EXPECT_EQ(SacAgent::create(1, 1, kNaN).error().message(), "SAC temperature must be positive and finite, got NaN");
  // Unlike the PPO agent, this one accepts zero states and zero actions; sampling then has to cope
  // with them.
  EXPECT_TRUE(SacAgent::create(0, 0, 1.0f).has_value());
  EXPECT_TRUE(SacAgent::create(2, 2, std::numeric_limits<float>::max() / 2.0f).has_value());
}

TEST(SacAgent, InitialWeightsInClosedRange) {
  for (float t : {1.0f, 0.001f, 3.5f, std::numeric_limits<float>::max() / 2.0f}) {
    SacAgent a = sac(8, 8, t);
    ASSERT_EQ(a.policy().size(), 64u);
    for (float w : a.policy()) {
      ASSERT_GE(w, -t);
      ASSERT_LE(w, t);
    }
    EXPECT_EQ(a.policy(), sac(8, 8, t).policy());
  }
}

TEST(SacAgent, SamplingBranches) {
  // No state entries: every score is -0.0, the three actions weigh 1 each.
  SacAgent a = sac(0, 3);
  std::vector<int> counts(3, 0);
  // Equal weights give about 1000 hits per action. The standard deviation is about 26, so the
  // bounds of 150 either way are wide.
  for (int i = 0; i < 3000; ++i) ++counts[a.sample_action(std::vector<float>{})];
  for (int c : counts) {
    EXPECT_GT(c, 850);
    EXPECT_LT(c, 1150);
  }
  // With no actions there is nothing to choose from, and the call returns 0.
  EXPECT_EQ(sac(2, 0).sample_action(std::vector<float>{1.0f, 1.0f}), 0u);

}

TEST(SacAgent, TinyTotalReturnsZeroWithoutADraw) {
  // One weight, a state of the opposite sign: exp(score / t) underflows to 0.
  SacAgent b = sac(1, 1, 0.001f), c = sac(1, 1, 0.001f);
  // The opposite sign makes the score hugely negative whatever sign the weight was drawn with.
  const float x = -std::copysign(1e30f, b.policy()[0]);
  EXPECT_EQ(b.sample_action(std::vector<float>{x}), 0u);
  // The generator did not move: the twins jitter alike.
  b.jitter(0.5f);
  c.jitter(0.5f);
  EXPECT_EQ(b.policy(), c.policy());
  // A sampling call that does draw puts the twins out of step.
  SacAgent d = sac(1, 1, 0.001f), e = sac(1, 1, 0.001f);
  // A state of 0 gives a score of 0 and a weight of exp(0) = 1, so the total is usable and a
  // random number is consumed.
  EXPECT_EQ(d.sample_action(std::vector<float>{0.0f}), 0u);
  d.jitter(0.5f);
  e.jitter(0.5f);
  EXPECT_NE(d.policy(), e.policy());
}

TEST(SacAgent, OverflowingTotalSamplesTheDominantAction) {
  // Scores along the first state entry only; the action whose score is
  // largest overflows exp(score / t) to +inf, so the plain total is infinite
  // and the max-subtracted softmax decides.
  SacAgent a = sac(3, 3, 1e-3f);
  const auto& w = a.policy();
  float top = w[0];
  for (size_t r = 1; r < 3; ++r) top = std::fmax(top, std::fabs(w[r * 3]));
  // The search started from the signed w[0], so its magnitude still has to be compared before top
  // is the largest one in the first column.
  top = std::fabs(w[0]) >= top ? std::fabs(w[0]) : top;
  size_t best = 0;
  for (size_t r = 0; r < 3; ++r)
    if (std::fabs(w[r * 3]) == top) best = r;
  std::vector<float> x(3, 0.0f);
  // Copying the sign of the best weight makes its score positive; the other actions have smaller
  // magnitudes and score lower.
  x[0] = std::copysign(1e6f, w[best * 3]);
  // The weights are drawn at random, so the test first confirms that they really lead to the
  // overflow it is about.
  ASSERT_TRUE(std::isinf(std::exp(w[best * 3] * x[0] / 1e-3f)));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(a.sample_action(x), best);
}

TEST(SacAgent, JitterWithZeroTargetIsTanh) {
  SacAgent a = sac(3, 2);
  std::vector<float> expected = a.policy();
  // With target 0 no noise is added and only the squashing by tanh remains, applied to the weights
  // as they were before the call.
  for (float& w : expected) w = std::tanh(w);
  a.jitter(0.0f);
  EXPECT_EQ(a.policy(), expected);
  SacAgent b = sac(3, 2);
  b.jitter(0.5f);
  for (float w : b.policy()) {
    EXPECT_GT(w, -1.0f);
    EXPECT_LT(w, 1.0f);
  }
}

}  // namespace
